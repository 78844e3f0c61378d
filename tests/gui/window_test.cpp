// The main window and the manual, driven on the offscreen platform with a runner that the
// test controls, so that no server is needed.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextCursor>
#include <QUrl>
#include <atomic>
#include <iostream>
#include <thread>

#include "errors.hpp"
#include "gui/progress.hpp"
#include "gui/token_store.hpp"
#include "gui_test_support.hpp"
#include "transfer/check.hpp"

using namespace mirava;
using namespace mirava::gui;
using namespace mirava::gui::testing;

namespace {

// The QTRY and wait helpers take a plain int, so the duration's count is converted once here and
// reused by every timeout below.
constexpr int kWait = static_cast<int>(kGenerousWait.count());  // in milliseconds

// Converts a UTF-8 std::string so that it can be compared with QCOMPARE against a QString.
// Non-ASCII values such as "tök€n" then compare as characters, not as bytes.
QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// Returns the first push button whose visible text matches exactly, in findChildren order, or
// nullptr when none does. startup_state uses the nullptr case to check that the Clear Log and User
// Manual buttons exist.
QPushButton* button(App& app, const QString& text) {
  for (auto* b : app.findChildren<QPushButton*>()) {
    if (b->text() == text)
      return b;
  }
  return nullptr;
}

// Only visible top-level widgets titled "User Manual" count, so a manual that has already been
// closed is not returned. cleanup relies on this to close the windows a test left open.
std::vector<QWidget*> manual_windows() {
  std::vector<QWidget*> windows;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() == QStringLiteral("User Manual") && w->isVisible())
      windows.push_back(w);
  }
  return windows;
}

// Returns a reference into REGIONS, so it stays valid for the whole test. An unknown name throws
// instead of yielding some default addresses.
const RegionAddresses& region(const std::string& name) {
  for (const auto& [n, addresses] : REGIONS) {
    if (n == name)
      return addresses;
  }
  throw std::runtime_error("no region " + name);
}

// The file as a person would write it by hand for these values.
std::string expected_config(const RegionAddresses& r, const std::string& src_token,
                            const std::string& uid, const std::string& dest_token) {
  // Builds one side by hand, with two-space indents and the keys in the order intake_url,
  // portal_url, token, asset_uid. Values are pasted in unescaped, so the test values must hold no
  // quote or backslash.
  auto side = [&r](const std::string& name, const std::string& token, const std::string& asset) {
    return "  \"" + name + "\": {\n    \"intake_url\": \"" + r.intake +
           "\",\n    \"portal_url\": \"" + r.portal + "\",\n    \"token\": \"" + token +
           "\",\n    \"asset_uid\": \"" + asset + "\"\n  }";
  };
  // dest gets the same addresses as src and an empty asset_uid, and there is no newline after the
  // closing brace. For example, region Global with "t", "u", "d" gives src token "t" with asset
  // "u", and dest token "d" with asset "".
  return "{\n" + side("src", src_token, uid) + ",\n" + side("dest", dest_token, "") + "\n}";
}

// A runner that records its calls and then does what the test gives it.
Runner recording_runner(
    RunnerLog& calls, std::function<void()> body = [] {}) {
  // calls is captured by reference, so the RunnerLog must outlive every run of this App. The
  // options are recorded before body runs, so a body that blocks or throws still counts as one
  // call.
  return [&calls, body = std::move(body)](const run::RunOptions& options) {
    calls.add(options);
    body();
  };
}

// A keyring of the test's own, in memory: what the window stores there and reads back.
class TestKeyring : public TokenStore {
 public:
  // usable decides what probe reports: true with an empty reason, or false with the text the
  // window is expected to show as the checkbox tooltip.
  explicit TestKeyring(bool usable = true) : usable_(usable) {}
  // Every callback here is invoked at once, before the method returns. The window's reaction to a
  // probe, load, save or erase is therefore visible as soon as the triggering call returns.
  void probe(std::function<void(bool, QString)> done) override {
    done(usable_, usable_ ? QString() : QStringLiteral("No keyring answers here."));
  }
  void load(std::function<void(std::optional<Tokens>)> done) override { done(stored); }
  void save(const Tokens& tokens, std::function<void(QString)> done) override {
    stored = tokens;
    done({});
  }
  void erase(std::function<void()> done) override {
    stored.reset();
    done();
  }
  // Public so that tests can read what the window saved. It is empty until save and is reset again
  // by erase.
  std::optional<Tokens> stored;

 private:
  bool usable_;
};

