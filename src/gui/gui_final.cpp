#include "gui/gui_final.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "errors.hpp"
#include "helpers/config.hpp"

#ifdef _WIN32
#include <windows.h>

#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mirava::gui {

namespace {

QString qs(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string path_text(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// "Segoe UI" and "Consolas" are not everywhere; a font of the same kind and size stands in.
QFont font_or_fallback(const QString& family, QFontDatabase::SystemFont fallback, int points) {
  QFont font =
      QFontDatabase::hasFamily(family) ? QFont(family) : QFontDatabase::systemFont(fallback);
  font.setPointSize(points);
  return font;
}

QFont ui_font(int points) {
  return font_or_fallback(QStringLiteral("Segoe UI"), QFontDatabase::GeneralFont, points);
}

QFont log_font(int points) {
  return font_or_fallback(QStringLiteral("Consolas"), QFontDatabase::FixedFont, points);
}

void make_text_pane(QPlainTextEdit* pane, const QFont& font) {
  pane->setFont(font);
  pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // A word longer than the pane is broken rather than hidden: there is no horizontal bar.
  pane->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// The log pane asks for 20 lines of height; the window decides how much it really gets.
class LogPane : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;

  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    const int frame = 2 * frameWidth() + 2 * static_cast<int>(document()->documentMargin());
    return {QPlainTextEdit::sizeHint().width(), 20 * metrics.lineSpacing() + frame};
  }
};

// A label that acts on a press of the left mouse button, as a link does.
class LinkLabel : public QLabel {
 public:
  LinkLabel(const QString& text, std::function<void()> on_press, QWidget* parent)
      : QLabel(text, parent), on_press_(std::move(on_press)) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) {
      on_press_();
      event->accept();
      return;
    }
    QLabel::mousePressEvent(event);
  }

 private:
  std::function<void()> on_press_;
};

QHBoxLayout* row_layout(int left, int top, int right, int bottom) {
  auto* layout = new QHBoxLayout;
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  return layout;
}

int char_width(const QWidget* widget, int chars) {
  return chars * QFontMetrics(widget->font()).horizontalAdvance(QLatin1Char('0'));
}

// Number of bytes at the end of `s` that begin a UTF-8 character whose remaining bytes
// have not been written yet.
std::size_t incomplete_utf8_tail(const std::string& s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto byte = static_cast<unsigned char>(s[n - back]);
    if ((byte & 0xC0) == 0x80)
      continue;  // a continuation byte: look further back
    std::size_t expected = 1;
    if ((byte & 0xE0) == 0xC0) {
      expected = 2;
    } else if ((byte & 0xF0) == 0xE0) {
      expected = 3;
    } else if ((byte & 0xF8) == 0xF0) {
      expected = 4;
    }
    return back < expected ? back : 0;
  }
  return 0;
}

// Pieces handed to the window's thread and not yet shown. Appending one costs the window
// some tens of microseconds, and the window's thread works through every event that was
// queued when it last looked before it answers anything else; a run that writes faster than
// that (thousands of lines a second) would otherwise freeze the window until its output has
// caught up. So a writer that finds this many pieces waiting pauses until the window has
// shown half of them. A run that writes at the pace of its server calls never pauses.
class Backlog {
 public:
  static constexpr int kLimit = 256;

  void wait_for_room() {
    if (pending_.load() < kLimit)
      return;
    std::unique_lock lock(mutex_);
    while (pending_.load() >= kLimit / 2)
      drained_.wait_for(lock, std::chrono::milliseconds(100));
  }
  void added() { ++pending_; }
  void shown() {
    if (--pending_ == kLimit / 2 - 1) {
      const std::lock_guard lock(mutex_);
      drained_.notify_all();
    }
  }

 private:
  std::atomic<int> pending_{0};
  std::mutex mutex_;
  std::condition_variable drained_;
};

// Never destroyed: a worker may still be writing while the process ends.
Backlog& backlog() {
  static auto* const instance = new Backlog;
  return *instance;
}

// Puts a stream's buffer back when the run is over, however it ends.
class StreamSwap {
 public:
  StreamSwap(std::ostream& stream, std::streambuf* replacement)
      : stream_(stream), previous_(stream.rdbuf(replacement)) {}
  ~StreamSwap() { stream_.rdbuf(previous_); }
  StreamSwap(const StreamSwap&) = delete;
  StreamSwap& operator=(const StreamSwap&) = delete;

 private:
  std::ostream& stream_;
  std::streambuf* previous_;
};

}  // namespace

