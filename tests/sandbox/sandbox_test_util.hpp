// Helpers for the tests of mirava-sandbox itself: a seed with two accounts and a deployed source
// project, and a small HTTP client that carries a token.
#pragma once

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/sandbox.hpp"

namespace mirava::testing {

using Json = nlohmann::ordered_json;

// The seeded project's uid. submission_xml also uses it as the root element name and id attribute
// of each submission.
inline const std::string kSourceUid = "aSrc1";
// The seed's form_uuid. Submission records echo it as "tallybox/uuid", and attachment filenames
// include it.
inline const std::string kFormUuid = "3f1c5e0d9b2a4c6e8f10213243546576";

// Builds a UUID-shaped string by padding n with zeros: 8 digits in the first group and 12 in the
// last. For example, n = 7 gives "00000007-0000-4000-8000-000000000007". A negative n or one with
// more digits breaks that shape.
inline std::string uuid_n(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "%08d-0000-4000-8000-%012d", n, n);
  return text;
}

// A submission of the source form; `inner` goes before the meta group.
inline std::string submission_xml(const std::string& uuid, const std::string& inner,
                                  const std::string& form = kSourceUid) {
  // The root element and its id are named after the form and carry a fixed version attribute. The
  // meta group after `inner` holds "uuid:" plus the given uuid as the instanceID.
  return "<" + form + " id=\"" + form + "\" version=\"3 (2024-05-14 08:03:51)\">" + inner +
         "<meta><instanceID>uuid:" + uuid + "</instanceID></meta></" + form + ">";
}

// alice owns the deployed source project "aSrc1" (two versions, one media file, `submissions`
// numbered submissions uuid_n(1)...); bob owns nothing yet.
inline Json base_seed(int submissions = 3) {
  // Submissions are numbered from 1, each with a group/q1 answer "answer i". Zero submissions
  // gives an empty array.
  Json subs = Json::array();
  for (int i = 1; i <= submissions; ++i) {
    subs.push_back({{"xml", submission_xml(uuid_n(i), "<group><q1>answer " + std::to_string(i) +
                                                          "</q1></group>")}});
  }
  return Json{{"accounts",
               {{{"username", "alice"}, {"token", "tok-alice"}},
                {{"username", "bob"}, {"token", "tok-bob"}}}},
              {"projects",
               {{{"uid", kSourceUid},
                 {"owner", "alice"},
                 {"name", "Household survey"},
                 {"asset_type", "survey"},
                 {"settings", {{"country", {{"label", "Kenya"}, {"value", "KEN"}}}}},
                 {"advanced_features", {{"transcript", {{"languages", {"en", "fr"}}}}}},
                 {"form_uuid", kFormUuid},
                 {"versions",
                  {{{"uid", "vOld"},
                    {"content", {{"survey", {{{"type", "text"}, {"name", "q0"}}}}}},
                    {"date_deployed", "2024-05-13T08:03:51.217000Z"}},
                   {{"uid", "vNew"},
                    {"content", {{"survey", {{{"type", "text"}, {"name", "q1"}}}}}},
                    {"date_deployed", "2024-05-14T08:03:51.217000Z"}}}},
                 {"files",
                  {{{"filename", "towns.csv"},
                    {"mimetype", "text/csv"},
                    {"data", "id,name\n1,Nairobi\n"}}}},
                 {"submissions", std::move(subs)}}}}};
}

struct Answer {
  // When status is 0, error holds the httplib error, and body and headers stay empty.
  int status = 0;  // 0: no answer (transport failure)
  std::string body;
  httplib::Headers headers;
  httplib::Error error = httplib::Error::Success;

  // nlohmann's parse throws on a body that is not JSON, so callers must expect a JSON answer.
  Json json() const { return Json::parse(body); }
  std::string header(const std::string& name) const {
    // If the header repeats, find returns one of its values. A missing header gives an empty
    // string, which looks the same as an empty header.
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Splits "http://host:port/path?query" into the base and the rest.
inline std::pair<std::string, std::string> split_url(const std::string& url) {
  const auto slash = url.find('/', url.find("://") + 3);
  if (slash == std::string::npos) {
    return {url, "/"};
  }
  return {url.substr(0, slash), url.substr(slash)};
}

// Percent-encodes a query value (everything but letters, digits and "-._~").
inline std::string encode(const std::string& text) {
  // Works byte by byte, so each byte of a multi-byte UTF-8 character becomes its own %XX, with
  // uppercase hex. For example, a space becomes %20 and "+" becomes %2B.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Standard Base64 with "+/" and "=" padding. Each full group of three bytes is packed into a
// 24-bit number and emitted as four 6-bit indexes.
inline std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0})
      out += alphabet[(n >> shift) & 63];
  }
  // One or two bytes are left over. For one byte "a" (0x61), n = 0x610000: n >> 18 = 24 gives "Y",
  // (n >> 12) & 63 = 16 gives "Q", and two "=" follow, making "YQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2)
      n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A client for one service that sends "Authorization: Token {token}" (none when empty). Paths
