#pragma once
// The command line's progress line: one line at the foot of the terminal, drawn from the run's
// events on standard error and redrawn in place, that never mixes with the run's own lines.
//
// The core prints straight to std::cout and std::cerr. While a ProgressLine lives, both streams
// pass through it: before any byte of theirs reaches the terminal the line is erased, so every
// printed line lands where it would without it, and the line comes back after the next event or
// tick. It is drawn only where the cursor stands at the start of a line, never across a line that
// the core is building piece by piece (the attachment heading and its dots).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include "helpers/run_events.hpp"

namespace mirava::cli {

class ProgressLine final : public RunObserver {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether standard error is a terminal the line can be drawn on. Otherwise no ProgressLine
  // should be made, so that what standard error receives is untouched.
  static bool terminal_present();

  // Takes over std::cout's (when standard output is the terminal too) and std::cerr's stream
  // buffers until the object goes. Throws when its clock thread cannot start, leaving the streams
  // as they were.
  ProgressLine();
  // Erases the line and gives the streams their buffers back.
  ~ProgressLine() override;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void on_event(const RunEvent& event) override;

 private:
  class Passage;

  // The text of the line for this state of the run, before it is fitted to the terminal.
  std::string describe(Clock::time_point now) const;

  void erase_locked();
  void draw_locked(Clock::time_point now);
  void write_locked(const std::string& bytes);
  void tick();

  std::mutex mutex_;
  std::streambuf* out_target_ = nullptr;  // standard output's own buffer, when it is wrapped
  std::streambuf* err_target_ = nullptr;  // standard error's own buffer
  std::unique_ptr<Passage> out_passage_;
  std::unique_ptr<Passage> err_passage_;

  // The terminal.
  bool shown_ = false;         // the line is on the screen
  bool at_line_start_ = true;  // the last byte written to the terminal ended a line
  bool ended_ = false;         // the run has ended: nothing more is drawn
  std::string drawn_;
  Clock::time_point last_draw_{};

  // The run.
  std::string step_;
  Clock::time_point step_start_{};
  std::map<std::string, long long> totals_;  // per step
  long long posted_ = 0;
  long long files_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t step_bytes_start_ = 0;
  long long step_posted_start_ = 0;

  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread ticker_;
};

}  // namespace mirava::cli
