/*
 * Copies each source submission's validation status onto its copy at the destination.
 * `sync_validation_statuses` reads two lists with `get_results`, page by page. The first is every
 * source submission that has a status, asking only for `_uuid` and `_validation_status`. The
 * second is the destination's submissions, asking only for `_uuid`. It reduces the source records
 * to `_uuid` and status uid, left-joins them with the destination's on `_uuid`, and groups the
 * result by status uid. `update_dest_validation_status` then sends each group's destination ids in
 * PATCH requests. It adds the counts the server reports to a `Stats` tally, which is printed at
 * the end.
 */
#include "transfer/validation_status.hpp"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>
#include <sstream>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/records.hpp"
#include "helpers/run_context.hpp"
#include "net/http.hpp"
#include "utils/iterators.hpp"
#include "utils/joins.hpp"
#include "utils/text.hpp"

namespace mirava::validation_status {

namespace {

constexpr const char* SEPARATOR = "-----------";

// Both the sync and the update check this before any request, since either can be called on its
// own.
void require_chunk_size(long long chunk_size) {
  if (chunk_size < 1) {
    throw Failure("The chunk size must be at least 1, not " + std::to_string(chunk_size));
  }
}

// The decimal text of a destination record's `_id`, or nothing when the record has none (its
// source submission is missing from the destination).
std::optional<std::string> id_text(const json& record) {
  // An integer `_id` is dumped to its decimal text, so 42 becomes "42". A text `_id` is passed on
  // as it is, and a record without one is left out of the update.
  auto it = record.find("_id");
  if (it == record.end() || it->is_null())
    return std::nullopt;
  if (it->is_number_integer())
    return it->dump();
  if (it->is_string())
    return it->get<std::string>();
  throw Failure("A destination submission has an `_id` that is not a whole number: " + it->dump());
}

// Source records reduced to `_uuid` and `validation_status_uid`, in order.
json reduce_source_records(const json& records, const std::string& address) {
  json reduced = json::array();
  for (const auto& record : records) {
    // `required` fails naming this text when a record lacks `_uuid`, `_validation_status` or its
    // `uid`, so one malformed record stops the sync before anything is sent.
    const std::string what = "a source submission listed at " + address;
    const json& uuid = required(record, "_uuid", what);
    const json& status = required(record, "_validation_status", what);
    reduced.push_back({{"_uuid", uuid},
                       {"validation_status_uid",
                        required(status, "uid", "the `_validation_status` of " + what)}});
  }
  return reduced;
}

// Status uid -> joined records, groups in the order each status first occurs.
json group_by_status(const json& joined) {
  json groups = json::object();
  for (const auto& record : joined) {
    const json& uid = record.at("validation_status_uid");
    if (!uid.is_string())
      throw Failure("A validation status uid is not text: " + uid.dump());
    // Indexing a new uid creates a null entry, which `push_back` turns into an array. Statuses
    // approved, on_hold, approved give {approved: [r1, r3], on_hold: [r2]}.
    groups[uid.get<std::string>()].push_back(record);
  }
  return groups;
}

long long& counter(Stats& stats, const std::string& uid) {
  // A linear search keeps `Stats` in insertion order. The three uids of `get_clean_stats` come
  // first, and any other uid is appended with 0 when first met.
  auto it = std::find_if(stats.begin(), stats.end(), [&](const auto& c) { return c.first == uid; });
  if (it != stats.end())
    return it->second;
  stats.emplace_back(uid, 0);
  return stats.back().second;
}

}  // namespace

Stats get_clean_stats() {
  return {{"validation_status_on_hold", 0},
          {"validation_status_not_approved", 0},
          {"validation_status_approved", 0}};
}

json get_params(const std::string& loc, long long limit) {
  if (loc == "src") {
    // The `query` limits the source list to submissions whose status uid exists. Both `fields` and
    // `query` are sent as JSON text.
    return {{"format", "json"},
            {"fields", json_text(json::array({"_uuid", "_validation_status"}))},
            {"limit", limit},
            {"query", json_text({{"_validation_status.uid", {{"$exists", "true"}}}})}};
  }
  if (loc == "dest") {
    return {{"format", "json"}, {"fields", json_text(json::array({"_uuid"}))}, {"limit", limit}};
  }
  throw Failure("Unknown side `" + loc + "`: expected \"src\" or \"dest\"");
}

json get_results(const Run& run, const std::string& url, const json& params, const json& headers) {
  json results = json::array();
  std::string address = url;
  PageChain chain("the submission list at " + http::redact_userinfo(url));
  while (true) {
    run.throw_if_cancelled();
    http::Request request;
    request.url = address;
    request.headers = to_fields(headers);
    // A `next` address already repeats the first request's parameters, `fields` among them.
    if (address.find("fields") == std::string::npos)
      request.params = to_fields(params);
    chain.visit(request.url, request.params);
    json page = parse_json(run.send(request));
    for (auto& record : page_results(page, address))
      results.push_back(std::move(record));

    auto next = page.find("next");
    if (next == page.end() || next->is_null())
      break;
    if (!next->is_string())
      throw Failure("The reply from " + address + " has a `next` that is not an address");
    address = next->get<std::string>();
    // An empty `next` ends the paging just as a null one does.
    if (address.empty())
      break;
  }
  return results;
}

// Ids {"3", "7"} with "validation_status_approved" give {"payload": {"submission_ids": ["3", "7"],
// "validation_status.uid": "validation_status_approved"}}.
json get_payload(std::span<const std::string> ids, const std::string& validation_status) {
  json submission_ids = json::array();
  for (const auto& id : ids)
    submission_ids.push_back(id);
  return {{"payload",
           {{"submission_ids", std::move(submission_ids)},
            {"validation_status.uid", validation_status}}}};
}

long long updated_count(const json& reply) {
  const std::string detail =
      required_text(reply, "detail", "the reply to a validation status update");
  std::istringstream words(detail);
  std::string first;
  // Only the first whitespace-separated word counts, and all of it must parse as the number. "2
  // submissions updated" gives 2, while "Updated 2" or "2." fails.
  words >> first;
  long long count = 0;
  auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), count);
  if (first.empty() || error != std::errc() || end != first.data() + first.size()) {
    throw Failure("The reply to a validation status update does not begin with a number: \"" +
                  detail + "\"");
  }
  return count;
}

