/*
 * The main window of the graphical front end and the thread that carries out a run. Start checks
 * the fields, writes the configuration, saves the settings and tokens, and looks up the copies
 * record; an earlier copy is first checked with the server on a helper thread and then put to the
 * user. _launch starts _run_main on a worker thread. There the runner reports to an Observer,
 * which writes the record at once and posts each event to the window's thread. After the run, a
 * muted check decides whether the copy is complete, and _on_done posts the closing status.
 * running_, cancel_, check_cancel_ and progress_model_ are shared by these steps, and every change
 * to the widgets is made on the window's thread through queued calls.
 */
#include "gui/app.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <exception>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <system_error>
#include <utility>

#include "errors.hpp"
#include "gui/launch.hpp"
#include "gui/look.hpp"
#include "gui/manual.hpp"
#include "gui/text_redirect.hpp"
#include "helpers/config.hpp"
#include "helpers/records.hpp"
#include "net/http.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace mirava::gui {

namespace {

// The log pane asks for 20 lines of height; the window decides how much it really gets,
// but never fewer than four, so that the run's latest lines stay in sight.
class LogPane : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;

  QSize sizeHint() const override { return {QPlainTextEdit::sizeHint().width(), lines_high(20)}; }
  QSize minimumSizeHint() const override {
    return {QPlainTextEdit::minimumSizeHint().width(), lines_high(4)};
  }

 private:
  // Adds two frame widths and two document margins, one pair for the top and one for the bottom.
  // For example, 4 lines at a 16-pixel spacing with a frame of 1 and a margin of 4 give 4*16 + 2 +
  // 8 = 74 pixels.
  int lines_high(int lines) const {
    const int frame = 2 * frameWidth() + 2 * static_cast<int>(document()->documentMargin());
    return lines * QFontMetrics(font()).lineSpacing() + frame;
  }
};

// The status label: two lines high whatever it shows, so that the window does not change its
// height as a run goes on, and as wide as half of a long closing status, which then takes both
// lines. Its height does not depend on its width, so the layout can give it any width.
class StatusLabel : public QLabel {
 public:
  StatusLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  }
  // Turning off height-for-width stops the layout from asking the wrapped label for more height at
  // narrow widths, so the two-line height of sizeHint holds.
  bool hasHeightForWidth() const override { return false; }
  int heightForWidth(int) const override { return -1; }
  // The width is half the advance of the longest closing status plus one average character, so
  // that status wraps onto two lines. The height is two line spacings plus the vertical margins.
  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    const QString longest = QStringLiteral(
        "Stopped \u2014 copy incomplete: 12,000 submissions and 30,000 files missing. Press Start "
        "to complete it.");
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(longest) / 2 + metrics.averageCharWidth() + margins.left() +
                margins.right(),
            2 * metrics.lineSpacing() + margins.top() + margins.bottom()};
  }
  // A minimum equal to the hint keeps the layout from squeezing the label below two lines or below
  // half that status's width.
  QSize minimumSizeHint() const override { return sizeHint(); }
};

// Sets the object name, through which style sheets and lookups such as findChild reach the widget,
// and hands back the same pointer so it can be used inline.
template <typename Widget>
Widget* named(Widget* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// A stream buffer that takes everything and keeps nothing: the check after a run says what it
// found through the closing status, not through its own printed lines.
class Discard : public std::streambuf {
 protected:
  // Counts every byte as written and accepts every character, so a stream writing here never goes
  // into a failed state.
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

class Silenced {
 public:
  // discard_ is declared before out_ and err_, so it is built before its address goes to rdbuf.
  // rdbuf returns the buffer it replaces, and the destructor puts that buffer back. Inside a
  // capture, what comes back is the capture's buffer.
  Silenced() : out_(std::cout.rdbuf(&discard_)), err_(std::cerr.rdbuf(&discard_)) {}
  ~Silenced() {
    std::cout.rdbuf(out_);
    std::cerr.rdbuf(err_);
  }
  Silenced(const Silenced&) = delete;
  Silenced& operator=(const Silenced&) = delete;

 private:
  Discard discard_;
  std::streambuf* out_;
  std::streambuf* err_;
};

// True once one line is not blank. A missing or unreadable file gives no line, so the answer is
// false.
bool failures_listed() {
  std::ifstream in(Config::FAILURES_LOCATION(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!strip_whitespace(line).empty())
      return true;
  }
  return false;
}

// Whether the destination still holds the project an earlier Start made: it is asked for with
// the destination's token. Only a clear "not found" counts as gone; no answer, or any other,
// leaves the question to the user.
enum class Found { there, gone, unknown };
// Makes one retry with a 10-second connect timeout and a 20-second stall limit. A 404 means gone
// and any status below 300 means there. Any other status, or any exception thrown by the request,
// means unknown.
Found find_project(const RegionAddresses& region, const std::string& token,
                   const std::string& uid) {
  http::Request request;
  request.method = "GET";
  request.url = region.portal + "/api/v2/assets/" + uid + "/";
  request.headers = {{"Authorization", "Token " + token}};
  request.params = {{"format", "json"}};
  http::Limits limits;
  limits.retries = 1;
  limits.connect_timeout = std::chrono::seconds(10);
  limits.stall_time = std::chrono::seconds(20);
  try {
    const http::Response response = http::send(request, limits);
    if (response.status == 404)
      return Found::gone;
    return response.status < 300 ? Found::there : Found::unknown;
  } catch (const std::exception&) {
    return Found::unknown;
  }
}

// Keeps the first ten characters and the five that start at position 11, on the layout of the
// example. A string shorter than 16 characters is shown as it stands.
QString when_text(const std::string& when) {
  // "2024-05-14T08:03:51Z" -> "2024-05-14 08:03 UTC"
  if (when.size() >= 16)
    return qs(when.substr(0, 10) + " " + when.substr(11, 5) + " UTC");
  return qs(when);
}

// Both _restore_settings and _save_settings open this same user-scope INI file afresh through this
// function.
QSettings window_settings() {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("mirava"),
                   QStringLiteral("mirava-duplicator"));
}

}  // namespace

