// Sync mode: transfer only the source submissions whose identifiers the destination lacks,
// chunk by chunk, then the optional validation status and analysis data syncs.

#include <algorithm>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/records.hpp"
#include "helpers/run_context.hpp"
#include "net/http.hpp"
#include "run.hpp"
#include "transfer/analysis.hpp"
#include "transfer/media.hpp"
#include "transfer/validation_status.hpp"
#include "utils/flat_index.hpp"
#include "utils/iterators.hpp"
#include "utils/text.hpp"

namespace mirava::run {

namespace {

// The address of a chunk's first XML page. The query is percent-encoded as a whole, so that no
// identifier the server gave can end the query value early or add a parameter of its own.
std::string chunk_address(const json& src, long long limit, const std::string& query) {
  return http::add_params(endpoint(src, "xml_url"),
                          {{"limit", std::to_string(limit)}, {"query", query}});
}

}  // namespace

json get_params() {
  // The file names come along, so that a copy that lacks some of its files is found too.
  return {{"format", "json"},
          {"limit", 1000},
          {"fields", json_text(json::array({"_uuid", "_attachments"}))}};
}

std::vector<std::string> get_uuids(const Run& run, const json& side, const json& params) {
  return get_listing(run, side, params).uuids;
}

Listing get_listing(const Run& run, const json& side, const json& params) {
  const http::Fields headers = headers_of(side);

  Listing listing;
  std::vector<std::string>& uuids = listing.uuids;
  std::string address = endpoint(side, "data_url");
  bool first_page = true;
  PageChain chain("the submission list at " + http::redact_userinfo(address));
  while (true) {
    run.throw_if_cancelled();
    http::Request request;
    request.url = address;
    request.headers = headers;
    // Following pages are requested exactly as the server gave them: they repeat the query.
    if (first_page && address.find("fields") == std::string::npos) {
      request.params = to_fields(params);
    }
    first_page = false;
    chain.visit(request.url, request.params);
    json page = parse_json(run.send(request));
    for (const auto& record : page_results(page, address)) {
      uuids.push_back(required_text(record, "_uuid", "a submission listed at " + address));
      const auto attachments = record.find("_attachments");
      if (attachments == record.end() || !attachments->is_array())
        continue;
      std::set<std::string>& names = listing.files[uuids.back()];
      for (const auto& attachment : *attachments) {
        const auto filename =
            attachment.is_object() ? attachment.find("filename") : attachment.end();
        if (attachment.is_object() && filename != attachment.end() && filename->is_string())
          names.insert(media::get_filename(filename->get<std::string>()));
      }
    }

    auto next = page.find("next");
    if (next == page.end() || next->is_null())
      break;
    if (!next->is_string()) {
      throw Failure("The reply from " + address + " has a `next` that is not an address");
    }
    address = next->get<std::string>();
    if (address.empty())
      break;
  }
  return listing;
}

std::vector<std::string> get_diff_uuids(const Run& run) {
  const json params = get_params();
  const std::vector<std::string> src_uuids = get_uuids(run, run.config.src, params);
  const std::vector<std::string> dest_uuids = get_uuids(run, run.config.dest, params);
  return diff_uuids(src_uuids, dest_uuids);
}

namespace {

// How far ahead of the lookup in hand the loops below start loading what a later one reads.
constexpr std::size_t AHEAD = 16;

std::vector<std::size_t> hashes_of(const std::vector<std::string>& texts) {
  const std::hash<std::string_view> hash;
  std::vector<std::size_t> hashes;
  hashes.reserve(texts.size());
  for (const auto& text : texts)
    hashes.push_back(hash(text));
  return hashes;
}

}  // namespace

std::vector<std::string> diff_uuids(const std::vector<std::string>& src,
                                    const std::vector<std::string>& dest) {
  // Lookups in tables of hundreds of thousands of entries wait on memory, not on the processor:
  // each loop loads the slot a later lookup reads, and then the identifier it will compare, so
  // that the time per identifier stays the same as the lists outgrow the cache.
  const std::vector<std::size_t> dest_hashes = hashes_of(dest);
  FlatIndex in_dest(dest.size());
  for (std::size_t i = 0; i < dest.size(); ++i) {
    if (i + AHEAD < dest.size())
      in_dest.prefetch(dest_hashes[i + AHEAD]);
    in_dest.find_or_add(dest_hashes[i], i,
                        [&](std::size_t place) { return dest[place] == dest[i]; });
  }

  const std::vector<std::size_t> src_hashes = hashes_of(src);
  FlatIndex taken(src.size());
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (i + AHEAD < src.size())
      in_dest.prefetch(src_hashes[i + AHEAD]);
    for (const std::size_t ahead : {AHEAD / 2, AHEAD / 4}) {
      if (i + ahead >= src.size())
        continue;
      const std::size_t place = in_dest.candidate(src_hashes[i + ahead]);
      if (place == FlatIndex::npos && ahead == AHEAD / 2)
        taken.prefetch(src_hashes[i + ahead]);  // most likely missing: it will be taken
      else if (place != FlatIndex::npos)
        prefetch(ahead == AHEAD / 4 ? static_cast<const void*>(dest[place].data()) : &dest[place]);
    }
    const std::size_t h = src_hashes[i];
    if (in_dest.find(h, [&](std::size_t place) { return dest[place] == src[i]; }) !=
        FlatIndex::npos)
      continue;
    if (taken.find_or_add(h, i, [&](std::size_t place) { return src[place] == src[i]; }) ==
        FlatIndex::npos)
      missing.push_back(src[i]);
  }
  return missing;
}

