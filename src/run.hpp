#pragma once
// The run entry `main`, the order of a run, the page loop `transfer` and sync mode.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "errors.hpp"
#include "helpers/run_context.hpp"
#include "net/http.hpp"

namespace mirava {
class Config;
}

namespace mirava::check {
struct Report;
}

namespace mirava::run {

using json = nlohmann::ordered_json;

// The most requests a run sends at once: more would only queue at the server.
inline constexpr int MOST_JOBS = 32;

struct RunOptions {
  long long limit = 5000;
  bool asset = false;
  std::optional<std::string> src_asset_uid;
  bool last_failed = false;
  bool keep_media = false;
  bool regenerate = false;
  bool quiet = false;
  bool validate = true;
  bool sync = false;
  bool validation_statuses = false;
  bool analysis_data = false;
  long long chunk_size = 100;
  std::optional<std::string> config_file;
  bool skip_media = false;
  // Compare the destination with the source and change nothing (no posts, no failures file, no
  // attachment cache); a copy that lacks something ends with CopyLacks.
  bool check = false;
  // With `check`: also compare the attachment files both sides hold, byte for byte.
  bool check_files = false;
  // With `check`: receives the whole report as a value, for a front end that shows it in its
  // own words (the window's closing status); none: only the printed summary and the JSON file.
  check::Report* check_report = nullptr;
  // Copy every project of a plan instead of the configured one ("all" or a file of source
  // project UIDs; see run_migrate.hpp); the command line calls `migrate` with it.
  std::optional<std::string> migrate;
  // Complete the versions and form media of the existing destination project (a copy whose run
  // stopped after its creation) before its submissions are copied.
  bool finish_asset = false;
  // With `migrate`: say what would be done to each project and change nothing.
  bool dry_run = false;
  // Members that replace those of the configuration file's sides: {"src": {"asset_uid": ...}}.
  json config_overlay = json::object();
  // Submission posts, attachment downloads and analysis posts sent at once (1 to 32). With 1
  // every request waits for the one before.
  int jobs = 1;
  // The time limits and retry pacing of the run's server calls; the defaults suit real servers.
  http::Limits limits;
  // Set by the front end to stop the run (a signal, the window's Stop); none: the run makes its
  // own, which only a failure of the run sets.
  std::shared_ptr<CancelToken> cancel;
  // Receives the run's events; none: they go nowhere.
  RunObserver* observer = nullptr;
  // Starts the workers of a run with several jobs; a test may supply one that fails.
  WorkPool::ThreadFactory thread_factory;
};

// A check run found that the copy lacks something of the source or differs from it.
struct CopyLacks {};

// One run. Returns after the counts; throws EarlyExit, Failure or Interrupted otherwise.
void main(const RunOptions& options);
// The same; when the run stops before it has handled every submission of its work, `stop_hint`
// receives what the user does to complete the copy (the command to run), for the front end to
// show after the run's own ending. Empty otherwise.
void main(const RunOptions& options, std::string& stop_hint);

// What the page loops of a run have posted: one status per submission, in the order of posting,
// and whether posting has begun. From its first post on, the page loop lists in the failures
// file whatever it leaves unposted; before it, the run puts back the failure list it took over.
struct Posted {
  std::vector<int> all_results;
  bool began = false;
  // What the run is doing, for the record of a run that stops early; written as posting begins.
  // Empty: no record is kept (a page loop used on its own).
  std::string work;
  // Every submission of the work has been read and handled; the record is gone.
  bool finished = false;
  // The identifiers of the submissions read so far, when `track_reached` is set: a retry of the
  // last failures that breaks puts back the ones of its list that it never reached.
  bool track_reached = false;
  std::set<std::string> reached;
};

// Called once every submission of the run's work has been read and handled: clears the record of
// an earlier run that stopped early.
void work_finished(Posted& posted);

// The page loop: transfers the page at `xml_url` and every following one, adding one status per
// submission to `posted`.
void transfer(Run& run, Posted& posted, const std::string& xml_url, const RunOptions& options,
              const json& submission_edit_data);

// Sync mode.
json get_params();
std::vector<std::string> get_uuids(const Run& run, const json& side, const json& params);
// One side's submissions: their identifiers in list order, and the file names of each.
struct Listing {
  std::vector<std::string> uuids;
  std::map<std::string, std::set<std::string>> files;
};
Listing get_listing(const Run& run, const json& side, const json& params);
// What a sync posts: the submissions the destination lacks, and those it holds without some of
// their files (with the names it lacks), each in source order.
struct SyncWork {
  std::vector<std::string> missing;
  std::vector<std::string> incomplete;
  std::map<std::string, std::set<std::string>> lacking_files;
};
SyncWork get_sync_work(const Run& run);
std::vector<std::string> get_diff_uuids(const Run& run);
// The identifiers of `src` that `dest` lacks, each once, in the order of their first occurrence
// in `src`. Linear in the sizes of both lists.
std::vector<std::string> diff_uuids(const std::vector<std::string>& src,
                                    const std::vector<std::string>& dest);
// `also`: submissions posted again even when the destination holds them whole (the listed ones
// of a retry after a run that stopped early).
void sync_branch(Run& run, Posted& posted, const RunOptions& options,
                 const json& submission_edit_data, const std::vector<std::string>& also = {});

// Ensures a later use of an address whose query holds JSON text percent-encodes it.
std::string source_xml_url(const Run& run, const RunOptions& options);

// Reports a step of the run as an event.
void step_begun(const Run& run, const std::string& step);

}  // namespace mirava::run