// Receives the run's events on the worker's thread. What the record needs is done there at once,
// so that a copy is known even when the program is ended in the middle of its run; the rest
// goes to the window's thread in order, for the progress it shows.
class App::Observer : public RunObserver {
 public:
  // plan_ is a reference, so the Plan must outlive the observer. In _run_main both live in the
  // worker's own frame.
  Observer(App* window, const Plan& plan) : window_(window), plan_(plan) {}

  void on_event(const RunEvent& event) override {
    // steps_seen lets _run_main tell a sync that began and then ended early from one that was
    // refused before any step.
    if (event.kind == RunEvent::Kind::step_begun)
      steps_seen = true;
    // The record entry is written on the worker's thread with complete set to false. If the record
    // fails, the failure is only printed and the run goes on.
    if (event.kind == RunEvent::Kind::project_created) {
      dest_uid = event.uuid;
      name = event.text;
      copies_record::Copy copy = plan_.copy;
      copy.dest_uid = dest_uid;
      copy.name = name;
      copy.when = copies_record::now_text();
      copy.complete = false;
      try {
        copies_record::remember(copy);
      } catch (const Failure& failure) {
        std::cerr << failure.what() << std::endl;
      }
    }
    // The event is copied into the posted call. Through the QPointer, the call does nothing if the
    // window is gone by the time the window's thread runs it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [window = window_, event] {
          if (window)
            window->_on_event(event);
        },
        Qt::QueuedConnection);
  }

  // These are written on the worker's thread during runner_ and read by _run_main on that same
  // thread after runner_ returns.
  bool steps_seen = false;
  std::string dest_uid;
  std::string name;

 private:
  QPointer<App> window_;
  const Plan& plan_;
};

App::App(RegionTable regions, Runner runner, QWidget* parent)
    : QWidget(parent), regions_(std::move(regions)), runner_(std::move(runner)) {
  show_error_ = [this](const QString& title, const QString& text) {
    QMessageBox::critical(this, title, text);
  };
  // When there are two or more buttons, the last one takes the reject role and becomes the escape
  // button, and the first is the default. The result is the index of the clicked button in the
  // list, or -1 if none matches. With {Complete, New, Cancel}, Escape gives 2.
  ask_ = [this](const QString& title, const QString& text, const QStringList& buttons) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, this);
    std::vector<QAbstractButton*> added;
    for (int i = 0; i < buttons.size(); ++i) {
      const auto role = i == buttons.size() - 1 && buttons.size() > 1 ? QMessageBox::RejectRole
                                                                      : QMessageBox::AcceptRole;
      QPushButton* button = box.addButton(buttons[i], role);
      button->setAccessibleName(buttons[i]);
      added.push_back(button);
    }
    box.setDefaultButton(static_cast<QPushButton*>(added.front()));
    box.setEscapeButton(added.back());
    box.exec();
    for (std::size_t i = 0; i < added.size(); ++i) {
      if (box.clickedButton() == added[i])
        return static_cast<int>(i);
    }
    return -1;
  };

  setWindowTitle(QString::fromUtf8(APP_TITLE));

  // Failures to create the folder or to change directory go into ignored, so the window still
  // opens when they fail.
  std::error_code ignored;
  project_dir_ = Config::BASE_DIR();
  // The log folder is made first: a per-user program folder does not exist before the first
  // start, and the working directory (where the attachment cache goes) must be that folder.
  std::filesystem::create_directories(Config::LOG_LOCATION(), ignored);
  std::filesystem::current_path(project_dir_, ignored);

  worker_.reset();
  _build_ui();
  _restore_settings();
  _fit_to_screen();
  // This must come after _build_ui, because installing the store disables remember_tokens_ and
  // probes the keyring asynchronously.
  set_token_store(system_token_store());
}

// Detaching keeps the destruction of a joinable std::thread from calling std::terminate.
App::~App() {
  // A run still going on keeps going; the process is about to end anyway.
  if (worker_ && worker_->joinable())
    worker_->detach();
}

void App::set_error_box(ErrorBox show_error) {
  show_error_ = std::move(show_error);
}

void App::set_question_box(QuestionBox ask) {
  ask_ = std::move(ask);
}

// Each callback compares tokens_ with the store it was started for. An answer from a store that
// has since been replaced, or one that arrives after the window is gone, is dropped.
void App::set_token_store(std::shared_ptr<TokenStore> store) {
  tokens_ = std::move(store);
  keyring_usable_ = false;
  remember_tokens_->setEnabled(false);
  remember_tokens_->setToolTip(QStringLiteral("Looking for the system\u2019s keyring\u2026"));
  const QPointer<App> window(this);
  const std::shared_ptr<TokenStore> asked = tokens_;
  asked->probe([window, asked](bool usable, const QString& why_not) {
    if (!window || window->tokens_ != asked)
      return;
    window->keyring_usable_ = usable;
    window->remember_tokens_->setEnabled(usable);
    window->remember_tokens_->setToolTip(
        usable ? QStringLiteral("Keep both tokens in the system\u2019s keyring for the next start")
               : why_not);
    // Tokens are loaded only when the probe finds the keyring usable and the user had asked to
    // remember them.
    if (!usable || !window->remember_tokens_->isChecked())
      return;
    asked->load([window, asked](std::optional<Tokens> tokens) {
      if (!window || window->tokens_ != asked || !tokens)
        return;
      // What the user typed meanwhile is not replaced.
      if (window->src_token_->text().isEmpty())
        window->src_token_->setText(tokens->src);
      if (window->dest_token_->text().isEmpty())
        window->dest_token_->setText(tokens->dest);
    });
  });
}

// ---------------------------------------------------------------------------------------
// The six areas of the window, top to bottom; only the log pane takes the height the
// window gains.