std::string manual_text(const RegionTable& regions) {
  auto addresses_of = [&regions](const std::string& name) {
    for (const auto& [region, addresses] : regions) {
      if (region == name)
        return addresses;
    }
    return RegionAddresses{};
  };
  const RegionAddresses global = addresses_of("Global");
  const RegionAddresses eu = addresses_of("EU");
  const std::string link = WHATSAPP_LINK;

  const std::vector<std::string> lines = {
      "",
      "Mirava Project Duplicator (GUI)",
      DEV_TAG,
      "Contact (WhatsApp): " + link,
      "",
      "What this app does:",
      "\u2022 Creates an exact duplicate of a Mirava project (\"asset\") from a Source account to "
      "a "
      "Destination account.",
      "\u2022 Transfers EVERYTHING \u2014 the form, all versions, any form media, PLUS all "
      "submissions with their attachments.",
      "\u2022 The new project in the destination keeps the SAME name as the source. You may rename "
      "it in Mirava to distinguish it.",
      "  To confirm which is the duplicate, check \u201cDate Modified\u201d or \u201cDate "
      "Deployed\u201d \u2014 the newest is the transfer.",
      "",
      "Fields:",
      "1) Region",
      "   - Choose where your Mirava servers are hosted:",
      "     \u2022 Global:  " + global.portal + "  /  " + global.intake,
      "     \u2022 EU:      " + eu.portal + "  /  " + eu.intake,
      "",
      "2) Same account",
      "   - When checked, the Source token is also used for the Destination. Uncheck if cloning "
      "between different accounts.",
      "",
      "3) Source API Token",
      "   - API token from the Source account (Account Settings \u2192 API Token). Used to read "
      "the "
      "source asset and submissions.",
      "",
      "4) Source Asset UID",
      "   - The UID of the project to clone (in the project URL after /forms/).",
      "     Example: " + global.portal + "/#/forms/aBC123XYZ/summary \u2192 UID = aBC123XYZ",
      "",
      "5) Destination API Token",
      "   - API token from the Destination account. Required if \u201cSame account\u201d is off.",
      "",
      "How to use:",
      "1) Select Region (Global or EU).",
      "2) If duplicating within the SAME account, keep \u201cSame account\u201d checked.",
      "3) Paste Source API Token, Source Asset UID; if needed, paste Destination API Token.",
      "4) Click Start. Watch the log. When you see \u201c\u2728 Done\u201d, the transfer is "
      "complete.",
      "5) In Mirava, you\u2019ll see a new project with the same name; feel free to rename it "
      "(e.g., add \u201c_Copy\u201d or today\u2019s date).",
      "",
      "Notes:",
      "\u2022 Large projects (many submissions or large media) may take time \u2014 this is "
      "normal. Do not close the app; it will finish.",
      "\u2022 Your tokens and data are used only on your computer to talk directly to "
      "Mirava\u2019s "
      "official servers.",
      "  Nothing is stored, shared, or sent anywhere else.",
      "\u2022 If Mirava briefly rejects some requests (rate limits), just rerun \u2014 already "
      "transferred items are skipped.",
      "",
      "Support:",
      "\u2022 WhatsApp: " + link,
  };
  std::string text;
  for (const auto& line : lines)
    text += line + "\n";
  return text;
}

run::RunOptions window_run_options(const std::string& config_file) {
  run::RunOptions options;
  options.limit = 5000;
  options.asset = true;
  options.src_asset_uid = std::nullopt;
  options.last_failed = false;
  options.keep_media = false;
  options.regenerate = false;
  options.quiet = false;
  options.validate = true;
  options.sync = false;
  options.validation_statuses = false;
  options.analysis_data = false;
  options.chunk_size = 20;
  options.config_file = config_file;
  options.skip_media = false;
  return options;
}

std::string config_json_text(const RegionAddresses& region, const std::string& src_token,
                             const std::string& src_uid, const std::string& dest_token) {
  nlohmann::ordered_json config;
  config["src"]["intake_url"] = region.intake;
  config["src"]["portal_url"] = region.portal;
  config["src"]["token"] = src_token;
  config["src"]["asset_uid"] = src_uid;
  config["dest"]["intake_url"] = region.intake;
  config["dest"]["portal_url"] = region.portal;
  config["dest"]["token"] = dest_token;
  config["dest"]["asset_uid"] = "";
  return config.dump(2, ' ', /*ensure_ascii=*/false);
}

