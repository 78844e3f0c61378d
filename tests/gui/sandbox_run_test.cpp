// The window running real duplications against mirava-sandbox: both regions point at the
// sandbox, the fields are filled as a user would, and Start is pressed.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "gui_test_support.hpp"
#include "helpers/copies_record.hpp"
#include "net/http.hpp"
#include "support/sandbox.hpp"

using namespace mirava;
using namespace mirava::gui;
using namespace mirava::gui::testing;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kRunWait = 120000;  // bound on one run, in milliseconds
const std::string kSourceUid = "aSrc1";

// Runs `run::main` with short time limits: a test run waits for nothing a real server needs.
Runner with_limits(http::Limits limits) {
  return [limits](const run::RunOptions& options) {
    run::RunOptions limited = options;
    limited.limits = limits;
    run::main(limited);
  };
}

std::string submission_xml(int n, const std::string& inner) {
  char uuid[64];
  std::snprintf(uuid, sizeof uuid, "%08d-0000-4000-8000-%012d", n, n);
  return "<" + kSourceUid + " id=\"" + kSourceUid + "\" version=\"2 (2024-05-14 08:03:51)\">" +
         inner + "<meta><instanceID>uuid:" + uuid + "</instanceID></meta></" + kSourceUid + ">";
}

// alice owns a deployed project of two versions, one form media file and three submissions,
// the second with a photo; bob owns nothing.
Json seed() {
  return Json{
      {"accounts",
       {{{"username", "alice"}, {"token", "tok-alice"}},
        {{"username", "bob"}, {"token", "tok-bob"}}}},
      {"projects",
       {{{"uid", kSourceUid},
         {"owner", "alice"},
         {"name", "Household survey"},
         {"asset_type", "survey"},
         {"settings", {{"country", {{"label", "Kenya"}, {"value", "KEN"}}}}},
         {"versions",
          {{{"uid", "vOld"},
            {"content", {{"survey", {{{"type", "text"}, {"name", "q0"}}}}}},
            {"date_deployed", "2024-05-13T08:03:51.217000Z"}},
           {{"uid", "vNew"},
            {"content", {{"survey", {{{"type", "text"}, {"name", "q1"}}}}}},
            {"date_deployed", "2024-05-14T08:03:51.217000Z"}}}},
         {"files",
          {{{"filename", "towns.csv"},
            {"mimetype", "text/csv"},
            {"data", "id,name\n1,Nairobi\n"}}}},
         {"submissions",
          {{{"xml", submission_xml(1, "<q1>first</q1>")}},
           {{"xml", submission_xml(2, "<q1>second</q1><photo>door.jpg</photo>")},
            {"attachments", {{{"filename", "door.jpg"}, {"data", "JPEG bytes of a door"}}}}},
           {{"xml", submission_xml(3, "<q1>third \u00e9t\u00e9</q1>")}}}}}}}};
}

RegionTable sandbox_regions(const mirava::testing::Sandbox& sandbox) {
  const RegionAddresses addresses{sandbox.portal_url(), sandbox.intake_url()};
  return {{"Global", addresses}, {"EU", addresses}};
}

std::vector<Json> projects_owned_by(mirava::testing::Sandbox& sandbox, const std::string& owner) {
  std::vector<Json> found;
  const Json state = sandbox.state();
  for (const Json& project : state.at("projects")) {
    if (project.at("owner") == owner && project.at("uid") != kSourceUid)
      found.push_back(project);
  }
  return found;
}

void fill(App& app, const QString& token, const QString& uid) {
  const WindowWidgets w(app);
  w.src_token->setText(token);
  w.src_uid->setText(uid);
}

}  // namespace

class SandboxRunTest : public QObject {
  Q_OBJECT

 private:
  std::optional<ProgramRoot> root_;
  http::Limits quick_;

  static void wait_finished(App& app) {
    QVERIFY(wait_until_ended(app, std::chrono::milliseconds(kRunWait)));
  }

 private slots:
  void init() {
    root_.emplace();
    quick_.retries = 0;
  }
  void cleanup() { root_.reset(); }

