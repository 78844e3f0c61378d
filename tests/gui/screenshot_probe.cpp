// Shows the desktop window as a person sees it and saves a picture of the whole screen: the
// window at the size it opens with, or at its smallest, its fields filled and its log pane
// holding lines with every marker that a run prints. scripts/screenshot runs it on a virtual
// X display at several scales.
// Usage: gui_screenshot_probe OUTPUT.png opened|smallest

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <string>

#include "gui/gui_final.hpp"
#include "gui_test_support.hpp"
#include "helpers/config.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3)
    return 2;
  const QString output = QString::fromLocal8Bit(argv[1]);
  const bool smallest = std::string(argv[2]) == "smallest";
  QApplication application(argc, argv);
  QTemporaryDir root;
  mirava::Config::set_base_dir(mirava::gui::testing::to_path(root.path()));

  mirava::gui::App window(mirava::gui::REGIONS, print_run);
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
    if (window.running())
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
      application.quit();
    });
  });
  poll.start(20);
  QApplication::exec();
  mirava::gui::end_process(status);
}
