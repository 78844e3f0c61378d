// A run that stops before it has handled every submission of its work: the record it leaves
// beside the failures file, what it says completes the copy, and the retry that does.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fault_support.hpp"

namespace mirava::testing::faults {
namespace {

namespace fs = std::filesystem;

const std::string kPosts = "/api/v1/submissions";
const std::string kPages = "/api/v2/assets/aSrc/data.xml";

json from_request(int first, const std::string& method, const std::string& path, json rule) {
  json occurrences = json::array();
  for (int n = first; n <= 60; ++n)
    occurrences.push_back(n);
  rule.update({{"method", method}, {"path", path}, {"occurrences", occurrences}});
  return rule;
}

std::vector<int> numbers_in(const std::vector<std::string>& uuids) {
  std::vector<int> numbers;
  for (const std::string& uuid : uuids)
    numbers.push_back(std::stoi(uuid.substr(uuid.size() - 12)));
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::vector<int> copied_numbers(Sandbox& sandbox, const std::string& uid) {
  const std::set<std::string> uuids = uuids_of(project_in(sandbox.state(), uid));
  return numbers_in(std::vector<std::string>(uuids.begin(), uuids.end()));
}

std::vector<std::string> lines_containing(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(text)) {
    if (line.find(part) != std::string::npos)
      found.push_back(line);
  }
  return found;
}

fs::path record_of(const InProcessRunner& runner) {
  return runner.root() / ".log" / "stopped_early.json";
}

struct Stop {
  std::string name;
  std::vector<int> dest_has;
  std::vector<int> previous_failures;
  bool last_failed = false;
  bool sync = false;
  std::vector<json> rules;
  std::vector<int> copied_after;  // the destination after the broken run
  std::vector<int> listed_after;  // the failures file after the broken run
};

void PrintTo(const Stop& row, std::ostream* out) {
  *out << row.name;
}

std::vector<Stop> stops() {
  return {
      // Every post from the second on is reset: the run ends on the first page, and the
      // failures file can name only that page's unposted submissions.
      {"FullTransferLosesTheCollectionService",
       {},
       {},
       false,
       false,
       {from_request(2, "POST", kPosts, {{"reset", true}})},
       {1},
       {2, 3}},
      // A retry of a list over two pages whose second page cannot be read: the identifiers it
      // never reached stay listed.
      {"RetryOfTheListLosesItsSecondPage",
       {},
       {1, 2, 3, 4, 5, 6},
       true,
       false,
       {from_request(2, "GET", kPages, {{"status", 500}})},
       {1, 2, 3},
       {4, 5, 6}},
      // A file of submission 2 cannot be downloaded (it is posted without it and listed), then
      // the transfer breaks at submission 4: the retry posts 2 again with its file, and 4 to 6.
      {"AFailedDownloadThenTheCollectionServiceLost",
       {},
       {},
       false,
       false,
       {from_request(1, "GET", "/api/v2/assets/aSrc/data/2/attachments/*/", {{"status", 404}}),
        from_request(4, "POST", kPosts, {{"reset", true}})},
       {1, 2, 3},
       {2, 4, 5, 6}},
      {"SyncLosesTheCollectionService",
       {1},
       {},
       false,
       true,
       {from_request(2, "POST", kPosts, {{"reset", true}})},
       {1, 2},
       {3, 4}},
  };
}

class EarlyStop : public ::testing::TestWithParam<Stop> {};

TEST_P(EarlyStop, IsRecordedAndTheRetryItNamesCompletesTheCopy) {
  const Stop& row = GetParam();
  Sandbox sandbox(six_submission_seed(row.dest_has));
  InProcessRunner runner("early");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  write_failures(runner.failures_file(), row.previous_failures);
  for (const json& rule : row.rules)
    sandbox.add_fault(rule);

  run::RunOptions options;
  options.validate = false;
  options.limit = 3;
  options.last_failed = row.last_failed;
  options.sync = row.sync;
  const RunResult broken = runner.run(options);
  ASSERT_EQ(ending_name(broken.ending), ending_name(Ending::Failure)) << broken.out << broken.err;
  EXPECT_EQ(copied_numbers(sandbox, "aDst"), row.copied_after);
  EXPECT_EQ(numbers_in(failures_listed(runner.failures_file())), row.listed_after);
  EXPECT_TRUE(fs::is_regular_file(record_of(runner)));
  EXPECT_EQ(broken.stop_hint,
            "The run stopped before the copy was complete. To complete it, run: "
            "mirava-transfer --last-failed -c '" +
                runner.config_path().string() + "' --no-validate");

  // The retry the run named, with the server whole again.
  sandbox.clear_faults();
  run::RunOptions retry;
  retry.validate = false;
  retry.limit = 3;
  retry.last_failed = true;
  const RunResult completed = runner.run(retry);
  ASSERT_EQ(ending_name(completed.ending), ending_name(Ending::Done))
      << completed.failure << completed.out << completed.err;
  EXPECT_EQ(lines_containing(completed.err, "stopped before the end").size(), 1u) << completed.err;
  EXPECT_EQ(copied_numbers(sandbox, "aDst"), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(failures_listed(runner.failures_file()).empty());
  EXPECT_FALSE(fs::exists(record_of(runner)));
  EXPECT_EQ(completed.stop_hint, "");
  const json dest = project_in(sandbox.state(), "aDst");
  for (int n : {2, 5})
    EXPECT_EQ(submission_in(dest, uuid_number(n))["attachments"].size(), 1u) << n;

  // The copy proves itself: every submission and every file is there (this destination was not
  // made by --asset, so its form's versions and media differ from the source's on purpose).
  run::RunOptions check;
  check.validate = false;
  check.check = true;
  const RunResult checked = runner.run(check);
  std::ifstream report_file(runner.root() / ".log" / "check.json");
  ASSERT_TRUE(report_file) << checked.failure << checked.out;
  const json counts = json::parse(report_file)["counts"];
  EXPECT_EQ(counts["submissions_missing"], 0) << counts.dump();
  EXPECT_EQ(counts["files_missing"], 0) << counts.dump();
  EXPECT_EQ(counts["files_src"], 2) << counts.dump();

  // Once the copy is complete the record is gone: a further retry trusts its (empty) list again
  // and says nothing about an earlier stop.
  const RunResult again = runner.run(retry);
  EXPECT_EQ(lines_containing(again.err, "stopped before the end").size(), 0u) << again.err;
  EXPECT_EQ(uuids_of(project_in(sandbox.state(), "aDst")).size(), 6u);
}

std::string stop_name(const ::testing::TestParamInfo<Stop>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(BeforeTheEnd, EarlyStop, ::testing::ValuesIn(stops()), stop_name);

// A run that breaks before its first post leaves the record of the earlier stop as it was.
TEST(EarlyStopRecord, ARunThatPostsNothingLeavesTheRecordOfTheEarlierStop) {
  Sandbox sandbox(six_submission_seed({}));
  InProcessRunner runner("early-keep");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  sandbox.add_fault(from_request(2, "POST", kPosts, {{"reset", true}}));
  run::RunOptions options;
  options.validate = false;
  options.limit = 3;
  ASSERT_EQ(ending_name(runner.run(options).ending), ending_name(Ending::Failure));
  ASSERT_TRUE(fs::exists(record_of(runner)));
  const std::vector<std::string> listed = failures_listed(runner.failures_file());

  sandbox.clear_faults();
  sandbox.add_fault(from_request(1, "GET", "/api/v1/forms", {{"status", 500}}));
  options.last_failed = true;
  const RunResult refused = runner.run(options);
  ASSERT_EQ(ending_name(refused.ending), ending_name(Ending::Failure)) << refused.out;
  EXPECT_TRUE(fs::exists(record_of(runner)));
  EXPECT_EQ(failures_listed(runner.failures_file()), listed);
  EXPECT_EQ(refused.stop_hint, "");
}

// An --asset run that stops after it created the destination project names that project, so
// that the user completes the copy there rather than starting a second one.
TEST(EarlyStopRecord, AnAssetRunNamesTheProjectItCreated) {
  Sandbox sandbox(six_submission_seed({}));
  InProcessRunner runner("early-asset");
  json config = sandbox.config_json("tok-alice", "aSrc", "tok-bob", "");
  runner.write_config(config);
  sandbox.add_fault(from_request(2, "POST", kPosts, {{"reset", true}}));

  run::RunOptions options;
  options.validate = false;
  options.limit = 3;
  options.asset = true;
  const RunResult broken = runner.run(options);
  ASSERT_EQ(ending_name(broken.ending), ending_name(Ending::Failure)) << broken.out << broken.err;
  std::string created;
  const json after_stop = sandbox.state();
  for (const json& project : after_stop["projects"]) {
    const json& uid = project["uid"];
    if (uid != "aSrc" && uid != "aDst" && uid != "aCopy")
      created = project["uid"].get<std::string>();
  }
  ASSERT_FALSE(created.empty()) << broken.failure << "\n" << broken.out << broken.err;
  EXPECT_EQ(broken.stop_hint,
            "The run stopped before the copy was complete. The new project's UID is " + created +
                ": put it into `asset_uid` of `dest` in " + runner.config_path().string() +
                " and run: mirava-transfer --sync -c '" + runner.config_path().string() +
                "' --no-validate (another --asset run would make a second copy).");

  // Following the hint completes the copy in that project.
  sandbox.clear_faults();
  config["dest"]["asset_uid"] = created;
  runner.write_config(config);
  run::RunOptions sync;
  sync.validate = false;
  sync.limit = 3;
  sync.sync = true;
  const RunResult completed = runner.run(sync);
  ASSERT_EQ(ending_name(completed.ending), ending_name(Ending::Done)) << completed.failure;
  EXPECT_EQ(copied_numbers(sandbox, created), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(fs::exists(record_of(runner)));
  EXPECT_EQ(sandbox.state()["projects"].size(), 4u) << "aSrc, aDst, aCopy and the one copy";
}

}  // namespace
}  // namespace mirava::testing::faults

namespace mirava::testing::faults {
namespace {

// Copies with new identifiers cannot be found by identifier: after such a run stopped early the
// retry keeps to its list instead of copying everything again, and both runs say so.
TEST(EarlyStopRecord, ARunThatGaveNewIdentifiersIsNotCopiedTwice) {
  Sandbox sandbox(six_submission_seed({}));
  InProcessRunner runner("early-regen");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  sandbox.add_fault(from_request(2, "POST", kPosts, {{"reset", true}}));
  run::RunOptions options;
  options.validate = false;
  options.limit = 3;
  options.regenerate = true;
  const RunResult broken = runner.run(options);
  ASSERT_EQ(ending_name(broken.ending), ending_name(Ending::Failure)) << broken.out;
  EXPECT_EQ(broken.stop_hint,
            "The run stopped before the copy was complete. Its copies have new identifiers, so "
            "the submissions it never reached cannot be told from those it copied: "
            "mirava-transfer --last-failed --regenerate-uuids -c '" +
                runner.config_path().string() + "' --no-validate retries the listed ones only.");

  sandbox.clear_faults();
  options.last_failed = true;
  const RunResult retried = runner.run(options);
  ASSERT_EQ(ending_name(retried.ending), ending_name(Ending::Done)) << retried.failure;
  EXPECT_EQ(lines_containing(retried.err, "gave its copies new identifiers").size(), 1u)
      << retried.err;
  // The one copy of the broken run and the two it listed; nothing twice.
  EXPECT_EQ(project_in(sandbox.state(), "aDst")["submissions"].size(), 3u);
  EXPECT_FALSE(fs::exists(record_of(runner)));
}

}  // namespace
}  // namespace mirava::testing::faults
