#include "transfer/media.hpp"

#include <chrono>
#include <functional>
#include <iostream>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/overlap.hpp"
#include "helpers/records.hpp"
#include "helpers/run_context.hpp"
#include "net/http.hpp"
#include "utils/console.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace mirava::media {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FORMAT_JSON_SUFFIX = "?format=json";

std::string listed_at(const std::string& url) {
  return "the submission list at " + url;
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  // symlink_status: a dangling link still occupies the name, so it counts as present.
  return fs::exists(fs::symlink_status(path, ec));
}

// The submission's folder of the cache, created when missing. A file in its place, or a folder
// that cannot be created, ends the run with the path named.
void make_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec))
    return;
  fs::create_directories(folder, ec);
  if (ec)
    throw Failure("Cannot create the folder " + path_utf8(folder) + ": " + ec.message());
}

// `fetched` runs once the answer is in (the file in place when it is 200), before the pause.
http::Response download(const Run& run, const std::string& url, const fs::path& path,
                        const std::function<void()>& fetched = {}) {
  const auto& src = run.config.src;
  http::Request request;
  request.url = url;
  request.headers = headers_of(src);
  // The HTTP layer streams the body into a hidden temporary file beside `path` and renames it
  // only when complete, so a download that breaks off never leaves a partial file under the
  // name a later run would skip as cached.
  request.download_to = path;
  http::Response response = run.send(request);
  if (fetched)
    fetched();
  if (response.status != 200)
    return response;

  const double throttle = src.value("throttle", 0.1);
  if (throttle > 0)
    std::this_thread::sleep_for(std::chrono::duration<double>(throttle));
  return response;
}

void print_progress_dot() {
  std::cout << '.' << std::flush;
}

// "HTTP 404 Not Found", as the lines of this step name an answer.
std::string status_text(const http::Response& response) {
  std::string text = "HTTP " + std::to_string(response.status);
  if (!response.reason.empty())
    text += " " + response.reason;
  return text;
}

// A file the source did not give: the submission goes into the failures file, so that a retry
// of the last failures fetches the file again and posts the submission with it, and the user
// learns which address failed. Standard output keeps its one dot per attempt.
void report_failed_download(Run& run, const std::string& uuid, const http::Response& response,
                            const std::string& url) {
  error_line("❌ Could not download an attachment of " + uuid + " (" + status_text(response) +
             "): " + http::redact_userinfo(url) +
             " — the submission is listed for `--last-failed`\n");
  run.note_missing_file(uuid);
  run.log_failure(uuid);
}

// A file of a submission that the cache lacks.
struct Missing {
  std::string uuid;
  std::string address;
  fs::path path;
  std::size_t record = 0;  // the index of its record in the page
};

// The record's `_uuid`, when it has one as text.
std::string uuid_of(const json& record) {
  const auto uuid = record.find("_uuid");
  return uuid != record.end() && uuid->is_string() ? uuid->get<std::string>() : std::string();
}

// Calls `each` for every attachment of one submission record that its folder of the cache
// lacks, in the record's order, creating the folder. Each file is looked for just before its
// call, so that a call that fetches it is seen by the next.
void for_each_missing_file(const Run& run, const FileFilter& only, const json& record,
                           const fs::path& project_dir, const std::string& page_url,
                           const std::function<void(const Missing&)>& each) {
  const auto found = record.find("_attachments");
  if (found == record.end() || found->is_null() || found->empty())
    return;
  const json& attachments = *found;

  const json& uuid_value = required(record, "_uuid", listed_at(page_url));
  if (!uuid_value.is_string())
    return;
  const auto uuid = uuid_value.get<std::string>();
  // The identifier comes from the server and must name exactly one folder inside the cache.
  if (!is_plain_path_component(uuid))
    return;

  const auto wanted = only.find(uuid);
  const fs::path submission_dir = cache_path(project_dir, uuid);
  refuse_link(submission_dir);
  make_folder(submission_dir);

  for (const auto& attachment : attachments) {
    run.throw_if_cancelled();
    const auto url = required_text(attachment, "download_url", listed_at(page_url));
    const auto filename = get_filename(required_text(attachment, "filename", listed_at(page_url)));
    if (!is_plain_path_component(filename))
      continue;
    if (wanted != only.end() && !wanted->second.contains(filename))
      continue;

    const fs::path path = cache_path(submission_dir, filename);
    refuse_link(path);
    if (exists_at(path))
      continue;
    each(Missing{uuid, download_address(url), path});
  }
}

