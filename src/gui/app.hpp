#pragma once
// The main window: it collects a full duplication's inputs, writes config.json and runs
// `run::main` on a worker thread while the run's console output fills the log pane.

#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "gui/texts.hpp"
#include "run.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace mirava::gui {

// What the worker calls for one run; the window always passes `window_run_options`.
using Runner = std::function<void(const run::RunOptions&)>;

// Shows a modal error box. Kept as a value so that a caller without a person at the
// screen (a test) can answer the box itself.
using ErrorBox = std::function<void(const QString& title, const QString& text)>;

// The widgets are reached from outside by their object names, which are those of the
// window's members: "region_var", "same_account", "src_token", "src_uid", "dest_token"
// (the destination field, which "Same account" enables and disables), "start_btn",
// "clear_log_btn", "manual_btn", "status", "progress", "log" and "contact_link".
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

  void set_error_box(ErrorBox show_error);

  void start_transfer();
  void open_manual();
  void _log(const QString& s);

 private:
  void _build_ui();
  void _build_header(QVBoxLayout* root);
  void _build_contact_line(QVBoxLayout* root);
  void _build_form(QVBoxLayout* root);
  void _build_buttons(QVBoxLayout* root);
  void _build_status_line(QVBoxLayout* root);
  void _build_log_pane(QVBoxLayout* root);  // last: it takes the height the window gains
  void _fit_to_screen();

  void _toggle_same_account();
  std::filesystem::path _write_config();
  void _run_main(const std::string& cfg_path);
  void _on_done();
  const RegionAddresses& _selected_region() const;

  RegionTable regions_;
  Runner runner_;
  ErrorBox show_error_;
  std::filesystem::path project_dir_;

  QComboBox* region_var_ = nullptr;
  QCheckBox* same_account_ = nullptr;
  QLineEdit* src_token_ = nullptr;
  QLineEdit* src_uid_ = nullptr;
  QLineEdit* dest_token_ = nullptr;
  QPushButton* start_btn_ = nullptr;
  QLabel* status_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPlainTextEdit* log_ = nullptr;

  // Nothing joins the worker: it is detached when replaced or when the window goes away,
  // and the program never waits for it.
  std::unique_ptr<std::thread> worker_;
};

}  // namespace mirava::gui