void App::_build_ui() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  _build_header(root);
  _build_contact_line(root);
  _build_form(root);
  _build_buttons(root);
  _build_status_line(root);
  // Only the log area is added with a stretch, so it alone takes the height the window gains.
  _build_log_pane(root);
}

void App::_build_header(QVBoxLayout* root) {
  auto* header = new QGridLayout;
  header->setContentsMargins(12, 6, 12, 6);
  header->setSpacing(0);
  auto* title = named(new QLabel(QString::fromUtf8(APP_TITLE), this), "title");
  QFont title_font = ui_font(16);
  title_font.setBold(true);
  title->setFont(title_font);
  auto* tag = named(new QLabel(QString::fromUtf8(DEV_TAG), this), "dev_tag");
  QFont tag_font = ui_font(9);
  tag_font.setItalic(true);
  tag->setFont(tag_font);
  tag->setContentsMargins(0, 0, 0, 2);
  header->addWidget(title, 0, 0, Qt::AlignLeft);
  header->addWidget(tag, 1, 0, Qt::AlignLeft);
  root->addLayout(header);
}

void App::_build_contact_line(QVBoxLayout* root) {
  // A LinkLabel whose click opens the contact address with the desktop's URL handler.
  auto* contact = row_layout(14, 0, 14, 4);
  contact->addWidget(new QLabel(QStringLiteral("Contact:"), this));
  contact->addSpacing(6);
  auto* link =
      named(new LinkLabel(
                QStringLiteral("WhatsApp"),
                [] { QDesktopServices::openUrl(QUrl(QString::fromUtf8(WHATSAPP_LINK))); }, this),
            "contact_link");
  link->setStyleSheet(QStringLiteral("color: #0a7c1f;"));
  QFont link_font = ui_font(10);
  link_font.setUnderline(true);
  link->setFont(link_font);
  link->setCursor(Qt::PointingHandCursor);
  link->setAccessibleName(QStringLiteral("Contact on WhatsApp"));
  contact->addWidget(link);
  contact->addStretch(1);
  root->addLayout(contact);
}

void App::_build_form(QVBoxLayout* root) {
  auto* form = new QGridLayout;
  form->setContentsMargins(12, 6, 12, 6);
  form->setHorizontalSpacing(0);
  form->setVerticalSpacing(2);
  // Only column 3 stretches, so fields that span columns 1 to 3 widen with the window while the
  // captions keep their width.
  form->setColumnStretch(3, 1);

  region_var_ = named(new QComboBox(this), "region_var");
  region_var_->setEditable(false);
  // Regions are listed in the order of regions_, and the other-server choice comes last. If there
  // is no Global entry, findText returns -1 and setCurrentIndex(-1) leaves nothing selected.
  for (const auto& [name, addresses] : regions_)
    region_var_->addItem(qs(name));
  region_var_->addItem(QString::fromUtf8(OTHER_SERVER));
  region_var_->setCurrentIndex(region_var_->findText(QStringLiteral("Global")));
  region_var_->setMinimumContentsLength(14);
  region_var_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // This is connected after the first selection is made, so that selection does not call
  // _region_changed. The call at the end of this method does it instead.
  connect(region_var_, &QComboBox::currentIndexChanged, this, [this] { _region_changed(); });
  auto* region_cell = row_layout(0, 0, 16, 0);
  region_cell->addWidget(region_var_);

  same_account_ =
      named(new QCheckBox(QStringLiteral("Same account (use Source token for Destination)"), this),
            "same_account");
  same_account_->setChecked(true);
  connect(same_account_, &QCheckBox::toggled, this, [this] { _toggle_same_account(); });

  // Every character of a token shows as U+2022, whatever bullet the style would choose.
  const QString bullet_mask = QStringLiteral("QLineEdit { lineedit-password-character: 8226; }");

  src_token_ = named(new QLineEdit(this), "src_token");
  src_token_->setEchoMode(QLineEdit::Password);
  src_token_->setStyleSheet(bullet_mask);
  src_token_->setMinimumWidth(char_width(src_token_, 70));

  src_uid_ = named(new QLineEdit(this), "src_uid");
  src_uid_->setFixedWidth(char_width(src_uid_, 40));

  remember_tokens_ =
      named(new QCheckBox(QStringLiteral("Remember tokens"), this), "remember_tokens");
  // Erasing is asked for only when the probe has found the keyring usable.
  connect(remember_tokens_, &QCheckBox::toggled, this, [this](bool on) {
    // Turned off: the keyring forgets them at once, not at the next Start.
    if (!on && keyring_usable_)
      tokens_->erase([] {});
  });

  dest_token_ = named(new QLineEdit(this), "dest_token");
  dest_token_->setEchoMode(QLineEdit::Password);
  dest_token_->setStyleSheet(bullet_mask);
  dest_token_->setMinimumWidth(char_width(dest_token_, 70));

  // Another server: its two addresses, in one row that only that choice shows.
  other_server_row_ = named(new QWidget(this), "other_server_row");
  auto* other = row_layout(0, 0, 0, 0);
  other_server_row_->setLayout(other);
  portal_url_ = named(new QLineEdit(other_server_row_), "portal_url");
  intake_url_ = named(new QLineEdit(other_server_row_), "intake_url");
  portal_url_->setPlaceholderText(QStringLiteral("https://"));
  intake_url_->setPlaceholderText(QStringLiteral("https://"));
  auto* collection_caption = new QLabel(QStringLiteral("Collection service:"), other_server_row_);
  collection_caption->setContentsMargins(10, 0, 6, 0);
  collection_caption->setBuddy(intake_url_);
  other->addWidget(portal_url_, 1);
  other->addWidget(collection_caption);
  other->addWidget(intake_url_, 1);

  // A little room between each caption and its field, so that the longest caption does not
  // touch its field. Each caption names its field for assistive technology, and its mnemonic
  // moves the focus there.
  auto label = [this](const char* text, QWidget* buddy) {
    auto* caption = new QLabel(QString::fromUtf8(text), this);
    caption->setContentsMargins(0, 0, 6, 0);
    caption->setBuddy(buddy);
    // chopped(1) drops the trailing colon, so "Region:" gives its field the accessible name
    // "Region".
    buddy->setAccessibleName(QString::fromUtf8(text).chopped(1));
    return caption;
  };
  auto* portal_caption = label("Project service:", portal_url_);
  // Named directly, because its caption is built inside the row and not through label.
  intake_url_->setAccessibleName(QStringLiteral("Collection service"));
  form->addWidget(label("Region:", region_var_), 0, 0, Qt::AlignLeft);
  form->addLayout(region_cell, 0, 1, Qt::AlignLeft);
  form->addWidget(same_account_, 0, 2, 1, 2, Qt::AlignLeft);
  form->addWidget(portal_caption, 1, 0, Qt::AlignLeft);
  form->addWidget(other_server_row_, 1, 1, 1, 3);
  form->addWidget(label("Source API Token:", src_token_), 2, 0, Qt::AlignLeft);
  form->addWidget(src_token_, 2, 1, 1, 3);
  form->addWidget(label("Source Asset UID:", src_uid_), 3, 0, Qt::AlignLeft);
  form->addWidget(src_uid_, 3, 1, Qt::AlignLeft);
  form->addWidget(remember_tokens_, 3, 2, 1, 2, Qt::AlignLeft);
  form->addWidget(label("Destination API Token:", dest_token_), 4, 0, Qt::AlignLeft);
  form->addWidget(dest_token_, 4, 1, 1, 3);
  root->addLayout(form);
  // The caption goes and comes with its row.
  portal_caption->setObjectName(QStringLiteral("portal_caption"));
  // Both signals were connected only after their first values were set. These calls bring the
  // destination token field and the other-server row into line with those values.
  _toggle_same_account();
  _region_changed();
}