  void full_run_duplicates_the_project() {
    mirava::testing::Sandbox sandbox(seed());
    // The first submission post waits, so the test sees the window during the run. The
    // wait is long enough for a loaded machine's window to show the text that came before.
    sandbox.add_fault({{"method", "POST"},
                       {"path", "/api/v1/submissions"},
                       {"occurrences", {1}},
                       {"delay_ms", 8000}});
    App app(sandbox_regions(sandbox), with_limits(quick_));
    const WindowWidgets w(app);
    std::vector<ErrorBoxRecord> boxes;
    record_error_boxes(app, boxes);
    fill(app, QStringLiteral(" tok-alice "), QStringLiteral("aSrc1"));
    QTest::mouseClick(w.start_btn, Qt::LeftButton);

    // The pane fills while the run is still going on and the window still answers.
    QTRY_VERIFY_WITH_TIMEOUT(
        w.log->toPlainText().contains(QStringLiteral("Transferring submission")), kRunWait);
    // The status follows the run's events: the step, the count and the files so far.
    QTRY_COMPARE_WITH_TIMEOUT(
        w.status->text(),
        QStringLiteral("Posting submissions \u2014 0 of 3 submissions \u00b7 1 file"), kRunWait);
    QCOMPARE(w.progress->maximum(), 3);
    QCOMPARE(w.progress->value(), 0);
    QVERIFY(!w.start_btn->isEnabled());
    QVERIFY(w.stop_btn->isEnabled());
    QTest::mouseClick(w.same_account, Qt::LeftButton);
    QVERIFY(!w.same_account->isChecked());

    wait_finished(app);
    QVERIFY(boxes.empty());
    QVERIFY(w.start_btn->isEnabled());
    QVERIFY(!w.stop_btn->isEnabled());
    // The check after the run says the copy is whole.
    QCOMPARE(w.status->text(),
             QStringLiteral("Finished \u2014 copy complete: 3 of 3 submissions, 1 of 1 file"));

    // The copy exists under alice's account, with every submission and the photo.
    const auto copies = projects_owned_by(sandbox, "alice");
    QCOMPARE(copies.size(), std::size_t{1});
    const Json& copy = copies[0];
    const QString uid = QString::fromStdString(copy.at("uid").get<std::string>());

    // The run's own lines, then the window's line that names the copy.
    const QString text = w.log->toPlainText();
    QVERIFY2(!text.contains(QStringLiteral("[ERROR]")), qPrintable(text));
    QStringList lines = text.split(QLatin1Char('\n'));
    QVERIFY(lines.takeLast().isEmpty());
    QVERIFY(lines.size() > 7);
    QVERIFY(lines.first().startsWith(QStringLiteral("Wrote config: ")));
    QCOMPARE(lines[1], QStringLiteral("\U0001F575\uFE0F Validating config file"));
    QCOMPARE(lines[lines.size() - 3], QStringLiteral("\u2728 Done"));
    QCOMPARE(lines[lines.size() - 2],
             QStringLiteral("\U0001F9EE 3\t\u2705 3\t\u26A0\uFE0F 0\t\u274C 0"));
    QCOMPARE(lines.last(),
             QStringLiteral("The copy: \u201cHousehold survey\u201d, UID ") + uid + ".");
    // The record knows the copy, complete.
    const auto recorded =
        copies_record::find(sandbox.portal_url(), kSourceUid, sandbox.portal_url());
    QVERIFY(recorded.has_value());
    QCOMPARE(QString::fromStdString(recorded->dest_uid), uid);
    QVERIFY(recorded->complete);
    QCOMPARE(copy.at("name").get<std::string>(), std::string("Household survey"));
    QCOMPARE(copy.at("submissions").size(), std::size_t{3});
    QCOMPARE(copy.at("files").size(), std::size_t{1});
    int photos = 0;
    for (const Json& submission : copy.at("submissions")) {
      for (const Json& attachment : submission.at("attachments")) {
        photos += attachment.at("filename") == "door.jpg" ? 1 : 0;
      }
    }
    QCOMPARE(photos, 1);

    // The run worked in the program root and cleaned up its attachment cache there.
    QVERIFY(std::filesystem::is_directory(root_->path() / "attachments"));
    QVERIFY(!std::filesystem::exists(root_->path() / "attachments" / kSourceUid));
  }

