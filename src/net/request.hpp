#pragma once
// What the net layer is asked to send and what it gives back. Plain values, no curl: the rest of
// the core builds these and hands them to the request policy (net/http.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirava::http {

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

}  // namespace mirava::http