void App::_build_buttons(QVBoxLayout* root) {
  auto* buttons = row_layout(12, 6, 12, 6);
  start_btn_ = named(new QPushButton(QStringLiteral("Start"), this), "start_btn");
  start_btn_->setAccessibleName(QStringLiteral("Start"));
  connect(start_btn_, &QPushButton::clicked, this, [this] { start_transfer(); });
  // Enter in a field of the form presses Start, which does nothing while a run is going on.
  for (QLineEdit* field : {src_token_, src_uid_, dest_token_, portal_url_, intake_url_})
    connect(field, &QLineEdit::returnPressed, start_btn_, [this] { start_btn_->click(); });
  stop_btn_ = named(new QPushButton(QStringLiteral("Stop"), this), "stop_btn");
  stop_btn_->setAccessibleName(QStringLiteral("Stop"));
  // Stop stays disabled until _set_running enables it for a run.
  stop_btn_->setEnabled(false);
  connect(stop_btn_, &QPushButton::clicked, this, [this] { stop_transfer(); });
  auto* clear_btn = named(new QPushButton(QStringLiteral("Clear Log"), this), "clear_log_btn");
  clear_btn->setAccessibleName(QStringLiteral("Clear Log"));
  connect(clear_btn, &QPushButton::clicked, this, [this] { log_->clear(); });
  auto* manual_btn = named(new QPushButton(QStringLiteral("User Manual"), this), "manual_btn");
  manual_btn->setAccessibleName(QStringLiteral("User Manual"));
  connect(manual_btn, &QPushButton::clicked, this, [this] { open_manual(); });
  buttons->addWidget(start_btn_);
  buttons->addSpacing(10);
  buttons->addWidget(stop_btn_);
  buttons->addSpacing(10);
  buttons->addWidget(clear_btn);
  buttons->addSpacing(10);
  buttons->addWidget(manual_btn);
  buttons->addStretch(1);
  root->addLayout(buttons);
}

void App::_build_status_line(QVBoxLayout* root) {
  auto* status_line = row_layout(12, 0, 12, 4);
  auto* caption = new QLabel(QStringLiteral("Status:"), this);
  status_line->addWidget(caption);
  status_line->addSpacing(8);
  progress_ = named(new QProgressBar(this), "progress");
  progress_->setFixedWidth(260);
  progress_->setTextVisible(false);
  // An empty bar from 0 to 100 when idle. setRange(0, 0) elsewhere makes the bar show that it is
  // busy, with no extent.
  progress_->setRange(0, 100);
  progress_->reset();
  progress_->setAccessibleName(QStringLiteral("Progress"));
  status_line->addWidget(progress_);
  status_line->addSpacing(10);
  status_ = named(new StatusLabel(QStringLiteral("Ready"), this), "status");
  status_->setAccessibleName(QStringLiteral("Status"));
  status_line->addWidget(status_, 1);
  status_line->addSpacing(10);
  auto* jobs_caption = new QLabel(QStringLiteral("Parallel transfers:"), this);
  jobs_caption->setContentsMargins(0, 0, 6, 0);
  jobs_ = named(new QComboBox(this), "jobs");
  // Start reads the choice back with toInt, and _restore_settings finds it again by its text.
  for (const char* n : {"1", "2", "4", "8"})
    jobs_->addItem(QString::fromLatin1(n));
  jobs_->setAccessibleName(QStringLiteral("Parallel transfers"));
  jobs_caption->setBuddy(jobs_);
  status_line->addWidget(jobs_caption);
  status_line->addWidget(jobs_);
  root->addLayout(status_line);

  // Ticks each second from _launch until _on_done, so the times in the status move on between
  // events. Once Stop is pressed the tick leaves "Stopping…" in place.
  clock_ = new QTimer(this);
  clock_->setInterval(1000);
  connect(clock_, &QTimer::timeout, this, [this] {
    const std::string text = progress_model_.status_text(RunProgress::Clock::now());
    if (running_ && cancel_ && !text.empty() && !cancel_->cancelled())
      status_->setText(qs(text));
  });
}

