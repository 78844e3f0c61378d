#pragma once
// Our HTTPS client layer over libcurl; the only module that includes curl.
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
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirava::http {

using json = nlohmann::ordered_json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body. No part carries a Content-Type of its own.
struct Part {
  std::string name;
  std::string filename;
  std::string data;            // the content, unless `file` is set
  std::filesystem::path file;  // when set, the content is streamed from this file
};

struct Request {
  std::string method = "GET";
  // Sent as it stands; only characters an address cannot carry are percent-encoded.
  std::string url;
  Fields headers;
  // Added to whatever query `url` already has, each name and value percent-encoded.
  Fields params;
  std::optional<std::string> json_body;  // sent with Content-Type: application/json
  std::optional<Fields> form;            // sent application/x-www-form-urlencoded
  std::vector<Part> multipart;           // sent multipart/form-data when not empty
  // When set and the final status is 200, the body is streamed into a temporary file whose
  // name begins with "." beside this path and renamed to it once complete. For any other
  // status, or when the transfer breaks off, nothing is left under either name.
  std::filesystem::path download_to;
  // Safe to send twice (reads, submission posts, status updates, analysis posts). A request
  // that is not goes out once, over a connection of its own, and is never retried.
  bool repeatable = true;
  // Use a connection of its own, shared with no other call.
  bool own_connection = false;
};

struct Response {
  long status = 0;
  std::string reason;  // the reason phrase of the status line
  std::string url;     // the final address, after redirects
  // Empty when streamed to a file. A download answered with another status than 200 keeps
  // the first few kilobytes of its body here, for the error text.
  std::string body;
};

// Time limits and retry pacing. The defaults suit real servers; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer fails when less than one byte a second arrives for this long.
  std::chrono::seconds stall_time{120};
  int retries = 4;
  // The wait before the first retry, doubled before each further one.
  std::chrono::milliseconds first_backoff{500};
  // A longer Retry-After is not waited for: the answer stands as the final one.
  std::chrono::seconds longest_retry_after{30};
};
Limits limits();
void set_limits(const Limits& limits);

Response send(const Request& request);
Response checked(const Request& request);

// The text of a checked call's failure.
std::string status_failure_text(long status, const std::string& reason, const std::string& url);

// `url` with `params` appended to its query ("?" or "&"), percent-encoded.
std::string add_params(const std::string& url, const Fields& params);
// Percent-encodes the characters an address cannot carry (spaces, quotes, braces, non-ASCII
// bytes...) and leaves everything else, "%" included, as it stands.
std::string encode_url(const std::string& url);
// An object of headers or parameters as ordered fields; texts as they are, other values as
// their JSON text.
Fields to_fields(const json& object);

// Parses a body as JSON, failing with a clear message naming the address when it is not.
json parse_json(const Response& response);

}  // namespace mirava::http
