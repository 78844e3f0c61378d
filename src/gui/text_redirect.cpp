#include "gui/text_redirect.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <chrono>
#include <iostream>
#include <utility>

#include "gui/look.hpp"

namespace mirava::gui {

namespace {

constexpr char16_t kEmojiPresentation = 0xFE0F;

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

// A marker such as "⚠️" is a character that text fonts also draw, in black and white,
// followed by the selector that asks for its emoji form. The pane's font would take the
// text font's glyph, so each such pair is drawn in an emoji font explicitly. `from` is
// where the new text begins in the document; the selector may be the first character of a
// piece whose base character came at the end of the one before.
void show_emoji_forms(QPlainTextEdit* pane, int from, const QString& added) {
  if (!added.contains(QChar(kEmojiPresentation)))
    return;
  QTextDocument* document = pane->document();
  QTextCharFormat emoji;
  QStringList families = emoji_families();
  families.append(pane->font().family());
  emoji.setFontFamilies(families);
  for (qsizetype i = added.indexOf(QChar(kEmojiPresentation)); i >= 0;
       i = added.indexOf(QChar(kEmojiPresentation), i + 1)) {
    const int selector = from + static_cast<int>(i);
    if (selector == 0)
      continue;
    int base = selector - 1;
    if (base > 0 && document->characterAt(base).isLowSurrogate())
      --base;
    QTextCursor pair(document);
    pair.setPosition(base);
    pair.setPosition(selector + 1, QTextCursor::KeepAnchor);
    pair.mergeCharFormat(emoji);
  }
}

}  // namespace

void append_to_pane(QPlainTextEdit* pane, const QString& s) {
  // A cursor of its own, so that the user's cursor and selection in the pane stay put.
  QTextCursor end(pane->document());
  end.movePosition(QTextCursor::End);
  const int from = end.position();
  // The plain format: the new text must not take on the emoji font of a marker before it.
  end.insertText(s, QTextCharFormat());
  show_emoji_forms(pane, from, s);
  QScrollBar* bar = pane->verticalScrollBar();
  bar->setValue(bar->maximum());
}

// ---------------------------------------------------------------------------------------
// OutputBacklog

void OutputBacklog::wait_for_room() {
  if (pending_.load() < kLimit)
    return;
  std::unique_lock lock(mutex_);
  while (pending_.load() >= kLimit / 2)
    drained_.wait_for(lock, std::chrono::milliseconds(100));
}

void OutputBacklog::added() {
  ++pending_;
}

void OutputBacklog::shown() {
  if (--pending_ == kLimit / 2 - 1) {
    const std::lock_guard lock(mutex_);
    drained_.notify_all();
  }
}

// ---------------------------------------------------------------------------------------
// TextRedirect

TextRedirect::TextRedirect(QPlainTextEdit* widget, std::shared_ptr<OutputBacklog> backlog)
    : widget(widget), backlog_(std::move(backlog)) {}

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
    backlog_->wait_for_room();
  backlog_->added();
  // Posted to the application object, which lives on the window's thread, so the pieces
  // and the run's final `_on_done` share one queue and keep their order.
  QMetaObject::invokeMethod(
      application,
      [target = widget, text = qs(s), backlog = backlog_] {
        _append(target, text);
        backlog->shown();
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

// ---------------------------------------------------------------------------------------
// CapturedOutput

CapturedOutput::CapturedOutput(QPlainTextEdit* pane)
    : backlog_(std::make_shared<OutputBacklog>()),
      out_(pane, backlog_),
      err_(pane, backlog_),
      previous_out_(std::cout.rdbuf(&out_)),
      previous_err_(std::cerr.rdbuf(&err_)) {}

CapturedOutput::~CapturedOutput() {
  std::cout.rdbuf(previous_out_);
  std::cerr.rdbuf(previous_err_);
}

}  // namespace mirava::gui