void App::_build_log_pane(QVBoxLayout* root) {
  auto* log_area = row_layout(12, 6, 12, 6);
  log_ = named(new LogPane(this), "log");
  make_text_pane(log_, log_font(10));
  log_->setAccessibleName(QStringLiteral("Log"));
  log_area->addWidget(log_);
  root->addLayout(log_area, 1);
}

// The window can be no smaller than its areas need, whatever the fonts and the scale, so
// that no text is ever clipped: the minimum size is the layout's own, which the layout keeps
// up to date. It opens at 820 x 620, or smaller on a screen that has less room.
void App::_fit_to_screen() {
  // Polishing and activating the layout first makes the size hints and the minimum size final
  // before the window is resized.
  ensurePolished();
  layout()->activate();
  resize(size_for_screen(this, QSize(820, 620)));
}

// ---------------------------------------------------------------------------------------
// Settings: what the user chose comes back at the next start. The tokens never go into this
// file; they are kept in the system's keyring, and only when the user asks for it.

void App::_restore_settings() {
  // Each value is set only where the widget has a matching entry, so an unknown region or job
  // count leaves the default. Setting the widgets fires their signals, so the other-server row and
  // the destination token field follow the restored choices.
  QSettings settings = window_settings();
  const QString region = settings.value(QStringLiteral("region")).toString();
  if (const int index = region_var_->findText(region); index >= 0)
    region_var_->setCurrentIndex(index);
  portal_url_->setText(settings.value(QStringLiteral("portal_url")).toString());
  intake_url_->setText(settings.value(QStringLiteral("intake_url")).toString());
  src_uid_->setText(settings.value(QStringLiteral("src_uid")).toString());
  same_account_->setChecked(settings.value(QStringLiteral("same_account"), true).toBool());
  remember_tokens_->setChecked(settings.value(QStringLiteral("remember_tokens"), false).toBool());
  if (const int jobs = jobs_->findText(settings.value(QStringLiteral("jobs")).toString());
      jobs >= 0)
    jobs_->setCurrentIndex(jobs);
}

// Text fields are saved trimmed, and sync writes the file at once, before the run starts.
void App::_save_settings() {
  QSettings settings = window_settings();
  settings.setValue(QStringLiteral("region"), region_var_->currentText());
  settings.setValue(QStringLiteral("portal_url"), portal_url_->text().trimmed());
  settings.setValue(QStringLiteral("intake_url"), intake_url_->text().trimmed());
  settings.setValue(QStringLiteral("src_uid"), src_uid_->text().trimmed());
  settings.setValue(QStringLiteral("same_account"), same_account_->isChecked());
  settings.setValue(QStringLiteral("remember_tokens"), remember_tokens_->isChecked());
  settings.setValue(QStringLiteral("jobs"), jobs_->currentText());
  settings.sync();
}

// Nothing happens while the keyring is unusable. When the box is unchecked the stored tokens are
// erased. When it is checked, both trimmed fields are saved, and any failure is logged if the
// window still exists.
void App::_tokens_to_keyring() {
  if (!keyring_usable_)
    return;
  if (!remember_tokens_->isChecked()) {
    tokens_->erase([] {});
    return;
  }
  const QPointer<App> window(this);
  tokens_->save({src_token_->text().trimmed(), dest_token_->text().trimmed()},
                [window](const QString& failure) {
                  if (window && !failure.isEmpty())
                    window->_log(QStringLiteral("The tokens could not be kept in the keyring: ") +
                                 failure + QStringLiteral("\n"));
                });
}

// ---------------------------------------------------------------------------------------
// Actions

void App::_toggle_same_account() {
  dest_token_->setEnabled(!same_account_->isChecked());
}

void App::_region_changed() {
  const bool other = _other_server();
  other_server_row_->setVisible(other);
  if (auto* caption = findChild<QLabel*>(QStringLiteral("portal_caption")))
    caption->setVisible(other);
}

bool App::_other_server() const {
  return region_var_->currentText() == QString::fromUtf8(OTHER_SERVER);
}

// The checks run in a fixed order and stop at the first fault, so only one box is shown. Addresses
// are checked only for another server, and the first one that checked_base_address rejects gets
// the focus.
bool App::_check_fields() {
  const QString title = QString::fromUtf8(APP_TITLE);
  if (src_token_->text().trimmed().isEmpty()) {
    show_error_(title, QStringLiteral("Please enter Source API token."));
    return false;
  }
  if (src_uid_->text().trimmed().isEmpty()) {
    show_error_(title, QStringLiteral("Please enter Source Asset UID."));
    return false;
  }
  if (!same_account_->isChecked() && dest_token_->text().trimmed().isEmpty()) {
    show_error_(title,
                QStringLiteral("Please enter Destination API token (or check Same account)."));
    return false;
  }
  if (_other_server()) {
    for (auto [field, words] : {std::pair{portal_url_, "project service"},
                                std::pair{intake_url_, "collection service"}}) {
      if (checked_base_address(field->text().toStdString()).empty()) {
        show_error_(title, QStringLiteral("Please enter the %1 address of your server, beginning "
                                          "with https:// (for example https://mirava.example.org).")
                               .arg(QString::fromLatin1(words)));
        field->setFocus();
        return false;
      }
    }
  }
  return true;
}

