// Project service: submissions as JSON and XML pages, attachment files, bulk validation statuses
// and analysis data.
#include <charconv>
#include <set>
#include <variant>

#include "app.hpp"
#include "filter.hpp"
#include "records.hpp"
#include "route_helpers.hpp"

namespace mirava::sandbox {
namespace {

const std::string kAsset = "/api/v2/assets/([^/.]+)";

// The parsed paging, filter and field list of one data request, built by `read_page_request`
// before any lock is taken.
struct PageRequest {
  std::size_t start = 0;
  std::size_t limit = 0;
  std::optional<Json> filter;
  std::optional<std::vector<std::string>> fields;
};

// `limit` is capped at the page size of the server; a missing, zero or negative one means the
// full page size. `start` is the offset of the page's first record.
std::variant<PageRequest, Reply> read_page_request(const Call& call, const ServerOptions& options) {
  PageRequest page;
  bool bad = false;
  const auto limit = whole_number_param(call, "limit", bad);
  // A malformed limit is rejected here; a zero or negative one is not an error and falls back to
  // the full page size below.
  if (bad) {
    return detail_reply(400, "limit must be a whole number.");
  }
  const auto start = whole_number_param(call, "start", bad);
  if (bad || (start && *start < 0)) {
    return detail_reply(400, "start must be a whole number of at least 0.");
  }
  page.limit =
      (!limit || *limit <= 0 || static_cast<unsigned long long>(*limit) > options.max_page_size)
          ? options.max_page_size
          : static_cast<std::size_t>(*limit);
  page.start = static_cast<std::size_t>(start.value_or(0));
  try {
    // An empty `query` or `fields` parameter is treated as absent. A `BadQuery` from either parser
    // becomes a 400 with its message.
    if (const auto query = call.query.get("query"); query && !query->empty()) {
      page.filter = parse_query(*query);
    }
    if (const auto fields = call.query.get("fields"); fields && !fields->empty()) {
      page.fields = parse_fields(*fields);
    }
  } catch (const BadQuery& e) {
    return detail_reply(400, e.what());
  }
  return page;
}

struct Selection {
  std::size_t count = 0;                // every submission the filter admits
  std::vector<const Submission*> page;  // those of the requested page, in `_id` order
  std::optional<std::string> next;
  std::optional<std::string> previous;
};

// Picks the page's submissions and the neighbouring pages' addresses. Call with the store locked.
Selection select_page(const Call& call, const Project& project, const PageRequest& page) {
  Selection out;
  // Without a filter, the page is a plain index slice. With one, every submission is rendered and
  // tested, so `count` is the total number of matches even past the page. For example, with
  // start=2 and limit=2, the third and fourth matches are taken.
  if (!page.filter) {
    out.count = project.submissions.size();
    for (std::size_t i = page.start; i < out.count && i < page.start + page.limit; ++i) {
      out.page.push_back(&project.submissions[i]);
    }
  } else {
    for (const auto& submission : project.submissions) {
      if (!matches(*page.filter, submission_record(call.base_url, project, submission))) {
        continue;
      }
      if (out.count >= page.start && out.count < page.start + page.limit) {
        out.page.push_back(&submission);
      }
      ++out.count;
    }
  }
  // The neighbours repeat the request's whole query with only `start` changed, rebuilt with the
  // names in sorted order as the server's framework does.
  const std::string address = call.base_url + call.path;
  // For example, with start=0, limit=10 and count=25, `next` carries start=10; with start=20,
  // there is no next page.
  if (page.start + page.limit < out.count) {
    out.next = address + "?" +
               call.query.with("start", std::to_string(page.start + page.limit)).encode_sorted();
  }
  if (page.start > 0) {
    // `previous` goes back by one page. For example, start=15 with limit=10 gives start=5, while
    // start=10 passes no value for `start`; if no other parameters are left, it is the bare
    // address.
    const QueryString query = call.query.with(
        "start", page.start > page.limit ? std::optional(std::to_string(page.start - page.limit))
                                         : std::nullopt);
    out.previous = query.empty() ? address : address + "?" + query.encode_sorted();
  }
  return out;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

// Only "&", "<" and ">" are replaced, which is enough for element text. This is used for the
// neighbour addresses, whose "&" separators would otherwise break the XML.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Reply xml_page(App& app, const Call& call, const PageRequest& request) {
  std::string body;
  {
    std::lock_guard lock(app.store.mutex);
    Project* project = owned_project(app.store, call, call.captures[0]);
    if (project == nullptr) {
      return not_found_reply();
    }
    const Selection selection = select_page(call, *project, request);
    // The reserve is an estimate: 256 bytes for the wrapper plus every page submission's XML. The
    // string still grows if long addresses push it past that.
    std::size_t size = 256;
    for (const Submission* submission : selection.page) {
      size += submission->xml.size();
    }
    body.reserve(size);
    body += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root><count>";
    body += std::to_string(selection.count);
    body += "</count><next>";
    // A missing neighbour is written as the text None rather than as an empty element.
    body += selection.next ? xml_escape(*selection.next) : "None";
    body += "</next><previous>";
    body += selection.previous ? xml_escape(*selection.previous) : "None";
    body += "</previous><results>";
    // Each submission exactly as it was received: spliced in, never re-serialised.
    for (const Submission* submission : selection.page) {
      body += submission->xml;
    }
    body += "</results></root>";
  }
  // The body is local, so the reply is built after the lock has been released.
  return text_reply(200, std::move(body), "application/xml; charset=utf-8");
}

Reply data_page(App& app, const Call& call, bool as_xml) {
  // The request is parsed before locking, so a bad parameter is rejected without touching the
  // store.
  auto request = read_page_request(call, app.store.options);
  if (auto* reply = std::get_if<Reply>(&request)) {
    return std::move(*reply);
  }
  const auto& page = std::get<PageRequest>(request);
  // Besides the .xml address, a format=xml query parameter also selects the XML page.
  if (as_xml || call.query.get("format") == "xml") {
    return xml_page(app, call, page);
  }
  std::lock_guard lock(app.store.mutex);
  Project* project = owned_project(app.store, call, call.captures[0]);
  if (project == nullptr) {
    return not_found_reply();
  }
  const Selection selection = select_page(call, *project, page);
  Json results = Json::array();
  for (const Submission* submission : selection.page) {
    Json record = submission_record(call.base_url, *project, *submission);
    // The full record is built first and then cut down to the requested fields.
    results.push_back(page.fields ? project_fields(record, *page.fields) : std::move(record));
  }
  return json_reply(200, Json{{"count", selection.count},
                              {"next", optional_text(selection.next)},
                              {"previous", optional_text(selection.previous)},
                              {"results", std::move(results)}});
}

// Ids are 1-based positions in `submissions`, so "3" gives `submissions[2]`. Trailing characters,
// zero, negatives and ids past the end give null; for example, "0" and "3x" both do.
const Submission* submission_by_id(const Project& project, const std::string& id_text) {
  long long id = 0;
  const auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (error != std::errc() || end != id_text.data() + id_text.size() || id < 1 ||
      static_cast<std::size_t>(id) > project.submissions.size()) {
    return nullptr;
  }
  return &project.submissions[static_cast<std::size_t>(id) - 1];
}

Reply get_submission(App& app, const Call& call) {
  std::lock_guard lock(app.store.mutex);
  Project* project = owned_project(app.store, call, call.captures[0]);
  const Submission* submission = project ? submission_by_id(*project, call.captures[1]) : nullptr;
  if (submission == nullptr) {
    return not_found_reply();
  }
  return json_reply(200, submission_record(call.base_url, *project, *submission));
}

Reply get_attachment(App& app, const Call& call) {
  std::lock_guard lock(app.store.mutex);
  Project* project = owned_project(app.store, call, call.captures[0]);
  const Submission* submission = project ? submission_by_id(*project, call.captures[1]) : nullptr;
  if (submission == nullptr) {
    return not_found_reply();
  }
  for (const auto& attachment : submission->attachments) {
    // Attachment ids are compared as decimal text, so a capture of "07" does not match id 7.
    if (std::to_string(attachment.id) == call.captures[2]) {
      return blob_reply(attachment.data, attachment.mimetype);
    }
  }
  return not_found_reply();
}

Reply bulk_validation_status(App& app, const Call& call) {
  const auto body = json_body(call);
  if (!body) {
    return not_json_reply();
  }
  const Json payload = body->is_object() ? body->value("payload", Json()) : Json();
  if (!payload.is_object()) {
    return detail_reply(400, "`payload` is required.");
  }
  const Json ids = payload.value("submission_ids", Json());
  // "validation_status.uid" is looked up as one literal key with a dot in it, not as a nested
  // record.
  const Json status_uid = payload.value("validation_status.uid", Json());
  if (!ids.is_array() || !status_uid.is_string()) {
    return detail_reply(400, "`payload` needs `submission_ids` and `validation_status.uid`.");
  }
  // The set removes duplicates, so [3, "3"] updates submission 3 only once.
  std::set<std::string> wanted;
  for (const auto& id : ids) {
    if (id.is_string()) {
      wanted.insert(id.get<std::string>());
    } else if (id.is_number_integer()) {
      wanted.insert(std::to_string(id.get<long long>()));
    } else {
      return detail_reply(400, "`submission_ids` must hold submission ids.");
    }
  }
  std::lock_guard lock(app.store.mutex);
  Project* project = owned_project(app.store, call, call.captures[0]);
  if (project == nullptr) {
    return not_found_reply();
  }
  const std::string uid = status_uid.get<std::string>();
  std::size_t updated = 0;
  for (const auto& id : wanted) {
    const Submission* found = submission_by_id(*project, id);
    // Unknown ids are skipped without error, and the reply counts only the submissions actually
    // updated.
    if (found == nullptr) {
      continue;
    }
    // The const result is turned into a writable reference by index, using the same rule that
    // `_id` n sits at index n-1.
    auto& submission = project->submissions[static_cast<std::size_t>(found->id) - 1];
    // An empty uid takes the status away.
    submission.validation_status =
        uid.empty() ? Json::object() : make_validation_status(uid, call.account->username);
    ++updated;
  }
  return detail_reply(200, std::to_string(updated) + " submissions have been updated");
}

// Every key of the body except `submission` is deep-merged into the submission's
// `supplemental_details`. The reply is the whole merged record, not just the keys sent.
Reply analysis_post(App& app, const Call& call) {
  const auto body = json_body(call);
  if (!body) {
    return not_json_reply();
  }
  if (!body->is_object() || !body->value("submission", Json()).is_string()) {
    return detail_reply(400, "`submission` is required.");
  }
  std::lock_guard lock(app.store.mutex);
  Project* project = owned_project(app.store, call, call.captures[0]);
  if (project == nullptr) {
    return not_found_reply();
  }
  Submission* submission = project->find_submission(body->at("submission").get<std::string>());
  if (submission == nullptr) {
    // An unknown project gives the plain 404, while an unknown submission gives a 404 with its own
    // message.
    return detail_reply(404, "Submission not found.");
  }
  Json details = *body;
  details.erase("submission");
  deep_merge(submission->supplemental_details, details);
  return json_reply(200, submission->supplemental_details);
}

}  // namespace

// Submission ids in these patterns are "\d+", so a non-digit id never reaches `submission_by_id`.
// The JSON list accepts nothing, "/", ".json" or "/.json" after "data"; the XML list needs ".xml"
// or "/.xml", with an optional trailing slash.
void add_data_routes(App& app) {
  Router& r = app.portal;
  r.add("GET", kAsset + "/data(?:/|\\.json|/\\.json)?", true,
        [&app](Call& call) { return data_page(app, call, false); });
  r.add("GET", kAsset + "/data(?:\\.xml|/\\.xml)/?", true,
        [&app](Call& call) { return data_page(app, call, true); });
  r.add("GET", kAsset + "/data/(\\d+)(?:/|\\.json|/\\.json)?", true,
        [&app](Call& call) { return get_submission(app, call); });
  r.add("GET", kAsset + "/data/(\\d+)/attachments/(\\d+)/?", true,
        [&app](Call& call) { return get_attachment(app, call); });
  r.add("PATCH", kAsset + "/data/validation_statuses(?:/|\\.json|/\\.json)?", true,
        [&app](Call& call) { return bulk_validation_status(app, call); });
  // This route sits outside "/api/v2/assets", and its capture is the project UID handed to
  // `owned_project`.
  r.add("POST", "/advanced_submission_post/([^/.]+)/?", true,
        [&app](Call& call) { return analysis_post(app, call); });
}

}  // namespace mirava::sandbox
