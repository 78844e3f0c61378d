#include "net/in_flight.hpp"

#include <algorithm>

#include "errors.hpp"

namespace mirava::http {

namespace {
constexpr auto WAIT_SLICE = std::chrono::milliseconds(100);
}

InFlight::InFlight(int most) : most_(std::max(1, most)), allowed_(most_) {}

void InFlight::enter(const CancelToken* cancel) {
  std::unique_lock lock(mutex_);
  for (;;) {
    throw_if_cancelled(cancel);
    const auto now = Clock::now();
    if (in_flight_ < allowed_ && now >= not_before_)
      break;
    // In slices, so that Ctrl+C is seen while waiting.
    const auto until =
        now < not_before_ ? std::min(not_before_, now + WAIT_SLICE) : now + WAIT_SLICE;
    freed_.wait_until(lock, until);
  }
  ++in_flight_;
  ++started_;
}

void InFlight::leave(const Answer& answer) {
  {
    const std::lock_guard guard(mutex_);
    --in_flight_;
    if (is_busy(answer.status)) {
      // The answers to requests sent before the last cut speak of the number before it.
      if (!answer.repeated && started_ - started_at_cut_ >= allowed_) {
        // Refused at a number that had not proved itself: the server's limit lies below; from
        // the halved number on, more only slowly.
        ceiling_ = probing_ || growing_ ? std::max(1, allowed_ / 2) : allowed_;
        allowed_ = std::max(1, allowed_ / 2);
        started_at_cut_ = started_;
        probing_ = false;
        growing_ = false;
      }
      good_ = 0;
      not_before_ = std::max(not_before_, Clock::now() + answer.pause);
    } else if (answer.status > 0 && answer.status < 400 && started_ - started_at_cut_ >= allowed_) {
      // Counted once a whole round has been sent at the number since the cut: answers before
      // that are mostly those of requests sent at the number that drew the busy answer.
      ++good_;
      if (allowed_ < ceiling_ && good_ >= allowed_) {
        allowed_ = std::min(ceiling_, 2 * allowed_);
        good_ = 0;
        probing_ = true;
      } else if (good_ >= ROUNDS_TO_GROW * allowed_) {
        // The number has proved itself.
        probing_ = false;
        good_ = 0;
        growing_ = allowed_ < most_;
        if (growing_)
          ++allowed_;
      }
    }
  }
  freed_.notify_all();
}

int InFlight::allowed() const {
  const std::lock_guard guard(mutex_);
  return allowed_;
}

bool InFlight::paused() const {
  const std::lock_guard guard(mutex_);
  return Clock::now() < not_before_;
}

}  // namespace mirava::http