  void configuration_fault_ends_the_run_quietly() {
    mirava::testing::Sandbox sandbox(seed());
    App app(sandbox_regions(sandbox), with_limits(quick_));
    const WindowWidgets w(app);
    fill(app, QStringLiteral("not-a-token"), QStringLiteral("aSrc1"));
    app.start_transfer();
    wait_finished(app);
    const QString wrote =
        QStringLiteral("Wrote config: ") + QString::fromStdString(root_->config_file().string());
    // The check's own line, then the window's words for the field it refused, which is marked.
    QCOMPARE(
        w.log->toPlainText(),
        wrote + QStringLiteral("\n\U0001F575\uFE0F Validating config file\n\u26A0\uFE0F Invalid "
                               "token for `src`.\nThe Source API Token was refused by the "
                               "server.\n"));
    QVERIFY(w.src_token->property("refused").toBool());
    QVERIFY(!w.src_uid->property("refused").toBool());
    QVERIFY(w.start_btn->isEnabled());
    QCOMPARE(w.status->text(),
             QStringLiteral("Stopped \u2014 the server refused the settings; nothing was copied."));
    QVERIFY(projects_owned_by(sandbox, "alice").empty());
  }

  void failing_run_ends_with_an_error_line() {
    mirava::testing::Sandbox sandbox(seed());
    sandbox.add_fault({{"method", "GET"},
                       {"path", "/api/v2/assets/" + kSourceUid + "/data.xml"},
                       {"status", 500}});
    App app(sandbox_regions(sandbox), with_limits(quick_));
    const WindowWidgets w(app);
    fill(app, QStringLiteral("tok-alice"), QStringLiteral("aSrc1"));
    app.start_transfer();
    wait_finished(app);
    const QString text = w.log->toPlainText();
    QVERIFY2(text.endsWith(QStringLiteral("\n")), qPrintable(text));
    // The error line ends the run's own lines; the window names the copy the run left and how
    // to complete it, in its own words.
    const QStringList lines = text.trimmed().split(QLatin1Char('\n'));
    QVERIFY(lines.size() > 3);
    QVERIFY2(lines[lines.size() - 3].startsWith(QStringLiteral("[ERROR] ")), qPrintable(text));
    QVERIFY2(lines[lines.size() - 2].startsWith(
                 QStringLiteral("The copy: \u201cHousehold survey\u201d, UID ")),
             qPrintable(text));
    QCOMPARE(lines.last(),
             QStringLiteral("To complete this copy, press Start with the same fields and choose "
                            "\u201cComplete that copy\u201d: what is there is kept, and nothing is "
                            "copied twice."));
    QVERIFY(!text.contains(QStringLiteral("mirava-transfer")));
    QCOMPARE(text.count(QStringLiteral("[ERROR]")), 1);
    QVERIFY(!text.contains(QStringLiteral("\u2728 Done")));
    QVERIFY(w.start_btn->isEnabled());
    // The three submissions never posted, and the file one of them carries.
    QCOMPARE(w.status->text(),
             QStringLiteral("Stopped \u2014 copy incomplete: 3 submissions and 1 file missing. "
                            "Press Start to complete it."));
  }

  void second_start_runs_on_the_new_values() {
    mirava::testing::Sandbox sandbox(seed());
    App app(sandbox_regions(sandbox), with_limits(quick_));
    const WindowWidgets w(app);
    fill(app, QStringLiteral("not-a-token"), QStringLiteral("aSrc1"));
    app.start_transfer();
    wait_finished(app);
    const QString first_run = w.log->toPlainText();

    // Now from alice to bob: two accounts, same region.
    fill(app, QStringLiteral("tok-alice"), QStringLiteral("aSrc1"));
    w.same_account->setChecked(false);
    w.dest_token->setText(QStringLiteral("tok-bob"));
    w.region_var->setCurrentText(QStringLiteral("EU"));
    app.start_transfer();
    QCOMPARE(w.status->text(), QStringLiteral("Running\u2026"));
    wait_finished(app);

    const QString text = w.log->toPlainText();
    QVERIFY(text.startsWith(first_run + QStringLiteral("Wrote config: ")));
    const auto bobs = projects_owned_by(sandbox, "bob");
    QCOMPARE(bobs.size(), std::size_t{1});
    QVERIFY2(
        text.endsWith(QStringLiteral("\u2728 Done\n\U0001F9EE 3\t\u2705 3\t\u26A0\uFE0F 0\t\u274C "
                                     "0\nThe copy: \u201cHousehold survey\u201d, UID ") +
                      QString::fromStdString(bobs[0].at("uid").get<std::string>()) +
                      QStringLiteral(".\n")),
        qPrintable(text));
    QVERIFY(projects_owned_by(sandbox, "alice").empty());
    const Json config = Json::parse(read_file(root_->config_file()));
    QCOMPARE(config.at("dest").at("token").get<std::string>(), std::string("tok-bob"));
  }
};

QTEST_MAIN(SandboxRunTest)
#include "sandbox_run_test.moc"
