#pragma once
// Shared pieces of the window tests: a private program root per test, a runner that the test
// steers from outside, and a record of the error boxes the window would have shown.

#include <QString>
#include <QTemporaryDir>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gui/gui_final.hpp"
#include "helpers/config.hpp"

namespace mirava::gui::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::filesystem::path to_path(const QString& s) {
  return std::filesystem::path(s.toStdString());
}

// A program root of its own for one test; the window makes it the working directory.
class ProgramRoot {
 public:
  ProgramRoot() { Config::set_base_dir(to_path(dir_.path())); }
  ~ProgramRoot() {
    std::error_code ignored;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
    Config::set_base_dir({});
  }
  std::filesystem::path path() const { return to_path(dir_.path()); }
  std::filesystem::path config_file() const { return path() / "config.json"; }

 private:
  QTemporaryDir dir_;
};

struct ErrorBoxRecord {
  QString title;
  QString text;
};

// Answers the window's error boxes by writing them down.
inline void record_error_boxes(App& app, std::vector<ErrorBoxRecord>& boxes) {
  app.show_error = [&boxes](const QString& title, const QString& text) {
    boxes.push_back({title, text});
  };
}

// A one-shot signal between the worker and the test, with a bound on the wait so that a
// fault shows up as a failed check rather than a hung test.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Every call the window made to its runner, in order.
class RunnerLog {
 public:
  void add(const run::RunOptions& options) {
    std::lock_guard lock(mutex_);
    calls_.push_back(options);
  }
  std::vector<run::RunOptions> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<run::RunOptions> calls_;
};

}  // namespace mirava::gui::testing
