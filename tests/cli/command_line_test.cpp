/*
 * Runs the built transfer executable as a child process with chosen arguments and checks its exit
 * status, standard output and standard error. The helper puts the executable path in front of the
 * arguments and always runs it in /tmp, so every test sees the same working folder. The tests
 * cover the help text, malformed command lines rejected with status 2 and a usage message,
 * accepted short forms that get as far as loading the configuration, and the configuration check
 * reporting a missing file.
 */
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace mirava::testing {
namespace {

// The first argument is the executable path from the build macro, and the given arguments follow
// it in their order.
ProcessResult transfer(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {MIRAVA_TRANSFER_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, "/tmp");
}

TEST(CommandLine, HelpListsEveryOptionAndStartsNoRun) {
  for (const char* flag : {"-h", "--help"}) {
    // The help flag is paired with a configuration path that does not exist. Status 0 and an empty
    // standard error then show that help ends the run before that file is read.
    const ProcessResult r = transfer({flag, "--config-file", "/nonexistent/config.json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(
        r.out.find("A CLI tool to transfer submissions between projects with identical XLSForms."),
        std::string::npos);
    for (const char* text :
         {"-l LIMIT, --limit LIMIT", "-sau SRC_ASSET_UID, --src-asset-uid SRC_ASSET_UID",
          "-lf, --last-failed", "-vs, --validation-statuses", "-ad, --analysis-data",
          "-cs CHUNK_SIZE, --chunk-size CHUNK_SIZE", "-sm, --skip-media", "-q, --quiet",
          "-j JOBS, --jobs JOBS", "-ck, --check", "-cf, --check-files",
          "  --no-progress         Do not draw the progress line on a terminal.",
          "Number of submissions included in each batch for download and upload.",
          "Sync src and dest analysis data (transcript, translations, analysis questions)",
          "Keep submission attachments rather than cleaning up after transfer."}) {
      EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
    // No "Validating" line means the configuration check never started.
    EXPECT_EQ(r.out.find("Validating"), std::string::npos);
  }
}

TEST(CommandLine, MalformedCommandLinesEndWithStatusTwoBeforeAnyConfigIsRead) {
  // Each case is one malformed line, such as an unknown option, a stray positional, a missing or
  // non-numeric value, a chunk size of zero or below, a jobs count out of range, -c without its
  // path, or a value given to a flag.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},     {"positional"},         {"--limit"}, {"-l", "ten"}, {"--limit=5x"},
      {"-cs", "0"},    {"--chunk-size", "-3"}, {"-c"},      {"-sa"},       {"-lfq"},
      {"--asset=yes"}, {"--no-progress=yes"},  {"-j", "0"}, {"--jobs=33"}, {"-j", "four"},
  };
  for (const auto& args : cases) {
    const ProcessResult r = transfer(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    // With rfind from position 0, this passes only when standard error starts with the usage line.
    EXPECT_EQ(r.err.rfind("usage: mirava-transfer", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("mirava-transfer: error: "), std::string::npos) << r.err;
  }
}

TEST(CommandLine, MultiLetterShortFormsAreWholeOptions) {
  // Accepted options get as far as reading the (missing) configuration: status 1, not 2.
  const ProcessResult r = transfer({"-sau", "aX", "-lf", "-vs", "-ad", "-cs", "5", "-sm", "-N",
                                    "-j", "32", "-c", "/nonexistent/config.json"});
  // Here "-j 32" is accepted while "--jobs=33" in the malformed cases is rejected. Status 1 with
  // the path in standard error shows that parsing succeeded and only the configuration load
  // failed.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("/nonexistent/config.json"), std::string::npos) << r.err;
}

TEST(CommandLine, MissingConfigurationFileIsReportedByTheCheckWithStatusZero) {
  const ProcessResult r = transfer({"-c", "/nonexistent/config.json"});
  // The check reports the missing file on standard output as a warning, yet the process still
  // exits 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "🕵️ Validating config file\n⚠️ Config file `/nonexistent/config.json` does not "
      "exist.\n");
}

}  // namespace
}  // namespace mirava::testing
