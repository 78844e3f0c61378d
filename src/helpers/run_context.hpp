#pragma once
// The run context: everything one run holds for its length, made by `run::main` and passed down
// to every step, so that nothing reaches run state or resources through a global. `Config` keeps
// the configuration; the run keeps the executor, the limits with the in-flight gate and the
// multiplexer, the cancel token, the failure list and the observer of run events.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "errors.hpp"
#include "helpers/run_events.hpp"
#include "helpers/work_pool.hpp"
#include "net/http.hpp"

namespace mirava {

class Config;
class FilesSettled;
class HeldDeliveries;

// `limits` with what a run of `jobs` shares among its requests (the in-flight gate and the
// multiplexer, when it has several jobs and `limits` brings none) and its cancel token.
http::Limits run_limits(http::Limits limits, int jobs, const std::shared_ptr<CancelToken>& cancel);

// What a front end decides of a run besides its options.
struct RunResources {
  int jobs = 1;
  http::Limits limits;
  // Set by the front end (a signal, the window's Stop); made by the run when none is given.
  std::shared_ptr<CancelToken> cancel;
  // None: events go nowhere.
  RunObserver* observer = nullptr;
  // Starts a worker thread; a test may supply one that fails.
  WorkPool::ThreadFactory thread_factory;
};

class Run {
 public:
  // Nothing that can fail happens here but the start of the workers, which undoes itself.
  Run(Config& config, RunResources resources);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Config& config;

  int jobs() const { return jobs_; }
  bool several_jobs() const { return jobs_ > 1; }
  WorkPool& executor() { return executor_; }
  // How the run starts a worker thread (a test may supply one that fails).
  const WorkPool::ThreadFactory& thread_factory() const { return thread_factory_; }
  const http::Limits& limits() const { return limits_; }
  CancelToken& cancel_token() { return *cancel_; }
  void throw_if_cancelled() const { cancel_->throw_if_cancelled(); }

  // The run's server calls (see net/http.hpp), with its limits, gate and cancel token.
  http::Response send(const http::Request& request) const;
  http::Response checked(const http::Request& request) const;

  // The identifiers the run took over from the failures file at its start.
  std::vector<std::string> last_failed_uuids;
  // {"_uuid": {"$in": [...]}} over that list.
  nlohmann::ordered_json data_query() const;

  // Appends a submission identifier to the failures file, each once per run however many of
  // its steps failed (a download, the post); written through to the disk before it returns.
  void log_failure(const std::string& uuid);
  bool listed(const std::string& uuid) const { return listed_failures_.contains(uuid); }

  // A submission some of whose files could not be downloaded, and how many such submissions were
  // then posted all the same (without those files): the run says how to complete them.
  void note_missing_file(const std::string& uuid) { lacking_files_.insert(uuid); }
  bool lacks_files(const std::string& uuid) const { return lacking_files_.contains(uuid); }
  void note_posted_without_all_files() { ++posted_without_all_files_; }
  std::size_t posted_without_all_files() const { return posted_without_all_files_; }

  // A full transfer that removes the attachment cache at its end lets each submission's folder
  // go as soon as the last post that sends its files is answered, so that little is left to
  // remove at the end. The attachment step counts the posts each folder serves (the source's
  // submissions listed under its identifier: a twin sends the same files).
  void remove_folders_once_posted() { remove_posted_folders_ = true; }
  bool removes_folders_once_posted() const { return remove_posted_folders_; }
  void expect_post_from_folder(const std::string& uuid) { ++posts_due_[uuid]; }
  // Whether a post of `uuid` that was just accepted was the last its folder serves.
  bool last_post_from_folder(const std::string& uuid);

  // While the attachment step and the posts overlap (a run of several jobs): which submissions'
  // files are settled in the cache, and where the posts' outcomes wait for the run's thread.
  // None otherwise: a post needs no wait, and its outcome is delivered at once.
  // The posts then have workers of their own, so that they go on while the step's workers
  // pause after their downloads; the in-flight gate still holds all requests to the jobs.
  FilesSettled* files_settled() const { return files_settled_; }
  HeldDeliveries* held_deliveries() const { return held_deliveries_; }
  WorkPool& posting_executor() { return posting_pool_ != nullptr ? *posting_pool_ : executor_; }
  void overlap(FilesSettled* settled, HeldDeliveries* held, WorkPool* posting_pool) {
    files_settled_ = settled;
    held_deliveries_ = held;
    posting_pool_ = posting_pool;
  }

  void report(const RunEvent& event) const;
  FanOut fan_out() { return FanOut{cancel_.get(), true, {}}; }

 private:
  int jobs_;
  http::Limits limits_;
  std::shared_ptr<CancelToken> cancel_;
  RunObserver* observer_;
  WorkPool::ThreadFactory thread_factory_;
  WorkPool executor_;
  std::unordered_set<std::string> listed_failures_;
  std::unordered_set<std::string> lacking_files_;
  std::size_t posted_without_all_files_ = 0;
  bool remove_posted_folders_ = false;
  FilesSettled* files_settled_ = nullptr;
  HeldDeliveries* held_deliveries_ = nullptr;
  WorkPool* posting_pool_ = nullptr;
  std::unordered_map<std::string, int> posts_due_;
};

}  // namespace mirava