void write_private_file(const std::filesystem::path& path, const std::string& text) {
  auto failure = [&path](int error) {
    return std::runtime_error(path_text(path) + ": " + std::generic_category().message(error));
  };
#ifdef _WIN32
  // Files under the user's own folders inherit an owner-only access list; there is no
  // separate mode to set first.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw failure(errno);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out)
    throw failure(errno);
#else
  // The tokens must never be readable by others, not even for a moment: the text goes into
  // a new file that is owner-only from its creation, which then takes the place of any
  // earlier file (whatever that one's permissions were).
  std::string temporary =
      path_text(path.parent_path() / ("." + path_text(path.filename()) + ".XXXXXX"));
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0)
    throw failure(errno);
  auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return failure(error);
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
    throw abandon(errno);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw abandon(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw failure(error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw failure(error);
  }
#endif
}

void switch_streams_to_utf8() {
#ifdef _WIN32
  // The console's code page decides how the bytes are shown; every text the program
  // writes is already UTF-8.
  SetConsoleOutputCP(CP_UTF8);
#endif
}

void end_process(int status) {
  std::fflush(nullptr);
  std::quick_exit(status);
}

void append_to_pane(QPlainTextEdit* pane, const QString& s) {
  // A cursor of its own, so that the user's cursor and selection in the pane stay put.
  QTextCursor end(pane->document());
  end.movePosition(QTextCursor::End);
  end.insertText(s);
  QScrollBar* bar = pane->verticalScrollBar();
  bar->setValue(bar->maximum());
}

// ---------------------------------------------------------------------------------------
// TextRedirect

TextRedirect::TextRedirect(QPlainTextEdit* widget) : widget(widget) {}

TextRedirect::~TextRedirect() {
  // Bytes of a character that never got its remaining bytes: shown as what they are.
  if (!partial_character_.empty())
    post(partial_character_);
}

void TextRedirect::write(const std::string& s) {
  if (s.empty())
    return;
  std::string text = partial_character_ + s;
  partial_character_.clear();
  const std::size_t tail = incomplete_utf8_tail(text);
  if (tail > 0) {
    partial_character_ = text.substr(text.size() - tail);
    text.resize(text.size() - tail);
  }
  if (!text.empty())
    post(text);
}

void TextRedirect::post(const std::string& s) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr)
    return;
  // The window's own thread must never wait for itself.
  const bool from_worker = application->thread() != QThread::currentThread();
  if (from_worker)
    backlog().wait_for_room();
  backlog().added();
  // Posted to the application object, which lives on the window's thread, so the pieces
  // and the run's final `_on_done` share one queue and keep their order.
  QMetaObject::invokeMethod(
      application,
      [target = widget, text = qs(s)] {
        _append(target, text);
        backlog().shown();
      },
      Qt::QueuedConnection);
}

void TextRedirect::_append(const QPointer<QPlainTextEdit>& widget, const QString& s) {
  if (widget)
    append_to_pane(widget.data(), s);
}

std::streamsize TextRedirect::xsputn(const char* s, std::streamsize n) {
  if (n > 0)
    write(std::string(s, static_cast<std::size_t>(n)));
  return n;
}

TextRedirect::int_type TextRedirect::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::not_eof(c);
  write(std::string(1, traits_type::to_char_type(c)));
  return c;
}

int TextRedirect::sync() {
  flush();
  return 0;
}

// ---------------------------------------------------------------------------------------
// App

App::App(RegionTable regions, Runner runner, QWidget* parent)
    : QWidget(parent), regions_(std::move(regions)), runner_(std::move(runner)) {
  show_error = [this](const QString& title, const QString& text) {
    QMessageBox::critical(this, title, text);
  };

  setWindowTitle(QString::fromUtf8(APP_TITLE));
  resize(820, 620);
  setMinimumSize(760, 560);

  std::error_code ignored;
  project_dir = Config::BASE_DIR();
  std::filesystem::current_path(project_dir, ignored);
  std::filesystem::create_directories(Config::LOG_LOCATION(), ignored);

  worker.reset();
  _build_ui();
}

App::~App() {
  // A run still going on keeps going; the process is about to end anyway.
  if (worker && worker->joinable())
    worker->detach();
}