// The attachments of a page's records, as many at once as the run has jobs, each download
// followed by its pause on its own worker. The dots and the reports of failed downloads keep the
// page's order.
void download_page_attachments(Run& run, const FileFilter& only, const json& records,
                               const fs::path& project_dir, const std::string& page_url) {
  std::vector<Missing> files;
  std::set<fs::path> listed;
  std::size_t record_index = 0;
  // Posts that overlap this step wait for their submission's files (helpers/overlap.hpp).
  FilesSettled* const settled = run.files_settled();
  const auto walk_record = [&] {
    const std::size_t index = record_index++;
    const json& record = records[index];
    for_each_missing_file(run, only, record, project_dir, page_url, [&](const Missing& file) {
      // A name a record lists twice is fetched once.
      if (listed.insert(file.path).second) {
        files.push_back(file);
        files.back().record = index;
        if (settled != nullptr)
          settled->expect(file.uuid);
      }
    });
    if (settled != nullptr)
      settled->list(uuid_of(record));
  };
  const auto start_of = [&](std::size_t i) {
    // Records are walked as their files are started, so that with one job each file is looked
    // for just before it is fetched, as it always was.
    while (files.size() <= i && record_index < records.size())
      walk_record();
    return i < files.size();
  };
  const std::function<std::function<http::Response()>(std::size_t)> start = [&](std::size_t i) {
    if (!start_of(i))
      return std::function<http::Response()>([] { return http::Response{}; });
    // A post that overlaps this step may go as soon as the file is in place, while its worker
    // still pauses.
    return std::function<http::Response()>([&run, settled, file = files[i]] {
      return download(run, file.address, file.path, [settled, &file] {
        if (settled != nullptr)
          settled->settle_one(file.uuid);
      });
    });
  };
  const std::function<void(std::size_t, Outcome<http::Response>&)> deliver =
      [&](std::size_t i, Outcome<http::Response>& outcome) {
        if (!outcome.value || i >= files.size())
          return;  // the failure that ends the run is reported by the caller
        print_progress_dot();
        RunEvent event{RunEvent::Kind::file_downloaded};
        event.uuid = files[i].uuid;
        event.status = static_cast<int>(outcome.value->status);
        if (outcome.value->status == 200) {
          std::error_code ec;
          const auto size = fs::file_size(files[i].path, ec);
          event.bytes = ec ? 0 : static_cast<std::uint64_t>(size);
        }
        run.report(event);
        if (outcome.value->status != 200)
          report_failed_download(run, files[i].uuid, *outcome.value, files[i].address);
      };
  // How many files the page has is known only as its records are walked: the count is an upper
  // bound that the walk narrows (`start_of`), and the tasks past the last file do nothing.
  std::size_t total = 0;
  for (const auto& record : records) {
    const auto found = record.find("_attachments");
    if (found != record.end() && (found->is_array() || found->is_object()))
      total += found->size();
  }
  run_in_order(run.executor(), total, start, deliver, run.fan_out());
  // The records after the page's last file have nothing to fetch.
  if (settled != nullptr) {
    for (const json& record : records)
      settled->list(uuid_of(record));
  }
}

}  // namespace

json get_params(long long limit, const std::string& query) {
  json params = json::object();
  params["format"] = "json";
  params["limit"] = limit;
  if (!query.empty())
    params["query"] = query;
  return params;
}

