#pragma once
// The attachment cache: filled from the source's JSON submission pages before submissions are
// posted, removed after the transfer.

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace mirava {
class Run;
}

namespace mirava::media {

using json = nlohmann::ordered_json;

// Submission `_uuid` -> the only file names of it to fetch; a submission not named here has
// every file fetched that the cache lacks. A sync completing a copy fetches only what it lacks.
using FileFilter = std::map<std::string, std::set<std::string>>;

void get_media(Run& run, int verbosity = 0, int chunk_size = 1024, double throttle = 0.1,
               long long limit = 1000, const std::string& query = "", const FileFilter& only = {});
// What `get_media` writes into the source endpoint set before it pages: done before anything
// else reads the set while the step goes on.
void set_media_params(Run& run, int verbosity = 0, int chunk_size = 1024, double throttle = 0.1,
                      long long limit = 1000, const std::string& query = "");
json get_params(long long limit, const std::string& query);
void download_all_media(Run& run, const std::string& data_url, const FileFilter& only = {});
// The status of the download's final answer; only 200 leaves a file at `path`.
long download_media_file(const Run& run, const std::string& url, const std::filesystem::path& path);
std::string get_filename(const std::string& path);
void del_media(const Run& run);

// `folder`/`name` in the attachment cache, `name` being UTF-8 text from the server (a
// submission's `_uuid`, an attachment's file name). The download that writes a file and the
// post that reads it back both build the path here, so that they always agree on its name.
std::filesystem::path cache_path(const std::filesystem::path& folder, const std::string& name);

// Fails naming `path` when a symbolic link stands there. The cache is never written or read
// through a link: one planted at a submission's folder or a file's place would lead downloads
// out of the cache and have files from elsewhere posted to the destination.
void refuse_link(const std::filesystem::path& path);

// The address an attachment is fetched from: `download_url` without a trailing
// "?format=json" (that exact suffix only).
std::string download_address(const std::string& download_url);

}  // namespace mirava::media
