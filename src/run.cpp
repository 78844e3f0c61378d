#include "run.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <iostream>
#include <new>
#include <set>
#include <thread>
#include <unordered_set>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/durable_file.hpp"
#include "helpers/overlap.hpp"
#include "helpers/records.hpp"
#include "helpers/run_context.hpp"
#include "helpers/stop_record.hpp"
#include "net/http.hpp"
#include "transfer/analysis.hpp"
#include "transfer/asset.hpp"
#include "transfer/check.hpp"
#include "transfer/media.hpp"
#include "transfer/validation_status.hpp"
#include "transfer/xml.hpp"
#include "utils/text.hpp"

namespace mirava::run {

void step_begun(const Run& run, const std::string& step) {
  RunEvent event{RunEvent::Kind::step_begun};
  event.step = step;
  run.report(event);
}

std::string source_xml_url(const Run& run, const RunOptions& options) {
  http::Fields params = {{"limit", std::to_string(options.limit)}};
  // The query value is percent-encoded as a whole, so that no identifier in the failures file
  // can end it early or add a parameter of its own.
  if (options.last_failed && !run.last_failed_uuids.empty()) {
    params.emplace_back("query", json_text(run.data_query()));
  }
  return http::add_params(endpoint(run.config.src, "xml_url"), params);
}

void transfer(Run& run, Posted& posted, const std::string& xml_url, const RunOptions& options,
              const json& submission_edit_data) {
  std::string url = xml_url;
  PageChain chain("the source's submission list");
  // With several jobs the next page is read while this one is posted, never more than one
  // ahead; a page that cannot be read, or leads back, still ends the run only after the page
  // before it is posted.
  std::future<pugi::xml_document> page_ahead;
  // A page read ahead is waited for however this loop ends, so that no read outlives the run.
  struct Drain {
    std::future<pugi::xml_document>& page;
    ~Drain() {
      if (page.valid())
        page.wait();
    }
  } drain{page_ahead};
  for (bool first_page = true;; first_page = false) {
    run.throw_if_cancelled();
    // Posts that overlap the attachment step hold their outcomes until it ends: no more than
    // one page's are held at a time.
    if (!first_page && run.held_deliveries() != nullptr)
      run.held_deliveries()->wait_until_taken(run.cancel_token());
    const bool read_ahead = page_ahead.valid();
    if (!read_ahead)
      chain.visit(url);
    const pugi::xml_document page =
        read_ahead ? page_ahead.get() : xml::get_src_submissions_xml(run, url);
    const pugi::xml_node root = page.document_element();

    std::vector<pugi::xml_node> submissions;
    for (pugi::xml_node results = root.child("results"); results;
         results = results.next_sibling("results")) {
      for (pugi::xml_node submission : results.children()) {
        if (submission.type() == pugi::node_element)
          submissions.push_back(submission);
      }
    }
    // A page without a following address is not a page of this server: stop before posting
    // anything of it rather than guess whether more pages exist.
    const pugi::xml_node next = root.child("next");
    if (!next)
      throw Failure("The submission page " + url + " has no `next` element");
    const std::string next_url = strip_whitespace(next.text().get());
    const bool last_page = next_url.empty() || next_url == "None";
    if (!last_page && run.several_jobs() && !chain.seen(next_url)) {
      chain.visit(next_url);
      page_ahead = std::async(std::launch::async, [&run, next_url] {
        return xml::get_src_submissions_xml(run, next_url);
      });
    }

    if (!submissions.empty() && !posted.began) {
      // Before the first post, so that however the run ends from here on (a power cut
      // included) the next retry knows it may not have reached every submission.
      if (!posted.work.empty()) {
        stop_record::Record record;
        record.work = posted.work;
        record.regenerate = options.regenerate;
        record.began = true;
        record.taken_over = run.last_failed_uuids;
        stop_record::write(record);
      }
      posted.began = true;
    }
    if (posted.track_reached) {
      for (pugi::xml_node submission : submissions)
        posted.reached.insert(xml::instance_id_of(submission));
    }
    const std::vector<int> page_results = xml::transfer_submissions(
        run, submissions, submission_edit_data, options.quiet, options.regenerate);
    posted.all_results.insert(posted.all_results.end(), page_results.begin(), page_results.end());

    if (last_page)
      return;
    url = next_url;
  }
}

namespace {

// The attachment step and the page loop of a full transfer, overlapped (several jobs): the first
// page is read and its submissions are posted while files are fetched, each post once its own
// files are settled in the cache. The run's thread fetches and prints as one job does; the posts'
// outcomes wait until the step's last line, then are printed in source order, so that what the
// user reads is what one job prints. If the step fails or is stopped, the posts stop too, and
// the outcomes already known are printed before the run ends.
void overlapped_transfer(Run& run, Posted& posted, const RunOptions& options,
                         const json& submission_edit_data, const std::function<void()>& posting) {
  // Written before the page loop reads the source's endpoint set on another thread.
  media::set_media_params(run);
  FilesSettled settled;
  HeldDeliveries held;
  // Workers of the posts' own: the step's pause after each download holds its worker.
  WorkPool posting_pool(run.jobs(), run.thread_factory());
  posting_pool.start();
  struct Overlap {
    Run& run;
    ~Overlap() { run.overlap(nullptr, nullptr, nullptr); }
  } overlap{run};
  run.overlap(&settled, &held, &posting_pool);

  const std::string xml_url = source_xml_url(run, options);
  std::exception_ptr page_loop_error;
  std::thread page_loop([&] {
    try {
      transfer(run, posted, xml_url, options, submission_edit_data);
    } catch (...) {
      page_loop_error = std::current_exception();
    }
    held.close();
  });
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable())
        thread.join();
    }
  } join{page_loop};

  try {
    media::download_all_media(run, endpoint(run.config.src, "data_url"));
  } catch (...) {
    // Nothing more is fetched: the posts stop, and those already answered are told.
    run.cancel_token().cancel();
    settled.finish();
    const std::exception_ptr step_error = std::current_exception();
    // The step's line is left open: the outcomes begin on a line of their own.
    (void)held.run_until_closed(run.cancel_token(), [&options] {
      if (!options.quiet)
        std::cout << "\n📨 Transferring submission data" << std::endl;
    });
    page_loop.join();
    posted.all_results.insert(posted.all_results.end(), held.results().begin(),
                              held.results().end());
    std::rethrow_exception(step_error);
  }
  settled.finish();
  posting();
  const std::exception_ptr delivery_error = held.run_until_closed(run.cancel_token());
  page_loop.join();
  posted.all_results.insert(posted.all_results.end(), held.results().begin(), held.results().end());
  // A fault of the work itself before the stop a failed delivery caused.
  if (page_loop_error && !is_interruption(page_loop_error))
    std::rethrow_exception(page_loop_error);
  if (delivery_error)
    std::rethrow_exception(delivery_error);
  if (page_loop_error)
    std::rethrow_exception(page_loop_error);
}

}  // namespace

