#pragma once
// One attempt of a request over curl: the handle, its callbacks, the body, and the redirects
// followed with the method rules of a browser. The request policy (net/http.hpp) decides
// whether to make another attempt; this file never waits and never retries.
//
// Connections: a repeatable request reuses the calling thread's kept-alive handle, one that
// must not be sent twice gets a fresh connection of its own. With a multiplexer in the limits
// (a run with several jobs) a repeatable request is performed by it instead, over the
// connections the workers share: a read over HTTP/2 where the server speaks it over TLS, a
// request with a body over HTTP/1.1.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "net/file_body.hpp"
#include "net/request.hpp"

namespace mirava::http {

struct Limits;

// What a request sends, prepared once for all its attempts.
struct Body {
  std::string text;  // a JSON or form-encoded body
  std::vector<std::unique_ptr<FileSource>> files;
};

// Checks the request's headers and opens its file parts. A fault met later while a file part
// is sent is written to `local_error`.
Body prepare_body(const Request& request, std::string& local_error);

// A final answer, with the headers the retry policy reads.
struct Answer {
  Response response;
  Fields headers;
};

// A failure of the network or the server's connection, before it becomes a Failure.
struct TransportError {
  std::string words;  // libcurl's own
  std::string url;
  bool worth_retrying = true;
  // The whole message when the usual "{words} for url: {url}" would not tell the user what to
  // do (a certificate that is not trusted).
  std::string line;

  std::string text() const { return line.empty() ? words + " for url: " + url : line; }
};

// One attempt of `request` at `url` (already encoded, parameters added), redirects followed.
// Throws Interrupted, or Failure for a fault of this machine (a file that cannot be read or
// written, too many redirects); returns a TransportError for a failure of the network.
std::variant<Answer, TransportError> attempt(const Request& request, const std::string& url,
                                             Body& body, Download* download, const Limits& limits);

}  // namespace mirava::http
