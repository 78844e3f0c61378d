#include "gui/app.hpp"

#include <QCheckBox>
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
#include <QUrl>
#include <QVBoxLayout>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "errors.hpp"
#include "gui/launch.hpp"
#include "gui/look.hpp"
#include "gui/manual.hpp"
#include "gui/text_redirect.hpp"
#include "helpers/config.hpp"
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
  int lines_high(int lines) const {
    const int frame = 2 * frameWidth() + 2 * static_cast<int>(document()->documentMargin());
    return lines * QFontMetrics(font()).lineSpacing() + frame;
  }
};

template <typename Widget>
Widget* named(Widget* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

}  // namespace

App::App(RegionTable regions, Runner runner, QWidget* parent)
    : QWidget(parent), regions_(std::move(regions)), runner_(std::move(runner)) {
  show_error_ = [this](const QString& title, const QString& text) {
    QMessageBox::critical(this, title, text);
  };

  setWindowTitle(QString::fromUtf8(APP_TITLE));

  std::error_code ignored;
  project_dir_ = Config::BASE_DIR();
  // The log folder is made first: a per-user program folder does not exist before the first
  // start, and the working directory (where the attachment cache goes) must be that folder.
  std::filesystem::create_directories(Config::LOG_LOCATION(), ignored);
  std::filesystem::current_path(project_dir_, ignored);

  worker_.reset();
  _build_ui();
  _fit_to_screen();
}

App::~App() {
  // A run still going on keeps going; the process is about to end anyway.
  if (worker_ && worker_->joinable())
    worker_->detach();
}

void App::set_error_box(ErrorBox show_error) {
  show_error_ = std::move(show_error);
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
  contact->addWidget(link);
  contact->addStretch(1);
  root->addLayout(contact);
}

void App::_build_form(QVBoxLayout* root) {
  auto* form = new QGridLayout;
  form->setContentsMargins(12, 6, 12, 6);
  form->setHorizontalSpacing(0);
  form->setVerticalSpacing(2);
  form->setColumnStretch(3, 1);

  region_var_ = named(new QComboBox(this), "region_var");
  region_var_->setEditable(false);
  for (const auto& [name, addresses] : regions_)
    region_var_->addItem(qs(name));
  region_var_->setCurrentIndex(region_var_->findText(QStringLiteral("Global")));
  region_var_->setMinimumContentsLength(14);
  region_var_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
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

  dest_token_ = named(new QLineEdit(this), "dest_token");
  dest_token_->setEchoMode(QLineEdit::Password);
  dest_token_->setStyleSheet(bullet_mask);
  dest_token_->setMinimumWidth(char_width(dest_token_, 70));

  // A little room between each caption and its field, so that the longest caption does not
  // touch its field.
  auto label = [this](const char* text) {
    auto* caption = new QLabel(QString::fromUtf8(text), this);
    caption->setContentsMargins(0, 0, 6, 0);
    return caption;
  };
  form->addWidget(label("Region:"), 0, 0, Qt::AlignLeft);
  form->addLayout(region_cell, 0, 1, Qt::AlignLeft);
  form->addWidget(same_account_, 0, 2, 1, 2, Qt::AlignLeft);
  form->addWidget(label("Source API Token:"), 1, 0, Qt::AlignLeft);
  form->addWidget(src_token_, 1, 1, 1, 3);
  form->addWidget(label("Source Asset UID:"), 2, 0, Qt::AlignLeft);
  form->addWidget(src_uid_, 2, 1, Qt::AlignLeft);
  form->addWidget(label("Destination API Token:"), 3, 0, Qt::AlignLeft);
  form->addWidget(dest_token_, 3, 1, 1, 3);
  root->addLayout(form);
  _toggle_same_account();
}

