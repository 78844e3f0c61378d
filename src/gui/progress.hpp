#pragma once
// What the window shows of a run: the progress drawn from the run's events while it goes on, and
// the closing status that the check of the copy decides. Plain values and text, no widgets, so
// that every wording can be tested without a window.

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "helpers/run_events.hpp"
#include "transfer/check.hpp"
#include "utils/text.hpp"

namespace mirava::gui {

// The count and time texts the command line's progress line uses too.
using mirava::grouped;
using mirava::time_left_text;

class RunProgress {
 public:
  using Clock = std::chrono::steady_clock;

  void on_event(const RunEvent& event, Clock::time_point now);

  // The status label while the run goes on: the step in the window's words, then what is known
  // of the work, "Posting submissions — 1,200 of 3,000 submissions · 140 files · about 3 min
  // left". Empty until the first step begins.
  std::string status_text(Clock::time_point now) const;

  // The progress bar: determinate once the number of submissions is known.
  struct Bar {
    bool determinate = false;
    long long maximum = 0;
    long long value = 0;
  };
  Bar bar() const;

 private:
  std::string step_;
  Clock::time_point step_start_{};
  long long total_ = -1;
  long long posted_ = 0;
  long long step_posted_start_ = 0;
  long long files_ = 0;
  std::set<std::string> fetched_;  // submissions whose files have come, in the attachment step
};

// How the run of one Start ended, as the worker saw it.
struct Ending {
  enum class Run { done, refused, failed, stopped } run = Run::done;
  // With `refused`: what the configuration check refused (see EarlyExit).
  std::string refused_field;
  // The destination project the run worked on; empty when none was made.
  std::string dest_uid;
  std::string name;
  // The check of the copy, when it could be made.
  std::optional<check::Report> report;
};

// The status label once the run and the check are over: "Finished — copy complete: 30 of 30
// submissions, 14 of 14 files", "Finished — copy incomplete: 2 submissions and 3 files missing.
// Press Start to complete it.", "Stopped — copy incomplete: …", and the endings without a copy.
std::string ending_status(const Ending& ending);

// What the copy lacks, in words: "2 submissions and 3 files missing". Empty when it lacks nothing.
std::string lacking_text(const check::Report& report);

}  // namespace mirava::gui