// The steps run in this order: check the fields, clear the earlier refused marks, write the
// configuration (a failure stops here with a box), save the settings and tokens, then look for an
// earlier copy of this source on this server.
void App::start_transfer() {
  if (running_ || !_check_fields())
    return;
  _clear_refused();

  std::filesystem::path cfg_path;
  try {
    cfg_path = _write_config();
    _log(QStringLiteral("Wrote config: ") + qs(path_utf8(cfg_path)) + QStringLiteral("\n"));
  } catch (const std::exception& error) {
    show_error_(QString::fromUtf8(APP_TITLE),
                QStringLiteral("Failed to write config.json:\n") + qs(error.what()));
    return;
  }
  _save_settings();
  _tokens_to_keyring();

  Plan plan;
  plan.region = _selected_region();
  plan.src_token = src_token_->text().trimmed().toStdString();
  plan.dest_token =
      same_account_->isChecked() ? plan.src_token : dest_token_->text().trimmed().toStdString();
  plan.cfg_path = path_utf8(cfg_path);
  plan.jobs = jobs_->currentText().toInt();
  // Source and destination both take the selected region's project service address.
  plan.copy.src_server = plan.region.portal;
  plan.copy.dest_server = plan.region.portal;
  plan.copy.src_uid = src_uid_->text().trimmed().toStdString();

  std::optional<copies_record::Copy> earlier;
  try {
    // If the record cannot be read, the failure is logged and Start goes on as if there were no
    // earlier copy.
    earlier = copies_record::find(plan.copy.src_server, plan.copy.src_uid, plan.copy.dest_server);
  } catch (const Failure& failure) {
    _log(qs(failure.what()) + QStringLiteral("\n"));
  }
  if (!earlier) {
    _launch(std::move(plan));
    return;
  }

  // Whether the earlier copy is still there is asked of the server away from the window's
  // thread; the window waits for the answer with Start disabled.
  _set_running(true);
  stop_btn_->setEnabled(false);
  status_->setText(QStringLiteral("Looking for the earlier copy\u2026"));
  progress_->setRange(0, 0);
  // Replacing worker_ destroys the std::thread it held, and destroying a joinable one would
  // terminate the process, so the old one is detached first.
  if (worker_ && worker_->joinable())
    worker_->detach();
  const QPointer<App> window(this);
  // The plan and the earlier copy are copied into the thread. The answer is posted to the window's
  // thread: a gone project is forgotten and a new copy starts, and any other answer is put to the
  // user.
  worker_ = std::make_unique<std::thread>([window, plan, earlier = *earlier]() mutable {
    const Found found = find_project(plan.region, plan.dest_token, earlier.dest_uid);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [window, plan = std::move(plan), earlier, found]() mutable {
          if (!window)
            return;
          if (found != Found::gone) {
            window->_ask_about_earlier_copy(std::move(plan), earlier);
            return;
          }
          window->_log(QStringLiteral("The earlier copy \u201c%1\u201d (UID %2) is no longer on "
                                      "the server; it is forgotten, and a new copy is made.\n")
                           .arg(qs(earlier.name), qs(earlier.dest_uid)));
          try {
            copies_record::forget(earlier.dest_server, earlier.dest_uid);
          } catch (const Failure& failure) {
            window->_log(qs(failure.what()) + QStringLiteral("\n"));
          }
          window->_launch(std::move(plan));
        },
        Qt::QueuedConnection);
  });
}

// Answer 0 completes the earlier copy, with plan.copy replaced by the recorded entry. Answer 1
// makes a new copy. Any other answer, such as Cancel or Escape, returns the window to the idle
// state.
void App::_ask_about_earlier_copy(Plan plan, const copies_record::Copy& earlier) {
  const QString text =
      QStringLiteral(
          "This project was copied to this server before: \u201c%1\u201d (UID %2), made %3, "
          "%4.\n\nComplete that copy adds what it lacks and makes no new project.")
          .arg(qs(earlier.name), qs(earlier.dest_uid), when_text(earlier.when),
               earlier.complete ? QStringLiteral("complete when last checked")
                                : QStringLiteral("not complete"));
  const int answer = ask_(QString::fromUtf8(APP_TITLE), text,
                          {QStringLiteral("Complete that copy"), QStringLiteral("Make a new copy"),
                           QStringLiteral("Cancel")});
  if (answer == 0) {
    plan.complete_copy = true;
    plan.copy = earlier;
    _launch(std::move(plan));
    return;
  }
  if (answer == 1) {
    _launch(std::move(plan));
    return;
  }
  _set_running(false);
  progress_->setRange(0, 100);
  progress_->reset();
  status_->setText(QStringLiteral("Ready"));
}

void App::_launch(Plan plan) {
  // Each run gets fresh tokens: cancel_ stops the run, and check_cancel_ stops the check that
  // follows it. Resetting progress_model_ drops the counts of a previous run.
  cancel_ = std::make_shared<CancelToken>();
  check_cancel_ = std::make_shared<CancelToken>();
  plan.cancel = cancel_;
  plan.check_cancel = check_cancel_;
  progress_model_ = RunProgress();

  _set_running(true);
  status_->setText(QStringLiteral("Running\u2026"));
  progress_->setRange(0, 0);  // indeterminate until the run knows how much there is
  clock_->start();

  // The previous worker has ended its run (Start was disabled until then); let it finish
  // on its own.
  if (worker_ && worker_->joinable())
    worker_->detach();
  // The thread gets this and the plan by value. _run_main touches the window only through queued
  // calls.
  worker_ = std::make_unique<std::thread>(&App::_run_main, this, std::move(plan));
}

void App::_set_running(bool running) {
  running_ = running;
  start_btn_->setEnabled(!running);
  stop_btn_->setEnabled(running);
  // What a run was started with stays as it was until the run has ended.
  for (QWidget* widget : {static_cast<QWidget*>(region_var_), static_cast<QWidget*>(jobs_),
                          static_cast<QWidget*>(other_server_row_)})
    widget->setEnabled(!running);
}

// The first press cancels the run. A press after the run is already cancelled also cancels the
// check that would follow it.
void App::stop_transfer() {
  if (!running_ || !cancel_)
    return;
  if (!cancel_->cancelled()) {
    cancel_->cancel();
  } else {
    check_cancel_->cancel();
  }
  status_->setText(QStringLiteral("Stopping\u2026"));
}

