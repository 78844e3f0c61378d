#pragma once
// An in-process run against a sandbox for the tests of the attachment cache, project
// duplication and configuration check: a private program root and working directory, the
// run's standard output captured, and short retry pacing so that a failure ends quickly.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/config.hpp"
#include "helpers/run_context.hpp"
#include "net/http.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"

namespace mirava::testing::media_asset {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline std::string uuid_for(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

inline json submission(const std::string& asset_uid, const std::string& uuid,
                       json attachments = json::array()) {
  return {{"xml", "<" + asset_uid + " id=\"" + asset_uid + "\"><q>" + uuid +
                      "</q><meta><instanceID>uuid:" + uuid + "</instanceID></meta></" + asset_uid +
                      ">"},
          {"attachments", std::move(attachments)}};
}

inline json attachment(const std::string& filename, const std::string& bytes) {
  return {{"filename", filename}, {"data", bytes}};
}

inline json accounts() {
  return json::array({{{"username", "alice"}, {"token", "tok-alice"}},
                      {{"username", "bob"}, {"token", "tok-bob"}}});
}

inline json deployed_version(const std::string& uid, json content) {
  return {{"uid", uid}, {"content", std::move(content)}, {"date_deployed", "2024-01-02T03:04:05Z"}};
}

inline json project(const std::string& uid, const std::string& owner, json submissions) {
  return {{"uid", uid},
          {"owner", owner},
          {"name", uid},
          {"asset_type", "survey"},
          {"settings", json::object()},
          {"form_uuid", "form-" + uid},
          {"versions", json::array({deployed_version("v" + uid, {{"survey", json::array()}})})},
          {"submissions", std::move(submissions)}};
}

inline json project_of(Sandbox& sandbox, const std::string& uid) {
  const json state = sandbox.state();  // kept whole: the loop must not outlive it
  for (const json& p : state["projects"]) {
    if (p["uid"] == uid)
      return p;
  }
  ADD_FAILURE() << "no project " << uid << " in the sandbox";
  return json::object();
}

inline std::vector<json> requests_matching(Sandbox& sandbox, const std::string& method,
                                           const std::string& path_part) {
  std::vector<json> found;
  for (const json& r : sandbox.requests()) {
    if (r["method"] == method && r["path"].get<std::string>().find(path_part) != std::string::npos)
      found.push_back(r);
  }
  return found;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every entry of a folder, hidden ones included, by name.
inline std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A run's surroundings inside the test process. Tests run one per process under ctest, so
// moving the working directory is safe; it is restored all the same.
class InProcessRun : public ::testing::Test {
 protected:
  explicit InProcessRun(const json& seed, const std::string& tag)
      : sandbox_(seed), dir_(make_temp_dir(tag)), saved_cwd_(fs::current_path()) {
    fs::create_directories(work());
    fs::create_directories(root());
    Config::set_base_dir(root());
    fs::current_path(work());
    limits_.retries = 1;
    limits_.first_backoff = std::chrono::milliseconds(1);
    write_config(sandbox_.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
    saved_cout_ = std::cout.rdbuf(out_.rdbuf());
  }

  ~InProcessRun() override {
    std::cout.rdbuf(saved_cout_);
    Config::reset();
    Config::set_base_dir({});
    std::error_code ignored;
    fs::current_path(saved_cwd_, ignored);
    fs::remove_all(dir_, ignored);
  }

  fs::path root() const { return dir_ / "root"; }
  fs::path work() const { return dir_ / "work"; }
  fs::path config_path() const { return dir_ / "config.json"; }
  fs::path cache(const std::string& uid = "aSrc") const { return work() / "attachments" / uid; }

  void write_config(const json& config) const { write_text(config_path(), config.dump(2)); }
  static void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // A new configuration, and a run of `jobs` around it for the steps under test; the check
  // reads as that run's requests go, as in a real run.
  Config& create_config(bool validate = false, bool asset = false, int jobs = 1) {
    run_.reset();
    const auto cancel = std::make_shared<CancelToken>();
    const http::Limits limits = run_limits(limits_, jobs, cancel);
    Config& config = Config::create(config_path().string(), validate, asset, limits);
    run_.emplace(config, RunResources{jobs, limits, cancel, nullptr, {}});
    return config;
  }
  mirava::Run& run() { return *run_; }

  // The output since the last call.
  std::string take_output() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }

  Sandbox sandbox_;
  fs::path dir_;

 private:
  fs::path saved_cwd_;
  http::Limits limits_;
  std::optional<mirava::Run> run_;
  std::ostringstream out_;
  std::streambuf* saved_cout_ = nullptr;
};

}  // namespace mirava::testing::media_asset