void work_finished(Posted& posted) {
  stop_record::clear();
  posted.finished = true;
}

namespace {

// Puts back the identifiers that this run took from the failures file at its start, when it
// ends before posting any submission: a retry of the last failures must still find them. Once
// posting has begun, the page loop lists what it leaves unposted itself; a retry of the last
// failures that breaks also puts back the identifiers of its list that it never reached.
void put_back_failure_list(Run& run, const Posted& posted) {
  if (run.last_failed_uuids.empty())
    return;
  if (posted.began && (!posted.track_reached || posted.finished))
    return;
  std::set<std::string> listed;
  {
    std::ifstream in(Config::FAILURES_LOCATION(), std::ios::binary);
    for (std::string line; std::getline(in, line);)
      listed.insert(line);
  }
  try {
    for (const std::string& uuid : run.last_failed_uuids) {
      if (uuid.empty() || (posted.began && posted.reached.contains(uuid)))
        continue;
      if (listed.insert(uuid).second)
        run.log_failure(uuid);
    }
  } catch (const std::exception&) {
    // The failure that ended the run is the one to report.
  }
}

// A command-line argument as a shell reads it back unchanged.
std::string quoted(const std::string& text) {
#if defined(_WIN32)
  return "\"" + text + "\"";
#else
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
#endif
}

struct RunState {
  Posted posted;
  // The record an earlier run left: of a run that stopped early once it had begun to post, or
  // of one that never got that far but had taken over a failures list.
  std::optional<stop_record::Record> previous_record;
  std::optional<stop_record::Record> previous_stop;  // of an earlier run that stopped early
  // This run wrote a record of its own before it cleared the failures file.
  bool took_over = false;
  std::string dest_uid_at_start;
  // What the run is doing, for the report of an internal error.
  std::string doing = "starting the run";
};

void begin(Run& run, RunState& state, const std::string& step, const std::string& doing) {
  state.doing = doing;
  step_begun(run, step);
}

// The failures file is consumed at start so that it lists this run's failures alone; the list it
// held is first written into the run's record, so that a run killed from here on (a power cut
// included) leaves the list to the next one. An earlier run's list that was never confirmed
// handled joins it.
void take_over_failure_list(Run& run, RunState& state) {
  std::vector<std::string> list = run.config.last_failed_uuids;
  if (state.previous_record) {
    std::unordered_set<std::string> listed(list.begin(), list.end());
    for (const std::string& uuid : state.previous_record->taken_over) {
      if (listed.insert(uuid).second)
        list.push_back(uuid);
    }
  }
  run.last_failed_uuids = list;
  if (list.empty()) {
    durable::remove(Config::FAILURES_LOCATION());  // an empty file, say
    return;
  }
  stop_record::Record record =
      state.previous_record ? *state.previous_record : stop_record::Record{"", false, false, {}};
  record.taken_over = list;
  stop_record::write(record);
  state.took_over = true;
  durable::remove(Config::FAILURES_LOCATION());
}

// Undoes the record of the take-over when the run ended with its list handled or put back:
// the record is what it was before this run.
void restore_record(const RunState& state) {
  if (!state.took_over || state.posted.began)
    return;
  try {
    if (state.previous_record)
      stop_record::write(*state.previous_record);
    else
      stop_record::clear();
  } catch (const std::exception&) {
    // The failure that ended the run is the one to report; the record only errs on the safe side.
  }
}

// What completes the copy after a run that stopped early, for the user to read after the run's
// own ending.
std::string config_file_of(const RunOptions& options, const Config& config) {
  return options.config_file && !options.config_file->empty() ? *options.config_file
                                                              : config.config_file;
}

// The options a command that completes this run's copy repeats.
std::string completing_arguments(const RunOptions& options, bool override_src,
                                 const Config& config) {
  std::string arguments = " -c " + quoted(config_file_of(options, config));
  if (override_src)
    arguments += " --src-asset-uid " + quoted(*options.src_asset_uid);
  else if (!options.validate)
    arguments += " --no-validate";
  if (options.skip_media)
    arguments += " --skip-media";
  return arguments;
}

std::string completion_hint(const RunOptions& options, bool override_src, const Config& config,
                            const RunState& state) {
  const std::string config_file = config_file_of(options, config);
  const std::string arguments = completing_arguments(options, override_src, config);

  const std::string dest_uid = config.dest.value("asset_uid", std::string());
  if (options.asset && !dest_uid.empty() && dest_uid != state.dest_uid_at_start) {
    return "The run stopped before the copy was complete. The new project's UID is " + dest_uid +
           ": put it into `asset_uid` of `dest` in " + config_file +
           " and run: mirava-transfer --sync" + arguments +
           " (another --asset run would make a second copy).";
  }
  if (!state.posted.began || state.posted.finished)
    return {};
  if (options.regenerate) {
    return "The run stopped before the copy was complete. Its copies have new identifiers, so "
           "the submissions it never reached cannot be told from those it copied: "
           "mirava-transfer --last-failed --regenerate-uuids" +
           arguments + " retries the listed ones only.";
  }
  return "The run stopped before the copy was complete. To complete it, run: "
         "mirava-transfer --last-failed" +
         arguments;
}

void run_steps(Run& run, RunOptions options, bool override_src, RunState& state) {
  Config& config = run.config;
  Posted& posted = state.posted;
  if (override_src)
    config.update_config("src", json{{"asset_uid", *options.src_asset_uid}});
  // The source UID names the attachment cache folder; refuse a hostile one before any step.
  (void)config.src_cache_dir();
  // Only the runs that post submissions use the cache (the standalone syncs end before).
  if (options.sync || (!options.validation_statuses && !options.analysis_data))
    config.lock_src_cache();

  if (options.asset) {
    begin(run, state, "project", "copying the project");
    asset::run_asset_step(run);
  }
  if (options.finish_asset && !options.asset) {
    begin(run, state, "project", "completing the project");
    asset::finish_asset_step(run);
  }

  if (options.validation_statuses && !options.sync) {
    begin(run, state, "validation statuses", "syncing validation statuses");
    std::cout << "✏️ Syncing validation statuses" << std::endl;
    validation_status::sync_validation_statuses(run, options.chunk_size, options.limit);
    throw EarlyExit{};
  }
  if (options.analysis_data && !options.sync) {
    begin(run, state, "analysis data", "syncing analysis data");
    std::cout << "📶 Syncing analysis data" << std::endl;
    analysis::sync_analysis_data(run, options.limit);
    throw EarlyExit{};
  }

  state.doing = "reading the destination's form";
  const json submission_edit_data = xml::get_submission_edit_data(run);

  // After a run that stopped early the failure list lacks what that run never reached: the
  // retry brings the copy up to date the way sync mode does.
  // Not after a run that gave new identifiers: comparing identifiers would copy again every
  // submission it had copied.
  const bool retry = options.last_failed && !options.sync && state.previous_stop;
  const bool catch_up = retry && !state.previous_stop->regenerate;
  if (retry && !catch_up) {
    std::cerr
        << "⚠️ The previous run stopped before the end and gave its copies new identifiers: "
           "only the listed submissions are retried; those it never reached cannot be told "
           "from its copies"
        << std::endl;
  }
  if (catch_up) {
    const std::string& work = state.previous_stop->work;
    std::cerr << "⚠️ The previous run" << (work.empty() ? "" : " (" + work + ")")
              << " stopped before the end: copying every submission that the destination lacks, "
                 "not only the listed ones"
              << std::endl;
  }

  if (options.sync || catch_up) {
    posted.work = options.sync ? "sync" : "retry of the last failures, copying what was missing";
    state.doing = "syncing submissions";
    // A retry also posts its listed submissions again, with their files, when the destination
    // already holds them: one that was posted while a file of it could not be downloaded is
    // completed so, not left as it is.
    sync_branch(run, posted, options, submission_edit_data,
                catch_up ? run.last_failed_uuids : std::vector<std::string>{});
  } else {
    const bool from_list = options.last_failed && !run.last_failed_uuids.empty();
    posted.work = from_list ? "retry of the last failures" : "full transfer";
    posted.track_reached = from_list;
    if (!options.keep_media && !options.skip_media)
      run.remove_folders_once_posted();
    const auto posting = [&] {
      begin(run, state, "submissions", "posting submissions");
      std::cout << "📨 Transferring submission data" << std::endl;
    };
    if (!options.skip_media) {
      begin(run, state, "attachments", "downloading attachments");
      std::cout << "📸 Getting all submission media " << std::flush;
    }
    if (!options.skip_media && run.several_jobs()) {
      overlapped_transfer(run, posted, options, submission_edit_data, posting);
    } else {
      if (!options.skip_media)
        media::get_media(run);
      posting();
      transfer(run, posted, source_xml_url(run, options), options, submission_edit_data);
    }
    work_finished(posted);
  }

  if (!options.keep_media && !options.skip_media) {
    state.doing = "removing the attachment cache";
    media::del_media(run);
  }

  std::cout << "✨ Done" << std::endl;
  xml::print_stats(posted.all_results);
  if (run.posted_without_all_files() > 0) {
    std::cout.flush();
    std::cerr << "⚠️ " << run.posted_without_all_files()
              << " submissions were posted without all of their files; they are listed: run "
                 "mirava-transfer --last-failed"
              << completing_arguments(options, override_src, config) << " to add the files"
              << std::endl;
  }
  RunEvent ended{RunEvent::Kind::run_ended};
  ended.counts = posted.all_results;
  run.report(ended);
}

// Anything but our own failures is a fault of the program: the user reads what the run was
// doing in our words, never a library's or an internal function's.
[[noreturn]] void rethrow_as_failure(const RunState& state) {
  try {
    throw;
  } catch (const Failure&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw Failure("The program ran out of memory while " + state.doing +
                      ". Free some memory, or run with fewer jobs, and run again",
                  FailureKind::internal);
  } catch (const std::exception&) {
    throw Failure("Internal error while " + state.doing +
                      ". Please report it; running the same command again is safe",
                  FailureKind::internal);
  }
}

}  // namespace