// are sent exactly as given.
class Api {
 public:
  Api(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {}

  Answer get(const std::string& target) const { return call("GET", target, "", ""); }
  // Builds a new Api for the address's own base with the same token, so absolute next links and
  // download addresses are sent with the token too.
  Answer get_url(const std::string& url) const {
    const auto [base, target] = split_url(url);
    return Api(base, token_).get(target);
  }
  Answer post_json(const std::string& target, const Json& body) const {
    return call("POST", target, body.dump(), "application/json");
  }
  Answer patch_json(const std::string& target, const Json& body) const {
    return call("PATCH", target, body.dump(), "application/json");
  }
  Answer send(const std::string& method, const std::string& target, const std::string& body,
              const std::string& content_type) const {
    return call(method, target, body, content_type);
  }
  // Unlike the other request methods, this uses httplib's own multipart Post, which builds the
  // body and Content-Type itself.
  Answer post_multipart(const std::string& target,
                        const httplib::MultipartFormDataItems& items) const {
    auto client = make_client();
    return to_answer(client.Post(target.c_str(), headers(), items));
  }

  // set_url_encode(false) makes httplib send the target exactly as given, so queries already
  // escaped by encode are not escaped a second time. A read can wait up to 60 seconds.
  httplib::Client make_client() const {
    httplib::Client client(base_);
    client.set_url_encode(false);
    client.set_read_timeout(60, 0);
    return client;
  }
  httplib::Headers headers() const {
    httplib::Headers out;
    if (!token_.empty()) {
      out.emplace("Authorization", "Token " + token_);
    }
    return out;
  }

 private:
  // On a transport failure, only the error is recorded and status stays 0.
  static Answer to_answer(const httplib::Result& result) {
    Answer answer;
    if (!result) {
      answer.error = result.error();
      return answer;
    }
    answer.status = result->status;
    answer.body = result->body;
    answer.headers = result->headers;
    return answer;
  }

  // Each call opens a new client, so no connection is reused between calls. A body is attached
  // only when a content type is given, so get sends neither.
  Answer call(const std::string& method, const std::string& target, const std::string& body,
              const std::string& content_type) const {
    auto client = make_client();
    httplib::Request request;
    request.method = method;
    request.path = target;
    request.headers = headers();
    if (!content_type.empty()) {
      request.headers.emplace("Content-Type", content_type);
      request.body = body;
    }
    return to_answer(client.send(request));
  }

  std::string base_;
  std::string token_;
};

// What a raw connection received for one request, read until the server closed it.
struct RawExchange {
  // Every byte received, headers and body alike.
  std::string bytes;
  bool reset = false;                           // the read ended in an error (connection reset)
  std::chrono::milliseconds headers_after{-1};  // when the blank line after the headers arrived
  // Time from the start of sending until the read ended.
  std::chrono::milliseconds closed_after{0};
};

// Sends `request` (whole, as given) over a new connection to `base` ("http://host:port") and reads
// until the connection ends, so that a cut or dropped answer shows as it was sent.
inline RawExchange raw_exchange(const std::string& base, const std::string& request) {
  // The text after the last ":" is the port. Only IPv4 is asked for, and the first address found
  // is used.
  const auto host_port = base.substr(base.find("://") + 3);
  const auto colon = host_port.rfind(':');
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host_port.substr(0, colon).c_str(), host_port.substr(colon + 1).c_str(), &hints,
                  &found) != 0) {
    throw std::runtime_error("cannot resolve " + base);
  }
  const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  const int connected = connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  // If the socket or the connection failed, the socket is closed if it was opened, and the
  // function throws.
  if (fd < 0 || connected != 0) {
    if (fd >= 0)
      close(fd);
    throw std::runtime_error("cannot connect to " + base);
  }
  // Timing starts after the connection is made, just before the request is sent.
  const auto start = std::chrono::steady_clock::now();
  auto since_start = [&start] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  };
  RawExchange exchange;
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. A short
  // or failed send is counted as a reset, and then nothing is read.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    exchange.reset = true;
  }
  char buffer[65536];
  // Blocking reads with no timeout continue until the peer closes (0) or an error occurs. A server
  // that keeps the connection open would therefore block here.
  while (!exchange.reset) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      exchange.reset = true;
    } else if (got == 0) {
      break;
    } else {
      exchange.bytes.append(buffer, static_cast<std::size_t>(got));
      // Set only once, the first time the bytes gathered so far contain the blank line that ends
      // the headers. If that never happens, it stays at -1.
      if (exchange.headers_after.count() < 0 &&
          exchange.bytes.find("\r\n\r\n") != std::string::npos) {
        exchange.headers_after = since_start();
      }
    }
  }
  exchange.closed_after = since_start();
  close(fd);
  return exchange;
}

inline std::string raw_get_request(const std::string& base, const std::string& target,
                                   const std::string& token) {
  // "Connection: close" makes the server end the connection after its answer, which is the end
  // raw_exchange waits for. An empty token still sends "Token " with nothing after it.
  return "GET " + target + " HTTP/1.1\r\nHost: " + base.substr(base.find("://") + 3) +
         "\r\nAuthorization: Token " + token + "\r\nConnection: close\r\n\r\n";
}

// The body of a raw exchange (what follows the headers).
inline std::string raw_body(const RawExchange& exchange) {
  // Everything after the first blank line, returned as received, with no chunked decoding. An
  // empty string means the headers never ended.
  const auto end = exchange.bytes.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : exchange.bytes.substr(end + 4);
}

}  // namespace mirava::testing