SyncWork get_sync_work(const Run& run) {
  const json params = get_params();
  const Listing src = get_listing(run, run.config.src, params);
  const Listing dest = get_listing(run, run.config.dest, params);
  SyncWork work;
  work.missing = diff_uuids(src.uuids, dest.uuids);
  // Lookups, not scans: a project may hold hundreds of thousands of submissions.
  const std::unordered_set<std::string> at_dest(dest.uuids.begin(), dest.uuids.end());
  // A copy at the destination that lacks files the source holds: posted again, with only those
  // files; the collection service answers 202 and adds them.
  for (const auto& [uuid, names] : src.files) {
    const auto held = dest.files.find(uuid);
    if (held == dest.files.end() && !at_dest.contains(uuid))
      continue;  // missing altogether
    std::set<std::string> lacking;
    for (const std::string& name : names) {
      if (held == dest.files.end() || !held->second.contains(name))
        lacking.insert(name);
    }
    if (!lacking.empty())
      work.lacking_files[uuid] = std::move(lacking);
  }
  // In source order, as every list of the sync is, each once.
  std::unordered_set<std::string> taken;
  for (const std::string& uuid : src.uuids) {
    if (work.lacking_files.contains(uuid) && taken.insert(uuid).second)
      work.incomplete.push_back(uuid);
  }
  return work;
}

void sync_branch(Run& run, Posted& posted, const RunOptions& options,
                 const json& submission_edit_data, const std::vector<std::string>& also) {
  if (options.chunk_size < 1) {
    throw Failure("The chunk size must be at least 1, not " + std::to_string(options.chunk_size));
  }
  Config& config = run.config;

  step_begun(run, "sync");
  std::cout << "🪪 Getting _uuid values from src and dest projects" << std::endl;
  const SyncWork work = get_sync_work(run);
  std::vector<std::string> diff_uuids = work.missing;
  std::unordered_set<std::string> taken(diff_uuids.begin(), diff_uuids.end());
  for (const std::vector<std::string>* more : {&work.incomplete, &also}) {
    for (const std::string& uuid : *more) {
      if (taken.insert(uuid).second)
        diff_uuids.push_back(uuid);
    }
  }
  if (!work.incomplete.empty()) {
    std::cout << "🧩 " << work.incomplete.size()
              << " submissions at dest lack attachment files: posting them again with those files"
              << std::endl;
  }
  if (diff_uuids.empty()) {
    work_finished(posted);
    std::cout << "👌 Projects are in-sync" << std::endl;
    throw EarlyExit{};
  }

  RunEvent totals{RunEvent::Kind::totals};
  totals.step = "submissions";
  totals.total = static_cast<long long>(diff_uuids.size());
  run.report(totals);

  bool first_run = true;
  for (auto chunk : chunker(diff_uuids, options.chunk_size)) {
    run.throw_if_cancelled();
    const std::string query = json_text(
        {{"_uuid", {{"$in", json(std::vector<std::string>(chunk.begin(), chunk.end()))}}}});
    const std::string xml_url_src = chunk_address(config.src, options.limit, query);

    if (!options.skip_media) {
      if (first_run) {
        step_begun(run, "attachments");
        std::cout << "📸 Getting all submission media " << std::flush;
      }
      media::get_media(run, 0, 1024, 0.1, 1000, query, work.lacking_files);
    }
    if (first_run) {
      step_begun(run, "submissions");
      std::cout << "📨 Transferring submission data" << std::endl;
      first_run = false;
    }
    transfer(run, posted, xml_url_src, options, submission_edit_data);
  }
  work_finished(posted);

  if (options.validation_statuses) {
    step_begun(run, "validation statuses");
    std::cout << "✏️ Syncing validation statuses" << std::endl;
    validation_status::sync_validation_statuses(run, options.chunk_size, options.limit);
  }
  if (options.analysis_data) {
    step_begun(run, "analysis data");
    std::cout << "📶 Syncing analysis data" << std::endl;
    analysis::sync_analysis_data(run, options.limit);
  }
}

}  // namespace mirava::run
