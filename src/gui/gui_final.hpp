#pragma once
// The desktop front end: the main window that collects a full duplication's inputs, writes
// config.json and runs `run::main` on a worker thread while the run's console output fills
// the log pane; the manual window; the fixed texts and addresses they show.

#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "run.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace mirava::gui {

// The two base addresses of one installation: scheme and host only, no trailing slash,
// because the run appends "/api/v2" and "/api/v1" to them.
struct RegionAddresses {
  std::string portal;
  std::string intake;
};

// Region name -> addresses, in the order the drop-down lists them.
using RegionTable = std::vector<std::pair<std::string, RegionAddresses>>;

inline const RegionTable REGIONS = {
    {"Global", {"https://portal.mirava.example", "https://intake.mirava.example"}},
    {"EU", {"https://portal.eu.mirava.example", "https://intake.eu.mirava.example"}},
};

inline constexpr const char* APP_TITLE = "Mirava Project Duplicator";
inline constexpr const char* DEV_TAG = "Developed by Talven \u2014 v1.0.0";
inline constexpr const char* WHATSAPP_LINK = "https://wa.me/15555550123";

// What the worker calls for one run; the window always passes `window_run_options`.
using Runner = std::function<void(const run::RunOptions&)>;

// Shows a modal error box. Kept as a value so that a caller without a person at the
// screen (a test) can answer the box itself.
using ErrorBox = std::function<void(const QString& title, const QString& text)>;

// The manual, 45 lines each ended by a line break, with the addresses of `regions`.
std::string manual_text(const RegionTable& regions = REGIONS);

// The run options of every run started from the window.
run::RunOptions window_run_options(const std::string& config_file);

// The text of config.json for one Start: two-space indent, non-ASCII as itself, no final
// line break.
std::string config_json_text(const RegionAddresses& region, const std::string& src_token,
                             const std::string& src_uid, const std::string& dest_token);

// Writes `text` to `path` readable and writable by the owner only, from the first byte on:
// a new file is created with those permissions and then renamed over any existing one.
// Throws std::runtime_error with the reason on failure.
void write_private_file(const std::filesystem::path& path, const std::string& text);

// Switches standard output and standard error to UTF-8 where the platform needs it;
// failures are ignored.
void switch_streams_to_utf8();

// Ends the process once the event loop has returned. A run may still be going on in its
// worker, which shares the process's static objects, so static destructors must not run:
// the standard C streams are flushed and the process ends at once.
[[noreturn]] void end_process(int status);

// Appends `s` at the end of `pane` and scrolls so that the end is visible.
void append_to_pane(QPlainTextEdit* pane, const QString& s);

// A stream buffer that hands every non-empty piece written to it, unchanged and in order,
// to the window's thread, which appends it to the log pane. Nothing is buffered: there is
// no put area, so each write reaches `write` at once. Only the bytes of a character that
// is split between two writes are held back until the rest of it arrives.
class TextRedirect : public std::streambuf {
 public:
  explicit TextRedirect(QPlainTextEdit* widget);
  ~TextRedirect() override;

  void write(const std::string& s);
  void flush() {}

  // Runs on the window's thread. Static because pieces may still be queued after the
  // stream that sent them is gone.
  static void _append(const QPointer<QPlainTextEdit>& widget, const QString& s);

  QPointer<QPlainTextEdit> widget;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  void post(const std::string& s);
  std::string partial_character_;
};

class App : public QWidget {
 public:
  explicit App(RegionTable regions = REGIONS, Runner runner = &run::main,
               QWidget* parent = nullptr);
  ~App() override;

  std::filesystem::path project_dir;
  QComboBox* region_var = nullptr;
  QCheckBox* same_account = nullptr;
  QLineEdit* src_token = nullptr;
  QLineEdit* src_uid = nullptr;
  // The destination token lives in its field: `dest_token` is read for the text and
  // `dest_entry` is enabled and disabled; both name the same field.
  QLineEdit* dest_token = nullptr;
  QLineEdit* dest_entry = nullptr;
  QPushButton* start_btn = nullptr;
  QLabel* status = nullptr;
  QProgressBar* progress = nullptr;
  QPlainTextEdit* log = nullptr;
  // The latest Start's worker. Nothing joins it: it is detached when replaced or when the
  // window goes away, and the program never waits for it.
  std::unique_ptr<std::thread> worker;

  ErrorBox show_error;

  void _build_ui();
  void _toggle_same_account();
  void start_transfer();
  std::filesystem::path _write_config();
  void _run_main(const std::string& cfg_path);
  void _on_done();
  void _log(const QString& s);
  void open_manual();

  const RegionTable& regions() const { return regions_; }

 private:
  const RegionAddresses& selected_region() const;

  RegionTable regions_;
  Runner runner_;
};

}  // namespace mirava::gui
