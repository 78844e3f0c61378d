#pragma once
// The run entry `main`, the order of a run, the page loop `transfer` and sync mode.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mirava {
class Config;
}

namespace mirava::run {

using json = nlohmann::ordered_json;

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
};

// One run. Returns after the counts; throws EarlyExit, Failure or Interrupted otherwise.
void main(const RunOptions& options);

// The page loop: transfers the page at `xml_url` and every following one, appending one
// status per submission to `all_results`.
void transfer(std::vector<int>& all_results, const std::string& xml_url, const RunOptions& options,
              const json& submission_edit_data);

// Sync mode.
json get_params();
std::vector<std::string> get_uuids(const json& side, const json& params);
std::vector<std::string> get_diff_uuids(Config& config);
void sync_branch(std::vector<int>& all_results, const RunOptions& options,
                 const json& submission_edit_data);

// Ensures a later use of an address whose query holds JSON text percent-encodes it.
std::string source_xml_url(const RunOptions& options);

}  // namespace mirava::run
