#pragma once
// What every server call of a run carries besides its request: time limits, retry pacing, and
// the run's shared resources (the in-flight gate, the multiplexer, the cancel token).

#include <chrono>
#include <memory>

#include "errors.hpp"

namespace mirava::http {

class InFlight;
class Multiplexer;

// Time limits and retry pacing, carried by the caller: a run takes them from its options. The
// defaults suit real servers; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer fails when less than one byte a second arrives for this long.
  std::chrono::seconds stall_time{120};
  int retries = 4;
  // The wait before the first retry, doubled before each further one.
  std::chrono::milliseconds first_backoff{500};
  // A longer Retry-After is not waited for: the answer stands as the final one.
  std::chrono::seconds longest_retry_after{30};
  // Shared by the workers of a run with several jobs: how many of its requests may be in flight
  // at once (net/in_flight.hpp). None: one request at a time, as the caller sends them.
  std::shared_ptr<InFlight> in_flight;
  // Drives those workers' transfers together, over shared connections (net/multiplex.hpp).
  // None: each thread sends its own requests over its own connection.
  std::shared_ptr<Multiplexer> multiplexer;
  // The run's cancel token: a transfer under way ends at its next progress call, a wait at once,
  // and no request starts once it is set. None: nothing cancels the call.
  std::shared_ptr<const CancelToken> cancel;
};

}  // namespace mirava::http
