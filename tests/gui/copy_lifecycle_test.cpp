// The window against mirava-sandbox when a run does not go all the way: a Stop, refused posts,
// a close in the middle. The next Start offers to complete the copy it made, and completing it
// leaves exactly one copy equal to its source. Also another server given by its addresses, and an
// earlier copy that is gone from the server.

#include <QTest>
#include <set>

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
const std::string kSourceUid = "aSrc30";
constexpr int kSubmissions = 30;
constexpr int kWithPhotos = 14;

// Runs `run::main` with short time limits and no retries: a test run waits for nothing a real
// server needs, and a refused post stays refused.
Runner quick_runner() {
  return [](const run::RunOptions& options) {
    run::RunOptions limited = options;
    limited.limits.retries = 0;
    limited.limits.connect_timeout = std::chrono::seconds(5);
    run::main(limited);
  };
}

std::string submission_xml(int n, const std::string& inner) {
  char uuid[64];
  std::snprintf(uuid, sizeof uuid, "%08d-0000-4000-8000-%012d", n, n);
  return "<" + kSourceUid + " id=\"" + kSourceUid + "\" version=\"1 (2024-05-14 08:03:51)\">" +
         inner + "<meta><instanceID>uuid:" + uuid + "</instanceID></meta></" + kSourceUid + ">";
}

// alice owns a deployed project of 30 submissions, the first 14 with a photo each.
Json seed() {
  Json submissions = Json::array();
  for (int n = 1; n <= kSubmissions; ++n) {
    if (n <= kWithPhotos) {
      const std::string photo = "photo" + std::to_string(n) + ".jpg";
      submissions.push_back(
          {{"xml", submission_xml(
                       n, "<q1>answer " + std::to_string(n) + "</q1><photo>" + photo + "</photo>")},
           {"attachments",
            {{{"filename", photo}, {"data", "JPEG bytes of photo " + std::to_string(n)}}}}});
    } else {
      submissions.push_back(
          {{"xml", submission_xml(n, "<q1>answer " + std::to_string(n) + "</q1>")}});
    }
  }
  return Json{{"accounts", {{{"username", "alice"}, {"token", "tok-alice"}}}},
              {"projects",
               {{{"uid", kSourceUid},
                 {"owner", "alice"},
                 {"name", "Water points"},
                 {"asset_type", "survey"},
                 {"settings", Json::object()},
                 {"versions",
                  {{{"uid", "v1"},
                    {"content", {{"survey", {{{"type", "text"}, {"name", "q1"}}}}}},
                    {"date_deployed", "2024-05-14T08:03:51.217000Z"}}}},
                 {"submissions", submissions}}}}};
}

RegionTable sandbox_regions(const mirava::testing::Sandbox& sandbox) {
  const RegionAddresses addresses{sandbox.portal_url(), sandbox.intake_url()};
  return {{"Global", addresses}, {"EU", addresses}};
}

std::vector<Json> copies_in(mirava::testing::Sandbox& sandbox) {
  std::vector<Json> found;
  const Json state = sandbox.state();
  for (const Json& project : state.at("projects")) {
    if (project.at("uid") != kSourceUid)
      found.push_back(project);
  }
  return found;
}

Json source_in(mirava::testing::Sandbox& sandbox) {
  const Json state = sandbox.state();
  for (const Json& project : state.at("projects")) {
    if (project.at("uid") == kSourceUid)
      return project;
  }
  return {};
}

const QString kComplete =
    QStringLiteral("Finished \u2014 copy complete: 30 of 30 submissions, 14 of 14 files");

}  // namespace

class CopyLifecycleTest : public QObject {
  Q_OBJECT

 private:
  std::optional<ProgramRoot> root_;

  // Exactly one copy in the sandbox, holding every submission of the source once and every
  // file byte for byte.
  static void exactly_one_equal_copy(mirava::testing::Sandbox& sandbox) {
    const auto copies = copies_in(sandbox);
    QCOMPARE(copies.size(), std::size_t{1});
    const Json source = source_in(sandbox);
    QCOMPARE(copies[0].at("submissions").size(), std::size_t{kSubmissions});
    const auto copied = mirava::testing::attachments_of(copies[0]);
    QCOMPARE(copied.size(), std::size_t{kSubmissions});
    QVERIFY(copied == mirava::testing::attachments_of(source));
  }

