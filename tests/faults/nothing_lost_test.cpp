// Nothing is lost: after a fault in the middle of a transfer every source submission is in the
// destination or listed in the failures file (or, when the run broke off before reading later
// pages, found by sync mode), and one rerun completes the copy.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fault_support.hpp"

namespace mirava::testing::faults {
namespace {

json every_request(const std::string& method, const std::string& path, json rule) {
  json occurrences = json::array();
  for (int n = 1; n <= 50; ++n)
    occurrences.push_back(n);
  rule.update({{"method", method}, {"path", path}, {"occurrences", occurrences}});
  return rule;
}

json from_request(int first, const std::string& method, const std::string& path, json rule) {
  json occurrences = json::array();
  for (int n = first; n <= 50; ++n)
    occurrences.push_back(n);
  rule.update({{"method", method}, {"path", path}, {"occurrences", occurrences}});
  return rule;
}

enum class Rerun { LastFailed, Sync };

struct Break {
  std::string name;
  std::vector<int> dest_has;            // already in the destination before the run
  std::vector<int> previous_failures;   // the failures file the run starts with
  bool last_failed = false;             // the broken run retries the last failures
  bool config_without_token = false;    // the broken run's configuration lacks a member
  std::vector<json> rules;              // the faults of the broken run
  Ending ending;                        // how the broken run ends
  bool every_submission_accounted_for;  // in the destination or in the failures file
  Rerun rerun;                          // the one rerun that completes the copy
};

void PrintTo(const Break& row, std::ostream* out) {
  *out << row.name;
}

const std::string kPosts = "/api/v1/submissions";
const std::string kPages = "/api/v2/assets/aSrc/data.xml";
const std::string kFiles = "/api/v2/assets/aSrc/data/*/attachments/*/";

std::vector<Break> breaks() {
  return {
      {"TwoPostsRefused",
       {},
       {},
       false,
       false,
       {{{"method", "POST"}, {"path", kPosts}, {"occurrences", {2, 5}}, {"status", 500}}},
       Ending::Done,
       true,
       Rerun::LastFailed},
      {"CollectionServiceLostOnTheLastPage",
       {},
       {},
       false,
       false,
       {from_request(5, "POST", kPosts, {{"reset", true}})},
       Ending::Failure,
       true,
       Rerun::LastFailed},
      {"RefusedPostThenTheNextPageLost",
       {},
       {},
       false,
       false,
       {{{"method", "POST"}, {"path", kPosts}, {"occurrences", {2}}, {"status", 500}},
        from_request(2, "GET", kPages, {{"status", 500}})},
       Ending::Failure,
       false,
       Rerun::Sync},
      {"RetryOfTheLastFailuresBreaksBeforePosting",
       {1, 3, 4, 6},
       {2, 5},
       true,
       false,
       {every_request("GET", kFiles, {{"reset", true}})},
       Ending::Failure,
       true,
       Rerun::LastFailed},
      {"DestinationRefusesBeforePosting",
       {1, 3, 4, 6},
       {2, 5},
       true,
       false,
       {every_request("GET", "/api/v1/forms", {{"status", 503}, {"retry_after", "0"}})},
       Ending::Failure,
       true,
       Rerun::LastFailed},
      {"ConfigurationFileUnusable",
       {1, 3, 4, 6},
       {2, 5},
       true,
       true,
       {},
       Ending::Failure,
       true,
       Rerun::LastFailed},
  };
}

class NothingLost : public ::testing::TestWithParam<Break> {};

TEST_P(NothingLost, EverySubmissionIsCopiedOrListedAndOneRerunCompletesTheCopy) {
  const Break& row = GetParam();
  Sandbox sandbox(six_submission_seed(row.dest_has));
  InProcessRunner runner("lost");
  json config = sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst");
  if (row.config_without_token)
    config["dest"].erase("token");
  runner.write_config(config);
  write_failures(runner.failures_file(), row.previous_failures);
  for (const json& rule : row.rules)
    sandbox.add_fault(rule);

  run::RunOptions options;
  options.validate = false;
  options.limit = 3;
  options.last_failed = row.last_failed;
  const RunResult broken = runner.run(options);
  ASSERT_EQ(ending_name(broken.ending), ending_name(row.ending)) << broken.failure << "\n"
                                                                 << broken.out << broken.err;

  const std::set<std::string> copied = uuids_of(project_in(sandbox.state(), "aDst"));
  const std::vector<std::string> listed = failures_listed(runner.failures_file());
  std::vector<std::string> unaccounted;
  for (const std::string& uuid : all_uuids()) {
    if (!copied.contains(uuid) && std::find(listed.begin(), listed.end(), uuid) == listed.end())
      unaccounted.push_back(uuid);
  }
  if (row.every_submission_accounted_for) {
    EXPECT_TRUE(unaccounted.empty())
        << "neither copied nor listed: " << unaccounted.size() << " submissions\n"
        << broken.failure << "\n"
        << broken.out;
  } else {
    // The run broke off before it read the later pages: only sync mode can find those.
    EXPECT_FALSE(unaccounted.empty());
  }
  // Every listed identifier is one that the destination lacks or whose post may have broken off.
  const std::vector<std::string> sources = all_uuids();
  for (const std::string& uuid : listed)
    EXPECT_NE(std::find(sources.begin(), sources.end(), uuid), sources.end()) << uuid;

  sandbox.clear_faults();
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  run::RunOptions rerun = options;
  rerun.last_failed = row.rerun == Rerun::LastFailed;
  rerun.sync = row.rerun == Rerun::Sync;
  const RunResult completed = runner.run(rerun);
  ASSERT_EQ(ending_name(completed.ending), ending_name(Ending::Done)) << completed.failure << "\n"
                                                                      << completed.out;

  const json dest = project_in(sandbox.state(), "aDst");
  const std::vector<std::string> everything = all_uuids();
  EXPECT_EQ(uuids_of(dest), std::set<std::string>(everything.begin(), everything.end()));
  EXPECT_TRUE(failures_listed(runner.failures_file()).empty());
  // The attachments came along, whichever run posted their submissions.
  for (int n : {2, 5}) {
    if (std::find(row.dest_has.begin(), row.dest_has.end(), n) != row.dest_has.end())
      continue;
    EXPECT_EQ(submission_in(dest, uuid_number(n))["attachments"].size(), 1u) << n;
  }
}

std::string break_name(const ::testing::TestParamInfo<Break>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(MidTransfer, NothingLost, ::testing::ValuesIn(breaks()), break_name);

}  // namespace
}  // namespace mirava::testing::faults
