#pragma once
// Seeds and an in-process run configuration shared by the tests of sync mode and of the
// validation status and analysis data syncs.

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
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"

namespace mirava::testing::sync_fixtures {

using json = nlohmann::ordered_json;

// A distinct, well-formed submission identifier per number.
inline std::string uuid_for(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// A seed submission of project `asset_uid` with instance identifier `uuid`.
inline json submission(const std::string& asset_uid, const std::string& uuid) {
  return {{"xml", "<" + asset_uid + " id=\"" + asset_uid + "\"><q>" + uuid +
                      "</q><meta><instanceID>uuid:" + uuid + "</instanceID></meta></" + asset_uid +
                      ">"}};
}

inline json project(const std::string& uid, const std::string& owner, json submissions) {
  return {{"uid", uid},
          {"owner", owner},
          {"name", uid},
          {"asset_type", "survey"},
          {"settings", json::object()},
          {"form_uuid", "form-" + uid},
          {"versions", json::array({{{"uid", "v" + uid},
                                     {"content", {{"survey", json::array()}}},
                                     {"date_deployed", "2024-01-02T03:04:05.000000Z"}}})},
          {"submissions", std::move(submissions)}};
}

// Source "aSrc" owned by alice, destination "aDst" owned by bob.
inline json two_projects(json src_submissions, json dest_submissions) {
  return {{"accounts", json::array({{{"username", "alice"}, {"token", "tok-alice"}},
                                    {{"username", "bob"}, {"token", "tok-bob"}}})},
          {"projects", json::array({project("aSrc", "alice", std::move(src_submissions)),
                                    project("aDst", "bob", std::move(dest_submissions))})}};
}

// The requests of the log with this method whose path is `path`.
inline std::vector<json> requests_to(Sandbox& sandbox, const std::string& method,
                                     const std::string& path) {
  std::vector<json> found;
  for (const json& r : sandbox.requests()) {
    if (r["method"] == method && r["path"] == path)
      found.push_back(r);
  }
  return found;
}

inline json submissions_of(Sandbox& sandbox, const std::string& asset_uid) {
  const json state = sandbox.state();
  for (const json& p : state["projects"]) {
    if (p["uid"] == asset_uid)
      return p["submissions"];
  }
  return json::array();
}

class CoutCapture {
 public:
  CoutCapture() : saved_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(saved_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* saved_;
};

// A current run configuration against a sandbox, with a program root of its own.
class InProcessRun : public ::testing::Test {
 protected:
  explicit InProcessRun(const json& seed) : sandbox_(seed), dir_(make_temp_dir("sync")) {
    const auto config_path = dir_ / "config.json";
    std::ofstream(config_path) << sandbox_.config_json("tok-alice", "aSrc", "tok-bob", "aDst");
    Config::set_base_dir(dir_);
    config_ = &Config::create(config_path.string(), false, false);
    run_.emplace(*config_, RunResources{});
  }
  ~InProcessRun() override {
    run_.reset();
    Config::reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  Sandbox sandbox_;
  std::filesystem::path dir_;
  Config* config_ = nullptr;
  // A run of one job around that configuration, for the steps under test.
  std::optional<mirava::Run> run_;
};

}  // namespace mirava::testing::sync_fixtures