fs::path cache_path(const fs::path& folder, const std::string& name) {
  return folder / utf8_path(name);
}

void refuse_link(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    throw Failure("The attachment cache holds a symbolic link at " + path_utf8(path) +
                  ": files are never written or read through one there. Remove it and run again");
  }
}

std::string download_address(const std::string& download_url) {
  std::string_view url = download_url;
  if (url.ends_with(FORMAT_JSON_SUFFIX))
    url.remove_suffix(FORMAT_JSON_SUFFIX.size());
  return std::string(url);
}

std::string get_filename(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void set_media_params(Run& run, int verbosity, int chunk_size, double throttle, long long limit,
                      const std::string& query) {
  auto& src = run.config.src;
  src["params"] = get_params(limit, query);
  src["verbosity"] = verbosity;
  src["chunk_size"] = chunk_size;
  src["throttle"] = throttle;
}

void get_media(Run& run, int verbosity, int chunk_size, double throttle, long long limit,
               const std::string& query, const FileFilter& only) {
  set_media_params(run, verbosity, chunk_size, throttle, limit, query);
  download_all_media(run, endpoint(run.config.src, "data_url"), only);
}

void download_all_media(Run& run, const std::string& data_url, const FileFilter& only) {
  const auto& config = run.config;
  // Resolved before any request so that a source UID that cannot name a folder fails first.
  const fs::path project_dir = config.src_cache_dir();
  refuse_link(project_dir);

  // Each page that arrives whole adds one line break, written after the dots of the whole chain.
  int pages_done = 0;
  std::string url = data_url;
  PageChain chain("the source's submission list");
  while (true) {
    run.throw_if_cancelled();
    http::Request request;
    request.url = url;
    request.headers = headers_of(config.src);
    request.params = params_of(config.src);
    chain.visit(request.url, request.params);
    const auto response = run.send(request);
    if (response.status != 200) {
      // The step ends, as the rest of the list cannot be read, but not silently: the
      // submissions of the pages not read are posted without their files, and a second run of
      // the same command adds those (the server keeps a repeated post's missing files).
      error_line("❌ Could not read the attachment list at " +
                 http::redact_userinfo(http::add_params(url, request.params)) + " (" +
                 status_text(response) +
                 "): the submissions it goes on to list are posted without their files; run "
                 "the same command again to add them\n");
      break;
    }

    const json page = parse_json(response);
    const json& results = required_list(page, "results", listed_at(url));
    if (results.empty())
      break;
    if (pages_done == 0) {
      const auto count = page.find("count");
      if (count != page.end() && count->is_number_integer()) {
        RunEvent event{RunEvent::Kind::totals};
        event.step = "submissions";
        event.total = count->get<long long>();
        run.report(event);
      }
    }
    if (run.removes_folders_once_posted()) {
      for (const json& record : results) {
        if (const std::string uuid = uuid_of(record); !uuid.empty())
          run.expect_post_from_folder(uuid);
      }
    }
    download_page_attachments(run, only, results, project_dir, url);
    ++pages_done;

    const auto next = page.find("next");
    if (next == page.end() || next->is_null())
      break;
    if (!next->is_string())
      throw Failure("The submission list at " + url + " has a malformed `next`");
    url = next->get<std::string>();
  }
  for (int i = 0; i < pages_done; ++i)
    std::cout << '\n';
  std::cout << std::flush;
}

long download_media_file(const Run& run, const std::string& url, const fs::path& path) {
  return download(run, url, path).status;
}

void del_media(const Run& run) {
  const fs::path project_dir = run.config.src_cache_dir();
  if (!exists_at(project_dir))
    return;
  std::cout << "🧹 Cleaning up media (pass `--keep-media` to prevent cleanup)." << std::endl;
  std::error_code ec;
  fs::remove_all(project_dir, ec);
  if (ec)
    throw Failure("Cannot remove the folder " + path_utf8(project_dir) + ": " + ec.message());
}

}  // namespace mirava::media
