#include "run.hpp"

#include <fstream>
#include <future>
#include <iostream>
#include <set>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/records.hpp"
#include "helpers/stop_record.hpp"
#include "helpers/work_pool.hpp"
#include "net/http.hpp"
#include "net/in_flight.hpp"
#include "net/multiplex.hpp"
#include "transfer/analysis.hpp"
#include "transfer/asset.hpp"
#include "transfer/media.hpp"
#include "transfer/validation_status.hpp"
#include "transfer/xml.hpp"
#include "utils/text.hpp"

namespace mirava::run {

std::string source_xml_url(const RunOptions& options) {
  Config& config = Config::instance();
  http::Fields params = {{"limit", std::to_string(options.limit)}};
  // The query value is percent-encoded as a whole, so that no identifier in the failures file
  // can end it early or add a parameter of its own.
  if (options.last_failed && !config.last_failed_uuids.empty()) {
    params.emplace_back("query", json_text(config.data_query()));
  }
  return http::add_params(endpoint(config.src, "xml_url"), params);
}

void transfer(Posted& posted, const std::string& xml_url, const RunOptions& options,
              const json& submission_edit_data) {
  std::string url = xml_url;
  PageChain chain("the source's submission list");
  // With several jobs the next page is read while this one is posted, never more than one
  // ahead; a page that cannot be read, or leads back, still ends the run only after the page
  // before it is posted.
  std::future<pugi::xml_document> page_ahead;
  for (;;) {
    throw_if_interrupted();
    const bool read_ahead = page_ahead.valid();
    if (!read_ahead)
      chain.visit(url);
    const pugi::xml_document page =
        read_ahead ? page_ahead.get() : xml::get_src_submissions_xml(url);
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
    if (!last_page && Config::instance().pool != nullptr && !chain.seen(next_url)) {
      chain.visit(next_url);
      page_ahead = std::async(std::launch::async,
                              [next_url] { return xml::get_src_submissions_xml(next_url); });
    }

    if (!submissions.empty() && !posted.began) {
      // Before the first post, so that however the run ends from here on (a power cut
      // included) the next retry knows it may not have reached every submission.
      if (!posted.work.empty())
        stop_record::write(posted.work, options.regenerate);
      posted.began = true;
    }
    if (posted.track_reached) {
      for (pugi::xml_node submission : submissions) {
        std::string uuid = submission.child("meta").child("instanceID").child_value();
        for (auto at = uuid.find("uuid:"); at != std::string::npos; at = uuid.find("uuid:", at))
          uuid.erase(at, 5);
        posted.reached.insert(std::move(uuid));
      }
    }
    const std::vector<int> page_results = xml::transfer_submissions(
        submissions, submission_edit_data, options.quiet, options.regenerate);
    posted.all_results.insert(posted.all_results.end(), page_results.begin(), page_results.end());

    if (last_page)
      return;
    url = next_url;
  }
}

void work_finished(Posted& posted) {
  stop_record::clear();
  posted.finished = true;
}

namespace {

// Puts back the identifiers that this run took from the failures file at its start, when it
// ends before posting any submission: a retry of the last failures must still find them. Once
// posting has begun, the page loop lists what it leaves unposted itself; a retry of the last
// failures that breaks also puts back the identifiers of its list that it never reached.
void put_back_failure_list(const Config& config, const Posted& posted) {
  if (config.last_failed_uuids.empty())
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
    for (const std::string& uuid : config.last_failed_uuids) {
      if (uuid.empty() || (posted.began && posted.reached.contains(uuid)))
        continue;
      if (listed.insert(uuid).second)
        xml::log_failure(uuid);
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
  std::optional<stop_record::Record> previous_stop;  // of an earlier run that stopped early
  std::string dest_uid_at_start;
};

// What completes the copy after a run that stopped early, for the user to read after the run's
// own ending.
std::string completion_hint(const RunOptions& options, bool override_src, const Config& config,
                            const RunState& state) {
  const std::string config_file = options.config_file && !options.config_file->empty()
                                      ? *options.config_file
                                      : config.config_file;
  std::string arguments = " -c " + quoted(config_file);
  if (override_src)
    arguments += " --src-asset-uid " + quoted(*options.src_asset_uid);
  else if (!options.validate)
    arguments += " --no-validate";
  if (options.skip_media)
    arguments += " --skip-media";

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

void run_steps(RunOptions options, bool override_src, Config& config, RunState& state) {
  Posted& posted = state.posted;
  if (override_src)
    config.update_config("src", json{{"asset_uid", *options.src_asset_uid}});
  // The source UID names the attachment cache folder; refuse a hostile one before any step.
  (void)config.src_cache_dir();
  // Only the runs that post submissions use the cache (the standalone syncs end before).
  if (options.sync || (!options.validation_statuses && !options.analysis_data))
    config.lock_src_cache();

  if (options.asset)
    asset::run_asset_step(config);

  if (options.validation_statuses && !options.sync) {
    std::cout << "✏️ Syncing validation statuses" << std::endl;
    validation_status::sync_validation_statuses(config, options.chunk_size, options.limit);
    throw EarlyExit{};
  }
  if (options.analysis_data && !options.sync) {
    std::cout << "📶 Syncing analysis data" << std::endl;
    analysis::sync_analysis_data(config, options.limit);
    throw EarlyExit{};
  }

  const json submission_edit_data = xml::get_submission_edit_data();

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
    sync_branch(posted, options, submission_edit_data);
  } else {
    const bool from_list = options.last_failed && !config.last_failed_uuids.empty();
    posted.work = from_list ? "retry of the last failures" : "full transfer";
    posted.track_reached = from_list;
    if (!options.skip_media) {
      std::cout << "📸 Getting all submission media " << std::flush;
      media::get_media();
    }
    std::cout << "📨 Transferring submission data" << std::endl;
    transfer(posted, source_xml_url(options), options, submission_edit_data);
    work_finished(posted);
  }

  if (!options.keep_media && !options.skip_media)
    media::del_media();

  std::cout << "✨ Done" << std::endl;
  xml::print_stats(posted.all_results);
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
                  std::to_string(options.jobs));
  if (options.jobs > 1) {
    options.limits.in_flight = std::make_shared<http::InFlight>(options.jobs);
    options.limits.multiplexer = std::make_shared<http::Multiplexer>();
  }
  Config& config =
      Config::create(options.config_file, options.validate, options.asset, options.limits);
  // Started once the configuration holds, kept for the whole run, and gone before the
  // configuration forgets it.
  std::optional<WorkPool> pool;
  struct ForgetPool {
    Config& config;
    // The multiplexer's thread and connections end with the run, not with the configuration.
    ~ForgetPool() {
      config.pool = nullptr;
      config.limits.multiplexer.reset();
    }
  } forget_pool{config};
  if (options.jobs > 1) {
    pool.emplace(options.jobs);
    config.pool = &*pool;
  }
  // The locks are the run's, not the configuration's, which outlives it in the window.
  struct ReleaseLocks {
    Config& config;
    ~ReleaseLocks() { config.release_locks(); }
  } release_locks{config};

  RunState state;
  state.previous_stop = stop_record::read();
  state.dest_uid_at_start = config.dest.value("asset_uid", std::string());
  try {
    run_steps(options, override_src, config, state);
  } catch (const EarlyExit&) {
    throw;
  } catch (...) {
    put_back_failure_list(config, state.posted);
    stop_hint = completion_hint(options_in, override_src, config, state);
    throw;
  }
}

}  // namespace mirava::run