Stats update_dest_validation_status(const json& validation_data, const Run& run, Stats stats,
                                    long long chunk_size) {
  require_chunk_size(chunk_size);
  const Config& config = run.config;
  const std::string url = endpoint(config.dest, "validation_statuses_url");
  const http::Fields headers = headers_of(config.dest);

  for (const auto& [uid, records] : validation_data.items()) {
    // The counter is created even when no record of the group has an `_id`, so that status is
    // printed with 0.
    long long& count = counter(stats, uid);
    std::vector<std::string> ids;
    for (const auto& record : records) {
      if (auto id = id_text(record))
        ids.push_back(std::move(*id));
    }
    for (auto chunk : chunker(ids, chunk_size)) {
      run.throw_if_cancelled();
      http::Request request;
      request.method = "PATCH";
      request.url = url;
      request.headers = headers;
      request.json_body = get_payload(chunk, uid).dump();
      // Marked repeatable, so the request may be sent again without harm.
      request.repeatable = true;  // setting a status twice leaves it as set once
      // The tally grows by the number the server says it updated, not by the chunk's size.
      count += updated_count(parse_json(run.checked(request)));
    }
  }
  return stats;
}

void print_stats(const Stats& stats) {
  // Prints every status in the order of `Stats`, including those still at 0.
  std::cout << SEPARATOR << '\n';
  for (const auto& [name, value] : stats)
    std::cout << name << ": " << value << '\n';
  std::cout << SEPARATOR << std::endl;
}

void sync_validation_statuses(const Run& run, long long chunk_size, long long limit) {
  require_chunk_size(chunk_size);
  const Config& config = run.config;
  Stats stats = get_clean_stats();

  const std::string src_url = endpoint(config.src, "data_url");
  json src_records = get_results(run, src_url, get_params("src", limit),
                                 required_object(config.src, "headers", "the endpoint set"));
  json reduced = reduce_source_records(src_records, src_url);
  json dest_records = get_results(run, endpoint(config.dest, "data_url"), get_params("dest", limit),
                                  required_object(config.dest, "headers", "the endpoint set"));

  json joined = left_join(reduced, dest_records, "_uuid");
  json validation_data = group_by_status(joined);

  // `stats` is moved in and the tally comes back by value.
  stats = update_dest_validation_status(validation_data, run, std::move(stats), chunk_size);
  print_stats(stats);
}

}  // namespace mirava::validation_status
