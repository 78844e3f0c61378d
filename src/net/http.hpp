#pragma once
// The request policy: what the rest of the core calls to talk to a server. The net layer is
// the only code that includes curl; its parts, one concern each:
//   request.hpp    Request and Response, plain values
//   url.*          addresses, query parameters and form bodies
//   file_body.*    streamed uploads, downloads to a temporary name
//   exchange.*     one attempt over curl: handle, callbacks, redirects
//   multiplex.*    the transfers of several workers over shared (HTTP/2) connections
//   limits.hpp     the time limits, retry pacing and shared resources a call carries
//   http.hpp, policy.cpp   this file: checked calls, retries, backoff, Retry-After
//
// Three kinds of call, as the server conventions name them:
//   checked     `checked(req)`: a final status of 400 or above throws Failure
//               "{status} {Client|Server} Error: {reason} for url: {address}";
//   tested      `send(req)` and the caller compares the status;
//   unexamined  `send(req)` and the caller ignores the status.
// A transport failure (no connection, name or TLS failure, broken transfer, stall) always
// throws Failure (kind network) naming the address and libcurl's own words; a file to upload
// that cannot be read, or a download that cannot be written, throws Failure of kind local file.
// Ctrl+C throws Interrupted.
//
// Redirects are followed and TLS is always verified. There is a connect timeout and a stall
// limit but no total timeout. Requests marked `repeatable` are retried with backoff on 429,
// 502, 503, 504 and transport failures (one line per retry on standard error). An answer whose
// Retry-After asks for longer than the limits honour stands as the final one, and one line on
// standard error says so.

#include <string>

#include "net/limits.hpp"
#include "net/request.hpp"
#include "net/url.hpp"

namespace mirava::http {

Response send(const Request& request, const Limits& limits);
Response checked(const Request& request, const Limits& limits);

// The text of a checked call's failure, and its kind: authentication for 401 and 403, rate
// limited for 429, server for any other.
std::string status_failure_text(long status, const std::string& reason, const std::string& url);
FailureKind status_failure_kind(long status);

}  // namespace mirava::http
