#include "transfer/xml.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/overlap.hpp"
#include "helpers/records.hpp"
#include "helpers/run_context.hpp"
#include "helpers/work_pool.hpp"
#include "net/file_body.hpp"
#include "net/http.hpp"
#include "transfer/media.hpp"
#include "transfer/xml_tree.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace mirava::xml {
namespace fs = std::filesystem;
using namespace tree;

namespace {

// A tested read of the destination: anything but 200 fails with the words a user of the
// earlier tool knows.
json get_json(const Run& run, const json& set, const std::string& url_key) {
  http::Request request;
  request.url = endpoint(set, url_key);
  request.headers = headers_of(set);
  request.params = params_of(set);
  // The configuration check of a run with several jobs may have read this already.
  std::optional<http::Response> checked = run.config.take_checked_read(request);
  const http::Response response = checked ? std::move(*checked) : run.send(request);
  if (response.status != 200)
    throw Failure("Something went wrong");
  return parse_json(response);
}

std::string text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

json get_deployed_versions(const Run& run) {
  const json& dest = run.config.dest;
  const json project = get_json(run, dest, "asset_url");
  return required(project, "deployed_versions",
                  "the destination project at " + endpoint(dest, "asset_url"));
}

std::string format_date_string(const std::string& date_str) {
  const std::vector<std::string> parts = split(date_str, 'T');
  if (parts.size() != 2) {
    throw Failure("Unexpected deployment date `" + date_str + "`: expected a date and a time");
  }
  const std::string& time = parts[1];
  return parts[0] + " " + time.substr(0, time.find('.'));
}

std::pair<std::string, std::string> get_info_from_deployed_versions(const Run& run) {
  const json versions = get_deployed_versions(run);
  const std::string what = "the destination's `deployed_versions`";
  const json& results = required(versions, "results", what);
  if (!results.is_array() || results.empty()) {
    throw Failure("The destination project has no deployed version: deploy its form and try again");
  }
  const json& latest = results.front();
  const std::string latest_what = "the latest of " + what;
  const std::string date =
      format_date_string(text_of(required(latest, "date_deployed", latest_what)));
  const std::string label = text_of(required(versions, "count", what)) + " (" + date + ")";
  return {text_of(required(latest, "uid", latest_what)), label};
}

std::string get_tallybox_uuid(const Run& run) {
  const json& dest = run.config.dest;
  const json forms = get_json(run, dest, "forms_url");
  const std::string asset_uid = endpoint(dest, "asset_uid");
  if (forms.is_array()) {
    for (const json& form : forms) {
      if (form.is_object() && form.value("id_string", json()) == asset_uid) {
        return text_of(required(form, "uuid", "the form list at " + endpoint(dest, "forms_url")));
      }
    }
  }
  throw Failure("The collection service lists no form for the destination project `" + asset_uid +
                "`");
}

json get_submission_edit_data(const Run& run) {
  // With several jobs the form list is read while the project is: neither depends on the
  // other, and a fault of the project's read is still the one reported first.
  std::future<std::string> form;
  if (run.several_jobs())
    form = std::async(std::launch::async, [&run] { return get_tallybox_uuid(run); });
  struct Wait {
    std::future<std::string>& form;
    ~Wait() {
      if (form.valid())
        form.wait();
    }
  } wait{form};
  const auto [latest_version, label] = get_info_from_deployed_versions(run);
  const std::string tallybox_uuid = form.valid() ? form.get() : get_tallybox_uuid(run);
  return json{{"asset_uid", endpoint(run.config.dest, "asset_uid")},
              {"version", label},
              {"__version__", latest_version},
              {"tallybox_uuid", tallybox_uuid}};
}

void parse_page(pugi::xml_document& doc, const std::string& body, const std::string& url) {
  // No DOCTYPE processing: entities a page might declare are never expanded.
  const unsigned options = (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_doctype;
  const pugi::xml_parse_result result =
      doc.load_buffer(body.data(), body.size(), options, pugi::encoding_auto);
  if (!result || !doc.document_element()) {
    throw Failure("The submission page " + url + " is not well-formed XML: " +
                  (result ? std::string("no root element") : std::string(result.description())) +
                  " at offset " + std::to_string(result.offset));
  }
}

pugi::xml_document get_src_submissions_xml(const Run& run, const std::string& xml_url) {
  http::Request request;
  request.url = xml_url;
  request.headers = headers_of(run.config.src);
  const http::Response response = run.send(request);
  if (response.status != 200)
    throw Failure("Something went wrong");
  pugi::xml_document doc;
  parse_page(doc, response.body, xml_url);
  return doc;
}

std::vector<http::Part> attachment_parts(const fs::path& folder,
                                         const NameMap& xml_value_media_map) {
  std::vector<http::Part> parts;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = path_utf8(entry.path().filename());
    // Only the downloads' own temporary files stay out: ".photo.jpg" is a name the server allows.
    if (name.empty() || http::is_download_temporary_name(name))
      continue;
    media::refuse_link(entry.path());
    std::error_code kind;
    if (!entry.is_regular_file(kind))
      continue;
    const auto mapped = xml_value_media_map.find(name);
    // A file that matches no value still belongs to the submission: it goes under its own name
    // rather than being dropped.
    const std::string& part_name = mapped != xml_value_media_map.end() ? mapped->second : name;
    parts.push_back(http::Part{part_name, part_name, {}, entry.path()});
  }
  if (ec)
    throw Failure("Cannot list the folder " + path_utf8(folder) + ": " + ec.message());
  return parts;
}

std::string instance_id_of(pugi::xml_node submission) {
  std::string uuid;
  // Some clients write the meta block under a prefix (<orx:meta><orx:instanceID>): it is the
  // same identifier, and the submission keeps it, its block and its files.
  const pugi::xml_node instance_id = instance_id_element(submission);
  if (instance_id)
    uuid = leading_text(instance_id);
  replace_all(uuid, "uuid:", "");
  return uuid;
}

namespace {

// The submission's folder in the attachment cache, when it has one.
std::optional<fs::path> cache_folder_of(const Run& run, const std::string& original_uuid) {
  if (!is_plain_path_component(original_uuid))
    return std::nullopt;
  const fs::path project_dir = run.config.src_cache_dir();
  media::refuse_link(project_dir);
  fs::path folder = media::cache_path(project_dir, original_uuid);
  media::refuse_link(folder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return std::nullopt;
  return folder;
}

// The folder of a submission that no post needs any more. A folder that cannot be removed is
// left for the cleanup at the end of the run, which reports it.
void remove_cache_folder(const Run& run, const std::string& original_uuid) {
  const std::optional<fs::path> folder = cache_folder_of(run, original_uuid);
  if (!folder)
    return;
  std::error_code ignored;
  fs::remove_all(*folder, ignored);
}

// The post of a submission with the files of its cache folder, looked up once by the caller.
http::Request submission_post(const Run& run, const std::string& xml_sub, const std::string& _uuid,
                              const std::optional<fs::path>& cache_folder,
                              const NameMap& xml_value_media_map) {
  http::Request request;
  request.method = "POST";
  request.url = endpoint(run.config.dest, "submission_url");
  request.headers = headers_of(run.config.dest);
  // One request at a time: each post on a connection of its own. Several at once: the posts
  // share kept-alive connections, which saves the round trips of a new one at every post.
  request.own_connection = !run.several_jobs();
  // The server de-duplicates by instance identifier, so a repeated post is harmless.
  request.repeatable = true;
  request.multipart.push_back(http::Part{"xml_submission_file", _uuid, xml_sub, {}});

  if (cache_folder) {
    for (http::Part& part : attachment_parts(*cache_folder, xml_value_media_map))
      request.multipart.push_back(std::move(part));
  }
  return request;
}

// What one submission of a page says and sends.
struct Prepared {
  std::string original_uuid;
  std::string posted_uuid;
  std::vector<std::string> messages;
  http::Request request;
};

struct EditData {
  std::string asset_uid;
  std::string version;
  std::string latest_version;
  std::string tallybox_uuid;
};

// Rewrites the submission for the destination and builds its post.
Prepared prepare_submission(const Run& run, pugi::xml_node submission,
                            const std::string& original_uuid, const EditData& edit,
                            bool regenerate) {
  Prepared prepared;
  prepared.original_uuid = original_uuid;
  if (original_uuid.empty())
    prepared.messages.emplace_back("`instanceID` was missing in submission XML");

  prepared.posted_uuid = original_uuid;
  if (regenerate || original_uuid.empty()) {
    const auto [new_id, instance_value] = generate_new_instance_id();
    prepared.posted_uuid = new_id;
    // The submission's own meta block, whatever its prefix; a plain one only when it has none.
    if (const pugi::xml_node instance_id = instance_id_element(submission))
      set_leading_text(instance_id, instance_value);
    else
      update_element_value(submission, "meta/instanceID", instance_value);
  }

  update_root_element_tag_and_attrib(submission, edit.asset_uid,
                                     {{"id", edit.asset_uid}, {"version", edit.version}});
  update_element_value(submission, "__version__", edit.latest_version);
  update_element_value(submission, "tallybox/uuid", edit.tallybox_uuid);

  // Sanitising every value of a submission costs more than the rest of its rewrite, and the map
  // only names cached files: most submissions have none.
  const std::optional<fs::path> cache_folder = cache_folder_of(run, original_uuid);
  const NameMap name_map =
      cache_folder ? get_xml_value_media_mapping(get_all_values_from_xml(submission)) : NameMap{};
  prepared.request =
      submission_post(run, serialize(submission), prepared.posted_uuid, cache_folder, name_map);
  return prepared;
}

// The result line of a post, its place in the failures file, and its status in the counts. The
// line comes first, so that a failures file that cannot grow still leaves the user told.
void report_post(Run& run, Prepared& prepared, int status, bool quiet, std::vector<int>& results) {
  std::vector<std::string>& messages = prepared.messages;
  if (status == 201)
    messages.push_back("✅ " + prepared.posted_uuid);
  else if (status == 202)
    messages.push_back("⚠️  " + prepared.posted_uuid);
  else
    messages.push_back("❌ " + prepared.posted_uuid);

  if (!quiet) {
    std::string line;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (!line.empty())
        line += " | ";
      line += *it;
    }
    std::cout << line << std::endl;
  }
  results.push_back(status);
  RunEvent event{RunEvent::Kind::submission_posted};
  event.uuid = prepared.posted_uuid;
  event.status = status;
  run.report(event);
  if ((status == 201 || status == 202) && run.lacks_files(prepared.original_uuid))
    run.note_posted_without_all_files();
  // The original identifier is what a retry of the last failures can find on the source.
  if (status != 201 && status != 202)
    run.log_failure(prepared.original_uuid.empty() ? prepared.posted_uuid : prepared.original_uuid);
  else if (run.removes_folders_once_posted() && run.last_post_from_folder(prepared.original_uuid))
    remove_cache_folder(run, prepared.original_uuid);
}

// The submission whose post broke off or never began (the server may or may not hold it) goes to
// the failure list, so that a retry of the last failures finds it.
void list_unposted(Run& run, const std::string& original_uuid) {
  try {
    if (!original_uuid.empty())
      run.log_failure(original_uuid);
  } catch (const std::exception&) {
    // The failure that ended the run is the one to report.
  }
}

}  // namespace

std::vector<int> transfer_submissions(Run& run, const std::vector<pugi::xml_node>& submissions,
                                      const json& asset_data, bool quiet, bool regenerate) {
  std::vector<int> results;
  results.reserve(submissions.size());
  const std::string edit_data = "the submission edit data";
  const EditData edit{required_text(asset_data, "asset_uid", edit_data),
                      required_text(asset_data, "version", edit_data),
                      required_text(asset_data, "__version__", edit_data),
                      required_text(asset_data, "tallybox_uuid", edit_data)};

  // Read before any rewrite: the identifiers that a retry of the last failures selects.
  std::vector<std::string> original_uuids;
  original_uuids.reserve(submissions.size());
  for (pugi::xml_node submission : submissions)
    original_uuids.push_back(instance_id_of(submission));

  // Lines, the failures file and the counts keep the page's order, whatever the number of jobs;
  // a post that breaks off and every one after it that never began are listed for the rerun.
  std::vector<std::optional<Prepared>> prepared(submissions.size());
  // Set while these posts overlap the attachment step: each waits for its own files, and its
  // outcome waits for the run's thread.
  FilesSettled* const settled = run.files_settled();
  HeldDeliveries* const held = run.held_deliveries();
  const std::function<std::function<int()>(std::size_t)> start = [&](std::size_t i) {
    // The cache folder is read just below, once every file of the submission is in it.
    if (settled != nullptr && is_plain_path_component(original_uuids[i]))
      settled->wait_for(original_uuids[i], run.cancel_token());
    // The document is edited here, on this thread alone; a worker only sends.
    prepared[i] = prepare_submission(run, submissions[i], original_uuids[i], edit, regenerate);
    return std::function<int()>([&run, request = std::move(prepared[i]->request)] {
      return static_cast<int>(run.send(request).status);
    });
  };
  const std::function<void(std::size_t, Outcome<int>&)> deliver = [&](std::size_t i,
                                                                      Outcome<int>& outcome) {
    if (held != nullptr) {
      if (outcome.value) {
        held->push(
            [&run, held, quiet, status = *outcome.value,
             post = std::make_shared<Prepared>(std::move(*prepared[i]))] {
              report_post(run, *post, status, quiet, held->results());
            },
            true);
      } else {
        held->push([&run, uuid = original_uuids[i]] { list_unposted(run, uuid); }, false);
      }
    } else if (outcome.value) {
      report_post(run, *prepared[i], *outcome.value, quiet, results);
    } else {
      list_unposted(run, original_uuids[i]);
    }
    prepared[i].reset();
  };
  FanOut fan_out = run.fan_out();
  // A failed post must not cut short the attachment step it overlaps: one job fetches every
  // file before the first post. The posts still stop; the failure ends the run after the step.
  fan_out.cancel_on_failure = settled == nullptr || settled->finished();
  // Twins (one identifier twice in the source) are posted one after the other, as one job would:
  // the first is created, the second answered as already present.
  fan_out.key = [&](std::size_t i) { return original_uuids[i]; };
  run_in_order(run.posting_executor(), submissions.size(), start, deliver, fan_out);
  return results;
}

void print_stats(const std::vector<int>& results) {
  const auto success = std::count(results.begin(), results.end(), 201);
  const auto skip = std::count(results.begin(), results.end(), 202);
  const auto total = static_cast<long>(results.size());
  const auto fail = total - success - skip;
  std::cout << "🧮 " << total << "\t✅ " << success << "\t⚠️ " << skip << "\t❌ " << fail
            << std::endl;
}

}  // namespace mirava::xml
