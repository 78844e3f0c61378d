#pragma once
// The output hand-over: what a run writes to standard output and standard error reaches the
// window's log pane, piece by piece and in order, on the window's thread.

#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace mirava::gui {

// Appends `s` at the end of `pane` and scrolls so that the end is visible.
void append_to_pane(QPlainTextEdit* pane, const QString& s);

// Pieces handed to the window's thread and not yet shown. Appending one costs the window
// some tens of microseconds, and the window's thread works through every event that was
// queued when it last looked before it answers anything else; a run that writes faster than
// that (thousands of lines a second) would otherwise freeze the window until its output has
// caught up. So a writer that finds this many pieces waiting pauses until the window has
// shown half of them. A run that writes at the pace of its server calls never pauses.
class OutputBacklog {
 public:
  static constexpr int kLimit = 256;

  // Called by a writer on another thread than the window's, before it hands a piece over.
  void wait_for_room();
  void added();
  void shown();

 private:
  std::atomic<int> pending_{0};
  std::mutex mutex_;
  std::condition_variable drained_;
};

// A stream buffer that hands every non-empty piece written to it, unchanged and in order,
// to the window's thread, which appends it to the log pane. Nothing is buffered: there is
// no put area, so each write reaches `write` at once. Only the bytes of a character that
// is split between two writes are held back until the rest of it arrives.
class TextRedirect : public std::streambuf {
 public:
  // Streams that feed one pane at the same time share one backlog. Each piece in the queue
  // holds the backlog too, so it outlives a stream whose pieces are still on their way.
  explicit TextRedirect(QPlainTextEdit* widget,
                        std::shared_ptr<OutputBacklog> backlog = std::make_shared<OutputBacklog>());
  ~TextRedirect() override;

  void write(const std::string& s);

  // Runs on the window's thread. Static because pieces may still be queued after the
  // stream that sent them is gone.
  static void _append(const QPointer<QPlainTextEdit>& widget, const QString& s);

  const QPointer<QPlainTextEdit> widget;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  void post(const std::string& s);

  std::shared_ptr<OutputBacklog> backlog_;
  std::string partial_character_;
};

// For as long as it lives, standard output and standard error both lead to `pane`; the
// streams' earlier buffers are put back when it goes, however the run in between ended.
class CapturedOutput {
 public:
  explicit CapturedOutput(QPlainTextEdit* pane);
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

 private:
  std::shared_ptr<OutputBacklog> backlog_;
  TextRedirect out_;
  TextRedirect err_;
  std::streambuf* previous_out_;
  std::streambuf* previous_err_;
};

}  // namespace mirava::gui