void App::_build_buttons(QVBoxLayout* root) {
  auto* buttons = row_layout(12, 6, 12, 6);
  start_btn_ = named(new QPushButton(QStringLiteral("Start"), this), "start_btn");
  connect(start_btn_, &QPushButton::clicked, this, [this] { start_transfer(); });
  // Enter in a field of the form presses Start, which does nothing while a run is going on.
  for (QLineEdit* field : {src_token_, src_uid_, dest_token_})
    connect(field, &QLineEdit::returnPressed, start_btn_, [this] { start_btn_->click(); });
  auto* clear_btn = named(new QPushButton(QStringLiteral("Clear Log"), this), "clear_log_btn");
  connect(clear_btn, &QPushButton::clicked, this, [this] { log_->clear(); });
  auto* manual_btn = named(new QPushButton(QStringLiteral("User Manual"), this), "manual_btn");
  connect(manual_btn, &QPushButton::clicked, this, [this] { open_manual(); });
  buttons->addWidget(start_btn_);
  buttons->addSpacing(10);
  buttons->addWidget(clear_btn);
  buttons->addSpacing(10);
  buttons->addWidget(manual_btn);
  buttons->addStretch(1);
  root->addLayout(buttons);
}

void App::_build_status_line(QVBoxLayout* root) {
  auto* status_line = row_layout(12, 0, 12, 4);
  status_line->addWidget(new QLabel(QStringLiteral("Status:"), this));
  status_line->addSpacing(8);
  progress_ = named(new QProgressBar(this), "progress");
  progress_->setFixedWidth(260);
  progress_->setTextVisible(false);
  progress_->setRange(0, 100);
  progress_->reset();
  status_line->addWidget(progress_);
  status_line->addSpacing(10);
  status_ = named(new QLabel(QStringLiteral("Ready"), this), "status");
  status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status_line->addWidget(status_, 1);
  root->addLayout(status_line);
}

void App::_build_log_pane(QVBoxLayout* root) {
  auto* log_area = row_layout(12, 6, 12, 6);
  log_ = named(new LogPane(this), "log");
  make_text_pane(log_, log_font(10));
  log_area->addWidget(log_);
  root->addLayout(log_area, 1);
}

// The window can be no smaller than its areas need, whatever the fonts and the scale, so
// that no text is ever clipped: the minimum size is the layout's own, which the layout keeps
// up to date. It opens at 820 x 620, or smaller on a screen that has less room.
void App::_fit_to_screen() {
  ensurePolished();
  layout()->activate();
  resize(size_for_screen(this, QSize(820, 620)));
}

// ---------------------------------------------------------------------------------------
// Actions

void App::_toggle_same_account() {
  dest_token_->setEnabled(!same_account_->isChecked());
}

void App::start_transfer() {
  const QString source_token = src_token_->text().trimmed();
  const QString source_uid = src_uid_->text().trimmed();
  const QString title = QString::fromUtf8(APP_TITLE);
  if (source_token.isEmpty()) {
    show_error_(title, QStringLiteral("Please enter Source API token."));
    return;
  }
  if (source_uid.isEmpty()) {
    show_error_(title, QStringLiteral("Please enter Source Asset UID."));
    return;
  }
  if (!same_account_->isChecked() && dest_token_->text().trimmed().isEmpty()) {
    show_error_(title,
                QStringLiteral("Please enter Destination API token (or check Same account)."));
    return;
  }

  std::filesystem::path cfg_path;
  try {
    cfg_path = _write_config();
    _log(QStringLiteral("Wrote config: ") + qs(path_utf8(cfg_path)) + QStringLiteral("\n"));
  } catch (const std::exception& error) {
    show_error_(title, QStringLiteral("Failed to write config.json:\n") + qs(error.what()));
    return;
  }

  start_btn_->setEnabled(false);
  status_->setText(QStringLiteral("Running\u2026"));
  progress_->setRange(0, 0);  // indeterminate: the style animates it

  // The previous worker has ended its run (Start was disabled until then); let it finish
  // on its own.
  if (worker_ && worker_->joinable())
    worker_->detach();
  worker_ = std::make_unique<std::thread>(&App::_run_main, this, path_utf8(cfg_path));
}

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

void App::_run_main(const std::string& cfg_path) {
  const QPointer<App> window(this);
  {
    const CapturedOutput captured(log_);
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
  progress_->setRange(0, 100);
  progress_->reset();
  status_->setText(QStringLiteral("Finished"));
  start_btn_->setEnabled(true);
}

void App::_log(const QString& s) {
  append_to_pane(log_, s);
}

void App::open_manual() {
  open_manual_window(this, regions_);
}

const RegionAddresses& App::_selected_region() const {
  const std::string name = region_var_->currentText().toStdString();
  for (const auto& [region, addresses] : regions_) {
    if (region == name)
      return addresses;
  }
  throw std::runtime_error("no region is selected");
}

}  // namespace mirava::gui
