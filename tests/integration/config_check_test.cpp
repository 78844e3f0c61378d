// The configuration check against the sandbox: each fault's one message, the order of the
// checks, the asset mode, and the working files a run ended by the check leaves alone.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "errors.hpp"
#include "media_asset_fixtures.hpp"
#include "transfer/xml.hpp"

namespace mirava::testing::media_asset {
namespace {

const std::string kHeading = "🕵️ Validating config file\n";

json check_seed() {
  json draft = project("aDraft", "alice", json::array());
  draft["versions"][0]["deployed"] = false;
  json bob_draft = project("aDraftBob", "bob", json::array());
  bob_draft["versions"] = json::array();
  return {{"accounts", accounts()},
          {"projects", json::array({project("aSrc", "alice", json::array()), draft,
                                    project("aDst", "bob", json::array()), bob_draft})}};
}

// What a fault's message says was refused, as the check names it to a front end; nothing where
// the message does not say the side.
std::optional<std::string> refused_field_of(const std::string& message) {
  for (const char* side : {"src", "dest"}) {
    const std::string quoted = std::string("`") + side + "`";
    if (message.find("Invalid token for " + quoted) != std::string::npos)
      return std::string(side) + ".token";
    if (message.find("Invalid `intake_url` for " + quoted) != std::string::npos)
      return std::string(side) + ".intake_url";
    if (message.find("Asset UID does not exist for " + quoted) != std::string::npos)
      return std::string(side) + ".asset_uid";
  }
  if (message.find("Config file") != std::string::npos ||
      message.find("Could not read") != std::string::npos)
    return std::string("config_file");
  return std::nullopt;
}

struct CheckCase {
  std::string name;
  std::function<void(json&)> change;  // applied to a valid configuration
  bool asset = false;
  std::optional<std::string> file_text;  // replaces the file's text
  bool no_file = false;
  std::string message;       // the one line printed after the heading; empty when the check passes
  std::size_t requests = 0;  // server calls made before the check stopped or passed
  json fault = nullptr;      // a fault rule of the sandbox in force during the check
  // When the check cannot be made: the run fails with `message` as its text, and this kind.
  std::optional<FailureKind> failure = std::nullopt;
};

// The project read of the check answered with this project record.
json project_reply(const std::string& uid, const json& has_deployment) {
  return {{"method", "GET"},
          {"path", "/api/v2/assets/" + uid},
          {"status", 200},
          {"body", json{{"uid", uid}, {"has_deployment", has_deployment}}.dump()}};
}

// Every answer of a call of the check is `status`: the test's limits allow one retry.
json every_answer(const std::string& path, int status) {
  return {{"method", "GET"}, {"path", path}, {"status", status}, {"retry_after", "0"}};
}

void no_change(json&) {}

// The destination's intake reads answered `status`: the source's own comes first.
json intake_answers_of_dest(int status) {
  json rule = every_answer("/api/v1", status);
  rule["occurrences"] = {2, 3};
  return rule;
}

std::vector<CheckCase> check_cases(const std::string& config_path, const std::string& portal,
                                   const std::string& intake) {
  const std::string deploy_src = "⚠️ Asset `aSrc` not deployed. Please deploy and try again.";
  const std::string deploy_dst = "⚠️ Asset `aDst` not deployed. Please deploy and try again.";
  return {
      {"AllValid", no_change, false, {}, false, "", 6},
      {"MissingFile",
       no_change,
       false,
       {},
       true,
       "⚠️ Config file `" + config_path + "` does not exist.",
       0},
      {"EmptyFile", no_change, false, "", false, "⚠️ Could not read `" + config_path + "`.", 0},
      {"NotJson", no_change, false, R"({"src": {"token": )", false,
       "⚠️ Could not read `" + config_path + "`.", 0},
      {"SrcBadToken",
       [](json& c) { c["src"]["token"] = "nope"; },
       false,
       {},
       false,
       "⚠️ Invalid token for `src`.",
       1},
      {"SrcBadIntake",
       [](json& c) { c["src"]["intake_url"] = c["src"]["intake_url"].get<std::string>() + "/x"; },
       false,
       {},
       false,
       "⚠️ Invalid `intake_url` for `src`.",
       2},
      {"SrcUnknownProject",
       [](json& c) { c["src"]["asset_uid"] = "aMissing"; },
       false,
       {},
       false,
       "⚠️ Asset UID does not exist for `src`.",
       3},
      {"SrcProjectOfAnotherAccount",
       [](json& c) { c["src"]["asset_uid"] = "aDst"; },
       false,
       {},
       false,
       "⚠️ Asset UID does not exist for `src`.",
       3},
      {"SrcNotDeployed",
       [](json& c) { c["src"]["asset_uid"] = "aDraft"; },
       false,
       {},
       false,
       "⚠️ Asset `aDraft` not deployed. Please deploy and try again.",
       3},
      {"DestBadToken",
       [](json& c) { c["dest"]["token"] = ""; },
       false,
       {},
       false,
       "⚠️ Invalid token for `dest`.",
       4},
      {"DestBadIntake",
       [](json& c) { c["dest"]["intake_url"] = c["src"]["portal_url"]; },
       false,
       {},
       false,
       "⚠️ Invalid `intake_url` for `dest`.",
       5},
      {"DestUnknownProject",
       [](json& c) { c["dest"]["asset_uid"] = "aMissing"; },
       false,
       {},
       false,
       "⚠️ Asset UID does not exist for `dest`.",
       6},
      {"DestNotDeployed",
       [](json& c) { c["dest"]["asset_uid"] = "aDraftBob"; },
       false,
       {},
       false,
       "⚠️ Asset `aDraftBob` not deployed. Please deploy and try again.",
       6},
      {"FaultsOnBothSidesReportTheSourceOnly",
       [](json& c) {
         c["src"]["asset_uid"] = "aMissing";
         c["dest"]["token"] = "nope";
       },
       false,
       {},
       false,
       "⚠️ Asset UID does not exist for `src`.",
       3},
      {"AssetModeSkipsTheDestinationProject",
       [](json& c) { c["dest"]["asset_uid"] = ""; },
       true,
       {},
       false,
       "",
       5},
      {"AssetModeStillChecksTheDestinationToken",
       [](json& c) {
         c["dest"]["asset_uid"] = "";
         c["dest"]["token"] = "nope";
       },
       true,
       {},
       false,
       "⚠️ Invalid token for `dest`.",
       4},
      // Any value of `has_deployment` that is not true-ish is read as false.
      {"SrcDeploymentEmptyText",
       no_change,
       false,
       {},
       false,
       deploy_src,
       3,
       project_reply("aSrc", "")},
      {"SrcDeploymentNull",
       no_change,
       false,
       {},
       false,
       deploy_src,
       3,
       project_reply("aSrc", nullptr)},
      {"SrcDeploymentZero", no_change, false, {}, false, deploy_src, 3, project_reply("aSrc", 0)},
      {"SrcDeploymentEmptyList",
       no_change,
       false,
       {},
       false,
       deploy_src,
       3,
       project_reply("aSrc", json::array())},
      {"DestDeploymentEmptyText",
       no_change,
       false,
       {},
       false,
       deploy_dst,
       6,
       project_reply("aDst", "")},
      {"SrcDeploymentText", no_change, false, {}, false, "", 6, project_reply("aSrc", "yes")},
      {"SrcDeploymentOne", no_change, false, {}, false, "", 6, project_reply("aSrc", 1)},
      // An answer that says nothing about the configuration is not taken for a verdict on it.
      {"SrcTokenCheckRateLimited",
       no_change,
       false,
       {},
       false,
       "⚠️ The server at " + portal +
           "/api/v2 is limiting requests (429 Too Many Requests), so "
           "`src` could not be checked: wait a while, then try again.",
       2,
       every_answer("/api/v2", 429),
       FailureKind::rate_limited},
      {"DestIntakeCheckRateLimited",
       no_change,
       false,
       {},
       false,
       "⚠️ The server at " + intake +
           "/api/v1 is limiting requests (429 Too Many Requests), so "
           "`dest` could not be checked: wait a while, then try again.",
       // The source's three reads, the destination's token, then two tries of its intake.
       6,
       intake_answers_of_dest(429),
       FailureKind::rate_limited},
      {"SrcProjectCheckRateLimited",
       no_change,
       false,
       {},
       false,
       "⚠️ The server at " + portal +
           "/api/v2/assets/aSrc?format=json is limiting requests (429 "
           "Too Many Requests), so `src` could not be checked: wait a while, then try again.",
       4,
       every_answer("/api/v2/assets/aSrc", 429),
       FailureKind::rate_limited},
      {"SrcTokenCheckServerError",
       no_change,
       false,
       {},
       false,
       "⚠️ The server at " + portal +
           "/api/v2 failed (500 Internal Server Error), so `src` could "
           "not be checked: try again later.",
       1,
       every_answer("/api/v2", 500),
       FailureKind::server},
      {"SrcTokenCheckUnavailable",
       no_change,
       false,
       {},
       false,
       "⚠️ The server at " + portal +
           "/api/v2 failed (503 Service Unavailable), so `src` could "
           "not be checked: try again later.",
       2,
       every_answer("/api/v2", 503),
       FailureKind::server},
  };
}

class ConfigCheckTest : public InProcessRun {
 protected:
  ConfigCheckTest() : InProcessRun(check_seed(), "config-check") {}
};

TEST_F(ConfigCheckTest, EachFaultPrintsItsOneMessageAndEndsTheRunEarly) {
  const json valid = sandbox_.config_json("tok-alice", "aSrc", "tok-bob", "aDst");
  for (const CheckCase& c :
       check_cases(config_path().string(), sandbox_.portal_url(), sandbox_.intake_url())) {
    SCOPED_TRACE(c.name);
    json config = valid;
    c.change(config);
    fs::remove(config_path());
    if (c.file_text) {
      write_text(config_path(), *c.file_text);
    } else if (!c.no_file) {
      write_config(config);
    }
    sandbox_.clear_faults();
    if (!c.fault.is_null())
      sandbox_.add_fault(c.fault);
    sandbox_.clear_requests();
    take_output();

    bool ended_early = false;
    std::string refused;
    std::optional<Failure> failed;
    try {
      create_config(true, c.asset);
    } catch (const EarlyExit& early) {
      ended_early = true;
      refused = early.refused;
    } catch (const Failure& e) {
      failed = e;
    }
    // The fault names what it refused, for the window to mark that field.
    if (const auto field = refused_field_of(c.message); ended_early && field) {
      EXPECT_EQ(refused, *field) << c.message;
    }
    if (c.failure) {
      ASSERT_TRUE(failed.has_value());
      EXPECT_EQ(failed->what(), c.message);
      EXPECT_EQ(failure_kind_name(failed->kind()), failure_kind_name(*c.failure));
      EXPECT_EQ(take_output(), kHeading);
    } else {
      EXPECT_FALSE(failed.has_value()) << failed->what();
      EXPECT_EQ(ended_early, !c.message.empty());
      EXPECT_EQ(take_output(), kHeading + (c.message.empty() ? "" : c.message + "\n"));
    }
    EXPECT_EQ(sandbox_.requests().size(), c.requests);
  }
}

// With several jobs the two sides are checked side by side: every case says exactly what one
// job says (the first fault in the order of the checks, whichever answer came first), and no
// request is sent twice where one answer serves (the one collection service of both sides;
// retries of a failing read aside).
TEST_F(ConfigCheckTest, SeveralJobsSayWhatOneJobSaysAndReadNothingTwice) {
  const json valid = sandbox_.config_json("tok-alice", "aSrc", "tok-bob", "aDst");
  for (const CheckCase& c :
       check_cases(config_path().string(), sandbox_.portal_url(), sandbox_.intake_url())) {
    SCOPED_TRACE(c.name);
    // A rule that picks reads by their rank among those sent meets other reads when they go at
    // once (and the destination's own read of the collection service is not sent at all).
    if (!c.fault.is_null() && c.fault.contains("occurrences"))
      continue;
    json config = valid;
    c.change(config);
    fs::remove(config_path());
    if (c.file_text) {
      write_text(config_path(), *c.file_text);
    } else if (!c.no_file) {
      write_config(config);
    }
    sandbox_.clear_faults();
    if (!c.fault.is_null())
      sandbox_.add_fault(c.fault);
    sandbox_.clear_requests();
    take_output();

    bool ended_early = false;
    std::optional<Failure> failed;
    try {
      create_config(true, c.asset, 4);
    } catch (const EarlyExit&) {
      ended_early = true;
    } catch (const Failure& e) {
      failed = e;
    }
    if (c.failure) {
      ASSERT_TRUE(failed.has_value());
      EXPECT_EQ(failed->what(), c.message);
      EXPECT_EQ(failure_kind_name(failed->kind()), failure_kind_name(*c.failure));
      EXPECT_EQ(take_output(), kHeading);
    } else {
      EXPECT_FALSE(failed.has_value()) << failed->what();
      EXPECT_EQ(ended_early, !c.message.empty());
      EXPECT_EQ(take_output(), kHeading + (c.message.empty() ? "" : c.message + "\n"));
    }
    if (c.fault.is_null()) {
      // A token is read once for each account; a collection service once for each address.
      std::set<std::string> sent;
      for (const json& request : sandbox_.requests()) {
        const bool collection = request["service"] == "intake";
        const std::string key =
            request["service"].get<std::string>() + " " + request["headers"].value("Host", "") +
            request["path"].get<std::string>() + "?" + request["query"].get<std::string>() + " " +
            (collection ? "" : request["headers"].value("Authorization", ""));
        EXPECT_TRUE(sent.insert(key).second) << key;
      }
    }
  }
}

// The destination project that the check read with several jobs is the one whose deployed
// versions the submissions are rewritten to: it is not read a second time.
TEST_F(ConfigCheckTest, SeveralJobsReadTheDestinationProjectOnce) {
  create_config(true, false, 4);
  const json edit_data = xml::get_submission_edit_data(run());
  EXPECT_EQ(edit_data["asset_uid"], "aDst");
  std::size_t project_reads = 0;
  for (const json& request : sandbox_.requests())
    project_reads += request["path"] == "/api/v2/assets/aDst" ? 1 : 0;
  EXPECT_EQ(project_reads, 1u) << sandbox_.requests().dump(1);
  // A second reading of the edit data has nothing kept for it and reads the project.
  (void)xml::get_submission_edit_data(run());
  project_reads = 0;
  for (const json& request : sandbox_.requests())
    project_reads += request["path"] == "/api/v2/assets/aDst" ? 1 : 0;
  EXPECT_EQ(project_reads, 2u);
}

TEST_F(ConfigCheckTest, AFolderInPlaceOfTheFileIsAFailureNotAMessage) {
  fs::remove(config_path());
  fs::create_directories(config_path());
  EXPECT_THROW(create_config(true), Failure);
  EXPECT_EQ(take_output(), kHeading);
}

TEST_F(ConfigCheckTest, ARunEndedByTheCheckLeavesTheFailuresFileAndLogFolderAlone) {
  write_config(sandbox_.config_json("tok-alice", "aSrc", "nope", "aDst"));

  // No log folder yet: the check does not create one.
  EXPECT_THROW(create_config(true), EarlyExit);
  EXPECT_FALSE(fs::exists(root() / ".log"));

  // A failures file from the previous run stays as it was.
  const fs::path failures = root() / ".log" / "failures.txt";
  fs::create_directories(failures.parent_path());
  write_text(failures, "uuid-a\nuuid-b\n");
  EXPECT_THROW(create_config(true), EarlyExit);
  EXPECT_EQ(read_bytes(failures), "uuid-a\nuuid-b\n");

  // The same run with a passing check reads it, which shows the file was in reach; the run, not
  // the configuration, then takes it over.
  write_config(sandbox_.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  const Config& config = create_config(true);
  EXPECT_EQ(config.last_failed_uuids, (std::vector<std::string>{"uuid-a", "uuid-b"}));
}

}  // namespace
}  // namespace mirava::testing::media_asset
