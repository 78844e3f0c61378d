/*
 * Turns a run's events into the window's status text and progress bar, and turns a finished run's
 * check report into the closing status. RunProgress keeps counters that on_event updates as events
 * arrive, while status_text and bar read them at any time. The caller passes in the current time,
 * which keeps the time estimate testable. lacking_text and ending_status only read a Report or an
 * Ending.
 */
#include "gui/progress.hpp"

#include <cmath>
#include <map>
#include <vector>

namespace mirava::gui {

namespace {

// Goes between the second and later parts of the status; the first part follows a dash.
constexpr const char* kSeparator = " \u00b7 ";

// Only exactly 1 takes the singular, so zero gives "0 files".
std::string plural(long long n, const char* one, const char* many) {
  return grouped(n) + " " + (n == 1 ? one : many);
}

// The steps a run reports, in the words of the window.
std::string step_words(const std::string& step) {
  // A step not listed here is shown under its own name.
  static const std::map<std::string, std::string> words = {
      {"project", "Copying the project"},
      {"attachments", "Downloading attachments"},
      {"submissions", "Posting submissions"},
      {"sync", "Comparing the submissions"},
      {"validation statuses", "Copying validation statuses"},
      {"analysis data", "Copying analysis data"},
  };
  const auto found = words.find(step);
  return found != words.end() ? found->second : step;
}

}  // namespace

void RunProgress::on_event(const RunEvent& event, Clock::time_point now) {
  switch (event.kind) {
    // The posted count at the start of the step is kept so that the rate counts only submissions
    // posted within this step.
    case RunEvent::Kind::step_begun:
      step_ = event.step;
      step_start_ = now;
      step_posted_start_ = posted_;
      break;
    case RunEvent::Kind::totals:
      // Only the submission total is kept. A negative total is ignored, so total_ stays -1,
      // meaning unknown.
      if (event.step == "submissions" && event.total >= 0)
        total_ = event.total;
      break;
    case RunEvent::Kind::submission_posted:
      ++posted_;
      break;
    case RunEvent::Kind::file_downloaded:
      // Only status 200 counts. fetched_ holds each uuid once, so the bar counts submissions whose
      // files came, not files.
      if (event.status == 200) {
        ++files_;
        fetched_.insert(event.uuid);
      }
      break;
    default:
      break;
  }
}

std::string RunProgress::status_text(Clock::time_point now) const {
  if (step_.empty())
    return {};
  std::vector<std::string> parts;
  const bool posting = step_ == "submissions";
  // "of total" appears only when the total is known and not below the posted count: 1200 posted of
  // 3000 gives "1,200 of 3,000 submissions". With the total unknown, 1 posted gives "1
  // submission".
  if (posting)
    parts.push_back(grouped(posted_) + (total_ >= posted_ ? " of " + grouped(total_) : "") +
                    (total_ == 1 || (total_ < 0 && posted_ == 1) ? " submission" : " submissions"));
  if ((posting || step_ == "attachments") && files_ > 0)
    parts.push_back(plural(files_, "file", "files"));
  const double seconds = std::chrono::duration<double>(now - step_start_).count();
  const long long posted_in_step = posted_ - step_posted_start_;
  // The estimate needs at least a second into the step, progress within it, and work left. For
  // example, 600 posted in 300 s is 2 per second, so 1,800 left gives 900 seconds.
  if (posting && seconds >= 1 && posted_in_step > 0 && total_ > posted_) {
    const double rate = static_cast<double>(posted_in_step) / seconds;
    parts.push_back(time_left_text(static_cast<double>(total_ - posted_) / rate));
  }
  std::string text = step_words(step_);
  for (std::size_t i = 0; i < parts.size(); ++i)
    text += (i == 0 ? " \u2014 " : kSeparator) + parts[i];
  return text;
}

RunProgress::Bar RunProgress::bar() const {
  // The bar stays indeterminate until a positive total is known, and it is shown only in these two
  // steps. In the attachment step it measures submissions with files against the submission total.
  if (total_ <= 0 || (step_ != "submissions" && step_ != "attachments"))
    return {};
  const long long done = step_ == "submissions" ? posted_ : static_cast<long long>(fetched_.size());
  // The value is clamped to the maximum.
  return {true, total_, done < total_ ? done : total_};
}

std::string lacking_text(const check::Report& report) {
  const check::Counts& c = report.counts;
  std::vector<std::string> parts;
  // A missing project outweighs every count.
  if (!report.dest_exists)
    return "the project is not on the server";
  if (c.submissions_missing > 0)
    parts.push_back(plural(c.submissions_missing, "submission", "submissions"));
  // Missing files, files of missing submissions and differing files all count as missing files.
  const long long files = c.files_missing + c.files_of_missing_submissions + c.files_differing;
  if (files > 0)
    parts.push_back(plural(files, "file", "files"));
  if (c.versions_missing > 0)
    parts.push_back(plural(c.versions_missing, "version", "versions"));
  if (c.media_missing > 0)
    parts.push_back(plural(c.media_missing, "form media file", "form media files"));
  if (c.analysis_missing > 0)
    parts.push_back("the analysis data of " +
                    plural(c.analysis_missing, "submission", "submissions"));
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i)
    text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  if (!text.empty())
    text += " missing";
  // "Not deployed" is reported only when nothing is missing, and then alone, even if statuses
  // differ too. Otherwise the differing statuses are appended: "2 submissions missing; 3
  // validation statuses differ".
  if (c.statuses_differing > 0 || (!report.dest_deployed && text.empty())) {
    if (!report.dest_deployed && text.empty())
      return "the project is not deployed";
    text += (text.empty() ? "" : "; ") +
            plural(c.statuses_differing, "validation status", "validation statuses") + " differ";
  }
  // Used when the report falls short but no count explains why.
  if (text.empty() && !report.holds_everything())
    text = "it differs from the source";
  return text;
}

std::string ending_status(const Ending& ending) {
  // A failed run heads its status "Stopped", just as a stopped one does.
  const bool stopped = ending.run == Ending::Run::stopped || ending.run == Ending::Run::failed;
  const std::string head = stopped ? "Stopped" : "Finished";
  if (ending.report) {
    const check::Report& report = *ending.report;
    if (report.holds_everything()) {
      const check::Counts& c = report.counts;
      return head + " \u2014 copy complete: " + grouped(c.submissions_src) + " of " +
             plural(c.submissions_src, "submission", "submissions") + ", " + grouped(c.files_src) +
             " of " + plural(c.files_src, "file", "files");
    }
    return head + " \u2014 copy incomplete: " + lacking_text(report) +
           ". Press Start to complete it.";
  }
  // A destination without a report means the check could not be made.
  if (!ending.dest_uid.empty())
    return head + " \u2014 the copy could not be checked. Press Start to complete it.";
  // Neither a report nor a destination exists here, so nothing was copied.
  switch (ending.run) {
    case Ending::Run::refused:
      return "Stopped \u2014 the server refused the settings; nothing was copied.";
    case Ending::Run::failed:
      return "Stopped \u2014 the run failed; nothing was copied.";
    case Ending::Run::stopped:
      return "Stopped \u2014 nothing was copied.";
    case Ending::Run::done:
      break;
  }
  return "Finished";
}

}  // namespace mirava::gui
