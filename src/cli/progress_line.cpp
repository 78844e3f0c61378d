#include "cli/progress_line.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "utils/text.hpp"

namespace mirava::cli {

namespace {

// Back to the start of the line, and clear it to its end.
constexpr const char* kErase = "\r\x1b[K";
constexpr const char* kSeparator = " \xC2\xB7 ";  // " · "
// How often the text of a line on the screen may change: the rate and the time left read
// steadily, and a fast run does not spend its time redrawing.
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
constexpr auto kTick = std::chrono::milliseconds(250);

// The one place that asks the system about the terminal.
#if defined(_WIN32)
bool console_with_sequences(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode))
    return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}
bool error_is_terminal() {
  return console_with_sequences(STD_ERROR_HANDLE);
}
bool output_is_terminal() {
  return console_with_sequences(STD_OUTPUT_HANDLE);
}
int columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
    return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}
#else
// A terminal that says it cannot move its cursor (an editor's shell buffer) is given none.
bool error_is_terminal() {
  const char* term = std::getenv("TERM");
  return isatty(STDERR_FILENO) == 1 && (term == nullptr || std::strcmp(term, "dumb") != 0);
}
bool output_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}
int columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
    return 0;
  return size.ws_col;
}
#endif

std::string with_one_decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, value < 100 ? "%.1f" : "%.0f", value);
  return text;
}

// "950 B", "12.5 MB"
std::string size_text(double bytes) {
  static const char* const units[] = {"kB", "MB", "GB", "TB"};
  if (bytes < 1000)
    return std::to_string(static_cast<long long>(bytes)) + " B";
  double value = bytes / 1000;
  std::size_t unit = 0;
  while (value >= 999.95 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  return with_one_decimal(value) + " " + units[unit];
}

// "35/s", "2.5/s", "40/min"
std::string rate_text(double per_second) {
  if (per_second >= 10)
    return std::to_string(std::lround(per_second)) + "/s";
  if (per_second >= 1)
    return with_one_decimal(per_second) + "/s";
  return with_one_decimal(per_second * 60) + "/min";
}

std::string elapsed_text(double seconds) {
  const long long whole = static_cast<long long>(seconds);
  if (whole < 60)
    return std::to_string(whole) + " s";
  if (whole < 3600)
    return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

// Cut to fewer characters than the terminal has columns, so that the line never wraps (a
// wrapped line could not be erased from its own row). The text is UTF-8 of characters one
// column wide.
std::string fitted(const std::string& text, int width) {
  if (width <= 1)
    return width == 0 ? text : std::string();
  const std::size_t room = static_cast<std::size_t>(width) - 1;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      continue;
    if (characters == room) {
      // One character less, and an ellipsis for it.
      std::size_t cut = i;
      do {
        --cut;
      } while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80);
      return text.substr(0, cut) + "\xE2\x80\xA6";
    }
    ++characters;
  }
  return text;
}

}  // namespace

// Stands between a stream and its own buffer: erases the progress line before any byte goes
// through, and notes whether the terminal's cursor is left at the start of a line. It keeps no
// buffer of its own, so bytes go out exactly when they did before.
class ProgressLine::Passage final : public std::streambuf {
 public:
  Passage(ProgressLine& line, std::streambuf* target) : line_(line), target_(target) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    if (count <= 0)
      return 0;
    const std::lock_guard lock(line_.mutex_);
    line_.erase_locked();
    const std::streamsize written = target_->sputn(bytes, count);
    if (written > 0)
      line_.at_line_start_ = bytes[written - 1] == '\n';
    return written;
  }

  int sync() override {
    const std::lock_guard lock(line_.mutex_);
    return target_->pubsync();
  }

 private:
  ProgressLine& line_;
  std::streambuf* target_;
};

bool ProgressLine::terminal_present() {
  return error_is_terminal();
}

