#pragma once
// The main window: it collects a full duplication's inputs, writes config.json and runs
// `run::main` on a worker thread while the run's console output fills the log pane. It keeps a
// record of the copies it made, so that a second Start completes a copy instead of making
// another, and it ends every run with a check of the copy.

#include <QString>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "gui/progress.hpp"
#include "gui/texts.hpp"
#include "gui/token_store.hpp"
#include "helpers/copies_record.hpp"
#include "run.hpp"

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace mirava::gui {

// What the worker calls for one run; the window passes `window_run_options` and the options of
// the runs that complete and check a copy.
using Runner = std::function<void(const run::RunOptions&)>;

// Shows a modal error box. Kept as a value so that a caller without a person at the
// screen (a test) can answer the box itself.
using ErrorBox = std::function<void(const QString& title, const QString& text)>;

// Asks a question in a modal box whose buttons carry `buttons` (the first is the default) and
// returns the index of the one pressed, or -1 when the box was closed without an answer.
using QuestionBox =
    std::function<int(const QString& title, const QString& text, const QStringList& buttons)>;

// The text of the last row of the region drop-down, which shows the two address fields.
inline constexpr const char* OTHER_SERVER = "Other server\u2026";

// The widgets are reached from outside by their object names, which are those of the
// window's members: "region_var", "portal_url" and "intake_url" (the addresses of another
// server), "same_account", "src_token", "src_uid", "remember_tokens", "dest_token" (the
// destination field, which "Same account" enables and disables), "start_btn", "stop_btn",
// "clear_log_btn", "manual_btn", "status", "progress", "jobs", "log" and "contact_link".
class App : public QWidget {
 public:
  explicit App(RegionTable regions = REGIONS,
               Runner runner = static_cast<void (*)(const run::RunOptions&)>(&run::main),
               QWidget* parent = nullptr);
  ~App() override;

  // The program root, which the window made its working directory.
  const std::filesystem::path& project_dir() const { return project_dir_; }
  const RegionTable& regions() const { return regions_; }
  // The latest Start's worker, or null before the first Start.
  const std::thread* worker() const { return worker_.get(); }
  // From Start until the run, and the check after it, have ended.
  bool running() const { return running_; }

  void set_error_box(ErrorBox show_error);
  void set_question_box(QuestionBox ask);
  // Replaces the keyring (a test's own); the window asks it at once whether it answers, and
  // reads the tokens from it when the user asked to remember them.
  void set_token_store(std::shared_ptr<TokenStore> store);

  void start_transfer();
  void stop_transfer();
  void open_manual();
  void _log(const QString& s);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // What one Start asks of the worker.
  struct Plan {
    bool complete_copy = false;  // complete `copy` rather than make a new one
    copies_record::Copy copy;    // the servers and the source; the copy to complete
    RegionAddresses region;
    std::string src_token;
    std::string dest_token;
    std::string cfg_path;
    int jobs = 1;
    std::shared_ptr<CancelToken> cancel;        // the run's
    std::shared_ptr<CancelToken> check_cancel;  // the check's after it
  };
  class Observer;

  void _build_ui();
  void _build_header(QVBoxLayout* root);
  void _build_contact_line(QVBoxLayout* root);
  void _build_form(QVBoxLayout* root);
  void _build_buttons(QVBoxLayout* root);
  void _build_status_line(QVBoxLayout* root);
  void _build_log_pane(QVBoxLayout* root);  // last: it takes the height the window gains
  void _fit_to_screen();

  void _toggle_same_account();
  void _region_changed();
  bool _check_fields();
  std::filesystem::path _write_config();
  void _ask_about_earlier_copy(Plan plan, const copies_record::Copy& earlier);
  void _launch(Plan plan);
  void _run_main(Plan plan);
  void _on_event(const RunEvent& event);
  void _on_done(const Ending& ending, const QString& closing_lines);
  void _set_running(bool running);
  // Marks the field the configuration check refused and says so in the log; the next Start
  // clears the mark.
  void _mark_refused(const std::string& field);
  void _clear_refused();
  RegionAddresses _selected_region() const;
  bool _other_server() const;

  void _restore_settings();
  void _save_settings();
  void _tokens_to_keyring();

  RegionTable regions_;
  Runner runner_;
  ErrorBox show_error_;
  QuestionBox ask_;
  std::shared_ptr<TokenStore> tokens_;
  bool keyring_usable_ = false;
  std::filesystem::path project_dir_;

  QComboBox* region_var_ = nullptr;
  QWidget* other_server_row_ = nullptr;
  QLineEdit* portal_url_ = nullptr;
  QLineEdit* intake_url_ = nullptr;
  QCheckBox* same_account_ = nullptr;
  QLineEdit* src_token_ = nullptr;
  QLineEdit* src_uid_ = nullptr;
  QCheckBox* remember_tokens_ = nullptr;
  QLineEdit* dest_token_ = nullptr;
  QPushButton* start_btn_ = nullptr;
  QPushButton* stop_btn_ = nullptr;
  QLabel* status_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QComboBox* jobs_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  QTimer* clock_ = nullptr;  // redraws the time left between events

  bool running_ = false;
  bool close_when_stopped_ = false;
  RunProgress progress_model_;
  std::shared_ptr<CancelToken> cancel_;
  std::shared_ptr<CancelToken> check_cancel_;

  // Nothing joins the worker: it is detached when replaced or when the window goes away,
  // and the program never waits for it.
  std::unique_ptr<std::thread> worker_;
};

}  // namespace mirava::gui
