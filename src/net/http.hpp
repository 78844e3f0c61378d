#pragma once
// The request policy: what the rest of the core calls to talk to a server. The net layer is
// the only code that includes curl; its parts, one concern each:
//   request.hpp    Request and Response, plain values
//   url.*          addresses, query parameters and form bodies
//   file_body.*    streamed uploads, downloads to a temporary name
//   exchange.*     one attempt over curl: handle, callbacks, redirects
//   multiplex.*    the transfers of several workers over shared (HTTP/2) connections
//   http.hpp, policy.cpp   this file: checked calls, retries, backoff, Retry-After
//
// Three kinds of call, as the server conventions name them:
//   checked     `checked(req)`: a final status of 400 or above throws Failure
//               "{status} {Client|Server} Error: {reason} for url: {address}";
//   tested      `send(req)` and the caller compares the status;
//   unexamined  `send(req)` and the caller ignores the status.
// A transport failure (no connection, name or TLS failure, broken transfer) always throws
// Failure naming the address and libcurl's own words. Ctrl+C throws Interrupted.
//
// Redirects are followed and TLS is always verified. There is a connect timeout and a stall
// limit but no total timeout. Requests marked `repeatable` are retried with backoff on 429,
// 502, 503, 504 and transport failures (one line per retry on standard error).

#include <chrono>
#include <memory>
#include <string>

#include "net/request.hpp"
#include "net/url.hpp"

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
};
Response send(const Request& request, const Limits& limits);
Response checked(const Request& request, const Limits& limits);

// The text of a checked call's failure.
std::string status_failure_text(long status, const std::string& reason, const std::string& url);

}  // namespace mirava::http
