#pragma once
// Compares a copy with its source without changing either: the destination project (there,
// deployed, its deployed versions, its form media), the submissions by `_uuid`, each common
// submission's attachment files by name and its validation status, and, when asked, the analysis
// form and each submission's analysis data.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace mirava {
class Run;
}

namespace mirava::check {

using json = nlohmann::ordered_json;

struct CheckOptions {
  // Records per page of the submission lists.
  long long limit = 1000;
  // Also compare, byte for byte, every attachment file that both sides of a submission have:
  // each is streamed through SHA-256, never held whole.
  bool files = false;
  // Also compare the analysis form and every common submission's analysis data with what an
  // analysis data sync writes of the source's.
  bool analysis = false;
};

enum class Kind {
  project_missing,        // the destination project does not exist (or is not the token's)
  not_deployed,           // the destination project has no deployment
  versions_missing,       // a deployed version of the source whose content no deployed version of
                          // the destination has
  media_missing,          // a form media file of the source that the destination lacks
  submission_missing,     // a source submission the destination lacks
  submission_extra,       // a destination submission the source does not have
  file_missing,           // an attachment of a common submission the destination lacks
  file_extra,             // an attachment only the destination's submission has
  file_differs,           // an attachment both have whose bytes differ (when files are compared)
  status_differs,         // a common submission whose validation status differs
  analysis_form_differs,  // the destination's analysis form is not the source's
  analysis_missing,       // a common submission whose destination analysis data lacks the source's
};

// The name of a kind in the report's JSON: "submission_missing".
std::string_view kind_name(Kind kind);
// Whether a difference of this kind means the copy lacks something; extras do not.
bool is_lack(Kind kind);

struct Difference {
  Kind kind;
  std::string uuid;  // the submission's, when the difference is about one
  std::string file;  // the file's name, when it is about one
  std::string src;   // the source's value (a status uid, a count), when it has one
  std::string dest;  // the destination's value
};

struct Counts {
  long long submissions_src = 0;
  long long submissions_dest = 0;
  long long submissions_missing = 0;
  long long submissions_extra = 0;
  long long files_src = 0;
  long long files_missing = 0;  // of the submissions both sides hold
  // The files of the source's submissions that the destination lacks altogether: with
  // `files_missing`, every file the copy lacks.
  long long files_of_missing_submissions = 0;
  long long files_extra = 0;
  long long files_compared = 0;
  long long files_differing = 0;
  long long statuses_differing = 0;
  long long versions_src = 0;
  long long versions_dest = 0;
  long long versions_missing = 0;
  long long media_src = 0;
  long long media_missing = 0;
  long long analysis_src = 0;  // source submissions with analysis data to copy
  long long analysis_missing = 0;
};

struct Report {
  bool dest_exists = false;
  bool dest_deployed = false;
  std::vector<Difference> differences;
  Counts counts;

  // Nothing of the source is missing or different at the destination; extras do not count.
  bool holds_everything() const;
  json to_json() const;
};

// Reads both sides through the run (the projects and their submission lists, in pages asking
// only for the fields compared; then the deployed versions' contents and, when files are
// compared, the files) and reports what differs. With several jobs the two sides are read side
// by side and the versions and files that many at a time. A destination project that does not
// exist is a result; a read that fails otherwise (no answer, a server error, a source project
// that cannot be read) ends with a Failure.
Report compare(Run& run, const CheckOptions& options);

// The lines a check run prints of a report: one per kind of difference found, with its count,
// then the verdict.
std::string summary(const Report& report);

// A check run: compares, prints the summary, writes the whole report as JSON to `report_path`
// and says where. Returns whether the copy holds everything of the source; `result`, when given,
// receives the report.
bool check_copy(Run& run, const CheckOptions& options, const std::filesystem::path& report_path,
                Report* result = nullptr);

}  // namespace mirava::check
