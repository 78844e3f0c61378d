// Two runs at once: the second one that would share the first one's failures file or attachment
// cache ends at once, saying what is in use, and changes neither.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "fault_support.hpp"
#include "support/run_env.hpp"

namespace mirava::testing::faults {
namespace {

namespace fs = std::filesystem;

// One way to start the second run: it always reuses the first run's config and working directory,
// and differs only in the program folder it is started from.
struct Second {
  std::string name;
  bool own_program_folder;  // else it shares the first run's program folder
  std::string in_use;       // what the message names
};

void PrintTo(const Second& row, std::ostream* out) {
  *out << row.name;
}

class TwoRuns : public ::testing::TestWithParam<Second> {};

TEST_P(TwoRuns, TheSecondEndsAtOnceAndChangesNothing) {
  const Second& row = GetParam();
  Sandbox sandbox(six_submission_seed({}));
  RunEnv first("lock-a");
  RunEnv other("lock-b");
  first.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  // Both failures files start with the same known line, so a second run that rewrote either one
  // would show in the checks below.
  const std::string previous = uuid_number(4) + "\n";
  first.write_file(first.failures_file(), previous);
  other.write_file(other.failures_file(), previous);
  // The first run has filled the cache and hangs on its first submission page.
  sandbox.add_fault({{"method", "GET"},
                     {"path", "/api/v2/assets/aSrc/data.xml"},
                     {"occurrences", {1}},
                     {"stall_ms", 60000}});
  auto running = first.start({"-N", "--limit", "3"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // True once the sandbox has logged a request for the stalled page; by then the first run is past
  // its setup and stuck on that page.
  const auto page_requested = [&] {
    for (const json& request : sandbox.requests()) {
      if (request["path"] == "/api/v2/assets/aSrc/data.xml")
        return true;
    }
    return false;
  };
  // Polls every 20 ms for at most 30 seconds; the assertion after it prints the first run's output
  // if the page was never asked for.
  while (!page_requested() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(page_requested()) << running->out_so_far();
  const auto cache_before = snapshot(first.work() / "attachments");
  const std::string first_failures = first.read_file(first.failures_file());
  // Emptied here so that the check after the second run sees only that run's requests.
  sandbox.clear_requests();

  // Either the first run's own program or the second environment's copy; in both rows the cache
  // under the first run's working directory is shared.
  const fs::path program =
      (row.own_program_folder ? other.root() : first.root()) / "bin" / "mirava-transfer";
  const ProcessResult second = run_process(
      {program.string(), "-c", (first.root() / "config.json").string(), "-N", "--limit", "3"},
      first.work(), std::chrono::seconds(60));
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(lines_of(second.err).size(), 1u) << second.err;
  EXPECT_NE(second.err.find("Another run is using " + row.in_use), std::string::npos) << second.err;
  EXPECT_EQ(snapshot(first.work() / "attachments"), cache_before);
  EXPECT_EQ(first.read_file(first.failures_file()), first_failures);
  EXPECT_EQ(other.read_file(other.failures_file()), previous);
  // No request at all: the second run ended before it spoke to the server.
  EXPECT_TRUE(sandbox.requests().empty()) << sandbox.requests().dump();

  // SIGINT ends the stalled first run, which is expected to exit with status 0.
  running->signal(SIGINT);
  const ProcessResult stopped = running->wait(std::chrono::seconds(20));
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

std::string second_name(const ::testing::TestParamInfo<Second>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    AtOnce, TwoRuns,
    ::testing::Values(Second{"FromTheSameProgramFolder", false, "the log folder"},
                      Second{"InTheSameWorkingDirectory", true, "the attachment cache"}),
    second_name);

}  // namespace
}  // namespace mirava::testing::faults
