#pragma once
// How many requests a run with several jobs has in flight at once. A busy server (429 or 503)
// halves the number, at most once for each round of requests sent at the number before, and
// no request starts before the pause a busy answer asked for (Retry-After, or the backoff of the
// request that will be retried) is over. After it the number probes back up at once: it doubles
// after each round of good answers to requests sent since the cut, up to the number that drew
// the busy answer, and beyond that grows by one after every few good rounds, up to the run's
// jobs. One busy answer in a long run (a burst that met the server's limit) so costs its pause
// and a few rounds, not the rest of the run at half speed. A number refused before it has
// carried a few good rounds (reached by doubling back, or still growing one by one) has met the
// server's limit, not a burst: the number is halved and grows back only slowly, so that such a
// server is not hammered (each refusal costs every request its pause). The retry policy of each
// request is left as it is.
// What one request's faults cost the others is bounded by what they cost that request alone:
// only its first busy answer may cut the number, and only a wait before a retry pauses the
// rest, so a run with several jobs is never slower on them than a run of one job.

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
  // What an attempt's answer tells the others.
  struct Answer {
    long status = 0;  // 0 when none came
    // How long no request may start: the wait before this request's retry after a busy answer;
    // 0 for a final answer, after which nothing is retried.
    std::chrono::milliseconds pause{0};
    // A busy answer to a request that has had one before: the server's load was counted then.
    bool repeated = false;
  };
  // Gives the place back.
  void leave(const Answer& answer);
  void leave(long status, std::chrono::milliseconds pause) { leave(Answer{status, pause, false}); }

  // The answers that tell of a busy server.
  static bool is_busy(long status) { return status == 429 || status == 503; }

  // The number of requests that may be in flight now.
  int allowed() const;
  // Whether a request entering now would wait for the end of a pause.
  bool paused() const;

 private:
  using Clock = std::chrono::steady_clock;
  // Good answers in a row, in rounds of the allowed number, before it grows by one.
  static constexpr int ROUNDS_TO_GROW = 8;

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  const int most_;
  int allowed_;
  // The number at which the last cut came: the number grows back to it fast, beyond it slowly.
  int ceiling_ = 0;
  // The number was reached by doubling and has not yet carried ROUNDS_TO_GROW good rounds.
  bool probing_ = false;
  // The number grew by one after its last ROUNDS_TO_GROW good rounds: it is still looking for
  // the server's limit.
  bool growing_ = false;
  int in_flight_ = 0;
  long long started_ = 0;
  long long started_at_cut_ = 0;
  int good_ = 0;
  Clock::time_point not_before_{};
};

}  // namespace mirava::http
