// Ctrl+C at several points of a run of the real executable: during a download, a post and a
// page read; a closed terminal (SIGHUP) and a shutdown (SIGTERM) stop it the same way. The run
// stops with "🛑 Stopping run" and status 0, every file under a final name in the attachment
// cache is whole, the failures file lists what the run did not finish, and one rerun completes
// the copy.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "fault_support.hpp"
#include "support/run_env.hpp"

namespace mirava::testing::faults {
namespace {

namespace fs = std::filesystem;

struct Stop {
  std::string name;
  json stall;                // the request that hangs when Ctrl+C comes
  std::string path;          // ... and the requests to count (exact path or prefix)
  int count;                 // Ctrl+C once this many of them have reached the server
  std::vector<json> faults;  // other faults of the run
  std::string limit;
  std::vector<int> previous_failures;
  std::vector<int> listed_after;   // the failures file after the stop
  std::vector<int> copied_after;   // the destination after the stop
  std::vector<std::string> rerun;  // the one rerun that completes the copy
  int signo = SIGINT;
};

void PrintTo(const Stop& row, std::ostream* out) {
  *out << row.name;
}

const std::string kFiles = "/api/v2/assets/aSrc/data/*/attachments/*/";

std::vector<Stop> stops() {
  return {
      // Nothing was posted yet: the list the run took over from the previous run is back.
      {"DuringADownload",
       {{"method", "GET"}, {"path", kFiles}, {"occurrences", {2}}, {"stall_ms", 60000}},
       "/api/v2/assets/aSrc/data/",
       2,
       {},
       "3",
       {3},
       {3},
       {},
       {}},
      // The post that hung may have reached the server; it and the rest of the page are listed.
      {"DuringAPost",
       {{"method", "POST"},
        {"path", "/api/v1/submissions"},
        {"occurrences", {2}},
        {"stall_ms", 60000}},
       "/api/v1/submissions",
       2,
       {},
       "10",
       {},
       {2, 3, 4, 5, 6},
       {1, 2},
       {"--last-failed"}},
      // The first page's refused post stays listed; the pages never read are sync mode's to find.
      {"DuringAPageRead",
       {{"method", "GET"},
        {"path", "/api/v2/assets/aSrc/data.xml"},
        {"occurrences", {2}},
        {"stall_ms", 60000}},
       "/api/v2/assets/aSrc/data.xml",
       2,
       {{{"method", "POST"},
         {"path", "/api/v1/submissions"},
         {"occurrences", {1}},
         {"status", 500}}},
       "3",
       {},
       {1},
       {2, 3},
       {"--sync"}},
      {"TerminatedDuringADownload",
       {{"method", "GET"}, {"path", kFiles}, {"occurrences", {2}}, {"stall_ms", 60000}},
       "/api/v2/assets/aSrc/data/",
       2,
       {},
       "3",
       {3},
       {3},
       {},
       {},
       SIGTERM},
      {"TerminatedDuringAPost",
       {{"method", "POST"},
        {"path", "/api/v1/submissions"},
        {"occurrences", {2}},
        {"stall_ms", 60000}},
       "/api/v1/submissions",
       2,
       {},
       "10",
       {},
       {2, 3, 4, 5, 6},
       {1, 2},
       {"--last-failed"},
       SIGTERM},
      // The pages never read are in no list: the retry of the last failures finds the run's
      // record and copies whatever the destination lacks.
      {"HungUpDuringAPageRead",
       {{"method", "GET"},
        {"path", "/api/v2/assets/aSrc/data.xml"},
        {"occurrences", {2}},
        {"stall_ms", 60000}},
       "/api/v2/assets/aSrc/data.xml",
       2,
       {{{"method", "POST"},
         {"path", "/api/v1/submissions"},
         {"occurrences", {1}},
         {"status", 500}}},
       "3",
       {},
       {1},
       {2, 3},
       {"--last-failed"},
       SIGHUP},
  };
}

int requests_to(Sandbox& sandbox, const std::string& path) {
  int count = 0;
  for (const json& request : sandbox.requests()) {
    const auto& seen = request["path"].get_ref<const std::string&>();
    if (path.back() == '/' ? seen.rfind(path, 0) == 0 : seen == path)
      ++count;
  }
  return count;
}

std::vector<int> numbers_in(const std::vector<std::string>& uuids) {
  std::vector<int> numbers;
  for (const std::string& uuid : uuids)
    numbers.push_back(std::stoi(uuid.substr(uuid.size() - 12)));
  return numbers;
}

class CtrlC : public ::testing::TestWithParam<Stop> {};

TEST_P(CtrlC, StopsCleanlyAndOneRerunCompletesTheCopy) {
  const Stop& row = GetParam();
  Sandbox sandbox(six_submission_seed({}));
  RunEnv env("ctrlc");
  env.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  write_failures(env.failures_file(), row.previous_failures);
  sandbox.add_fault(row.stall);
  for (const json& fault : row.faults)
    sandbox.add_fault(fault);

  auto process = env.start({"-N", "-k", "--limit", row.limit});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (requests_to(sandbox, row.path) < row.count &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(requests_to(sandbox, row.path), row.count) << process->out_so_far();
  process->signal(row.signo);
  const ProcessResult stopped = process->wait(std::chrono::seconds(20));

  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // Mid-line when the stop comes during the attachment step's dots, as every line is printed.
  EXPECT_TRUE(stopped.out.ends_with("🛑 Stopping run\n")) << stopped.out;
  EXPECT_EQ(stopped.out.find("✨ Done"), std::string::npos) << stopped.out;
  EXPECT_EQ(numbers_in(failures_listed(env.failures_file())), row.listed_after);
  std::vector<int> copied;
  for (const std::string& uuid : uuids_of(project_in(sandbox.state(), "aDst")))
    copied.push_back(std::stoi(uuid.substr(uuid.size() - 12)));
  EXPECT_EQ(copied, row.copied_after);

  // The cache stays, and every file in it under a final name is whole; no temporary is left.
  for (const auto& [name, bytes] : snapshot(env.work() / "attachments")) {
    // The folders, and the file that the run locked the source's folder through.
    if (name.back() == '/' || name == ".aSrc.lock")
      continue;
    EXPECT_NE(fs::path(name).filename().string().front(), '.') << "left behind: " << name;
    EXPECT_EQ(bytes, PHOTO_BYTES) << name;
  }
  // A run that stopped after it began posting says what completes the copy, after its ending.
  if (row.copied_after.empty()) {
    EXPECT_EQ(stopped.err.find("mirava-transfer --last-failed"), std::string::npos) << stopped.err;
  } else {
    EXPECT_TRUE(stopped.err.ends_with("To complete it, run: mirava-transfer --last-failed -c '" +
                                      (env.root() / "config.json").string() + "' --no-validate\n"))
        << stopped.err;
  }
  if (row.name.ends_with("DuringADownload")) {
    EXPECT_TRUE(fs::exists(env.cache("aSrc") / uuid_number(2) / "p2.jpg"));
    EXPECT_FALSE(fs::exists(env.cache("aSrc") / uuid_number(5) / "p5.jpg"));
  }

  sandbox.clear_faults();
  std::vector<std::string> rerun_args = {"-N", "--limit", row.limit};
  rerun_args.insert(rerun_args.end(), row.rerun.begin(), row.rerun.end());
  const ProcessResult completed = env.run(rerun_args);
  ASSERT_EQ(completed.status, 0) << completed.out << completed.err;
  const json dest = project_in(sandbox.state(), "aDst");
  const std::vector<std::string> everything = all_uuids();
  EXPECT_EQ(uuids_of(dest), std::set<std::string>(everything.begin(), everything.end()))
      << completed.out;
  for (int n : {2, 5})
    EXPECT_EQ(submission_in(dest, uuid_number(n))["attachments"].size(), 1u) << n;
  EXPECT_TRUE(failures_listed(env.failures_file()).empty());
}

// Killed outright (or a power cut) during the attachment step of a retry of the last failures:
// nothing could be put back, but the list the run took over was recorded before the failures
// file was cleared, so the next retry still retries exactly those submissions.
TEST(Killed, DuringTheAttachmentStepOfARetryTheListIsNotLost) {
  Sandbox sandbox(six_submission_seed({}));
  RunEnv env("killed");
  env.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  write_failures(env.failures_file(), {2, 5});
  sandbox.add_fault(
      {{"method", "GET"}, {"path", kFiles}, {"occurrences", {1}}, {"stall_ms", 60000}});

  auto process = env.start({"-N", "--last-failed", "--limit", "10"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (requests_to(sandbox, "/api/v2/assets/aSrc/data/") < 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(requests_to(sandbox, "/api/v2/assets/aSrc/data/"), 1) << process->out_so_far();
  process->signal(SIGKILL);
  (void)process->wait(std::chrono::seconds(20));

  const fs::path record = env.failures_file().parent_path() / "stopped_early.json";
  ASSERT_TRUE(fs::exists(record));
  std::ifstream in(record);
  const json kept = json::parse(in);
  EXPECT_EQ(kept["taken_over"], json::array({uuid_number(2), uuid_number(5)})) << kept.dump();
  EXPECT_TRUE(uuids_of(project_in(sandbox.state(), "aDst")).empty());

  sandbox.clear_faults();
  const ProcessResult retried = env.run({"-N", "--last-failed", "--limit", "10"});
  ASSERT_EQ(retried.status, 0) << retried.out << retried.err;
  EXPECT_EQ(uuids_of(project_in(sandbox.state(), "aDst")),
            (std::set<std::string>{uuid_number(2), uuid_number(5)}))
      << retried.out;
  EXPECT_TRUE(failures_listed(env.failures_file()).empty());
  EXPECT_FALSE(fs::exists(record));
}

std::string stop_name(const ::testing::TestParamInfo<Stop>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(AtSeveralPoints, CtrlC, ::testing::ValuesIn(stops()), stop_name);

}  // namespace
}  // namespace mirava::testing::faults
