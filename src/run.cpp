#include "run.hpp"

#include <fstream>
#include <iostream>
#include <set>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/records.hpp"
#include "net/http.hpp"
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
  for (;;) {
    throw_if_interrupted();
    chain.visit(url);
    const pugi::xml_document page = xml::get_src_submissions_xml(url);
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

    if (!submissions.empty())
      posted.began = true;
    const std::vector<int> page_results = xml::transfer_submissions(
        submissions, submission_edit_data, options.quiet, options.regenerate);
    posted.all_results.insert(posted.all_results.end(), page_results.begin(), page_results.end());

    if (next_url.empty() || next_url == "None")
      return;
    url = next_url;
  }
}

namespace {

// Puts back the identifiers that this run took from the failures file at its start, when it
// ends before posting any submission: a retry of the last failures must still find them.
// Once posting has begun, the page loop lists what it leaves unposted itself.
void put_back_failure_list(const Config& config, const Posted& posted) {
  if (posted.began || config.last_failed_uuids.empty())
    return;
  std::set<std::string> listed;
  {
    std::ifstream in(Config::FAILURES_LOCATION(), std::ios::binary);
    for (std::string line; std::getline(in, line);)
      listed.insert(line);
  }
  try {
    for (const std::string& uuid : config.last_failed_uuids) {
      if (!uuid.empty() && listed.insert(uuid).second)
        xml::log_failure(uuid);
    }
  } catch (const std::exception&) {
    // The failure that ended the run is the one to report.
  }
}

void run_steps(RunOptions options, bool override_src, Config& config, Posted& posted) {
  if (override_src)
    config.update_config("src", json{{"asset_uid", *options.src_asset_uid}});
  // The source UID names the attachment cache folder; refuse a hostile one before any step.
  (void)config.src_cache_dir();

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

  if (options.sync) {
    sync_branch(posted, options, submission_edit_data);
  } else {
    if (!options.skip_media) {
      std::cout << "📸 Getting all submission media " << std::flush;
      media::get_media();
    }
    std::cout << "📨 Transferring submission data" << std::endl;
    transfer(posted, source_xml_url(options), options, submission_edit_data);
  }

  if (!options.keep_media && !options.skip_media)
    media::del_media();

  std::cout << "✨ Done" << std::endl;
  xml::print_stats(posted.all_results);
}

}  // namespace

void main(const RunOptions& options_in) {
  RunOptions options = options_in;
  const bool override_src = options.src_asset_uid && !options.src_asset_uid->empty();
  if (override_src)
    options.validate = false;

  Config& config =
      Config::create(options.config_file, options.validate, options.asset, options.limits);
  Posted posted;
  try {
    run_steps(options, override_src, config, posted);
  } catch (const EarlyExit&) {
    throw;
  } catch (...) {
    put_back_failure_list(config, posted);
    throw;
  }
}

}  // namespace mirava::run
