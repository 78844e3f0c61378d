// Shows the desktop window as a person sees it and saves a picture of the whole screen: the
// window at the size it opens with, or at its smallest, its fields filled and its log pane
// holding lines with every marker that a run prints. scripts/screenshot runs it on a virtual
// X display at several scales.
// With "running", "complete" or "incomplete" it shows instead a run in the middle of posting
// submissions, or the end of a run whose check found the copy complete or incomplete.
// Usage: gui_screenshot_probe OUTPUT.png opened|smallest|running|complete|incomplete

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "gui/gui_final.hpp"
#include "gui_test_support.hpp"
#include "helpers/config.hpp"
#include "transfer/check.hpp"

namespace {

void print_run(const mirava::run::RunOptions&) {
  std::cout << "\U0001F575\uFE0F Validating config file\n"
               "\U0001F4CB Duplicating the project \u201cHousehold survey \u00e9t\u00e9\u201d\n"
               "\u2728 New project UID: aNew7Hq2\n"
               "\U0001F4BC Transferring form media\n"
               "\u2705 towns.csv\n"
               "\U0001F4E8 Transferring versions\n"
               "\u2705 vOld\n"
               "\u2728 All versions deployed\n"
               "\U0001F4F8 Downloading attachments...\n"
               "\U0001F4E8 Transferring submission data\n"
               "\u2705 00000001-0000-4000-8000-000000000001 | Submission transferred\n"
               "\u26A0\uFE0F 00000002-0000-4000-8000-000000000002 | Submission already exists\n"
               "\u274C 00000003-0000-4000-8000-000000000003 | 500 Server Error\n"
               "\U0001FAAA Reading identifiers \U0001F44C nothing to sync\n"
               "\u270F\uFE0F Syncing validation statuses \U0001F4F6 Syncing analysis data\n"
               "\U0001F9F9 Removed the attachment cache \U0001F6D1 Stopping run\n"
               "\u2728 Done\n"
               "\U0001F9EE 3\t\u2705 1\t\u26A0\uFE0F 1\t\u274C 1\n";
}

// A run that reports itself as a real one does: a new project, then posting under way; it waits
// for its Stop when `hold`, and its check finds the copy whole or lacking two submissions.
void reporting_run(const mirava::run::RunOptions& options, bool hold, bool whole) {
  using mirava::RunEvent;
  if (options.check) {
    mirava::check::Report report;
    report.dest_exists = report.dest_deployed = true;
    report.counts.submissions_src = 3000;
    report.counts.files_src = 1400;
    if (!whole) {
      report.counts.submissions_missing = 2;
      report.counts.files_missing = 3;
      report.differences.push_back({mirava::check::Kind::submission_missing, "x", "", "", ""});
    }
    *options.check_report = report;
    return;
  }
  print_run(options);
  RunEvent created{RunEvent::Kind::project_created};
  created.uuid = "aNew7Hq2";
  created.text = "Household survey";
  options.observer->on_event(created);
  RunEvent step{RunEvent::Kind::step_begun};
  step.step = "submissions";
  options.observer->on_event(step);
  RunEvent totals{RunEvent::Kind::totals};
  totals.step = "submissions";
  totals.total = 3000;
  options.observer->on_event(totals);
  for (int i = 0; i < 1200; ++i)
    options.observer->on_event(RunEvent{RunEvent::Kind::submission_posted});
  while (hold && !options.cancel->cancelled())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3)
    return 2;
  const QString output = QString::fromLocal8Bit(argv[1]);
  const std::string mode = argv[2];
  const bool smallest = mode == "smallest";
  const bool running = mode == "running";
  const bool reporting = running || mode == "complete" || mode == "incomplete";
  QApplication application(argc, argv);
  QTemporaryDir root;
  mirava::Config::set_base_dir(mirava::gui::testing::to_path(root.path()));
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, root.path());

  mirava::gui::Runner runner = print_run;
  if (reporting) {
    const bool whole = mode == "complete";
    runner = [running, whole](const mirava::run::RunOptions& options) {
      reporting_run(options, running, whole);
    };
  }
  mirava::gui::App window(mirava::gui::REGIONS, runner);
  const mirava::gui::testing::WindowWidgets widgets(window);
  widgets.src_token->setText(QStringLiteral("a-token-of-forty-characters-0123456789ab"));
  widgets.src_uid->setText(QStringLiteral("aSrc1xYz9"));
  widgets.same_account->setChecked(false);
  widgets.dest_token->setText(QStringLiteral("another-token"));
  window.show();
  if (smallest)
    window.resize(window.minimumSize());
  window.start_transfer();

  int status = 1;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &window, [&] {
    // In the middle of a run: once the status shows its progress; otherwise at its end.
    if (running ? !widgets.status->text().startsWith(QStringLiteral("Posting")) : window.running())
      return;
    poll.stop();
    // Time for the window to be drawn on the display after its last change.
    QTimer::singleShot(1000, &window, [&] {
      const QPixmap picture = window.screen()->grabWindow(0);
      status = picture.save(output) ? 0 : 1;
      std::fprintf(stderr, "window %d x %d (smallest %d x %d), screen %d x %d at scale %.2f\n",
                   window.width(), window.height(), window.minimumWidth(), window.minimumHeight(),
                   window.screen()->geometry().width(), window.screen()->geometry().height(),
                   window.devicePixelRatioF());
      if (!running) {
        application.quit();
        return;
      }
      // Quitting closes the window, which asks first while a run goes on: the run is stopped
      // and its end awaited.
      window.stop_transfer();
      auto* ended = new QTimer(&window);
      QObject::connect(ended, &QTimer::timeout, &window, [&window, &application, ended] {
        if (window.running())
          return;
        ended->stop();
        application.quit();
      });
      ended->start(20);
    });
  });
  poll.start(20);
  QApplication::exec();
  mirava::gui::end_process(status);
}
