#pragma once
// How many requests a run with several jobs has in flight at once. A busy server (429 or 503)
// halves the number, at most once for each round of requests sent at the number before, and
// no request starts before the pause it asked for (Retry-After) is over; while its answers are
// good the number grows back by one after every few rounds, up to the run's jobs. So a server
// that limits an account's requests is not hammered, and the retry policy of each request is
// left as it is.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mirava {
class CancelToken;
}

namespace mirava::http {

class InFlight {
 public:
  explicit InFlight(int most);

  // Waits for a free place and for the end of a pause a busy answer asked for. Throws
  // Interrupted once `cancel` (the run's token, when there is one) is set.
  void enter(const CancelToken* cancel = nullptr);
  // Gives the place back: `status` is the answer's (0 when none came), `pause` how long a busy
  // answer asked every request to wait.
  void leave(long status, std::chrono::milliseconds pause);

  // The number of requests that may be in flight now.
  int allowed() const;

 private:
  using Clock = std::chrono::steady_clock;
  // Good answers in a row, in rounds of the allowed number, before it grows by one.
  static constexpr int ROUNDS_TO_GROW = 8;

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  const int most_;
  int allowed_;
  int in_flight_ = 0;
  long long started_ = 0;
  long long started_at_cut_ = 0;
  int good_ = 0;
  Clock::time_point not_before_{};
};

}  // namespace mirava::http
