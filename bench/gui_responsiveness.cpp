// How well the window keeps answering while a run floods the log pane.
//
// A run writes 50,000 result lines (two pieces each: the text and its line break) as fast as
// it can, from the worker thread through the redirected std::cout, into the real window.
// Meanwhile a probe timer on the window's thread asks to run every 10 ms; the longest gap
// between two of its ticks is the longest time the window could not answer the user.
//
// Usage: gui_responsiveness [lines]   (QT_QPA_PLATFORM defaults to offscreen)

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "gui/gui_final.hpp"
#include "helpers/config.hpp"

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 50000;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QTemporaryDir root;
  mirava::Config::set_base_dir(std::filesystem::path(root.path().toStdString()));

  QElapsedTimer clock;
  std::atomic<qint64> writer_done_ms{-1};
  auto flood = [&](const mirava::run::RunOptions&) {
    for (long i = 0; i < lines; ++i) {
      std::cout << "\u2705 3f1e2c1a-5b7d-4a8e-9c0f-" + std::to_string(100000000000 + i) +
                       " | Submission transferred";
      std::cout << "\n";
    }
    writer_done_ms = clock.elapsed();
  };
  mirava::gui::App window(mirava::gui::REGIONS, flood);
  window.show();
  auto* const status = window.findChild<QLabel*>(QStringLiteral("status"));
  auto* const log = window.findChild<QPlainTextEdit*>(QStringLiteral("log"));
  if (status == nullptr || log == nullptr) {
    std::fprintf(stderr, "the window has no status label or log pane\n");
    mirava::gui::end_process(2);
  }
  window.findChild<QLineEdit*>(QStringLiteral("src_token"))->setText(QStringLiteral("token"));
  window.findChild<QLineEdit*>(QStringLiteral("src_uid"))->setText(QStringLiteral("aUID"));

  qint64 last_tick = 0;
  qint64 longest_gap = 0;
  long ticks = 0;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    longest_gap = std::max(longest_gap, now - last_tick);
    last_tick = now;
    ++ticks;
  });

  qint64 finished_ms = -1;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (status->text() == QStringLiteral("Finished")) {
      finished_ms = clock.elapsed();
      application.quit();
    }
  });

  QTimer::singleShot(0, [&] {
    clock.start();
    probe.start(10);
    watch.start(10);
    window.start_transfer();
  });
  application.exec();

  const long shown = log->document()->blockCount() - 2;  // "Wrote config" and the last, empty block
  std::printf("lines written by the run:      %ld (shown: %ld)\n", lines, shown);
  std::printf("writer finished after:         %lld ms\n",
              static_cast<long long>(writer_done_ms.load()));
  std::printf("all output shown, Finished at: %lld ms\n", static_cast<long long>(finished_ms));
  std::printf("probe ticks (10 ms timer):     %ld\n", ticks);
  std::printf("longest gap between ticks:     %lld ms (%s 200 ms)\n",
              static_cast<long long>(longest_gap), longest_gap <= 200 ? "within" : "OVER");
  std::fflush(stdout);
  mirava::gui::end_process(shown == lines && longest_gap <= 200 ? 0 : 1);
}
