// A copy converges: under a seeded schedule of passing faults on every kind of call, the first
// run and the few reruns that the program's own messages advise leave the destination holding
// exactly the source's submissions, each once, with every attachment byte for byte, an empty
// failures file and no partial file anywhere.
//
// The seeds are fixed, so that the suite does not depend on luck; MIRAVA_CONVERGENCE_SEED runs
// another one. Every failure message names the seed and the schedule.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fault_support.hpp"

namespace mirava::testing::faults {
namespace {

namespace fs = std::filesystem;

constexpr int kMostRuns = 6;

struct Call {
  const char* method;
  const char* path;
  int requests;  // how many of them a first run makes, roughly: faults fall among these
};

// Every kind of call a transfer and its retries make.
const std::vector<Call>& calls() {
  static const std::vector<Call> table = {
      {"GET", "/api/v2/assets/aDst", 2},                         // destination project
      {"GET", "/api/v1/forms", 2},                               // form list
      {"GET", "/api/v2/assets/aSrc/data", 4},                    // JSON and identifier pages
      {"GET", "/api/v2/assets/aDst/data", 2},                    // destination identifiers
      {"GET", "/api/v2/assets/aSrc/data/*/attachments/*/", 10},  // attachment downloads
      {"GET", "/api/v2/assets/aSrc/data.xml", 4},                // XML pages
      {"POST", "/api/v1/submissions", 10},                       // submission posts
  };
  return table;
}

// One fault of each kind that passes: the next attempt of the request is answered normally.
json passing_fault(int kind, bool post, std::mt19937& random) {
  switch (kind) {
    case 0:
      return {{"status", 503}, {"retry_after", "0"}};
    case 1:
      return {{"status", 429}, {"retry_after", "0"}};
    case 2:
      // A post whose answer is lost after the server stored it comes back 202 on the retry.
      return post && random() % 2 == 0 ? json{{"reset", true}, {"process", true}}
                                       : json{{"reset", true}};
    case 3:
      return {{"cut_after_bytes", 8}};
    default:
      return {{"stall_ms", 60000}};
  }
}

// Mostly single faults, which a retry rides out; now and then (twice at most) three in a row on
// one call, which exhaust the retries of one request and end the run (transport faults) or fail
// one post.
std::vector<json> schedule(unsigned seed) {
  std::mt19937 random(seed);
  std::vector<json> rules;
  int stalls = 0;
  int rows = 0;
  for (const Call& call : calls()) {
    const bool post = std::string(call.method) == "POST";
    const int count = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < count; ++i) {
      const int at = 1 + static_cast<int>(random() % static_cast<unsigned>(call.requests));
      int kind = static_cast<int>(random() % 5);
      // Each stall costs the stall limit; a few are enough.
      if (kind == 4 && ++stalls > 3)
        kind = 2;
      // Each three in a row ends at most one run; with two of them the copy takes four runs at
      // most (one more for a post that failed for good), which leaves room under kMostRuns.
      const bool in_a_row = random() % 4 == 0 && ++rows <= 2;
      json occurrences = in_a_row ? json{at, at + 1, at + 2} : json{at};
      // Three busy answers in a row would make a download or the attachment list skip a file
      // without a failure: that is a different fault from a passing one.
      if (in_a_row && kind < 2)
        kind = 2 + static_cast<int>(random() % 2);
      json rule = passing_fault(kind, post, random);
      rule.update({{"method", call.method}, {"path", call.path}, {"occurrences", occurrences}});
      rules.push_back(rule);
    }
  }
  return rules;
}

// Files that are not whole: hidden temporaries of downloads or records, anywhere under `dir`.
// The lock files are the only hidden files a run leaves on purpose.
std::vector<std::string> partial_files(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& [name, bytes] : snapshot(dir)) {
    const std::string file = fs::path(name).filename().string();
    if (name.back() == '/' || file == ".lock" || file == ".aSrc.lock")
      continue;
    if (file.front() == '.' || file.find(".part") != std::string::npos)
      found.push_back(name);
  }
  return found;
}

unsigned seed_from_environment() {
  const char* text = std::getenv("MIRAVA_CONVERGENCE_SEED");
  return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 0;
}

// A seed, and the number of jobs of every run.
class Convergence : public ::testing::TestWithParam<std::tuple<unsigned, int>> {};

TEST_P(Convergence, TheRerunsTheProgramAdvisesCompleteTheCopy) {
  const auto [param_seed, jobs] = GetParam();
  const unsigned seed = seed_from_environment() ? seed_from_environment() : param_seed;
  const std::vector<json> rules = schedule(seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + ", jobs " + std::to_string(jobs) + "; faults " +
               json(rules).dump());

  Sandbox sandbox(convergence_seed());
  InProcessRunner runner("converge");
  runner.use_short_stall_limit();
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  for (const json& rule : rules)
    sandbox.add_fault(rule);

  // What a user does: run, and after each run do what it says. A run that stopped after it
  // began posting names the command; one that broke before posting is run again as it was; one
  // that ended with failed posts is followed by a retry of the last failures.
  run::RunOptions options;
  options.validate = false;
  options.limit = 3;
  options.jobs = jobs;
  std::string transcript;
  int runs = 0;
  for (;;) {
    ASSERT_LT(runs, kMostRuns) << "the copy did not converge:\n" << transcript;
    const RunResult result = runner.run(options);
    ++runs;
    transcript += "--- run " + std::to_string(runs) +
                  (options.last_failed ? " --last-failed" : "") + ": " +
                  ending_name(result.ending) + " " + result.failure + "\n" + result.out +
                  result.err + result.stop_hint + "\n";
    ASSERT_NE(ending_name(result.ending), ending_name(Ending::Interrupted)) << transcript;
    if (!result.stop_hint.empty()) {
      ASSERT_NE(result.stop_hint.find("mirava-transfer --last-failed"), std::string::npos)
          << transcript;
      options.last_failed = true;
      continue;
    }
    if (result.ending == Ending::Failure)
      continue;
    if (!failures_listed(runner.failures_file()).empty()) {
      options.last_failed = true;
      continue;
    }
    break;
  }

  // How many runs the copy took, for a reader of the test report.
  RecordProperty("runs", runs);
  const json state = sandbox.state();
  const json source = project_in(state, "aSrc");
  const json dest = project_in(state, "aDst");
  ASSERT_EQ(dest["submissions"].size(), source["submissions"].size())
      << "none missing, none twice\n"
      << transcript;
  EXPECT_EQ(uuids_of(dest), uuids_of(source)) << transcript;
  for (const json& original : source["submissions"]) {
    const std::string uuid = original["_uuid"].get<std::string>();
    const json copy = submission_in(dest, uuid);
    ASSERT_FALSE(copy.is_null()) << uuid;
    EXPECT_EQ(attachment_digests(copy), attachment_digests(original)) << uuid << "\n" << transcript;
  }
  EXPECT_TRUE(failures_listed(runner.failures_file()).empty()) << transcript;
  EXPECT_FALSE(fs::exists(runner.root() / ".log" / "stopped_early.json")) << transcript;
  EXPECT_EQ(partial_files(runner.root()), std::vector<std::string>{}) << transcript;
}

INSTANTIATE_TEST_SUITE_P(SeededFaults, Convergence,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u, 4u, 5u),
                                            ::testing::Values(1, 4)),
                         [](const auto& info) {
                           return "Seed" + std::to_string(std::get<0>(info.param)) + "Jobs" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace mirava::testing::faults