void App::_build_ui() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // 1. Header.
  auto* header = new QGridLayout;
  header->setContentsMargins(12, 6, 12, 6);
  header->setSpacing(0);
  auto* title = new QLabel(QString::fromUtf8(APP_TITLE), this);
  QFont title_font = ui_font(16);
  title_font.setBold(true);
  title->setFont(title_font);
  auto* tag = new QLabel(QString::fromUtf8(DEV_TAG), this);
  QFont tag_font = ui_font(9);
  tag_font.setItalic(true);
  tag->setFont(tag_font);
  tag->setContentsMargins(0, 0, 0, 2);
  header->addWidget(title, 0, 0, Qt::AlignLeft);
  header->addWidget(tag, 1, 0, Qt::AlignLeft);
  root->addLayout(header);

  // 2. Contact line.
  auto* contact = row_layout(14, 0, 14, 4);
  contact->addWidget(new QLabel(QStringLiteral("Contact:"), this));
  contact->addSpacing(6);
  auto* link = new LinkLabel(
      QStringLiteral("WhatsApp"),
      [] { QDesktopServices::openUrl(QUrl(QString::fromUtf8(WHATSAPP_LINK))); }, this);
  link->setObjectName(QStringLiteral("contact_link"));
  link->setStyleSheet(QStringLiteral("color: #0a7c1f;"));
  QFont link_font = ui_font(10);
  link_font.setUnderline(true);
  link->setFont(link_font);
  link->setCursor(Qt::PointingHandCursor);
  contact->addWidget(link);
  contact->addStretch(1);
  root->addLayout(contact);

  // 3. Form.
  auto* form = new QGridLayout;
  form->setContentsMargins(12, 6, 12, 6);
  form->setHorizontalSpacing(0);
  form->setVerticalSpacing(2);
  form->setColumnStretch(3, 1);

  region_var = new QComboBox(this);
  region_var->setEditable(false);
  for (const auto& [name, addresses] : regions_)
    region_var->addItem(qs(name));
  region_var->setCurrentIndex(region_var->findText(QStringLiteral("Global")));
  region_var->setMinimumContentsLength(14);
  region_var->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  auto* region_cell = row_layout(0, 0, 16, 0);
  region_cell->addWidget(region_var);

  same_account =
      new QCheckBox(QStringLiteral("Same account (use Source token for Destination)"), this);
  same_account->setChecked(true);
  connect(same_account, &QCheckBox::toggled, this, [this] { _toggle_same_account(); });

  // Every character of a token shows as U+2022, whatever bullet the style would choose.
  const QString bullet_mask = QStringLiteral("QLineEdit { lineedit-password-character: 8226; }");

  src_token = new QLineEdit(this);
  src_token->setEchoMode(QLineEdit::Password);
  src_token->setStyleSheet(bullet_mask);
  src_token->setMinimumWidth(char_width(src_token, 70));

  src_uid = new QLineEdit(this);
  src_uid->setFixedWidth(char_width(src_uid, 40));

  dest_token = new QLineEdit(this);
  dest_token->setEchoMode(QLineEdit::Password);
  dest_token->setStyleSheet(bullet_mask);
  dest_token->setMinimumWidth(char_width(dest_token, 70));
  dest_entry = dest_token;

  // A little room between each caption and its field, so that the longest caption does not
  // touch its field.
  auto label = [this](const char* text) {
    auto* caption = new QLabel(QString::fromUtf8(text), this);
    caption->setContentsMargins(0, 0, 6, 0);
    return caption;
  };
  form->addWidget(label("Region:"), 0, 0, Qt::AlignLeft);
  form->addLayout(region_cell, 0, 1, Qt::AlignLeft);
  form->addWidget(same_account, 0, 2, 1, 2, Qt::AlignLeft);
  form->addWidget(label("Source API Token:"), 1, 0, Qt::AlignLeft);
  form->addWidget(src_token, 1, 1, 1, 3);
  form->addWidget(label("Source Asset UID:"), 2, 0, Qt::AlignLeft);
  form->addWidget(src_uid, 2, 1, Qt::AlignLeft);
  form->addWidget(label("Destination API Token:"), 3, 0, Qt::AlignLeft);
  form->addWidget(dest_token, 3, 1, 1, 3);
  root->addLayout(form);
  _toggle_same_account();

  // 4. Buttons.
  auto* buttons = row_layout(12, 6, 12, 6);
  start_btn = new QPushButton(QStringLiteral("Start"), this);
  connect(start_btn, &QPushButton::clicked, this, [this] { start_transfer(); });
  auto* clear_btn = new QPushButton(QStringLiteral("Clear Log"), this);
  connect(clear_btn, &QPushButton::clicked, this, [this] { log->clear(); });
  auto* manual_btn = new QPushButton(QStringLiteral("User Manual"), this);
  connect(manual_btn, &QPushButton::clicked, this, [this] { open_manual(); });
  buttons->addWidget(start_btn);
  buttons->addSpacing(10);
  buttons->addWidget(clear_btn);
  buttons->addSpacing(10);
  buttons->addWidget(manual_btn);
  buttons->addStretch(1);
  root->addLayout(buttons);

  // 5. Status line.
  auto* status_line = row_layout(12, 0, 12, 4);
  status_line->addWidget(new QLabel(QStringLiteral("Status:"), this));
  status_line->addSpacing(8);
  progress = new QProgressBar(this);
  progress->setFixedWidth(260);
  progress->setTextVisible(false);
  progress->setRange(0, 100);
  progress->reset();
  status_line->addWidget(progress);
  status_line->addSpacing(10);
  status = new QLabel(QStringLiteral("Ready"), this);
  status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status_line->addWidget(status, 1);
  root->addLayout(status_line);

  // 6. Log pane: the only area that takes the height the window gains.
  auto* log_area = row_layout(12, 6, 12, 6);
  log = new LogPane(this);
  make_text_pane(log, log_font(10));
  log_area->addWidget(log);
  root->addLayout(log_area, 1);
}

