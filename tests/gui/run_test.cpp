// The window driving real runs of `run::main`.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "gui_test_support.hpp"
#include "net/http.hpp"
#include "support/ports.hpp"

using namespace mirava;
using namespace mirava::gui;
using namespace mirava::gui::testing;
using mirava::testing::free_local_port;

namespace {

// Passed to wait_until_ended as milliseconds. A run that has not ended within these two minutes
// makes the QVERIFY fail instead of leaving the test hanging.
constexpr int kRunWait = 120000;  // bound on one run, in milliseconds

// Runs `run::main` with short time limits: a test run waits for nothing a real server needs.
Runner with_limits(http::Limits limits) {
  // The limits are captured by value, so the returned Runner stays usable after with_limits
  // returns. Each call copies the options the window built and replaces only their limits before
  // handing them to run::main.
  return [limits](const run::RunOptions& options) {
    run::RunOptions limited = options;
    limited.limits = limits;
    run::main(limited);
  };
}

}  // namespace

// init gives each test a fresh ProgramRoot and cleanup drops it, so no run sees a config file or
// log left by another test.
class RunTest : public QObject {
  Q_OBJECT

 private:
  std::optional<ProgramRoot> root_;
  http::Limits quick_;

 private slots:
  void init() {
    root_.emplace();
    // No retries and a five-second connect timeout make the unreachable address fail quickly, well
    // inside kRunWait, instead of being tried again and again.
    quick_.retries = 0;
    quick_.connect_timeout = std::chrono::seconds(5);
  }
  void cleanup() { root_.reset(); }

  void server_out_of_reach_ends_in_an_error_line() {
    // A loopback port reported as free, so nothing should be listening and every request fails.
    // Both regions point at it, so the outcome does not depend on the selected region.
    const std::string base = "http://127.0.0.1:" + std::to_string(free_local_port());
    App app({{"Global", {base, base}}, {"EU", {base, base}}}, with_limits(quick_));
    const WindowWidgets w(app);
    std::vector<ErrorBoxRecord> boxes;
    record_error_boxes(app, boxes);
    w.src_token->setText(QStringLiteral("token"));
    w.src_uid->setText(QStringLiteral("aUID"));
    app.start_transfer();
    QVERIFY(wait_until_ended(app, std::chrono::milliseconds(kRunWait)));
    QCOMPARE(w.status->text(),
             QStringLiteral("Stopped \u2014 the run failed; nothing was copied."));

    // The failure is reported only in the log pane, never in an error box.
    QVERIFY(boxes.empty());
    const QStringList lines = w.log->toPlainText().split(QLatin1Char('\n'));
    // The pieces are the config line, the validation line, the error line naming the address, and
    // the empty piece after the final line break.
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].startsWith(QStringLiteral("Wrote config: ")));
    QCOMPARE(lines[1], QStringLiteral("\U0001F575\uFE0F Validating config file"));
    QVERIFY2(lines[2].startsWith(QStringLiteral("[ERROR] ")), qPrintable(lines[2]));
    QVERIFY2(lines[2].contains(QString::fromStdString(base)), qPrintable(lines[2]));
    QVERIFY(lines[3].isEmpty());
    QVERIFY(w.start_btn->isEnabled());
  }
};

QTEST_MAIN(RunTest)
#include "run_test.moc"
