// A page too large for the memory the program may use, read by the real executable under an
// address-space limit: the run ends as any failure does (status 1, our words, the record of the
// stop), never by std::terminate from an exception that met libcurl or a thread with nothing to
// catch it; and the rerun the program advises completes the copy.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_support.hpp"
#include "support/run_env.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MIRAVA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MIRAVA_SANITIZED 1
#endif
#endif
#ifndef MIRAVA_SANITIZED
#define MIRAVA_SANITIZED 0
#endif

namespace mirava::testing::faults {
namespace {

namespace fs = std::filesystem;

// A run of eight jobs against the sandbox needs about 150 MiB of address space (mostly the
// threads' stacks); this leaves it more than three times that, and no room for the page below,
// whose text alone would take twice the limit.
constexpr std::uint64_t kAddressSpace = 512ull << 20;
constexpr std::uint64_t kPagePadding = 1ull << 30;

const std::string kPages = "/api/v2/assets/aSrc/data.xml";

// The words of a command line as a POSIX shell splits them (the program quotes with '...').
std::vector<std::string> shell_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string::npos)
        throw std::runtime_error("unbalanced quote in: " + line);
      word += line.substr(i + 1, end - i - 1);
      i = end;
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (c == ' ') {
      if (in_word)
        words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word)
    words.push_back(word);
  return words;
}

// The command the program advised on standard error after its stop, run from `env`'s copy of
// the executable; empty when it advised none.
std::vector<std::string> advised_command(const RunEnv& env, const std::string& err) {
  const std::string lead = "To complete it, run: ";
  const std::size_t at = err.find(lead);
  if (at == std::string::npos)
    return {};
  const std::size_t begin = at + lead.size();
  std::vector<std::string> words = shell_words(err.substr(begin, err.find('\n', begin) - begin));
  if (words.empty() || words[0] != "mirava-transfer")
    return {};
  words[0] = (env.root() / "bin" / "mirava-transfer").string();
  return words;
}

class OutOfMemory : public ::testing::TestWithParam<int> {};

TEST_P(OutOfMemory, APageTooLargeEndsTheRunCleanlyAndTheAdvisedRerunCompletesTheCopy) {
  if (MIRAVA_SANITIZED)
    GTEST_SKIP() << "a sanitizer reserves terabytes of address space for its shadow memory, so "
                    "the program cannot start under a small address-space limit";
  const int jobs = GetParam();
  Sandbox sandbox(six_submission_seed({}));
  RunEnv env("oom");
  const fs::path config =
      env.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  // The second page: the first one is posted by then, so the run stops in the middle of the copy.
  sandbox.add_fault({{"method", "GET"},
                     {"path", kPages},
                     {"occurrences", {2}},
                     {"pad_body_bytes", kPagePadding}});

  const std::string exe = (env.root() / "bin" / "mirava-transfer").string();
  const ProcessResult broken = run_process(
      {exe, "-c", config.string(), "-N", "--limit", "3", "--jobs", std::to_string(jobs)},
      env.work(), std::chrono::seconds(120), {}, ChildLimits{kAddressSpace});
  ASSERT_EQ(sandbox.admin("GET", "/__sandbox/faults").at(0).at("seen").get<int>(), 2)
      << "the large page was never asked for\n"
      << broken.out << broken.err;

  EXPECT_EQ(broken.status, 1) << "-1 is a signal\n" << broken.out << broken.err;
  EXPECT_EQ(broken.err.find("terminate called"), std::string::npos) << broken.err;
  EXPECT_EQ((broken.out + broken.err).find("std::"), std::string::npos) << broken.out << broken.err;
  EXPECT_NE(broken.err.find("Out of memory while receiving the answer from " +
                            sandbox.portal_url() + kPages),
            std::string::npos)
      << broken.err;
  EXPECT_EQ(broken.out.find("✨ Done"), std::string::npos) << broken.out;
  EXPECT_TRUE(fs::is_regular_file(env.root() / "bin" / ".log" / "stopped_early.json"));
  std::set<std::string> first_page;
  for (int n = 1; n <= 3; ++n)
    first_page.insert(uuid_number(n));
  EXPECT_EQ(uuids_of(project_in(sandbox.state(), "aDst")), first_page);

  const std::vector<std::string> rerun = advised_command(env, broken.err);
  ASSERT_FALSE(rerun.empty()) << broken.err;
  sandbox.clear_faults();
  const ProcessResult completed = run_process(rerun, env.work());
  ASSERT_EQ(completed.status, 0) << completed.out << completed.err;
  const json state = sandbox.state();
  const json source = project_in(state, "aSrc");
  const json dest = project_in(state, "aDst");
  EXPECT_EQ(uuids_of(dest), uuids_of(source)) << completed.out;
  EXPECT_EQ(dest["submissions"].size(), source["submissions"].size());
  for (const json& original : source["submissions"]) {
    const std::string uuid = original["_uuid"].get<std::string>();
    EXPECT_EQ(attachment_digests(submission_in(dest, uuid)), attachment_digests(original)) << uuid;
  }
  EXPECT_TRUE(failures_listed(env.failures_file()).empty());
  EXPECT_FALSE(fs::exists(env.root() / "bin" / ".log" / "stopped_early.json"));
}

// One job reads on the calling thread; eight hand their reads to the multiplexer's thread.
INSTANTIATE_TEST_SUITE_P(Jobs, OutOfMemory, ::testing::Values(1, 8),
                         [](const auto& info) { return "Jobs" + std::to_string(info.param); });

}  // namespace
}  // namespace mirava::testing::faults