ProgressLine::ProgressLine() {
  err_target_ = std::cerr.rdbuf();
  err_passage_ = std::make_unique<Passage>(*this, err_target_);
  std::cerr.rdbuf(err_passage_.get());
  // Standard output written elsewhere never moves the terminal's cursor.
  if (output_is_terminal()) {
    out_target_ = std::cout.rdbuf();
    out_passage_ = std::make_unique<Passage>(*this, out_target_);
    std::cout.rdbuf(out_passage_.get());
  }
  try {
    ticker_ = std::thread([this] { tick(); });
  } catch (...) {
    if (out_passage_)
      std::cout.rdbuf(out_target_);
    std::cerr.rdbuf(err_target_);
    throw;
  }
}

ProgressLine::~ProgressLine() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  ticker_.join();
  {
    const std::lock_guard lock(mutex_);
    erase_locked();
    ended_ = true;
  }
  if (out_passage_)
    std::cout.rdbuf(out_target_);
  std::cerr.rdbuf(err_target_);
}

void ProgressLine::on_event(const RunEvent& event) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  switch (event.kind) {
    case RunEvent::Kind::step_begun:
      step_ = event.step;
      step_start_ = now;
      step_bytes_start_ = bytes_;
      step_posted_start_ = posted_;
      last_draw_ = {};  // a new step is shown at once
      break;
    case RunEvent::Kind::totals:
      totals_[event.step] = event.total;
      break;
    case RunEvent::Kind::submission_posted:
      ++posted_;
      break;
    case RunEvent::Kind::file_downloaded:
      if (event.status == 200) {
        ++files_;
        bytes_ += event.bytes;
      }
      break;
    case RunEvent::Kind::run_ended:
      erase_locked();
      ended_ = true;
      return;
    default:
      break;
  }
  draw_locked(now);
}

std::string ProgressLine::describe(Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - step_start_).count();
  const bool posting = step_ == "submissions";
  const bool fetching = step_ == "attachments";

  std::string text = step_;
  long long total = -1;
  if (posting) {
    if (const auto found = totals_.find("submissions"); found != totals_.end())
      total = found->second;
    text += " " + grouped(posted_);
    if (total >= posted_)
      text += " of " + grouped(total);
  }
  std::vector<std::string> parts;
  if ((posting || fetching) && files_ > 0) {
    parts.push_back(grouped(files_) + (files_ == 1 ? " file, " : " files, ") +
                    size_text(static_cast<double>(bytes_)));
  }
  // A rate is only worth reading after a while; until then the time the step has taken.
  bool rated = false;
  if (seconds >= 1 && posting && posted_ > step_posted_start_) {
    const double rate = static_cast<double>(posted_ - step_posted_start_) / seconds;
    parts.push_back(rate_text(rate));
    if (total > posted_)
      parts.push_back(time_left_text(static_cast<double>(total - posted_) / rate));
    rated = true;
  } else if (seconds >= 1 && fetching && bytes_ > step_bytes_start_) {
    parts.push_back(size_text(static_cast<double>(bytes_ - step_bytes_start_) / seconds) + "/s");
    rated = true;
  }
  if (!rated && seconds >= 1)
    parts.push_back(elapsed_text(seconds));
  for (const std::string& part : parts)
    text += kSeparator + part;
  return text;
}

void ProgressLine::erase_locked() {
  if (!shown_)
    return;
  write_locked(kErase);
  shown_ = false;
}

// Shown again at once after a printed line took its place, with the text it had while its
// text is not due to change: between two redraws the printed lines may come thick and fast.
void ProgressLine::draw_locked(Clock::time_point now) {
  if (ended_ || step_.empty() || !at_line_start_)
    return;
  const bool due = now - last_draw_ >= kRedrawEvery;
  if (shown_ && !due)
    return;
  const std::string text = due ? fitted(describe(now), columns()) : drawn_;
  if (text.empty() || (shown_ && text == drawn_))
    return;
  // What standard output still holds must reach the terminal before the line does.
  if (out_target_ != nullptr)
    out_target_->pubsync();
  write_locked(kErase + text);
  shown_ = true;
  drawn_ = text;
  if (due)
    last_draw_ = now;
}

void ProgressLine::write_locked(const std::string& bytes) {
  err_target_->sputn(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  err_target_->pubsync();
}

void ProgressLine::tick() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kTick, [this] { return stopping_; });
    if (!stopping_)
      draw_locked(Clock::now());
  }
}

}  // namespace mirava::cli