  static void start_and_wait(App& app) {
    app.start_transfer();
    QVERIFY(wait_until_ended(app, std::chrono::milliseconds(kRunWait)));
  }

  // Starts a run whose tenth post waits, and returns once nine are posted.
  static void start_until_nine_posted(App& app, mirava::testing::Sandbox& sandbox) {
    sandbox.add_fault({{"method", "POST"},
                       {"path", "/api/v1/submissions"},
                       {"occurrences", {10}},
                       {"delay_ms", 20000}});
    const WindowWidgets w(app);
    w.src_token->setText(QStringLiteral("tok-alice"));
    w.src_uid->setText(QString::fromStdString(kSourceUid));
    app.start_transfer();
    const bool reached = QTest::qWaitFor(
        [&w] {
          return w.status->text().startsWith(
              QStringLiteral("Posting submissions \u2014 9 of 30 submissions"));
        },
        kRunWait);
    QVERIFY2(reached, qPrintable(w.status->text() + QStringLiteral("\n") + w.log->toPlainText()));
    QCOMPARE(w.progress->maximum(), kSubmissions);
    QCOMPARE(w.progress->value(), 9);
  }

  // No download was left half-written in the attachment cache.
  void nothing_partial() {
    const auto cache = root_->path() / "attachments";
    if (!std::filesystem::exists(cache))
      return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache)) {
      if (entry.path().extension() == ".lock")
        continue;  // the lock of the source's folder, which stays
      QVERIFY2(entry.path().filename().string().rfind('.', 0) != 0,
               qPrintable(QString::fromStdString(entry.path().string())));
    }
  }

 private slots:
  void init() { root_.emplace(); }
  void cleanup() { root_.reset(); }

  void stopped_copy_is_completed_by_the_next_start() {
    mirava::testing::Sandbox sandbox(seed());
    App app(sandbox_regions(sandbox), quick_runner());
    const WindowWidgets w(app);
    std::vector<QuestionRecord> asked;
    answer_questions(app, asked, QStringLiteral("Complete that copy"));
    start_until_nine_posted(app, sandbox);
    if (QTest::currentTestFailed())
      return;

    QVERIFY(w.stop_btn->isEnabled());
    QTest::mouseClick(w.stop_btn, Qt::LeftButton);
    QVERIFY(wait_until_ended(app, std::chrono::milliseconds(kRunWait)));
    QVERIFY2(w.status->text().startsWith(QStringLiteral("Stopped \u2014 copy incomplete: ")),
             qPrintable(w.status->text()));
    QVERIFY(w.status->text().endsWith(QStringLiteral(" Press Start to complete it.")));
    QVERIFY(!w.stop_btn->isEnabled());
    const QString log = w.log->toPlainText();
    QVERIFY2(log.contains(QStringLiteral("\U0001F6D1 Stopping run\n")), qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("choose \u201cComplete that copy\u201d")));
    QVERIFY(!log.contains(QStringLiteral("mirava-transfer")));
    // The stop is recorded for the run that completes the copy.
    QVERIFY(std::filesystem::exists(root_->path() / ".log" / "stopped_early.json"));
    nothing_partial();
    QVERIFY(asked.empty());
    const auto partial = copies_in(sandbox);
    QCOMPARE(partial.size(), std::size_t{1});
    QVERIFY(partial[0].at("submissions").size() < std::size_t{kSubmissions});

    sandbox.clear_faults();
    start_and_wait(app);
    QCOMPARE(asked.size(), std::size_t{1});
    QCOMPARE(asked[0].buttons,
             (QStringList{QStringLiteral("Complete that copy"), QStringLiteral("Make a new copy"),
                          QStringLiteral("Cancel")}));
    QVERIFY2(
        asked[0].text.contains(QString::fromStdString(partial[0].at("uid").get<std::string>())),
        qPrintable(asked[0].text));
    QCOMPARE(w.status->text(), kComplete);
    exactly_one_equal_copy(sandbox);
    const auto recorded =
        copies_record::find(sandbox.portal_url(), kSourceUid, sandbox.portal_url());
    QVERIFY(recorded && recorded->complete);
  }

  void refused_posts_are_completed_by_the_next_start() {
    mirava::testing::Sandbox sandbox(seed());
    sandbox.add_fault({{"method", "POST"},
                       {"path", "/api/v1/submissions"},
                       {"occurrences", {4, 20}},
                       {"status", 500}});
    App app(sandbox_regions(sandbox), quick_runner());
    const WindowWidgets w(app);
    std::vector<QuestionRecord> asked;
    answer_questions(app, asked, QStringLiteral("Complete that copy"));
    w.src_token->setText(QStringLiteral("tok-alice"));
    w.src_uid->setText(QString::fromStdString(kSourceUid));
    start_and_wait(app);
    // The run printed its counts, and the check says what they mean: the two submissions and
    // the file one of them carries.
    QVERIFY(w.log->toPlainText().contains(QStringLiteral("\u274C 2\n")));
    QCOMPARE(w.status->text(),
             QStringLiteral("Finished \u2014 copy incomplete: 2 submissions and 1 file missing. "
                            "Press Start to complete it."));

    sandbox.clear_faults();
    start_and_wait(app);
    QCOMPARE(asked.size(), std::size_t{1});
    QCOMPARE(w.status->text(), kComplete);
    exactly_one_equal_copy(sandbox);
  }

  void new_copy_and_cancel_are_offered_too() {
    mirava::testing::Sandbox sandbox(seed());
    App app(sandbox_regions(sandbox), quick_runner());
    const WindowWidgets w(app);
    w.src_token->setText(QStringLiteral("tok-alice"));
    w.src_uid->setText(QString::fromStdString(kSourceUid));
    start_and_wait(app);
    QCOMPARE(w.status->text(), kComplete);

    // Cancel: nothing runs, and the window is ready again.
    std::vector<QuestionRecord> asked;
    answer_questions(app, asked, QStringLiteral("Cancel"));
    const QString before = w.log->toPlainText();
    start_and_wait(app);
    QCOMPARE(asked.size(), std::size_t{1});
    QVERIFY2(asked[0].text.contains(QStringLiteral("complete when last checked")),
             qPrintable(asked[0].text));
    QCOMPARE(w.status->text(), QStringLiteral("Ready"));
    QVERIFY(w.start_btn->isEnabled());
    QCOMPARE(copies_in(sandbox).size(), std::size_t{1});
    QVERIFY(w.log->toPlainText().startsWith(before));
    QVERIFY(!w.log->toPlainText().mid(before.size()).contains(QStringLiteral("Validating")));

    // A new copy, when asked for, is made, and the record knows it as the latest.
    answer_questions(app, asked, QStringLiteral("Make a new copy"));
    start_and_wait(app);
    QCOMPARE(w.status->text(), kComplete);
    const auto copies = copies_in(sandbox);
    QCOMPARE(copies.size(), std::size_t{2});
    const auto latest = copies_record::find(sandbox.portal_url(), kSourceUid, sandbox.portal_url());
    QVERIFY(latest.has_value());
    QCOMPARE(latest->dest_uid, copies[1].at("uid").get<std::string>());
  }

  void closing_during_a_run_asks_and_stops_first() {
    mirava::testing::Sandbox sandbox(seed());
    App app(sandbox_regions(sandbox), quick_runner());
    const WindowWidgets w(app);
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app, kGenerousWait.count()));
    std::vector<QuestionRecord> asked;
    // "Keep copying" first: the window stays and the run goes on.
    answer_questions(app, asked, QStringLiteral("Keep copying"));
    start_until_nine_posted(app, sandbox);
    if (QTest::currentTestFailed())
      return;
    QVERIFY(!app.close());
    QVERIFY(app.isVisible());
    QVERIFY(app.running());
    QCOMPARE(asked.size(), std::size_t{1});
    QCOMPARE(asked[0].text, QStringLiteral("A copy is in progress. Stop it and close? It can be "
                                           "completed later."));
    QCOMPARE(asked[0].buttons,
             (QStringList{QStringLiteral("Stop and close"), QStringLiteral("Keep copying")}));

    answer_questions(app, asked, QStringLiteral("Stop and close"));
    app.close();
    // The window waits for the run to stop, then closes.
    QVERIFY(app.isVisible());
    QVERIFY(wait_until_ended(app, std::chrono::milliseconds(kRunWait)));
    QTRY_VERIFY_WITH_TIMEOUT(!app.isVisible(), kRunWait);
    QCOMPARE(asked.size(), std::size_t{2});
    QVERIFY(w.log->toPlainText().contains(QStringLiteral("\U0001F6D1 Stopping run\n")));
    QVERIFY(std::filesystem::exists(root_->path() / ".log" / "stopped_early.json"));
    nothing_partial();
    // The copy is known, not complete, for the next start of the window.
    const auto recorded =
        copies_record::find(sandbox.portal_url(), kSourceUid, sandbox.portal_url());
    QVERIFY(recorded.has_value());
    QVERIFY(!recorded->complete);
    QCOMPARE(recorded->name, std::string("Water points"));
  }

  void another_server_by_its_addresses() {
    mirava::testing::Sandbox sandbox(seed());
    // The hosted regions lead nowhere here: only the addresses typed reach the sandbox.
    App app(REGIONS, quick_runner());
    const WindowWidgets w(app);
    std::vector<ErrorBoxRecord> boxes;
    record_error_boxes(app, boxes);
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app, kGenerousWait.count()));
    QVERIFY(!w.portal_url->isVisible());
    w.region_var->setCurrentText(QString::fromUtf8(OTHER_SERVER));
    QVERIFY(w.portal_url->isVisible() && w.intake_url->isVisible());
    w.src_token->setText(QStringLiteral("tok-alice"));
    w.src_uid->setText(QString::fromStdString(kSourceUid));

    // Plain http to another machine is refused, as is a field left empty.
    w.portal_url->setText(QStringLiteral("http://mirava.example.org"));
    w.intake_url->setText(QString::fromStdString(sandbox.intake_url()));
    app.start_transfer();
    QCOMPARE(boxes.size(), std::size_t{1});
    QVERIFY2(boxes[0].text.contains(QStringLiteral("project service address")),
             qPrintable(boxes[0].text));
    w.portal_url->setText(QString::fromStdString(sandbox.portal_url()) + QStringLiteral("/ "));
    w.intake_url->clear();
    app.start_transfer();
    QCOMPARE(boxes.size(), std::size_t{2});
    QVERIFY(boxes[1].text.contains(QStringLiteral("collection service address")));
    QVERIFY(!std::filesystem::exists(root_->config_file()));

    w.intake_url->setText(QString::fromStdString(sandbox.intake_url()));
    start_and_wait(app);
    QCOMPARE(boxes.size(), std::size_t{2});
    QCOMPARE(w.status->text(), kComplete);
    exactly_one_equal_copy(sandbox);
    // Both sides of the file name the typed server, without the trailing slash.
    const Json config = Json::parse(read_file(root_->config_file()));
    for (const char* side : {"src", "dest"}) {
      QCOMPARE(config.at(side).at("portal_url").get<std::string>(), sandbox.portal_url());
      QCOMPARE(config.at(side).at("intake_url").get<std::string>(), sandbox.intake_url());
    }
  }

  void a_copy_gone_from_the_server_is_forgotten() {
    mirava::testing::Sandbox sandbox(seed());
    copies_record::remember({sandbox.portal_url(), kSourceUid, sandbox.portal_url(), "aGone",
                             "Water points", "2024-05-14T08:03:51Z", false});
    App app(sandbox_regions(sandbox), quick_runner());
    const WindowWidgets w(app);
    std::vector<QuestionRecord> asked;
    answer_questions(app, asked, QStringLiteral("Complete that copy"));
    w.src_token->setText(QStringLiteral("tok-alice"));
    w.src_uid->setText(QString::fromStdString(kSourceUid));
    start_and_wait(app);
    QVERIFY(asked.empty());
    QVERIFY2(w.log->toPlainText().contains(QStringLiteral(
                 "The earlier copy \u201cWater points\u201d (UID aGone) is no longer "
                 "on the server; it is forgotten, and a new copy is made.\n")),
             qPrintable(w.log->toPlainText()));
    QCOMPARE(w.status->text(), kComplete);
    exactly_one_equal_copy(sandbox);
    const auto copies = copies_record::read();
    QCOMPARE(copies.size(), std::size_t{1});
    QVERIFY(copies[0].dest_uid != "aGone");
  }
};

QTEST_MAIN(CopyLifecycleTest)
#include "copy_lifecycle_test.moc"
