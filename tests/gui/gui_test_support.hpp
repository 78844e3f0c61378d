#pragma once
// Shared pieces of the window tests: the window's widgets found by name, a private program
// root per test, a runner that the test steers from outside, and a record of the error boxes
// the window would have shown.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QtGlobal>
#include <chrono>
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
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace mirava::gui::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::filesystem::path to_path(const QString& s) {
  return utf8_path(s.toStdString());
}

// The child of `parent` of that type and object name; a window without it ends the test
// program, since every later check would be about nothing.
template <typename Widget>
Widget* named_child(const QObject& parent, const char* name) {
  auto* widget = parent.findChild<Widget*>(QString::fromLatin1(name));
  if (widget == nullptr)
    qFatal("the window has no %s named \"%s\"", Widget::staticMetaObject.className(), name);
  return widget;
}

// The main window's widgets, by the names the window gives them.
struct WindowWidgets {
  explicit WindowWidgets(const App& app)
      : region_var(named_child<QComboBox>(app, "region_var")),
        same_account(named_child<QCheckBox>(app, "same_account")),
        src_token(named_child<QLineEdit>(app, "src_token")),
        src_uid(named_child<QLineEdit>(app, "src_uid")),
        dest_token(named_child<QLineEdit>(app, "dest_token")),
        start_btn(named_child<QPushButton>(app, "start_btn")),
        stop_btn(named_child<QPushButton>(app, "stop_btn")),
        clear_log_btn(named_child<QPushButton>(app, "clear_log_btn")),
        manual_btn(named_child<QPushButton>(app, "manual_btn")),
        status(named_child<QLabel>(app, "status")),
        progress(named_child<QProgressBar>(app, "progress")),
        jobs(named_child<QComboBox>(app, "jobs")),
        portal_url(named_child<QLineEdit>(app, "portal_url")),
        intake_url(named_child<QLineEdit>(app, "intake_url")),
        remember_tokens(named_child<QCheckBox>(app, "remember_tokens")),
        log(named_child<QPlainTextEdit>(app, "log")) {}

  QComboBox* region_var;
  QCheckBox* same_account;
  QLineEdit* src_token;
  QLineEdit* src_uid;
  QLineEdit* dest_token;
  QPushButton* start_btn;
  QPushButton* stop_btn;
  QPushButton* clear_log_btn;
  QPushButton* manual_btn;
  QLabel* status;
  QProgressBar* progress;
  QComboBox* jobs;
  QLineEdit* portal_url;
  QLineEdit* intake_url;
  QCheckBox* remember_tokens;
  QPlainTextEdit* log;
};

// A program root of its own for one test; the window makes it the working directory. The
// window's remembered settings live in a folder of the test's own too, so that no test sees what
// another chose.
class ProgramRoot {
 public:
  ProgramRoot() {
    Config::set_base_dir(to_path(dir_.path()));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_.path());
  }
  ~ProgramRoot() {
    std::error_code ignored;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
    Config::set_base_dir({});
  }
  std::filesystem::path path() const { return to_path(dir_.path()); }
  std::filesystem::path config_file() const { return path() / "config.json"; }
  std::filesystem::path settings_folder() const { return to_path(settings_.path()); }

 private:
  QTemporaryDir dir_;
  QTemporaryDir settings_;
};

struct ErrorBoxRecord {
  QString title;
  QString text;
};

// Answers the window's error boxes by writing them down.
inline void record_error_boxes(App& app, std::vector<ErrorBoxRecord>& boxes) {
  app.set_error_box([&boxes](const QString& title, const QString& text) {
    boxes.push_back({title, text});
  });
}

// The bound on any wait for the window or the worker. Only a fault comes near it: it leaves
// room for a machine that is loaded or slowed down by the sanitizers.
inline constexpr std::chrono::milliseconds kGenerousWait = std::chrono::seconds(60);

// Until the run of the latest Start, and the check after it, have ended; false when they have
// not within the bound.
inline bool wait_until_ended(const App& app,
                             std::chrono::milliseconds limit = std::chrono::seconds(180)) {
  return QTest::qWaitFor([&app] { return !app.running(); }, static_cast<int>(limit.count()));
}

// Answers the window's questions with the button of the given words, and writes down each
// question with its buttons. A question whose buttons lack the words is left unanswered (-1).
struct QuestionRecord {
  QString text;
  QStringList buttons;
};
inline void answer_questions(App& app, std::vector<QuestionRecord>& asked, QString answer) {
  app.set_question_box(
      [&asked, answer](const QString&, const QString& text, const QStringList& buttons) {
        asked.push_back({text, buttons});
        return static_cast<int>(buttons.indexOf(answer));
      });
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
  bool wait(std::chrono::milliseconds limit = kGenerousWait) {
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