void App::_toggle_same_account() {
  dest_entry->setEnabled(!same_account->isChecked());
}

void App::start_transfer() {
  const QString source_token = src_token->text().trimmed();
  const QString source_uid = src_uid->text().trimmed();
  const QString title = QString::fromUtf8(APP_TITLE);
  if (source_token.isEmpty()) {
    show_error(title, QStringLiteral("Please enter Source API token."));
    return;
  }
  if (source_uid.isEmpty()) {
    show_error(title, QStringLiteral("Please enter Source Asset UID."));
    return;
  }
  if (!same_account->isChecked() && dest_token->text().trimmed().isEmpty()) {
    show_error(title,
               QStringLiteral("Please enter Destination API token (or check Same account)."));
    return;
  }

  std::filesystem::path cfg_path;
  try {
    cfg_path = _write_config();
    _log(QStringLiteral("Wrote config: ") + qs(path_text(cfg_path)) + QStringLiteral("\n"));
  } catch (const std::exception& error) {
    show_error(title, QStringLiteral("Failed to write config.json:\n") + qs(error.what()));
    return;
  }

  start_btn->setEnabled(false);
  status->setText(QStringLiteral("Running\u2026"));
  progress->setRange(0, 0);  // indeterminate: the style animates it

  // The previous worker has ended its run (Start was disabled until then); let it finish
  // on its own.
  if (worker && worker->joinable())
    worker->detach();
  worker = std::make_unique<std::thread>(&App::_run_main, this, path_text(cfg_path));
}

std::filesystem::path App::_write_config() {
  const std::string source_token = src_token->text().trimmed().toStdString();
  const std::string source_uid = src_uid->text().trimmed().toStdString();
  const std::string destination_token =
      same_account->isChecked() ? source_token : dest_token->text().trimmed().toStdString();
  const std::filesystem::path path =
      std::filesystem::absolute(project_dir / Config::DEFAULT_CONFIG_FILE);
  write_private_file(
      path, config_json_text(selected_region(), source_token, source_uid, destination_token));
  return path;
}

void App::_run_main(const std::string& cfg_path) {
  const QPointer<App> window(this);
  {
    TextRedirect out(log);
    TextRedirect err(log);
    const StreamSwap out_swap(std::cout, &out);
    const StreamSwap err_swap(std::cerr, &err);
    try {
      runner_(window_run_options(cfg_path));
    } catch (const EarlyExit&) {
      // The run has said why it stopped; nothing to add.
    } catch (const Interrupted&) {
      // The window installs no interrupt handler; should one fire, the run just ends.
    } catch (const std::exception& error) {
      std::cout << "[ERROR] " + std::string(error.what()) + "\n";
    } catch (...) {
      std::cout << std::string("[ERROR] The run stopped on an unknown failure.\n");
    }
  }
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [window] {
        if (window)
          window->_on_done();
      },
      Qt::QueuedConnection);
}

void App::_on_done() {
  progress->setRange(0, 100);
  progress->reset();
  status->setText(QStringLiteral("Finished"));
  start_btn->setEnabled(true);
}

void App::_log(const QString& s) {
  append_to_pane(log, s);
}

void App::open_manual() {
  auto* window = new QWidget(this, Qt::Window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setObjectName(QStringLiteral("user_manual"));
  window->setWindowTitle(QStringLiteral("User Manual"));
  window->resize(720, 560);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* pane = new QPlainTextEdit(window);
  make_text_pane(pane, ui_font(10));
  QTextCursor start(pane->document());
  start.movePosition(QTextCursor::Start);
  start.insertText(qs(manual_text(regions_)));
  pane->setReadOnly(true);
  layout->addWidget(pane);
  window->show();
}

const RegionAddresses& App::selected_region() const {
  const std::string name = region_var->currentText().toStdString();
  for (const auto& [region, addresses] : regions_) {
    if (region == name)
      return addresses;
  }
  throw std::runtime_error("no region is selected");
}

}  // namespace mirava::gui
