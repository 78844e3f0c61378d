// A desktop program like mirava-duplicator whose run never ends on its own: it starts a run
// that keeps writing until its cancel token is set, as a real run stops, closes its main window
// once the output shows (a manual window still open), answers the window's question with "Stop
// and close", and ends the way the real program does. Used by close_test to show that closing
// during a run stops it and then ends the process cleanly.

#include <QApplication>
#include <QSettings>
#include <QTimer>
#include <chrono>
#include <iostream>
#include <thread>

#include "gui/gui_final.hpp"
#include "gui_test_support.hpp"
#include "helpers/config.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  mirava::Config::set_base_dir(mirava::utf8_path(argv[1]));
  mirava::gui::switch_streams_to_utf8();
  QApplication application(argc, argv);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                     QString::fromLocal8Bit(argv[1]) + QStringLiteral("/settings"));
  auto endless_run = [](const mirava::run::RunOptions& options) {
    for (long i = 0;; ++i) {
      options.cancel->throw_if_cancelled();
      std::cout << "\u2705 submission " << i << "\n";
      std::cerr << "retrying " << i << "\n";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  mirava::gui::App window(mirava::gui::REGIONS, endless_run);
  int questions = 0;
  window.set_question_box([&questions](const QString&, const QString&, const QStringList&) {
    ++questions;
    return 0;
  });
  window.show();
  const mirava::gui::testing::WindowWidgets widgets(window);
  widgets.src_token->setText(QStringLiteral("token"));
  widgets.src_uid->setText(QStringLiteral("aUID"));
  window.start_transfer();
  // A manual window left open must not keep the program alive either.
  window.open_manual();

  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &window, [&window, &widgets] {
    if (widgets.log->toPlainText().contains(QStringLiteral("submission 200")))
      window.close();
  });
  poll.start(5);

  const int status = QApplication::exec();
  // The run was stopped before the window closed, and the window asked once.
  std::cerr << (window.running() ? "still running\n" : "") << "questions: " << questions << "\n";
  mirava::gui::end_process(status);
}
