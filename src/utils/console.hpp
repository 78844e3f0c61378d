#pragma once
// Lines on standard error that worker threads may write while the run's own thread writes too:
// each goes out whole, under one lock, whatever stream buffer standard error has been given
// (a window's pane, a test's capture).

#include <iostream>
#include <mutex>
#include <string>

namespace mirava {

inline void error_line(const std::string& line) {
  static std::mutex mutex;
  const std::lock_guard guard(mutex);
  std::cerr << line << std::flush;
}

}  // namespace mirava
