#include "transfer/media.hpp"

#include <chrono>
#include <iostream>
#include <string_view>
#include <system_error>
#include <thread>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "net/http.hpp"
#include "utils/text.hpp"

namespace mirava::media {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FORMAT_JSON_SUFFIX = "?format=json";

// A field the page must carry; its absence ends the run with a message naming it, rather than
// a bare library error.
const json& required(const json& record, const char* key, const std::string& url) {
  if (!record.is_object() || !record.contains(key)) {
    throw Failure(std::string("The submission list at ") + url + " has no `" + key + "`");
  }
  return record[key];
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  // symlink_status: a dangling link still occupies the name, so it counts as present.
  return fs::exists(fs::symlink_status(path, ec));
}

void print_progress_dot() {
  std::cout << '.' << std::flush;
}

// Downloads the attachments of one submission record into its folder of the cache.
void download_submission_attachments(const json& record, const fs::path& project_dir,
                                     const std::string& page_url) {
  const auto found = record.find("_attachments");
  if (found == record.end() || found->is_null() || found->empty())
    return;
  const json& attachments = *found;

  const json& uuid_value = required(record, "_uuid", page_url);
  if (!uuid_value.is_string())
    return;
  const auto uuid = uuid_value.get<std::string>();
  // The identifier comes from the server and must name exactly one folder inside the cache.
  if (!is_plain_path_component(uuid))
    return;

  const fs::path submission_dir = project_dir / uuid;
  if (!fs::is_directory(submission_dir))
    fs::create_directories(submission_dir);

  for (const auto& attachment : attachments) {
    throw_if_interrupted();
    const auto url = required(attachment, "download_url", page_url).get<std::string>();
    const auto filename =
        get_filename(required(attachment, "filename", page_url).get<std::string>());
    if (!is_plain_path_component(filename))
      continue;

    const fs::path path = submission_dir / filename;
    if (exists_at(path))
      continue;
    download_media_file(download_address(url), path);
    print_progress_dot();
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

void get_media(int verbosity, int chunk_size, double throttle, long long limit,
               const std::string& query) {
  auto& src = Config::instance().src;
  src["params"] = get_params(limit, query);
  src["verbosity"] = verbosity;
  src["chunk_size"] = chunk_size;
  src["throttle"] = throttle;
  download_all_media(src.at("data_url").get<std::string>());
}

void download_all_media(const std::string& data_url) {
  const auto& config = Config::instance();
  // Resolved before any request so that a source UID that cannot name a folder fails first.
  const fs::path project_dir = config.src_cache_dir();

  // Each page that arrives whole adds one line break, written after the dots of the whole chain.
  int pages_done = 0;
  std::string url = data_url;
  while (true) {
    throw_if_interrupted();
    http::Request request;
    request.url = url;
    request.headers = http::to_fields(config.src.at("headers"));
    request.params = http::to_fields(config.src.at("params"));
    const auto response = http::send(request);
    if (response.status != 200)
      break;

    const json page = http::parse_json(response);
    const json& results = required(page, "results", url);
    if (results.empty())
      break;
    for (const auto& record : results)
      download_submission_attachments(record, project_dir, url);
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

void download_media_file(const std::string& url, const fs::path& path) {
  const auto& src = Config::instance().src;
  http::Request request;
  request.url = url;
  request.headers = http::to_fields(src.at("headers"));
  // The HTTP layer streams the body into a hidden temporary file beside `path` and renames it
  // only when complete, so a download that breaks off never leaves a partial file under the
  // name a later run would skip as cached.
  request.download_to = path;
  const auto response = http::send(request);
  if (response.status != 200)
    return;

  const double throttle = src.value("throttle", 0.1);
  if (throttle > 0)
    std::this_thread::sleep_for(std::chrono::duration<double>(throttle));
}

void del_media() {
  const fs::path project_dir = Config::instance().src_cache_dir();
  if (!fs::exists(fs::symlink_status(project_dir)))
    return;
  std::cout << "🧹 Cleaning up media (pass `--keep-media` to prevent cleanup)." << std::endl;
  fs::remove_all(project_dir);
}

}  // namespace mirava::media