void main(const RunOptions& options) {
  std::string stop_hint;
  main(options, stop_hint);
}

void main(const RunOptions& options_in, std::string& stop_hint) {
  stop_hint.clear();
  RunOptions options = options_in;
  const bool override_src = options.src_asset_uid && !options.src_asset_uid->empty();
  if (override_src)
    options.validate = false;

  if (options.jobs < 1 || options.jobs > MOST_JOBS)
    throw Failure("The number of jobs must be from 1 to " + std::to_string(MOST_JOBS) + ", not " +
                      std::to_string(options.jobs),
                  FailureKind::configuration);
  const std::shared_ptr<CancelToken> cancel =
      options.cancel ? options.cancel : std::make_shared<CancelToken>();
  // The configuration check's reads already go the way the run's will (over the shared
  // connections of several jobs) and stop with the run's token.
  options.limits = run_limits(options.limits, options.jobs, cancel);

  RunState state;
  try {
    Config& config = Config::create(options.config_file, options.validate, options.asset,
                                    options.limits, options.config_overlay);
    // The locks are the run's, not the configuration's, which outlives it in the window.
    struct ReleaseLocks {
      Config& config;
      ~ReleaseLocks() { config.release_locks(); }
    } release_locks{config};

    // The workers start before anything is taken from the failures file: if they cannot, the
    // run ends with nothing to put back.
    Run run(config, RunResources{options.jobs, options.limits, cancel, options.observer,
                                 options.thread_factory});
    // A check reads both sides and nothing else: the failures list and the record stay as
    // they are for the run that completes the copy.
    if (options.check) {
      if (override_src)
        config.update_config("src", json{{"asset_uid", *options.src_asset_uid}});
      if (!check::check_copy(run, {options.limit, options.check_files, options.analysis_data},
                             Config::LOG_LOCATION() / "check.json", options.check_report))
        throw CopyLacks{};
      return;
    }
    state.previous_record = stop_record::read();
    if (state.previous_record && state.previous_record->began)
      state.previous_stop = state.previous_record;
    state.dest_uid_at_start = config.dest.value("asset_uid", std::string());
    try {
      take_over_failure_list(run, state);
      run_steps(run, options, override_src, state);
    } catch (const EarlyExit&) {
      restore_record(state);
      throw;
    } catch (...) {
      put_back_failure_list(run, state.posted);
      restore_record(state);
      stop_hint = completion_hint(options_in, override_src, config, state);
      if (!stop_hint.empty()) {
        RunEvent event{RunEvent::Kind::stopped_early};
        event.text = stop_hint;
        run.report(event);
      }
      throw;
    }
  } catch (const EarlyExit&) {
    throw;
  } catch (const Interrupted&) {
    throw;
  } catch (const CopyLacks&) {
    throw;
  } catch (...) {
    rethrow_as_failure(state);
  }
}

}  // namespace mirava::run