// While a run goes on, the close is refused and the user is asked. With "Stop and close",
// check_cancel_ is set before cancel_, so the stopped run skips its check. _on_done then closes
// the window, and any later close is accepted at once.
void App::closeEvent(QCloseEvent* event) {
  if (!running_ || !cancel_ || close_when_stopped_) {
    // A second close while a stop is under way does not wait for it.
    event->accept();
    return;
  }
  const int answer =
      ask_(QString::fromUtf8(APP_TITLE),
           QStringLiteral("A copy is in progress. Stop it and close? It can be completed later."),
           {QStringLiteral("Stop and close"), QStringLiteral("Keep copying")});
  event->ignore();
  if (answer != 0)
    return;
  close_when_stopped_ = true;
  check_cancel_->cancel();
  cancel_->cancel();
  status_->setText(QStringLiteral("Stopping\u2026"));
}

// The destination token is the source's when Same account is checked. _run_main later rewrites
// this same file so that it names a destination project.
std::filesystem::path App::_write_config() {
  const std::string source_token = src_token_->text().trimmed().toStdString();
  const std::string source_uid = src_uid_->text().trimmed().toStdString();
  const std::string destination_token =
      same_account_->isChecked() ? source_token : dest_token_->text().trimmed().toStdString();
  const std::filesystem::path path =
      std::filesystem::absolute(project_dir_ / utf8_path(Config::DEFAULT_CONFIG_FILE));
  write_private_file(
      path, config_json_text(_selected_region(), source_token, source_uid, destination_token));
  return path;
}

void App::_run_main(Plan plan) {
  const QPointer<App> window(this);
  Ending ending;
  QString closing;
  {
    // captured is tied to the log pane for this block only, so it has ended before the closing
    // lines are posted.
    const CapturedOutput captured(log_);
    Observer observer(this, plan);
    // Gives every run of this block the plan's job count, the run's cancel token and the observer.
    auto with = [&plan, &observer](run::RunOptions options) {
      options.jobs = plan.jobs;
      options.cancel = plan.cancel;
      options.observer = &observer;
      return options;
    };
    // The configuration of the copy being completed or checked names it as the destination.
    auto write_copy_config = [&plan](const std::string& dest_uid) {
      write_private_file(utf8_path(plan.cfg_path),
                         config_json_text(plan.region, plan.src_token, plan.copy.src_uid,
                                          plan.dest_token, dest_uid));
    };
    try {
      // A fresh copy runs the window's whole run. A completion first points the configuration at
      // the recorded destination project.
      if (!plan.complete_copy) {
        runner_(with(window_run_options(plan.cfg_path)));
      } else {
        write_copy_config(plan.copy.dest_uid);
        try {
          runner_(with(completion_run_options(plan.cfg_path, Completion::sync)));
        } catch (const EarlyExit&) {
          // A sync that finds every submission there ends before its status and analysis
          // steps; they follow on their own. A sync that never began was refused.
          if (!observer.steps_seen)
            throw;
          // A stage that ends early on its own is passed over, so the next stage still runs.
          for (Completion stage : {Completion::validation_statuses, Completion::analysis_data}) {
            try {
              runner_(with(completion_run_options(plan.cfg_path, stage)));
            } catch (const EarlyExit&) {
            }
          }
        }
        // A retry run follows only when the failures file lists something.
        if (failures_listed())
          runner_(with(completion_run_options(plan.cfg_path, Completion::retry)));
      }
    } catch (const EarlyExit& early) {
      // EarlyExit and Interrupted do not derive from std::exception, so they are caught by their
      // own handlers before the generic ones. A refusal keeps the field the server refused, for
      // _mark_refused.
      ending.run = Ending::Run::refused;
      ending.refused_field = early.refused;
    } catch (const Interrupted&) {
      ending.run = Ending::Run::stopped;
      // Printed inside the capture, so the line reaches the log.
      std::cout << std::string("\U0001F6D1 Stopping run\n");
    } catch (const std::exception& error) {
      ending.run = Ending::Run::failed;
      std::cout << "[ERROR] " + std::string(error.what()) + "\n";
    } catch (...) {
      ending.run = Ending::Run::failed;
      std::cout << std::string("[ERROR] The run stopped on an unknown failure.\n");
    }

    // A completion keeps the recorded project. A fresh run uses what project_created reported,
    // which is empty if no project was made.
    ending.dest_uid = plan.complete_copy ? plan.copy.dest_uid : observer.dest_uid;
    ending.name = plan.complete_copy ? plan.copy.name : observer.name;
    // A copy that was refused (its project gone, a token no longer valid) is not checked: the
    // run has said why.
    if (!ending.dest_uid.empty() && ending.run != Ending::Run::refused &&
        !plan.check_cancel->cancelled()) {
      check::Report report;
      try {
        // The configuration is rewritten to name this destination, so the check examines this
        // project.
        write_copy_config(ending.dest_uid);
        run::RunOptions options = check_run_options(plan.cfg_path, &report);
        options.jobs = plan.jobs;
        // The check listens to check_cancel, so a first Stop, which only set cancel, still lets it
        // run.
        options.cancel = plan.check_cancel;
        // Inside the capture, this mutes the check's printed lines. Leaving the block gives the
        // capture its buffers back.
        const Silenced quiet;
        try {
          // An ending of CopyLacks counts as a finished check, and its report is kept.
          runner_(options);
        } catch (const run::CopyLacks&) {
        }
        ending.report = report;
      } catch (const Interrupted&) {
      } catch (const EarlyExit&) {
      } catch (const std::exception& error) {
        // Interrupted and EarlyExit leave no report and no message. Any other failure is told in
        // the closing lines.
        closing += QStringLiteral("The copy could not be checked: ") + qs(error.what()) +
                   QStringLiteral("\n");
      }
      // The record is updated only when a report exists, and complete follows whether the copy
      // holds everything.
      if (ending.report) {
        copies_record::Copy copy = plan.copy;
        copy.dest_uid = ending.dest_uid;
        copy.name = ending.name;
        // A fresh copy first takes the current time, and a completion keeps its recorded time
        // unless it had none. The lookup below then puts back the time of creation the observer
        // wrote.
        if (copy.when.empty() || !plan.complete_copy)
          copy.when = copies_record::now_text();
        copy.complete = ending.report->holds_everything();
        try {
          if (!plan.complete_copy) {
            // The entry the observer wrote keeps its time of creation.
            if (const auto made =
                    copies_record::find(copy.src_server, copy.src_uid, copy.dest_server);
                made && made->dest_uid == copy.dest_uid)
              copy.when = made->when;
          }
          copies_record::remember(copy);
        } catch (const Failure& failure) {
          closing += qs(failure.what()) + QStringLiteral("\n");
        }
      }
    }
  }
  // Names the copy whenever one exists, and says how to complete it unless the check found it
  // complete.
  if (!ending.dest_uid.empty()) {
    closing += QStringLiteral("The copy: \u201c%1\u201d, UID %2.\n")
                   .arg(qs(ending.name), qs(ending.dest_uid));
    const bool complete = ending.report && ending.report->holds_everything();
    if (!complete)
      closing += QStringLiteral(
          "To complete this copy, press Start with the same fields and choose \u201cComplete "
          "that copy\u201d: what is there is kept, and nothing is copied twice.\n");
  }
  // The posted call carries copies of ending and closing, and is dropped if the window is gone.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [window, ending, closing] {
        if (window)
          window->_on_done(ending, closing);
      },
      Qt::QueuedConnection);
}

