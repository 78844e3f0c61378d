#pragma once
// What a run reports of itself as it works, as values, for a front end to draw progress from
// (the command line's progress line, the window's progress bar) instead of reading the printed
// text. The printed lines are unchanged by them.

#include <cstdint>
#include <string>
#include <vector>

namespace mirava {

struct RunEvent {
  enum class Kind {
    step_begun,         // `step` names it: "attachments", "submissions", "sync", ...
    project_created,    // `uuid`: the destination project's new UID; `text`: its name
    totals,             // `total` items of the step are known (submissions, files)
    submission_posted,  // `uuid`, `status` (0: the post broke off)
    file_downloaded,    // `uuid`, `bytes`; `status` 200 or the failed answer's
    retry,              // `text`: the retry line as printed
    stopped_early,      // `text`: what completes the copy
    run_ended,          // `counts`: the submission results of the run
  };
  explicit RunEvent(Kind kind_) : kind(kind_) {}
  Kind kind;
  std::string step;
  std::string uuid;
  std::string text;
  int status = 0;
  std::uint64_t bytes = 0;
  long long total = -1;
  std::vector<int> counts;
};

// Supplied by each front end; called on the thread that runs the run, in the order of the work
// (the outcomes of several jobs are reported in source order, as they are printed). It must not
// throw.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void on_event(const RunEvent& event) = 0;
};

}  // namespace mirava
