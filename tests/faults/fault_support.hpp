// What the fault suite shares: one seed that every kind of server call can be exercised on, and
// a run of the real core inside the test process with quick retries, its output captured.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "errors.hpp"
#include "net/http.hpp"
#include "run.hpp"
#include "support/sandbox.hpp"

namespace mirava::testing::faults {

using json = nlohmann::ordered_json;

// Source submissions: S1 has an attachment and analysis data, S2 analysis data, S3 neither;
// all three carry a validation status.
extern const std::string S1;
extern const std::string S2;
extern const std::string S3;
// The bytes of S1's attachment "photo.jpg".
extern const std::string PHOTO_BYTES;

// Accounts alice (tok-alice) and bob (tok-bob). "aSrc" (alice): two deployed versions, one
// form media file, an analysis form, S1..S3. "aDst" (bob): deployed, empty. "aCopy" (bob):
// deployed, holding copies of S1..S3 without statuses or analysis data.
json fault_seed();

// A source XML submission of "aSrc" with the given body elements and instance identifier.
std::string source_xml(const std::string& uuid, const std::string& body);

// Six source submissions numbered 1 to 6 (pages of three at a limit of 3); 2 and 5 have an
// attachment "p{n}.jpg" each. The destination "aDst" already holds those numbered in `dest_has`.
std::string uuid_number(int n);
constexpr int kCount = 6;
std::vector<std::string> all_uuids();
json six_submission_seed(const std::vector<int>& dest_has);

enum class Ending { Done, EarlyExit, Failure, Interrupted };
// A name to compare and print: a failed comparison shows both names.
std::string ending_name(Ending ending);

struct RunResult {
  Ending ending = Ending::Done;
  std::string failure;  // the text of a Failure (or any other exception)
  // The kind of a Failure; internal for any other exception.
  FailureKind kind = FailureKind::internal;
  std::string out;
  std::string err;
  std::string stop_hint;  // what the run says completes the copy, when it stopped early
};

// A program root, a working directory and time limits of one test; runs `run::main` in this
// process. The process's working directory is switched for the object's lifetime.
//
// The stall limit is roomy, so that a test passes on a slow machine or a sanitized build unless
// it is about stalls: those ask for the short one, and only they.
class InProcessRunner {
 public:
  explicit InProcessRunner(const std::string& tag);
  ~InProcessRunner();
  InProcessRunner(const InProcessRunner&) = delete;
  InProcessRunner& operator=(const InProcessRunner&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path work() const { return root_ / "work"; }
  std::filesystem::path config_path() const { return root_ / "config.json"; }
  std::filesystem::path failures_file() const { return root_ / ".log" / "failures.txt"; }
  std::filesystem::path cache() const { return work() / "attachments"; }

  void write_config(const json& config) const;
  // Runs with this runner's short time limits in place of the options' own.
  RunResult run(run::RunOptions options) const;
  // A stall limit of a second (scaled for sanitized builds) for the runs that follow.
  void use_short_stall_limit();
  // Stops the run in progress, as Ctrl+C does; each run gets a token of its own.
  void press_ctrl_c() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path saved_cwd_;
  http::Limits limits_;
  mutable std::shared_ptr<CancelToken> cancel_ = std::make_shared<CancelToken>();
};

// The name of a failure kind, to compare and print.
std::string kind_name(FailureKind kind);

// Words of the libraries, the runtime or the program's own functions that a run printed or
// failed with (its output, its standard error, its failure): a user reads only our words.
std::vector<std::string> foreign_words(const RunResult& result);

// Lines of a text, without their line breaks.
std::vector<std::string> lines_of(const std::string& text);
// The lines of standard error that announce a retry.
std::vector<std::string> retry_lines(const std::string& err);
// Leaves the failures file an earlier run would have, listing the numbered submissions of
// six_submission_seed (nothing is written for an empty list).
void write_failures(const std::filesystem::path& file, const std::vector<int>& numbers);
// The identifiers listed in a failures file (none when it does not exist).
std::vector<std::string> failures_listed(const std::filesystem::path& file);
// The project `uid` of a state dump, or null.
json project_in(const json& state, const std::string& uid);
// The `_uuid`s of a project's submissions.
std::set<std::string> uuids_of(const json& project);
// The submission `uuid` of a project, or null.
json submission_in(const json& project, const std::string& uuid);

// Every regular file under `dir` with its bytes, by path relative to `dir`.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

// Eight source submissions in pages of three (every list the run reads); most carry one or two
// attachments of a few kilobytes and one of about 70 KB. "aDst" is deployed and empty.
constexpr int kConvergenceSubmissions = 8;
std::string submission_uuid(int n);
json convergence_seed();
// file name -> sha256 of each attachment of a project's submission.
std::map<std::string, std::string> attachment_digests(const json& submission);

}  // namespace mirava::testing::faults
