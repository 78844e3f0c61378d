#include "transfer/analysis.hpp"

#include <array>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/records.hpp"
#include "helpers/run_context.hpp"
#include "net/http.hpp"

namespace mirava::analysis {

namespace {

// The only keys under which a plain value survives cleaning.
constexpr std::array<std::string_view, 5> KEPT_KEYS = {"uuid", "type", "val", "value",
                                                       "languageCode"};

bool is_kept_key(std::string_view key) {
  for (auto kept : KEPT_KEYS) {
    if (kept == key)
      return true;
  }
  return false;
}

// What a list element must not be to stay in a cleaned list.
bool is_falsy(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return !value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value.get<double>() == 0.0;
    case json::value_t::string:
      // json's own empty() counts a text as one value, never as empty.
      return value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

// Select answers carry their choices as records; the destination wants only the choices' uuids.
// Values of another shape are left as they are.
void reduce_select_answer(json& record) {
  if (!record.contains("type") || !record.contains("val"))
    return;
  const json& type = record["type"];
  json& val = record["val"];
  if (type == "qual_select_multiple" && val.is_array()) {
    json uuids = json::array();
    for (const auto& choice : val) {
      if (!choice.is_object()) {
        uuids.push_back(choice);
      } else if (auto uuid = choice.find("uuid"); uuid != choice.end()) {
        uuids.push_back(*uuid);
      }
    }
    val = std::move(uuids);
  } else if (type == "qual_select_one" && val.is_object() && val.contains("uuid")) {
    val = json(val["uuid"]);
  }
}

// The source project's analysis form.
json get_advanced_features(const Run& run, const json& src) {
  http::Request request;
  request.url = endpoint(src, "asset_url");
  request.headers = headers_of(src);
  request.params = {{"format", "json"}};
  const json project = parse_json(run.checked(request));
  return required(project, "advanced_features", "the source project at " + request.url);
}

void set_advanced_features(const Run& run, const json& dest, const json& advanced_features) {
  http::Request request;
  request.method = "PATCH";
  request.url = endpoint(dest, "asset_url_json");
  request.headers = headers_of(dest);
  request.json_body = json{{"advanced_features", advanced_features}}.dump();
  request.repeatable = false;
  run.checked(request);
}

// The post of one submission's analysis data.
http::Request analysis_post(const json& dest, const std::string& uuid, const json& details) {
  json body = {{"submission", uuid}};
  json cleaned = clean_sup_details(details);
  for (auto& [key, value] : cleaned.items()) {
    // The post must name the submission it belongs to, whatever the analysis data hold.
    if (key != "submission")
      body[key] = std::move(value);
  }

  http::Request request;
  request.method = "POST";
  request.url = endpoint(dest, "advanced_submission_url");
  request.headers = headers_of(dest);
  request.json_body = body.dump();
  request.repeatable = true;
  return request;
}

// A refused post does not stop the sync; a transport failure does.
void print_analysis_result(const std::string& uuid, long status) {
  if (status >= 400) {
    std::cout << "Something went wrong with " << uuid << std::endl;
  } else {
    std::cout << "✅ " << uuid << " (Analysis data)" << std::endl;
  }
}

bool has_analysis_data(const json& submission) {
  auto details = submission.find("_supplementalDetails");
  return details != submission.end() && details->is_object() && !details->empty();
}

// The page's posts, as many at once as the run has jobs; the lines keep the page's order.
void post_page_in_order(Run& run, const json& dest, const json& results,
                        const std::string& address) {
  std::vector<const json*> with_data;
  for (const auto& submission : results) {
    if (has_analysis_data(submission))
      with_data.push_back(&submission);
  }
  std::vector<std::string> uuids(with_data.size());
  const std::function<std::function<long()>(std::size_t)> start = [&](std::size_t i) {
    const json& submission = *with_data[i];
    uuids[i] = required_text(submission, "_uuid", "a submission listed at " + address);
    return std::function<long()>(
        [&run, request = analysis_post(dest, uuids[i], submission["_supplementalDetails"])] {
          return run.send(request).status;
        });
  };
  const std::function<void(std::size_t, Outcome<long>&)> deliver = [&](std::size_t i,
                                                                       Outcome<long>& outcome) {
    if (outcome.value)
      print_analysis_result(uuids[i], *outcome.value);
  };
  run_in_order(run.executor(), with_data.size(), start, deliver, run.fan_out());
}

}  // namespace

json clean_sup_details(const json& input_dict) {
  json cleaned = json::object();
  if (!input_dict.is_object())
    return cleaned;

  for (const auto& [key, value] : input_dict.items()) {
    if (value.is_object()) {
      json inner = clean_sup_details(value);
      if (!inner.empty())
        cleaned[key] = std::move(inner);
    } else if (value.is_array()) {
      json list = json::array();
      for (const auto& element : value) {
        json kept = element.is_object() ? clean_sup_details(element) : element;
        if (!is_falsy(kept))
          list.push_back(std::move(kept));
      }
      if (!list.empty())
        cleaned[key] = std::move(list);
    } else if (is_kept_key(key)) {
      cleaned[key] = value;
    }
  }

  reduce_select_answer(cleaned);
  return cleaned;
}

void sync_analysis_data(Run& run, long long limit) {
  const Config& config = run.config;
  json advanced_features = get_advanced_features(run, config.src);
  std::cout << "📋 Creating analysis form in dest project" << std::endl;
  set_advanced_features(run, config.dest, advanced_features);
  std::cout << "📨 Transferring analyis data" << std::endl;

  // Every source submission is visited: the paging values an attachment step may have left in
  // the source endpoint set would narrow the reads to its last chunk.
  const http::Fields params = {{"limit", std::to_string(limit)}, {"format", "json"}};
  const http::Fields src_headers = headers_of(config.src);
  std::string address = endpoint(config.src, "data_url");
  PageChain chain("the source's submission list");

  while (true) {
    run.throw_if_cancelled();
    http::Request request;
    request.url = address;
    request.headers = src_headers;
    request.params = params;
    chain.visit(request.url, request.params);
    json page = parse_json(run.checked(request));
    // A page of this list always says whether another follows.
    const json& results = page_results(page, address, true);
    const json& next = page["next"];

    post_page_in_order(run, config.dest, results, address);

    if (next.is_null() || (next.is_string() && next.get<std::string>().empty()))
      break;
    if (!next.is_string())
      throw Failure("The reply from " + address + " has a `next` that is not an address");
    address = next.get<std::string>();
  }
}

}  // namespace mirava::analysis