// Whether any file under `folder` holds `text`.
bool any_file_holds(const std::filesystem::path& folder, const std::string& text) {
  // A folder that was never created holds nothing. Checking first also keeps
  // recursive_directory_iterator from throwing on a missing path.
  if (!std::filesystem::exists(folder))
    return false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // Each regular file is read whole and searched as raw text, so a token counts even when it
    // sits inside another value or any file format.
    if (entry.is_regular_file() && read_file(entry.path()).find(text) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

// Each private slot runs between init and cleanup. Every App therefore starts in a new
// ProgramRoot, and any manual windows a test opened are closed before that root goes away.
class WindowTest : public QObject {
  Q_OBJECT

 private:
  std::optional<ProgramRoot> root_;

  // A run that makes no copy (the runner here makes none) ends with the status "Finished".
  void wait_finished(App& app) {
    // Uses the helper's default bound. The exact status "Finished", with no copy details, is what
    // a run gets when the runner reports no copy and no check.
    QVERIFY(wait_until_ended(app));
    QCOMPARE(WindowWidgets(app).status->text(), QStringLiteral("Finished"));
  }

 public slots:
  // QDesktopServices calls this by its name "record_url", so it must stay a public slot taking a
  // QUrl.
  void record_url(const QUrl& url) { opened_urls.push_back(url); }

 public:
  // The https handler appends here instead of opening anything. Tests clear it before clicking so
  // they count only their own URLs.
  std::vector<QUrl> opened_urls;

 private slots:
  void init() { root_.emplace(); }
  // Manual windows are closed before the root is dropped, so manual_windows() starts empty in the
  // next test.
  void cleanup() {
    for (QWidget* w : manual_windows())
      w->close();
    root_.reset();
  }

  void startup_state() {
    const auto cwd_before = std::filesystem::current_path();
    App app;
    const WindowWidgets w(app);
    QCOMPARE(app.windowTitle(), QStringLiteral("Mirava Project Duplicator"));
    // 820 by 620 is the opening size; fields_fonts_and_masks grows the window from this size.
    QCOMPARE(app.size(), QSize(820, 620));
    // As small as the areas allow and no smaller (layout_test checks that nothing is clipped).
    QCOMPARE(app.minimumSize(), app.layout()->totalMinimumSize());
    QCOMPARE(app.project_dir(), root_->path());
    // Constructing App alone must move the working directory into the program root. Comparing with
    // the path saved before proves that it moved rather than already being there.
    QVERIFY(std::filesystem::equivalent(std::filesystem::current_path(), root_->path()));
    QVERIFY(cwd_before != std::filesystem::current_path());
    QVERIFY(std::filesystem::is_directory(root_->path() / ".log"));

    // Two fixed regions plus the entry for typing one's own addresses. The address fields stay out
    // of sight until that entry is chosen.
    QCOMPARE(w.region_var->count(), 3);
    QCOMPARE(w.region_var->itemText(0), QStringLiteral("Global"));
    QCOMPARE(w.region_var->itemText(1), QStringLiteral("EU"));
    QCOMPARE(w.region_var->itemText(2), QStringLiteral("Other server\u2026"));
    // The portal field counts as hidden if it is hidden itself or if its container is not visible
    // within the window.
    QVERIFY(w.portal_url->isHidden() || !w.portal_url->parentWidget()->isVisibleTo(&app));
    QVERIFY(!w.stop_btn->isEnabled());
    QCOMPARE(w.stop_btn->text(), QStringLiteral("Stop"));
    QCOMPARE(w.jobs->currentText(), QStringLiteral("1"));
    QCOMPARE(w.jobs->count(), 4);
    QCOMPARE(w.region_var->currentText(), QStringLiteral("Global"));
    QVERIFY(!w.region_var->isEditable());
    QVERIFY(w.same_account->isChecked());
    QVERIFY(!w.dest_token->isEnabled());
    QVERIFY(w.start_btn->isEnabled());
    QCOMPARE(w.status->text(), QStringLiteral("Ready"));
    // A range of 0 to 0 would make the bar a busy indicator. A positive range means it is idle.
    QVERIFY(w.progress->maximum() > w.progress->minimum());  // still, not busy
    QVERIFY(w.log->toPlainText().isEmpty());
    // The pane accepts typing; log_pane_stays_editable_and_keeps_growing shows that run output is
    // appended after the typed text.
    QVERIFY(!w.log->isReadOnly());
    // No worker exists before the first Start.
    QVERIFY(app.worker() == nullptr);
    QVERIFY(button(app, QStringLiteral("Clear Log")) != nullptr);
    QVERIFY(button(app, QStringLiteral("User Manual")) != nullptr);
  }

  void existing_log_folder_is_kept() {
    std::filesystem::create_directories(root_->path() / ".log");
    // A file from an earlier session; merely constructing the window must leave the existing .log
    // folder and its contents as they were.
    std::ofstream(root_->path() / ".log" / "failures.txt") << "uuid-1\n";
    App app;
    QCOMPARE(read_file(root_->path() / ".log" / "failures.txt"), std::string("uuid-1\n"));
  }

  void fields_fonts_and_masks() {
    App app;
    const WindowWidgets w(app);
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app, kWait));
    // "secret tök" is ten characters, one of them non-ASCII. The mask shows one bullet per
    // character, ten here, whatever the byte count.
    w.src_token->setText(QStringLiteral("secret tök"));
    w.dest_token->setText(QStringLiteral("abc"));
    w.src_uid->setText(QStringLiteral("aXYZ"));
    QCOMPARE(w.src_token->displayText(), QString(10, QChar(0x2022)));
    QCOMPARE(w.dest_token->displayText(), QString(3, QChar(0x2022)));
    QCOMPARE(w.src_uid->displayText(), QStringLiteral("aXYZ"));

    // A fixed-pitch face at point size 10 keeps the run's tab-separated columns aligned.
    QCOMPARE(w.log->font().pointSize(), 10);
    QVERIFY(QFontInfo(w.log->font()).fixedPitch());
    QVERIFY(w.log->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff);

    // Only the log pane takes the height the window gains.
    const int log_height = w.log->height();
    const int start_y = w.start_btn->y();
    // The height grows from 620 to 760, so by 140 pixels. All of it must go to the log. Because
    // Start keeps its y, the added height lands below Start.
    app.resize(820, 760);
    // QTRY is needed because the layout is applied through events that run after resize returns.
    QTRY_COMPARE_WITH_TIMEOUT(w.log->height(), log_height + 140, kWait);
    QCOMPARE(w.start_btn->y(), start_y);
  }

  void same_account_toggles_destination_field() {
    App app;
    const WindowWidgets w(app);
    // The text set while the field is disabled survives both toggles. Disabling only greys the
    // field and does not clear it.
    w.dest_token->setText(QStringLiteral("kept"));
    w.same_account->setChecked(false);
    QVERIFY(w.dest_token->isEnabled());
    QCOMPARE(w.dest_token->text(), QStringLiteral("kept"));
    w.same_account->setChecked(true);
    QVERIFY(!w.dest_token->isEnabled());
    QCOMPARE(w.dest_token->text(), QStringLiteral("kept"));
  }

  void contact_link_opens_whatsapp() {
    App app;
    const WindowWidgets w(app);
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app, kWait));
    // Found by object name. The label must look like a link, with the text, a pointing-hand cursor
    // and an underline.
    auto* link = app.findChild<QLabel*>(QStringLiteral("contact_link"));
    QVERIFY(link != nullptr);
    QCOMPARE(link->text(), QStringLiteral("WhatsApp"));
    QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(link->font().underline());

    opened_urls.clear();
    // Clicks go to record_url instead of a real handler. The handler is unset right after the
    // clicks so that later tests are unaffected.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "record_url");
    // A right click must open nothing; only the left click below counts.
    QTest::mouseClick(link, Qt::RightButton);
    QVERIFY(opened_urls.empty());
    QTest::mouseClick(link, Qt::LeftButton);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QCOMPARE(opened_urls.size(), std::size_t{1});
    QCOMPARE(opened_urls.front(), QUrl(QString::fromUtf8(WHATSAPP_LINK)));
    // Opening the link changes no status and opens no manual window.
    QCOMPARE(w.status->text(), QStringLiteral("Ready"));
    QVERIFY(manual_windows().empty());
  }

  // The rows show the order of the checks: token, then UID, then destination. Only the first
  // missing field is reported, even when several are empty.
  void missing_field_boxes_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<bool>("same");
    QTest::addColumn<QString>("dest");
    QTest::addColumn<QString>("message");
    const QString token_msg = QStringLiteral("Please enter Source API token.");
    const QString uid_msg = QStringLiteral("Please enter Source Asset UID.");
    const QString dest_msg =
        QStringLiteral("Please enter Destination API token (or check Same account).");
    QTest::newRow("all empty, only the first is reported") << ""
                                                           << "" << false << "" << token_msg;
    // Tab and the non-breaking space U+00A0 count as white space, so this token counts as missing.
    QTest::newRow("token of white space") << " \t\u00a0 "
                                          << "aXYZ" << true << "" << token_msg;
    QTest::newRow("uid missing") << "tok"
                                 << "" << true << "" << uid_msg;
    // Both the UID and the destination are blank here, yet only the UID message appears because
    // the UID comes first.
    QTest::newRow("uid of white space, dest missing too") << "tok"
                                                          << "  \n " << false << "" << uid_msg;
    QTest::newRow("dest missing with same account off") << "tok"
                                                        << "aXYZ" << false << "" << dest_msg;
    QTest::newRow("dest of white space") << "tok"
                                         << "aXYZ" << false << "\t  " << dest_msg;
  }

  void missing_field_boxes() {
    QFETCH(QString, token);
    QFETCH(QString, uid);
    QFETCH(bool, same);
    QFETCH(QString, dest);
    QFETCH(QString, message);

    // A failed validation shows one box and nothing else. No config file, no log text, no worker
    // and no runner call may follow.
    RunnerLog calls;
    App app(REGIONS, recording_runner(calls));
    const WindowWidgets w(app);
    std::vector<ErrorBoxRecord> boxes;
    record_error_boxes(app, boxes);
    w.src_token->setText(token);
    w.src_uid->setText(uid);
    w.same_account->setChecked(same);
    w.dest_token->setText(dest);

    // A real mouse click, so the button's own wiring is exercised and not only start_transfer.
    QTest::mouseClick(w.start_btn, Qt::LeftButton);

    QCOMPARE(boxes.size(), std::size_t{1});
    QCOMPARE(boxes[0].title, QStringLiteral("Mirava Project Duplicator"));
    QCOMPARE(boxes[0].text, message);
    // Nothing else changed.
    QVERIFY(!std::filesystem::exists(root_->config_file()));
    QVERIFY(w.start_btn->isEnabled());
    QCOMPARE(w.status->text(), QStringLiteral("Ready"));
    QVERIFY(w.log->toPlainText().isEmpty());
    // The fields keep exactly what was typed; trimming happens only for the file.
    QCOMPARE(w.src_token->text(), token);
    QCOMPARE(w.src_uid->text(), uid);
    QCOMPARE(w.dest_token->text(), dest);
    QVERIFY(app.worker() == nullptr);
    QVERIFY(calls.calls().empty());
  }

  // The file_ columns hold what config.json must contain. Each value is trimmed at both ends. With
  // same account checked, the source token is written as the destination token whatever the
  // destination field holds.
  void config_file_written_data() {
    QTest::addColumn<QString>("region_name");
    QTest::addColumn<bool>("same");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<QString>("dest");
    QTest::addColumn<QString>("file_token");
    QTest::addColumn<QString>("file_uid");
    QTest::addColumn<QString>("file_dest");
    // Same account is on, so "ignored" never reaches the file. dest gets the trimmed "src-tok",
    // and " aXYZ " becomes "aXYZ".
    QTest::newRow("Global, same account ignores the destination field")
        << "Global" << true << "  src-tok \t"
        << " aXYZ "
        << "ignored"
        << "src-tok"
        << "aXYZ"
        << "src-tok";
    // Only the ends are trimmed: "\tdest tok  " keeps its inner space and becomes "dest tok".
    QTest::newRow("Global, two accounts") << "Global" << false << "src-tok"
                                          << "aXYZ"
                                          << "\tdest tok  "
                                          << "src-tok"
                                          << "aXYZ"
                                          << "dest tok";
    QTest::newRow("EU, same account") << "EU" << true << "s1"
                                      << "u1"
                                      << ""
                                      << "s1"
                                      << "u1"
                                      << "s1";
    QTest::newRow("EU, two accounts") << "EU" << false << "s1"
                                      << "u1"
                                      << "d1"
                                      << "s1"
                                      << "u1"
                                      << "d1";
    QTest::newRow("non-ASCII values written as themselves") << "Global" << false << " tök€n ✓ "
                                                            << "aÜid"
                                                            << "dëst—tok"
                                                            << "tök€n ✓"
                                                            << "aÜid"
                                                            << "dëst—tok";
  }

  void config_file_written() {
    QFETCH(QString, region_name);
    QFETCH(bool, same);
    QFETCH(QString, token);
    QFETCH(QString, uid);
    QFETCH(QString, dest);
    QFETCH(QString, file_token);
    QFETCH(QString, file_uid);
    QFETCH(QString, file_dest);

    RunnerLog calls;
    App app(REGIONS, recording_runner(calls));
    const WindowWidgets w(app);
    std::vector<ErrorBoxRecord> boxes;
    record_error_boxes(app, boxes);
    w.region_var->setCurrentText(region_name);
    w.same_account->setChecked(same);
    w.src_token->setText(token);
    w.src_uid->setText(uid);
    w.dest_token->setText(dest);

    QTest::mouseClick(w.start_btn, Qt::LeftButton);
    // Besides waiting, wait_finished checks that the status is plain "Finished".
    wait_finished(app);

    QVERIFY(boxes.empty());
    const std::string expected =
        expected_config(region(region_name.toStdString()), file_token.toStdString(),
                        file_uid.toStdString(), file_dest.toStdString());
    // The file is compared with the hand-built layout, so key order, indentation and the missing
    // final newline all matter.
    QCOMPARE(q(read_file(root_->config_file())), q(expected));
    const auto perms = std::filesystem::status(root_->config_file()).permissions();
    // The file holds tokens. After masking out the non-permission bits, only the owner may read
    // and write it: 0600.
    QCOMPARE(static_cast<int>(perms & std::filesystem::perms::all), 0600);
    QVERIFY(w.log->toPlainText().startsWith(QStringLiteral("Wrote config: ") +
                                            QString::fromStdString(root_->config_file().string()) +
                                            QStringLiteral("\n")));

    const auto runs = calls.calls();
    QCOMPARE(runs.size(), std::size_t{1});
    const run::RunOptions& o = runs[0];
    // The run reads the file just written. The remaining fields are the defaults for a window run:
    // limit 5000, chunk size 20, asset mode with validation, and every optional step off.
    QCOMPARE(o.config_file.value_or(""), root_->config_file().string());
    QCOMPARE(o.limit, 5000LL);
    QVERIFY(o.asset);
    QVERIFY(!o.src_asset_uid.has_value());
    QVERIFY(!o.last_failed && !o.keep_media && !o.regenerate && !o.quiet);
    QVERIFY(o.validate);
    QVERIFY(!o.sync && !o.validation_statuses && !o.analysis_data && !o.skip_media);
    QCOMPARE(o.chunk_size, 20LL);
  }

  // A longer, world-readable file already exists. The new content must replace it entirely, with
  // no old padding left over, and 0644 must become 0600.
  void existing_config_file_replaced_and_tightened() {
    std::ofstream(root_->config_file())
        << "{\"old\": true, \"padding\": \"" << std::string(500, 'x') << "\"}\n";
    std::filesystem::permissions(root_->config_file(), std::filesystem::perms(0644));
    RunnerLog calls;
    App app(REGIONS, recording_runner(calls));
    const WindowWidgets w(app);
    w.src_token->setText(QStringLiteral("t"));
    w.src_uid->setText(QStringLiteral("u"));
    app.start_transfer();
    wait_finished(app);
    QCOMPARE(q(read_file(root_->config_file())),
             q(expected_config(region("Global"), "t", "u", "t")));
    const auto perms = std::filesystem::status(root_->config_file()).permissions();
    QCOMPARE(static_cast<int>(perms & std::filesystem::perms::all), 0600);
    // No temporary file is left beside it.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_->path())) {
      entries += e.path().filename() == ".log" ? 0 : 1;
    }
    QCOMPARE(entries, 1);
  }

  void config_write_failure() {
    // A non-empty folder occupies the config file's path, so writing the file must fail.
    std::filesystem::create_directories(root_->config_file() / "in-the-way");
    RunnerLog calls;
    App app(REGIONS, recording_runner(calls));
    const WindowWidgets w(app);
    std::vector<ErrorBoxRecord> boxes;
    record_error_boxes(app, boxes);
    w.src_token->setText(QStringLiteral("t"));
    w.src_uid->setText(QStringLiteral("u"));
    app.start_transfer();
    // The box appears during start_transfer itself, with no waiting. It starts with the fixed text
    // and must carry a reason after it.
    QCOMPARE(boxes.size(), std::size_t{1});
    QCOMPARE(boxes[0].title, QStringLiteral("Mirava Project Duplicator"));
    QVERIFY2(boxes[0].text.startsWith(QStringLiteral("Failed to write config.json:\n")),
             qPrintable(boxes[0].text));
    QVERIFY(boxes[0].text.size() > QStringLiteral("Failed to write config.json:\n").size());
    QVERIFY(w.start_btn->isEnabled());
    QCOMPARE(w.status->text(), QStringLiteral("Ready"));
    QVERIFY(w.log->toPlainText().isEmpty());
    QVERIFY(calls.calls().empty());
    // The folder in the way is left untouched.
    QVERIFY(std::filesystem::is_directory(root_->config_file()));
  }

  // The last row leaves the UID as a single space. Return in the token field then raises the same
  // box that Start raises.
  void enter_in_a_field_presses_start_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<QString>("box");
    QTest::newRow("Return in the source token") << "src_token" << int(Qt::Key_Return) << "u"
                                                << "";
    QTest::newRow("Return in the source UID") << "src_uid" << int(Qt::Key_Return) << "u"
                                              << "";
    QTest::newRow("Return in the destination token") << "dest_token" << int(Qt::Key_Return) << "u"
                                                     << "";
    QTest::newRow("Enter of the keypad") << "src_uid" << int(Qt::Key_Enter) << "u"
                                         << "";
    QTest::newRow("a missing field: the box of Start") << "src_token" << int(Qt::Key_Return) << " "
                                                       << "Please enter Source Asset UID.";
  }

  void enter_in_a_field_presses_start() {
    QFETCH(QString, field);
    QFETCH(int, key);
    QFETCH(QString, uid);
    QFETCH(QString, box);
    RunnerLog calls;
    Gate release;
    // The runner blocks on the gate, so the run is still going when the second key press arrives.
    App app(REGIONS, recording_runner(calls, [&release] { release.wait(); }));
    const WindowWidgets w(app);
    std::vector<ErrorBoxRecord> boxes;
    record_error_boxes(app, boxes);
    w.same_account->setChecked(false);
    w.src_token->setText(QStringLiteral("t"));
    w.src_uid->setText(uid);
    w.dest_token->setText(QStringLiteral("d"));
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app, kWait));
    // The data rows give the field's object name as text, and the field is looked up by that name.
    auto* typed_in = named_child<QLineEdit>(app, field.toLatin1().constData());
    // The key goes to the focused widget, so the field must hold focus before the key click.
    typed_in->setFocus();
    QTest::keyClick(typed_in, static_cast<Qt::Key>(key));

    if (!box.isEmpty()) {
      QCOMPARE(boxes.size(), std::size_t{1});
      QCOMPARE(boxes[0].text, box);
      QVERIFY(w.start_btn->isEnabled());
      QVERIFY(app.worker() == nullptr);
      QVERIFY(!std::filesystem::exists(root_->config_file()));
      return;
    }
    QVERIFY(boxes.empty());
    QVERIFY(!w.start_btn->isEnabled());
    QCOMPARE(w.status->text(), QStringLiteral("Running\u2026"));
    // Enter again while the run is going on starts nothing.
    QTest::keyClick(typed_in, static_cast<Qt::Key>(key));
    // Opening the gate lets the single run end; calls must then hold exactly one entry with the
    // typed values.
    release.open();
    wait_finished(app);
    QCOMPARE(calls.calls().size(), std::size_t{1});
    QCOMPARE(q(read_file(root_->config_file())),
             q(expected_config(region("Global"), "t", "u", "d")));
  }

  void start_disabled_before_it_returns() {
    RunnerLog calls;
    Gate release;
    App app(REGIONS, recording_runner(calls, [&release] { release.wait(); }));
    const WindowWidgets w(app);
    w.src_token->setText(QStringLiteral("t"));
    w.src_uid->setText(QStringLiteral("u"));
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app, kWait));

    // The checks below run before any event is processed, so they see only what start_transfer set
    // synchronously.
    app.start_transfer();
    // No event has been processed since: the state is set by the action itself.
    QVERIFY(!w.start_btn->isEnabled());
    QCOMPARE(w.status->text(), QStringLiteral("Running\u2026"));
    QCOMPARE(w.progress->minimum(), 0);
    // A range of 0 to 0 turns the bar into a busy indicator for as long as the run lasts.
    QCOMPARE(w.progress->maximum(), 0);
    QVERIFY(app.worker() != nullptr);

    // A click on the disabled button. The 50 ms wait gives any queued click the chance to start a
    // second run, which must not happen.
    QTest::mouseClick(w.start_btn, Qt::LeftButton);
    QTest::qWait(50);
    release.open();
    wait_finished(app);
    QCOMPARE(calls.calls().size(), std::size_t{1});
    QVERIFY(w.start_btn->isEnabled());
    QVERIFY(w.progress->maximum() > w.progress->minimum());
  }

  // The runner writes to std::cout and std::cerr. Every piece must reach the pane in write order
  // without waiting for line breaks, and both streams must get their own buffers back afterwards.
  void output_pieces_reach_the_pane_in_order() {
    RunnerLog calls;
    Gate first_piece_shown;
    std::atomic<bool> seen_unbuffered{false};
    auto body = [&] {
      std::cout << "\U0001F4F8 Downloading attachments";
      // The opening words must reach the pane before anything else is written: nothing
      // waits for a line break.
      seen_unbuffered = first_piece_shown.wait();
      // The empty string adds nothing, so only two dots follow "attachments".
      std::cout << "."
                << ""
                << "." << std::flush;
      // A line break on stderr ends the stdout line. Both streams share one pane in the order of
      // writing.
      std::cerr << "\n";
      std::cout << 42 << '\n';
      std::cout << "\u2705 one\n";
      std::cerr << "err line\n";
      const std::string split = "\u2728 Done\n";  // a character cut between two writes
      // The first two bytes are only part of a three-byte UTF-8 character. The pane must join them
      // with the rest rather than show broken characters.
      std::cout.write(split.data(), 2);
      std::cout.write(split.data() + 2, static_cast<std::streamsize>(split.size() - 2));
    };
    App app(REGIONS, recording_runner(calls, body));
    const WindowWidgets w(app);
    w.src_token->setText(QStringLiteral("t"));
    w.src_uid->setText(QStringLiteral("u"));
    // Saved so that the buffers can be compared once the run is over.
    auto* original_out = std::cout.rdbuf();
    auto* original_err = std::cerr.rdbuf();
    app.start_transfer();
    // The pane's text right after start_transfer, the config line, becomes the header. Everything
    // after it comes from the runner.
    const QString header = w.log->toPlainText();
    QTRY_VERIFY_WITH_TIMEOUT(w.log->toPlainText().endsWith(QStringLiteral("attachments")), kWait);
    first_piece_shown.open();
    wait_finished(app);
    QVERIFY(seen_unbuffered);
    QCOMPARE(w.log->toPlainText(),
             header + QStringLiteral("\U0001F4F8 Downloading attachments..\n42\n\u2705 one\nerr "
                                     "line\n\u2728 Done\n"));
    QVERIFY(std::cout.rdbuf() == original_out);
    QVERIFY(std::cerr.rdbuf() == original_err);
  }

  // ending selects the runner's way out: 0 returns normally, 1 throws EarlyExit, 2 throws Failure,
  // 3 throws std::runtime_error and 4 throws Interrupted.
  void how_a_run_ends_data() {
    QTest::addColumn<int>("ending");
    QTest::addColumn<QString>("last_lines");
    QTest::addColumn<QString>("status");
    QTest::newRow("normal") << 0 << QStringLiteral("\u2728 Done\n") << QStringLiteral("Finished");
    // A configuration fault keeps the lines the run printed and adds no [ERROR] line.
    QTest::newRow("configuration fault ends early, no error line")
        << 1
        << QStringLiteral(
               "\U0001F575\uFE0F Validating config file\n\u26A0\uFE0F Invalid token for "
               "`src`.\n")
        << QStringLiteral("Stopped \u2014 the server refused the settings; nothing was copied.");
    QTest::newRow("failure") << 2
                             << QStringLiteral(
                                    "\U0001F4E8 Transferring submission data\n[ERROR] 404 "
                                    "Client Error: Not Found for url: https://x/y\n")
                             << QStringLiteral(
                                    "Stopped \u2014 the run failed; nothing was copied.");
    // Any other exception is shown as [ERROR] followed by its what() text.
    QTest::newRow("other exception")
        << 3 << QStringLiteral("[ERROR] bad json\n")
        << QStringLiteral("Stopped \u2014 the run failed; nothing was copied.");
    // The runner prints nothing here, so the stop line comes from the window.
    QTest::newRow("stopped") << 4 << QStringLiteral("\U0001F6D1 Stopping run\n")
                             << QStringLiteral("Stopped \u2014 nothing was copied.");
  }

  void how_a_run_ends() {
    QFETCH(int, ending);
    QFETCH(QString, last_lines);
    QFETCH(QString, status);
    RunnerLog calls;
    auto body = [ending] {
      switch (ending) {
        case 0:
          std::cout << "\u2728 Done\n";
          return;
        case 1:
          std::cout << "\U0001F575\uFE0F Validating config file\n";
          std::cout << "\u26A0\uFE0F Invalid token for `src`.\n";
          throw EarlyExit{};
        case 2:
          std::cout << "\U0001F4E8 Transferring submission data\n";
          throw Failure("404 Client Error: Not Found for url: https://x/y");
        case 4:
          throw Interrupted{};
        default:
          throw std::runtime_error("bad json");
      }
    };
    App app(REGIONS, recording_runner(calls, body));
    const WindowWidgets w(app);
    w.src_token->setText(QStringLiteral("t"));
    w.src_uid->setText(QStringLiteral("u"));
    auto* original_out = std::cout.rdbuf();
    app.start_transfer();
    QVERIFY(wait_until_ended(app));
    QCOMPARE(w.status->text(), status);
    const QString text = w.log->toPlainText();
    QVERIFY2(text.endsWith(last_lines), qPrintable(text));
    // Only a Failure or another exception adds an [ERROR] line, and then exactly one.
    QCOMPARE(text.count(QStringLiteral("[ERROR]")), ending == 2 || ending == 3 ? 1 : 0);
    QVERIFY(w.start_btn->isEnabled());
    QVERIFY(std::cout.rdbuf() == original_out);
  }

  // Each Start uses the fields as they are at that moment. The config file is rewritten, while the
  // log keeps the first run's text and appends the second run's text.
  void second_start_after_finished_run() {
    RunnerLog calls;
    App app(REGIONS, recording_runner(calls, [] { std::cout << "run output\n"; }));
    const WindowWidgets w(app);
    w.src_token->setText(QStringLiteral("first"));
    w.src_uid->setText(QStringLiteral("u1"));
    app.start_transfer();
    wait_finished(app);
    w.src_token->setText(QStringLiteral("second"));
    w.src_uid->setText(QStringLiteral("u2"));
    w.region_var->setCurrentText(QStringLiteral("EU"));
    app.start_transfer();
    QCOMPARE(w.status->text(), QStringLiteral("Running\u2026"));
    wait_finished(app);
    QCOMPARE(calls.calls().size(), std::size_t{2});
    QCOMPARE(q(read_file(root_->config_file())),
             q(expected_config(region("EU"), "second", "u2", "second")));
    const QString wrote = QStringLiteral("Wrote config: ") + q(root_->config_file().string());
    QCOMPARE(w.log->toPlainText(), wrote + "\nrun output\n" + wrote + "\nrun output\n");
  }

  // What the configuration check refuses is marked in the form and named in the log by its
  // caption; the next Start clears the mark.
  void a_refused_field_is_marked_and_named_by_its_caption() {
    // refused is the text EarlyExit carries, widget is the object name of the field it must mark,
    // and line is the start of the log sentence naming that field.
    struct Case {
      const char* refused;
      const char* widget;
      const char* line;
    };
    for (const Case& c : {Case{"src.token", "src_token", "The Source API Token was refused"},
                          Case{"dest.token", "dest_token", "The Destination API Token was refused"},
                          Case{"src.asset_uid", "src_uid", "The Source Asset UID was refused"},
                          Case{"src.intake_url", "region_var", "The Region was refused"}}) {
      RunnerLog calls;
      // The same runner refuses on the first start and succeeds on the second, which shows that a
      // later Start clears the mark.
      bool refuse = true;
      App app(REGIONS, recording_runner(calls, [&] {
                if (refuse)
                  throw EarlyExit{c.refused};
              }));
      const WindowWidgets w(app);
      w.same_account->setChecked(false);
      w.src_token->setText(QStringLiteral("t"));
      w.src_uid->setText(QStringLiteral("u"));
      w.dest_token->setText(QStringLiteral("d"));
      app.start_transfer();
      QVERIFY(wait_until_ended(app));
      QWidget* marked = named_child<QWidget>(app, c.widget);
      QVERIFY2(marked->property("refused").toBool(), c.refused);
      QVERIFY2(w.log->toPlainText().contains(QString::fromUtf8(c.line) +
                                             QStringLiteral(" by the server.\n")),
               qPrintable(w.log->toPlainText()));
      // The mark is also exposed as the accessible description, not only as the "refused"
      // property.
      QCOMPARE(marked->accessibleDescription(), QStringLiteral("Refused by the server"));
      refuse = false;
      app.start_transfer();
      wait_finished(app);
      QVERIFY(!marked->property("refused").toBool());
    }
  }

  // Clearing during a run empties the pane at once. Output written after the clear lands in the
  // empty pane.
  void clear_log_during_a_run() {
    RunnerLog calls;
    Gate cleared;
    std::atomic<bool> waited{false};
    App app(REGIONS, recording_runner(calls, [&] {
              std::cout << "before\n";
              waited = cleared.wait();
              std::cout << "after\n";
            }));
    const WindowWidgets w(app);
    w.src_token->setText(QStringLiteral("t"));
    w.src_uid->setText(QStringLiteral("u"));
    app.start_transfer();
    QTRY_VERIFY_WITH_TIMEOUT(w.log->toPlainText().endsWith(QStringLiteral("before\n")), kWait);
    QTest::mouseClick(w.clear_log_btn, Qt::LeftButton);
    // Checked right after the click, before the runner is released.
    QVERIFY(w.log->toPlainText().isEmpty());
    cleared.open();
    wait_finished(app);
    QVERIFY(waited);
    QCOMPARE(w.log->toPlainText(), QStringLiteral("after\n"));
  }

  void markers_are_drawn_in_an_emoji_font() {
    // The font that scripts/setup installs and the package recommends.
    const QString emoji_family = QStringLiteral("Noto Color Emoji");
    // The emoji family must be installed and must hold U+1F575, a marker the runs print. Otherwise
    // the test fails here.
    QVERIFY(QFontDatabase::hasFamily(emoji_family));
    QVERIFY(QFontMetrics(QFont(emoji_family)).inFontUcs4(0x1F575));

    App app;
    const WindowWidgets w(app);
    // Markers that the text font lacks fall back to the emoji font; everything else is drawn
    // in the text font.
    for (const QWidget* widget :
         {static_cast<QWidget*>(w.log), named_child<QWidget>(app, "title")}) {
      const QStringList families = widget->font().families();
      // In each font, the family list has the emoji family second. The family actually resolved is
      // the first, the text face.
      QCOMPARE(families.value(1), emoji_family);
      QCOMPARE(QFontInfo(widget->font()).family(), families.value(0));
    }
    // Markers that the text font has as well are drawn in the emoji font when the selector
    // after them asks for it, also when the two arrive in separate pieces.
    app._log(QStringLiteral("\u26A0\uFE0F Invalid\n"));
    // The selector U+FE0F for U+270F comes in the next piece, so the pane must look back across
    // pieces.
    app._log(QStringLiteral("\u270F"));
    app._log(QStringLiteral("\uFE0F x \u26A0 y\n"));
    const QString text = w.log->toPlainText();
    QCOMPARE(text, QStringLiteral("\u26A0\uFE0F Invalid\n\u270F\uFE0F x \u26A0 y\n"));
    // Reads the font families set on the character at index by placing the cursor just after it.
    auto families_at = [&w](qsizetype index) {
      QTextCursor cursor(w.log->document());
      cursor.setPosition(static_cast<int>(index) + 1);  // the format of the character before
      return cursor.charFormat().property(QTextFormat::FontFamilies).toStringList();
    };
    // For each marker, both the marker and its selector take the emoji family, while the space
    // after them has no family override.
    for (const qsizetype marker : {text.indexOf(QChar(0x26A0)), text.indexOf(QChar(0x270F))}) {
      QCOMPARE(families_at(marker).value(0), emoji_family);
      QCOMPARE(families_at(marker + 1).value(0), emoji_family);
      QVERIFY(families_at(marker + 2).isEmpty());  // the space after it
    }
    // Without the selector the character keeps the text font.
    QVERIFY(families_at(text.lastIndexOf(QChar(0x26A0))).isEmpty());
  }

  void log_pane_stays_editable_and_keeps_growing() {
    App app;
    const WindowWidgets w(app);
    // Text set by the user stays. _log appends at the end and adds no line break of its own.
    w.log->setPlainText(QStringLiteral("typed by the user"));
    app._log(QStringLiteral(" and more\n"));
    QCOMPARE(w.log->toPlainText(), QStringLiteral("typed by the user and more\n"));
  }

  // Writes are handed to the pane through the event queue. Nothing appears until events are
  // processed, and processing empties the queue in order.
  void text_redirect_hands_over_through_the_queue() {
    QPlainTextEdit pane;
    {
      TextRedirect stream(&pane);
      // An empty write shows nothing and must not disturb later pieces.
      stream.write("");
      stream.write("piece");
      // Handed over, not shown yet: the writer never waits for the window.
      QVERIFY(pane.toPlainText().isEmpty());
      QCoreApplication::processEvents();
      QCOMPARE(pane.toPlainText(), QStringLiteral("piece"));
      stream.write("");
      QCoreApplication::processEvents();
      QCOMPARE(pane.toPlainText(), QStringLiteral("piece"));
      // Used as the buffer of a std::ostream; std::endl adds the line break and flushes it through
      // the same queue.
      std::ostream out(&stream);
      out << " and " << 7 << std::endl;
    }
    // Pieces still queued when the stream is gone are shown all the same.
    QCoreApplication::processEvents();
    QCOMPARE(pane.toPlainText(), QStringLiteral("piece and 7\n"));
  }

  // The Global and EU lines are built from REGIONS, so they follow the table. The guard on the
  // count checks the list itself.
  void manual_text_line_by_line() {
    const auto& g = region("Global");
    const auto& eu = region("EU");
    const std::string link = WHATSAPP_LINK;
    const std::vector<std::string> expected = {
        "",
        "Mirava Project Duplicator (GUI)",
        "Developed by Talven \u2014 v1.0.0",
        "Contact (WhatsApp): " + link,
        "",
        "What this app does:",
        "\u2022 Creates an exact duplicate of a Mirava project (\"asset\") from a Source account "
        "to a Destination account.",
        "\u2022 Transfers EVERYTHING \u2014 the form, all versions, any form media, PLUS all "
        "submissions with their attachments.",
        "\u2022 The new project in the destination keeps the SAME name as the source. You may "
        "rename it in Mirava to distinguish it.",
        "  To confirm which is the duplicate, check \u201cDate Modified\u201d or \u201cDate "
        "Deployed\u201d \u2014 the newest is the transfer.",
        "",
        "Fields:",
        "1) Region",
        "   - Choose where your Mirava servers are hosted:",
        "     \u2022 Global:  " + g.portal + "  /  " + g.intake,
        "     \u2022 EU:      " + eu.portal + "  /  " + eu.intake,
        "     \u2022 Other server\u2026: type the addresses of your own server\u2019s project "
        "service and collection service (https://).",
        "",
        "2) Same account",
        "   - When checked, the Source token is also used for the Destination. Uncheck if "
        "cloning between different accounts.",
        "",
        "3) Source API Token",
        "   - API token from the Source account (Account Settings \u2192 API Token). Used to "
        "read the source asset and submissions.",
        "",
        "4) Source Asset UID",
        "   - The UID of the project to clone (in the project URL after /forms/).",
        "     Example: " + g.portal + "/#/forms/aBC123XYZ/summary \u2192 UID = aBC123XYZ",
        "",
        "5) Destination API Token",
        "   - API token from the Destination account. Required if \u201cSame account\u201d is "
        "off.",
        "",
        "6) Remember tokens",
        "   - Keeps both tokens in your system\u2019s keyring for the next start. Off: they are "
        "kept nowhere.",
        "",
        "7) Parallel transfers",
        "   - How many transfers run at once (1, 2, 4 or 8). More is faster on a good connection.",
        "",
        "How to use:",
        "1) Select Region (Global or EU).",
        "2) If duplicating within the SAME account, keep \u201cSame account\u201d checked.",
        "3) Paste Source API Token, Source Asset UID; if needed, paste Destination API Token.",
        "4) Click Start. Watch the status line. When it says \u201cFinished \u2014 copy "
        "complete\u201d, the copy was checked against the source and holds everything.",
        "5) In Mirava, you\u2019ll see a new project with the same name; feel free to rename it "
        "(e.g., add \u201c_Copy\u201d or today\u2019s date).",
        "6) Stop ends a run safely. Press Start again and choose \u201cComplete that copy\u201d "
        "to finish it \u2014 no second project is made.",
        "",
        "Notes:",
        "\u2022 Large projects (many submissions or large media) may take time \u2014 this is "
        "normal. If you must stop or close the app, the copy can be completed later.",
        "\u2022 Your tokens and data are used only on your computer to talk directly to "
        "Mirava\u2019s official servers.",
        "  Stored: your choices (never the tokens) in your settings folder, the list of your "
        "copies in the program folder, and the tokens only with \u201cRemember tokens\u201d, in "
        "your system\u2019s keyring. Nothing is shared or sent anywhere else.",
        "\u2022 If Mirava briefly rejects some requests (rate limits), press Start again and "
        "choose \u201cComplete that copy\u201d \u2014 already transferred items are skipped.",
        "\u2022 If the server refuses a token, the Source Asset UID or the server\u2019s address, "
        "the window marks that field in red and names it in the log.",
        "",
        "Support:",
        "\u2022 WhatsApp: " + link,
    };
    QCOMPARE(expected.size(), std::size_t{54});

    App app;
    const WindowWidgets w(app);
    // EU is selected first, showing that the manual's text does not depend on the chosen region.
    w.region_var->setCurrentText(QStringLiteral("EU"));
    QTest::mouseClick(w.manual_btn, Qt::LeftButton);
    const auto windows = manual_windows();
    QCOMPARE(windows.size(), std::size_t{1});
    QCOMPARE(windows[0]->size(), QSize(720, 560));
    // The manual is parented to the main window, at 720 by 560.
    QVERIFY(windows[0]->parentWidget() == &app);
    auto* pane = windows[0]->findChild<QPlainTextEdit*>();
    QVERIFY(pane != nullptr);

    const QStringList lines = pane->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 55);  // a line break ends the last line
    for (std::size_t i = 0; i < expected.size(); ++i) {
      QCOMPARE(lines[static_cast<int>(i)], q(expected[i]));
    }
    QVERIFY(lines.last().isEmpty());
    // manual_text() must return exactly what the pane shows, final line break included.
    QCOMPARE(pane->toPlainText(), q(manual_text()));
  }

  // Each press opens a new window with the same text. Neither is modal, and typing cannot change
  // either text.
  void manual_is_read_only_and_opens_anew_each_time() {
    App app;
    const WindowWidgets w(app);
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app, kWait));
    auto* manual_button = w.manual_btn;
    QTest::mouseClick(manual_button, Qt::LeftButton);
    QTest::mouseClick(manual_button, Qt::LeftButton);
    const auto windows = manual_windows();
    QCOMPARE(windows.size(), std::size_t{2});
    QVERIFY(windows[0] != windows[1]);
    auto* first = windows[0]->findChild<QPlainTextEdit*>();
    auto* second = windows[1]->findChild<QPlainTextEdit*>();
    QCOMPARE(first->toPlainText(), second->toPlainText());
    QVERIFY(first->isReadOnly());

    const QString before = first->toPlainText();
    first->setFocus();
    // Typing, Backspace and Delete must all leave the text as it was.
    QTest::keyClicks(first, QStringLiteral("typed"));
    QTest::keyClick(first, Qt::Key_Backspace);
    QTest::keyClick(first, Qt::Key_Delete);
    QCOMPARE(first->toPlainText(), before);

    // Its web addresses are links: a press on one opens it, a press elsewhere does nothing.
    QVERIFY(QTest::qWaitForWindowExposed(windows[0], kWait));
    const QString link = QString::fromUtf8(WHATSAPP_LINK);
    const int at = static_cast<int>(before.indexOf(link));
    QTextCursor on_link(first->document());
    // Three characters into the link, so the click lands inside it. The second click lands three
    // characters into the title, which is not a link.
    on_link.setPosition(at + 3);
    opened_urls.clear();
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "record_url");
    QTest::mouseClick(first->viewport(), Qt::LeftButton, {}, first->cursorRect(on_link).center());
    QTextCursor on_title(first->document());
    on_title.setPosition(static_cast<int>(before.indexOf(QStringLiteral("Mirava Project"))) + 3);
    QTest::mouseClick(first->viewport(), Qt::LeftButton, {}, first->cursorRect(on_title).center());
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    // Exactly one URL was opened, the link's, and the clicks did not alter the text.
    QCOMPARE(opened_urls.size(), std::size_t{1});
    QCOMPARE(opened_urls.front(), QUrl(link));
    QCOMPARE(first->toPlainText(), before);

    // Not modal: the main window still acts.
    QVERIFY(!windows[0]->isModal());
    QTest::mouseClick(w.same_account, Qt::LeftButton);
    QVERIFY(!w.same_account->isChecked());
  }

  // One keyring is shared by four App lifetimes, standing for the same keyring across program
  // starts. Each block's windows read what the previous block's left behind.
  void settings_come_back_and_tokens_only_through_the_keyring() {
    auto keyring = std::make_shared<TestKeyring>();
    {
      RunnerLog calls;
      App app(REGIONS, recording_runner(calls));
      app.set_token_store(keyring);
      const WindowWidgets w(app);
      QVERIFY(w.remember_tokens->isEnabled());
      QVERIFY(!w.remember_tokens->isChecked());
      // Choosing the typed-server entry brings the address fields into use; their values must come
      // back at the next start.
      w.region_var->setCurrentText(QString::fromUtf8(OTHER_SERVER));
      w.portal_url->setText(QStringLiteral("https://kf.example.org/"));
      w.intake_url->setText(QStringLiteral("https://kc.example.org"));
      w.same_account->setChecked(false);
      w.src_token->setText(QStringLiteral("src-secret-4711"));
      w.dest_token->setText(QStringLiteral("dest-secret-0815"));
      w.src_uid->setText(QStringLiteral("aRemembered"));
      w.jobs->setCurrentText(QStringLiteral("4"));
      app.start_transfer();
      wait_finished(app);
      QCOMPARE(calls.calls().size(), std::size_t{1});
      // The Parallel transfers choice "4" reaches the run as the integer 4.
      QCOMPARE(calls.calls()[0].jobs, 4);
      // Remember tokens is off: no file of the settings folder or of the program's log folder
      // holds a token, and the keyring holds none.
      for (const char* token : {"src-secret-4711", "dest-secret-0815"}) {
        // Both the settings folder and the program's log folder are searched, so a token written
        // anywhere as plain text would be caught.
        QVERIFY(!any_file_holds(root_->settings_folder(), token));
        QVERIFY(!any_file_holds(root_->path() / ".log", token));
      }
      QVERIFY(!keyring->stored.has_value());
      // The UID is found there, which shows that the settings were written and that the search for
      // tokens is meaningful.
      QVERIFY(any_file_holds(root_->settings_folder(), "aRemembered"));
    }
    {
      // The next start: the settings come back, the tokens do not.
      App app;
      app.set_token_store(keyring);
      const WindowWidgets w(app);
      // A new App reads the choices saved by the first one. Both token fields stay empty because
      // nothing was stored in the keyring.
      QCOMPARE(w.region_var->currentText(), QString::fromUtf8(OTHER_SERVER));
      QCOMPARE(w.portal_url->text(), QStringLiteral("https://kf.example.org/"));
      QCOMPARE(w.intake_url->text(), QStringLiteral("https://kc.example.org"));
      QVERIFY(!w.same_account->isChecked());
      QVERIFY(w.dest_token->isEnabled());
      QCOMPARE(w.src_uid->text(), QStringLiteral("aRemembered"));
      QCOMPARE(w.jobs->currentText(), QStringLiteral("4"));
      QVERIFY(w.src_token->text().isEmpty());
      QVERIFY(w.dest_token->text().isEmpty());

      // Remember tokens on: they go to the keyring, and still to no file.
      RunnerLog calls;
      // A second window in the same block, with its own runner. It starts from the same saved
      // choices.
      App remembering(REGIONS, recording_runner(calls));
      remembering.set_token_store(keyring);
      const WindowWidgets r(remembering);
      r.remember_tokens->setChecked(true);
      r.src_token->setText(QStringLiteral("src-secret-4711"));
      r.dest_token->setText(QStringLiteral("dest-secret-0815"));
      r.portal_url->setText(QStringLiteral("https://kf.example.org"));
      remembering.start_transfer();
      wait_finished(remembering);
      // Checked after the run. Both tokens are in the keyring and still in no settings file.
      QVERIFY(keyring->stored.has_value());
      QCOMPARE(keyring->stored->src, QStringLiteral("src-secret-4711"));
      QCOMPARE(keyring->stored->dest, QStringLiteral("dest-secret-0815"));
      QVERIFY(!any_file_holds(root_->settings_folder(), "src-secret-4711"));
    }
    {
      // ... and are read back from it at the next start.
      App app;
      app.set_token_store(keyring);
      const WindowWidgets w(app);
      // With tokens stored, the box starts ticked and both fields are filled from the keyring.
      QVERIFY(w.remember_tokens->isChecked());
      QCOMPARE(w.src_token->text(), QStringLiteral("src-secret-4711"));
      QCOMPARE(w.dest_token->text(), QStringLiteral("dest-secret-0815"));
      // Turned off, the keyring forgets them at once.
      w.remember_tokens->setChecked(false);
      // TestKeyring erases synchronously, so the effect is visible as soon as setChecked returns.
      QVERIFY(!keyring->stored.has_value());
    }
    {
      // Without a keyring the box cannot be ticked, and says why.
      App app;
      // An unusable keyring disables the box and puts the probe's reason in its tooltip.
      app.set_token_store(std::make_shared<TestKeyring>(false));
      const WindowWidgets w(app);
      QVERIFY(!w.remember_tokens->isEnabled());
      QCOMPARE(w.remember_tokens->toolTip(), QStringLiteral("No keyring answers here."));
    }
  }

  // Uses the real system store. Its callbacks may come later, hence the QTRY waits. A machine
  // whose probe reports no keyring skips the test.
  void the_system_keyring_stores_and_reads_back() {
    auto keyring = system_token_store();
    std::optional<std::pair<bool, QString>> probed;
    keyring->probe([&probed](bool usable, const QString& why) { probed.emplace(usable, why); });
    QTRY_VERIFY_WITH_TIMEOUT(probed.has_value(), kWait);
    if (!probed->first)
      QSKIP(qPrintable(QStringLiteral("this machine has no keyring: ") + probed->second));
    std::optional<QString> saved;
    // An empty failure text means the tokens were saved.
    keyring->save({QStringLiteral("s-test"), QStringLiteral("d-test")},
                  [&saved](const QString& failure) { saved = failure; });
    QTRY_VERIFY_WITH_TIMEOUT(saved.has_value(), kWait);
    QVERIFY2(saved->isEmpty(), qPrintable(*saved));
    // The outer optional says the callback has come, and the inner one says tokens were found.
    std::optional<std::optional<Tokens>> loaded;
    keyring->load([&loaded](std::optional<Tokens> tokens) { loaded = tokens; });
    QTRY_VERIFY_WITH_TIMEOUT(loaded.has_value(), kWait);
    QVERIFY(loaded->has_value());
    QCOMPARE((*loaded)->src, QStringLiteral("s-test"));
    bool erased = false;
    // The test entry is erased at the end so that nothing is left in the real keyring.
    keyring->erase([&erased] { erased = true; });
    QTRY_VERIFY_WITH_TIMEOUT(erased, kWait);
  }

  // The cancel token reaches the runner. Stop sets it, the runner ends with Interrupted, and the
  // window shows the stopped status and line.
  void jobs_reach_the_run_and_stop_sets_its_token() {
    RunnerLog calls;
    std::atomic<bool> saw_cancel{false};
    // The runner waits for the token as a real run would, and ends the way a real run does.
    App app(REGIONS, [&calls, &saw_cancel](const run::RunOptions& options) {
      calls.add(options);
      while (!options.cancel->cancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      saw_cancel = true;
      throw Interrupted{};
    });
    const WindowWidgets w(app);
    w.jobs->setCurrentText(QStringLiteral("8"));
    w.src_token->setText(QStringLiteral("t"));
    w.src_uid->setText(QStringLiteral("u"));
    QVERIFY(!w.stop_btn->isEnabled());
    app.start_transfer();
    QVERIFY(w.stop_btn->isEnabled());
    // The jobs choice is locked while the run goes on and unlocked again after it ends.
    QVERIFY(!w.jobs->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(calls.calls().size(), std::size_t{1}, kWait);
    QCOMPARE(calls.calls()[0].jobs, 8);
    QVERIFY(calls.calls()[0].cancel != nullptr);
    QTest::mouseClick(w.stop_btn, Qt::LeftButton);
    QVERIFY(wait_until_ended(app));
    QVERIFY(saw_cancel);
    QCOMPARE(w.status->text(), QStringLiteral("Stopped \u2014 nothing was copied."));
    QVERIFY(w.log->toPlainText().endsWith(QStringLiteral("\U0001F6D1 Stopping run\n")));
    QVERIFY(!w.stop_btn->isEnabled());
    QVERIFY(w.jobs->isEnabled());
  }

  // Captions are gathered from the labels' buddies. Each field must have its caption, and its
  // accessible name must be the caption without the colon.
  void every_field_is_named_by_its_caption() {
    App app;
    const WindowWidgets w(app);
    QMap<QWidget*, QString> captions;
    for (auto* label : app.findChildren<QLabel*>()) {
      if (label->buddy() != nullptr)
        captions[label->buddy()] = label->text();
    }
    const std::vector<std::pair<QWidget*, QString>> fields = {
        {w.region_var, QStringLiteral("Region:")},
        {w.portal_url, QStringLiteral("Project service:")},
        {w.intake_url, QStringLiteral("Collection service:")},
        {w.src_token, QStringLiteral("Source API Token:")},
        {w.src_uid, QStringLiteral("Source Asset UID:")},
        {w.dest_token, QStringLiteral("Destination API Token:")},
        {w.jobs, QStringLiteral("Parallel transfers:")},
    };
    for (const auto& [field, caption] : fields) {
      QCOMPARE(captions.value(field), caption);
      // chopped(1) drops the trailing colon: "Region:" becomes "Region".
      QCOMPARE(field->accessibleName(), caption.chopped(1));
    }
    // Controls with no caption must still have an accessible name.
    for (QWidget* widget : std::initializer_list<QWidget*>{
             w.start_btn, w.stop_btn, w.clear_log_btn, w.manual_btn, w.status, w.log, w.progress}) {
      QVERIFY2(!widget->accessibleName().isEmpty(), qPrintable(widget->objectName()));
    }
  }

  // Each row pairs text produced here with the text expected. Events are given fixed times, so the
  // results never depend on the clock.
  void progress_and_closing_texts_data() {
    QTest::addColumn<QString>("got");
    QTest::addColumn<QString>("expected");
    auto row = [](const char* name, const std::string& got, const char* expected) {
      QTest::newRow(name) << q(got) << QString::fromUtf8(expected);
    };
    // A comma goes between each group of three digits from the right: 1234567 becomes 1,234,567,
    // and below 1000 nothing is added.
    row("grouped 0", grouped(0), "0");
    row("grouped 30", grouped(30), "30");
    row("grouped 999", grouped(999), "999");
    row("grouped 1000", grouped(1000), "1,000");
    row("grouped 1200", grouped(1200), "1,200");
    row("grouped 123456", grouped(123456), "123,456");
    row("grouped 1234567", grouped(1234567), "1,234,567");
    // Under a minute is worded as such. 185 s gives about 3 min, and 7,500 s gives 2 h 5 min.
    row("left 30 s", time_left_text(30), "less than a minute left");
    row("left 3 min", time_left_text(185), "about 3 min left");
    row("left 2 h", time_left_text(2 * 3600 + 5 * 60), "about 2 h 5 min left");

    using Kind = RunEvent::Kind;
    // Every event is given this one time point, so the rate comes only from the time passed to
    // status_text.
    const auto t0 = RunProgress::Clock::time_point{};
    RunProgress during;
    auto event = [](Kind kind, const std::string& step = {}, long long total = -1) {
      RunEvent e{kind};
      e.step = step;
      e.total = total;
      e.status = 200;
      return e;
    };
    during.on_event(event(Kind::step_begun, "attachments"), t0);
    during.on_event(event(Kind::totals, "submissions", 3000), t0);
    for (int i = 0; i < 140; ++i) {
      RunEvent file = event(Kind::file_downloaded);
      // 140 file events over 70 distinct uuids: the status counts 140 files while the bar shows
      // 70.
      file.uuid = "u" + std::to_string(i % 70);
      during.on_event(file, t0);
    }
    row("downloading", during.status_text(t0), "Downloading attachments \u2014 140 files");
    QTest::newRow("bar while downloading")
        << QString::number(during.bar().value) << QStringLiteral("70");
    during.on_event(event(Kind::step_begun, "submissions"), t0);
    for (int i = 0; i < 1200; ++i)
      during.on_event(event(Kind::submission_posted), t0);
    // 1,200 in 80 s: 1,800 more take 120 s.
    row("posting", during.status_text(t0 + std::chrono::seconds(80)),
        "Posting submissions \u2014 1,200 of 3,000 submissions \u00b7 140 files \u00b7 about 2 min "
        "left");
    QTest::newRow("bar while posting")
        << QStringLiteral("%1/%2").arg(during.bar().value).arg(during.bar().maximum)
        << QStringLiteral("1200/3000");

    // A checked copy with nothing missing gives the complete text with both counts.
    check::Report whole;
    whole.dest_exists = whole.dest_deployed = true;
    whole.counts.submissions_src = 30;
    whole.counts.files_src = 14;
    Ending done;
    done.dest_uid = "aNew";
    done.report = whole;
    row("complete", ending_status(done),
        "Finished \u2014 copy complete: 30 of 30 submissions, 14 of 14 files");
    check::Report lacking = whole;
    // The missing submissions' own files count with the files missing from the others.
    lacking.counts.submissions_missing = 2;
    // 1 file missing from posted submissions plus 2 belonging to the missing submissions gives the
    // 3 files in the text.
    lacking.counts.files_missing = 1;
    lacking.counts.files_of_missing_submissions = 2;
    lacking.differences.push_back({check::Kind::submission_missing, "x", "", "", ""});
    done.report = lacking;
    row("incomplete", ending_status(done),
        "Finished \u2014 copy incomplete: 2 submissions and 3 files missing. Press Start to "
        "complete it.");
    // The same report after a stopped run; only the first word changes.
    Ending stopped = done;
    stopped.run = Ending::Run::stopped;
    row("stopped, incomplete", ending_status(stopped),
        "Stopped \u2014 copy incomplete: 2 submissions and 3 files missing. Press Start to "
        "complete it.");
    // One submission and no files missing: the files part is dropped, the noun becomes singular,
    // and the differing statuses follow after a semicolon.
    lacking.counts.submissions_missing = 1;
    lacking.counts.files_missing = 0;
    lacking.counts.files_of_missing_submissions = 0;
    lacking.counts.statuses_differing = 4;
    lacking.differences.push_back({check::Kind::status_differs, "y", "", "a", "b"});
    done.report = lacking;
    row("one submission, statuses", ending_status(done),
        "Finished \u2014 copy incomplete: 1 submission missing; 4 validation statuses differ. "
        "Press Start to complete it.");
    // A failed run with a copy but no report: the copy could not be checked.
    Ending unchecked;
    unchecked.run = Ending::Run::failed;
    unchecked.dest_uid = "aNew";
    row("not checked", ending_status(unchecked),
        "Stopped \u2014 the copy could not be checked. Press Start to complete it.");
  }

  void progress_and_closing_texts() {
    QFETCH(QString, got);
    QFETCH(QString, expected);
    QCOMPARE(got, expected);
  }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
