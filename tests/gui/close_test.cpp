// Closing the window while a run is going on asks first; "Stop and close" stops the run and
// then ends the program: no crash, no hang, status 0.

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class CloseTest : public QObject {
  Q_OBJECT

 private slots:
  void closing_during_a_run_stops_it_and_ends_the_program() {
    QTemporaryDir root;
    QProcess program;
    program.start(QStringLiteral(MIRAVA_CLOSE_PROBE_EXE), {root.path()});
    QVERIFY(program.waitForStarted());
    // Generous bound: a hang would never end, a clean end takes well under a second.
    QVERIFY2(program.waitForFinished(60000), "the program did not end after its window closed");
    const QByteArray errors = program.readAllStandardError();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == 0, errors.constData());
    // The run's output went to the window, not to the console.
    QVERIFY(!program.readAllStandardOutput().contains("submission"));
    QVERIFY(!errors.contains("retrying"));
    QVERIFY(!errors.contains("terminate"));
    QVERIFY2(errors.contains("questions: 1\n"), errors.constData());
    QVERIFY2(!errors.contains("still running"), errors.constData());
  }
};

QTEST_GUILESS_MAIN(CloseTest)
#include "close_test.moc"