void App::_on_event(const RunEvent& event) {
  // Events that arrive once the window has left the running state change nothing.
  if (!running_)
    return;
  progress_model_.on_event(event, RunProgress::Clock::now());
  const RunProgress::Bar bar = progress_model_.bar();
  if (bar.determinate) {
    // The bar counts in steps that fit its int range, however large the project.
    const long long scale = bar.maximum > 1'000'000 ? bar.maximum / 1'000'000 + 1 : 1;
    progress_->setRange(0, static_cast<int>(bar.maximum / scale));
    progress_->setValue(static_cast<int>(bar.value / scale));
  } else if (event.kind == RunEvent::Kind::step_begun) {
    progress_->setRange(0, 0);
  }
  const std::string text = progress_model_.status_text(RunProgress::Clock::now());
  // After Stop the status keeps "Stopping…".
  if (!text.empty() && cancel_ && !cancel_->cancelled())
    status_->setText(qs(text));
}

// The last call of a run, on the window's thread: it logs the closing lines, marks any refused
// field, returns the bar and buttons to idle and drops both tokens. The pending close comes last,
// when running_ is already false, so closeEvent accepts it.
void App::_on_done(const Ending& ending, const QString& closing_lines) {
  if (!closing_lines.isEmpty())
    _log(closing_lines);
  _mark_refused(ending.refused_field);
  clock_->stop();
  progress_->setRange(0, 100);
  progress_->reset();
  status_->setText(qs(ending_status(ending)));
  _set_running(false);
  cancel_.reset();
  check_cancel_.reset();
  if (close_when_stopped_)
    close();
}

// With Same account, a refused destination token marks the source field, since that token is the
// one used. With a listed region, a refused collection address marks the region choice. An empty
// or unknown field marks nothing.
void App::_mark_refused(const std::string& field) {
  // The field and the words of its caption, for the log line and the mark.
  struct Refusable {
    const char* field;
    QWidget* widget;
    const char* caption;
  };
  const bool other = _other_server();
  const bool same = same_account_->isChecked();
  const Refusable refusable[] = {
      {"src.token", src_token_, "Source API Token"},
      {"dest.token", same ? static_cast<QWidget*>(src_token_) : dest_token_,
       same ? "Source API Token" : "Destination API Token"},
      {"src.asset_uid", src_uid_, "Source Asset UID"},
      {"src.intake_url", other ? static_cast<QWidget*>(intake_url_) : region_var_,
       other ? "collection service address" : "Region"},
      {"dest.intake_url", other ? static_cast<QWidget*>(intake_url_) : region_var_,
       other ? "collection service address" : "Region"},
  };
  for (const Refusable& r : refusable) {
    if (field != r.field)
      continue;
    r.widget->setProperty("refused", true);
    // A style sheet draws the masked characters of a token field its own way unless told to
    // keep the ones the field shows without it.
    r.widget->setStyleSheet(
        QStringLiteral("border: 2px solid #c0392b; lineedit-password-character: 8226;"));
    r.widget->setAccessibleDescription(QStringLiteral("Refused by the server"));
    _log(QStringLiteral("The %1 was refused by the server.\n").arg(QLatin1String(r.caption)));
    r.widget->setFocus();
    return;
  }
}

// Undoes what _mark_refused set, but only on widgets that carry the property. start_transfer calls
// it before each run.
void App::_clear_refused() {
  for (QWidget* widget : {static_cast<QWidget*>(src_token_), static_cast<QWidget*>(dest_token_),
                          static_cast<QWidget*>(src_uid_), static_cast<QWidget*>(region_var_),
                          static_cast<QWidget*>(intake_url_)}) {
    if (widget != nullptr && widget->property("refused").toBool()) {
      widget->setProperty("refused", false);
      widget->setStyleSheet({});
      widget->setAccessibleDescription({});
    }
  }
}

void App::_log(const QString& s) {
  append_to_pane(log_, s);
}

void App::open_manual() {
  open_manual_window(this, regions_);
}

RegionAddresses App::_selected_region() const {
  // For another server, both addresses go through checked_base_address, whose empty results
  // _check_fields refuses before a run.
  if (_other_server()) {
    return {checked_base_address(portal_url_->text().toStdString()),
            checked_base_address(intake_url_->text().toStdString())};
  }
  // A listed region is found by its shown name. A name that is not in regions_, such as the empty
  // text when nothing is selected, throws.
  const std::string name = region_var_->currentText().toStdString();
  for (const auto& [region, addresses] : regions_) {
    if (region == name)
      return addresses;
  }
  throw std::runtime_error("no region is selected");
}

}  // namespace mirava::gui
