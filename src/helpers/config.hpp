#pragma once
// The run configuration: the configuration file, the two endpoint sets derived from it,
// the working files (program root, log folder, failures file) and the failure list.

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helpers/file_lock.hpp"
#include "helpers/singleton.hpp"
#include "net/http.hpp"

namespace mirava {

using json = nlohmann::ordered_json;

// The project UID becomes part of request addresses and names the attachment cache folder, so
// it may not carry anything that changes what those addresses or paths mean. Empty is safe.
bool is_safe_asset_uid(const std::string& uid);

class Config : public Singleton<Config> {
 public:
  static constexpr const char* LOG_DIR = ".log";
  static constexpr const char* FAILURES_FILE = "failures.txt";
  static constexpr const char* DEFAULT_CONFIG_FILE = "config.json";
  static constexpr const char* ATTACHMENTS_DIR = "attachments";

  // The program root: the folder of the running executable, symbolic links resolved, when it
  // is writable; otherwise the per-user folder (helpers/program_folder).
  static std::filesystem::path BASE_DIR();
  static std::filesystem::path LOG_LOCATION();
  static std::filesystem::path FAILURES_LOCATION();
  static std::filesystem::path DEFAULT_CONFIG_LOCATION();
  // Lets a test or an embedding program choose another program root.
  static void set_base_dir(std::filesystem::path dir);

  // Order of construction: config file, asset flag, check (may throw EarlyExit), log
  // folder, failure list (read; the run clears the file once it has recorded the list where a
  // run that dies cannot lose it), endpoint sets.
  // `limits` are the time limits and retry pacing of every server call of the run.
  // `overlay` ({"src": {...}, "dest": {...}}) replaces members of the file's sides before the
  // endpoint sets are derived, now and at every `update_config`: a run that names its projects
  // itself (a migration) uses the file for the servers and tokens alone.
  explicit Config(std::optional<std::string> config_file = std::nullopt, bool validate = true,
                  bool asset = false, http::Limits limits = {}, json overlay = json::object());

  std::string config_file;
  json overlay = json::object();
  bool dest_without_asset_uid = false;
  std::vector<std::string> last_failed_uuids;
  json src;
  json dest;
  http::Limits limits;

  // The run's server calls (see net/http.hpp), with the run's time limits.
  http::Response send(const http::Request& request) const;
  http::Response checked(const http::Request& request) const;

  // Reads the configuration file and derives (src, dest); stores nothing.
  std::pair<json, json> get_config() const;
  // Re-reads the file and replaces side `loc` ("src" or "dest") with a set derived from the
  // file's members overlaid by `new_data`.
  void update_config(const std::string& loc, const json& new_data = json::object());
  // {"_uuid": {"$in": [...]}} over the failure list, built afresh at each call.
  json data_query() const;

  json& side(const std::string& loc);

  // attachments/{src asset_uid}; fails when the source asset_uid is not one plain path
  // component, before anything touches the cache.
  std::filesystem::path src_cache_dir() const;

  // The source's folder of the attachment cache is this run's until `release_locks`: a second
  // run from the same working directory would otherwise remove it, or post from it, under the
  // first one's feet. Fails at once when another run holds it.
  void lock_src_cache();
  // The log folder is locked from before the failures file is read; both locks are let go when
  // the run ends, not when the next run replaces this configuration.
  void release_locks();

  static json _append_additional_config_data(const json& side_members);

  // An answer the configuration check read with several jobs, handed once to the step that
  // needs the same read (the destination project, read again for its deployed versions), so
  // that the run does not wait a round trip for what it already holds. None when the check did
  // not read exactly this request.
  std::optional<http::Response> take_checked_read(const http::Request& request);

 private:
  void _lock_log_location();
  void _apply_overlay(const char* loc, json& members) const;
  std::optional<FileLock> log_lock_;
  std::optional<FileLock> cache_lock_;
  // Taken by reads that go side by side.
  std::mutex checked_reads_mutex_;
  std::map<std::string, http::Response> checked_reads_;
  void _create_log_location();
  void _read_failed_transfer_uuids();
  json _read_config() const;
  void _validate_config();
  // One line on standard error when a side's API token would travel over plain http to
  // another machine; the run goes on.
  static void _warn_unencrypted(const json& src_set, const json& dest_set);
};

}  // namespace mirava
