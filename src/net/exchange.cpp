#include "net/exchange.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "errors.hpp"
#include "net/header_text.hpp"
#include "net/limits.hpp"
#include "net/multiplex.hpp"
#include "net/url.hpp"
#include "utils/paths.hpp"

namespace mirava::http {

namespace {

using detail::find_header;
using detail::iequals;
using detail::trim;

constexpr int MAX_REDIRECTS = 10;
// What a download answered with another status than 200 keeps of its body.
constexpr std::size_t ERROR_BODY_CAP = 64 * 1024;
constexpr const char* USER_AGENT = "mirava-duplicator/0.1";

// ---------------------------------------------------------------------------------------
// libcurl handles

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw Failure("The network library could not be initialised", FailureKind::internal);
  });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

Easy new_easy() {
  Easy easy(curl_easy_init());
  if (!easy)
    throw Failure("The network library could not open a connection handle", FailureKind::internal);
  return easy;
}

// Reads share one handle per thread, so that its live connection is reused between calls.
CURL* shared_easy() {
  thread_local Easy easy;
  if (!easy)
    easy = new_easy();
  else
    curl_easy_reset(easy.get());
  return easy.get();
}

void append_line(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr)
    throw std::bad_alloc();
  (void)list.release();
  list.reset(grown);
}

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
  if (const CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK)
    throw Failure(std::string("The network library refused a setting: ") + curl_easy_strerror(code),
                  FailureKind::internal);
}

// ---------------------------------------------------------------------------------------
// Trust and transport failures

// Where the authorities come from that a server's certificate must lead to. A server run by an
// organisation often has a certificate from its own authority (or sits behind a proxy that
// inspects TLS), and a user without root cannot add that authority to the system's store, so the
// variables that other TLS clients read name it: SSL_CERT_FILE (or, when unset, CURL_CA_BUNDLE)
// a PEM bundle, SSL_CERT_DIR a folder of hashed certificates. When one is set, what it names
// replaces the system's store rather than adding to it: the user sees exactly what is trusted.
struct TrustSource {
  std::string file;
  std::string file_variable;  // the variable that named `file`
  std::string folder;
};

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

TrustSource trust_source() {
  TrustSource trust;
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    trust.file = variable(name);
    if (!trust.file.empty()) {
      trust.file_variable = name;
      break;
    }
  }
  trust.folder = variable("SSL_CERT_DIR");
  return trust;
}

// Every connection verifies the server's certificate and name; where the trusted authorities
// come from is decided here and nowhere else. Verification is never turned off.
void apply_trust(CURL* handle) {
  set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  const TrustSource trust = trust_source();
  if (trust.file.empty() && trust.folder.empty())
    return;  // the system's store, as libcurl was built to find it
  // A misspelt path would otherwise surface as a certificate that is not trusted.
  std::error_code ec;
  if (!trust.file.empty() && !std::filesystem::is_regular_file(utf8_path(trust.file), ec))
    throw Failure(trust.file_variable + "=" + trust.file +
                      " does not name a file of certificate authorities (PEM)",
                  FailureKind::configuration);
  if (!trust.folder.empty() && !std::filesystem::is_directory(utf8_path(trust.folder), ec))
    throw Failure(
        "SSL_CERT_DIR=" + trust.folder + " does not name a folder of certificate authorities",
        FailureKind::configuration);
  set(handle, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
  if (const CURLcode code = curl_easy_setopt(handle, CURLOPT_CAPATH,
                                             trust.folder.empty() ? nullptr : trust.folder.c_str());
      code != CURLE_OK && !trust.folder.empty())
    throw Failure("SSL_CERT_DIR cannot be used with this build's TLS library: " +
                      std::string(curl_easy_strerror(code)),
                  FailureKind::configuration);
}

// "host" or "host:port" when the port is not the scheme's own.
std::string server_of(const std::string& url) {
  const Origin origin = origin_of(url);
  if (origin.host.empty())
    return redact_userinfo(url);
  const bool default_port = (origin.scheme == "https" && origin.port == "443") ||
                            (origin.scheme == "http" && origin.port == "80");
  return default_port ? origin.host : origin.host + ":" + origin.port;
}

// What a user reads when a certificate cannot be verified: the server, libcurl's reason, and
// the way to trust a private authority. One line, without the address of the request, which
// is not what went wrong.
std::string untrusted_line(CURLcode code, const std::string& words, const std::string& url) {
  const TrustSource trust = trust_source();
  if (code == CURLE_SSL_CACERT_BADFILE) {
    const std::string named = !trust.file.empty()     ? trust.file_variable + "=" + trust.file
                              : !trust.folder.empty() ? "SSL_CERT_DIR=" + trust.folder
                                                      : "the system's certificate store";
    return "The certificate authorities of " + named + " cannot be used (" + words +
           "): name a PEM file of authorities in SSL_CERT_FILE";
  }
  return "The certificate of " + server_of(url) + " is not trusted (" + words +
         "). If the server uses a private certificate authority, name a PEM file of it: "
         "SSL_CERT_FILE=/path/to/authority.pem";
}

bool worth_retrying(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      return false;
    default:
      return true;
  }
}

// The words a failed transfer is reported with: libcurl's own, for every kind of failure.
TransportError transport_error(CURLcode code, const char* error_buffer, const std::string& url) {
  TransportError error{error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code),
                       url,
                       worth_retrying(code),
                       {}};
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE)
    error.line = untrusted_line(code, error.words, url);
  return error;
}

// ---------------------------------------------------------------------------------------
// Bodies and headers

// Field names and file names as a form in a web page sends them: UTF-8 bytes as they are,
// with only the quote and line breaks percent-encoded so that they cannot end the value.
std::string disposition_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

void check_header(const std::string& name, const std::string& value) {
  const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (name.empty() || std::any_of(name.begin(), name.end(), bad) ||
      std::any_of(value.begin(), value.end(), bad) || name.find(':') != std::string::npos)
    throw Failure("The request header \"" + name + "\" is not a valid header",
                  FailureKind::configuration);
}

bool has_body(const Request& request) {
  return request.json_body || request.form || !request.multipart.empty();
}

// Where a request stands while it is being redirected.
struct Hop {
  std::string method;
  std::string url;
  Fields headers;
  bool with_body = true;
};

List header_list(const Request& request, const Hop& hop) {
  List list;
  for (const auto& [name, value] : hop.headers) {
    // "Name:" alone would make libcurl drop the header; "Name;" sends it empty.
    append_line(list, value.empty() ? name + ";" : name + ": " + value);
  }
  if (hop.with_body && !find_header(hop.headers, "Content-Type")) {
    if (request.json_body)
      append_line(list, "Content-Type: application/json");
    else if (request.form)
      append_line(list, "Content-Type: application/x-www-form-urlencoded");
  }
  // Bodies are sent at once rather than after a "100 Continue" that some servers never send.
  if (hop.with_body)
    append_line(list, "Expect:");
  return list;
}

// What the callbacks of one exchange collect.
struct Collected {
  long status = 0;
  std::string reason;
  Fields headers;
  std::string body;
  Download* download = nullptr;
  std::string local_error;  // a fault of this machine: a file that cannot be read or written
  // An exception a callback caught: libcurl is C, so none may unwind through its frames (with
  // several jobs they run on the multiplexer's thread, where nothing would catch it). It is
  // rethrown on the requesting thread once libcurl has returned.
  std::exception_ptr fault;
  const CancelToken* cancel = nullptr;
};

// Runs the body of a callback; an exception it throws is kept in `collected` and the callback
// answers `abort`, which ends the transfer.
template <typename Result, typename Body>
Result guarded(Collected& collected, Result abort, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    if (!collected.fault)
      collected.fault = std::current_exception();
    return abort;
  }
}

// A file part of a multipart body, as its libcurl callbacks see it.
struct PartSource {
  FileSource* file;
  Collected* collected;
};

// libcurl's callbacks of a file part. The part's file is opened at its first read and closed at
// its end, and at the latest when the attempt's body is freed.
std::size_t read_part(char* buffer, std::size_t size, std::size_t count, void* data) noexcept {
  auto& part = *static_cast<PartSource*>(data);
  return guarded(*part.collected, std::size_t{CURL_READFUNC_ABORT}, [&] {
    const std::optional<std::size_t> n = part.file->read(buffer, size * count);
    return n ? *n : std::size_t{CURL_READFUNC_ABORT};
  });
}

int seek_part(void* data, curl_off_t offset, int origin) noexcept {
  auto& part = *static_cast<PartSource*>(data);
  return guarded(*part.collected, int{CURL_SEEKFUNC_FAIL}, [&] {
    FileSource& file = *part.file;
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > file.size())
      return int{CURL_SEEKFUNC_CANTSEEK};
    return file.seek(static_cast<std::uint64_t>(offset)) ? int{CURL_SEEKFUNC_OK}
                                                         : int{CURL_SEEKFUNC_FAIL};
  });
}

void close_part(void* data) noexcept {
  static_cast<PartSource*>(data)->file->rewind();
}

// `parts` receives what the callbacks of the file parts are given; it must outlive the body.
Mime multipart_body(CURL* handle, const Request& request,
                    const std::vector<std::unique_ptr<FileSource>>& sources, Collected& collected,
                    std::vector<PartSource>& parts) {
  parts.clear();
  parts.reserve(sources.size());  // no reallocation: the callbacks keep pointers into it
  Mime mime(curl_mime_init(handle));
  if (!mime)
    throw std::bad_alloc();
  auto source = sources.begin();
  for (const Part& part : request.multipart) {
    curl_mimepart* mime_part = curl_mime_addpart(mime.get());
    if (mime_part == nullptr)
      throw std::bad_alloc();
    // The disposition is written here rather than from curl_mime_name/filename: given a file
    // name, libcurl adds a Content-Type guessed from its extension, and no part may carry one.
    List part_headers;
    append_line(part_headers, "Content-Disposition: form-data; name=\"" +
                                  disposition_value(part.name) + "\"; filename=\"" +
                                  disposition_value(part.filename) + "\"");
    if (curl_mime_headers(mime_part, part_headers.get(), 1) != CURLE_OK)
      throw std::bad_alloc();
    (void)part_headers.release();
    CURLcode code;
    if (part.file.empty()) {
      code = curl_mime_data(mime_part, part.data.data(), part.data.size());
    } else {
      FileSource& file = **source++;
      file.rewind();
      parts.push_back({&file, &collected});
      code = curl_mime_data_cb(mime_part, static_cast<curl_off_t>(file.size()), &read_part,
                               &seek_part, &close_part, &parts.back());
    }
    if (code != CURLE_OK)
      throw Failure(std::string("Cannot build a multipart body: ") + curl_easy_strerror(code),
                    FailureKind::internal);
  }
  return mime;
}

// ---------------------------------------------------------------------------------------
// Callbacks

bool cancelled(const Collected& collected) noexcept {
  return is_cancelled(collected.cancel);
}

std::size_t on_header(char* buffer, std::size_t size, std::size_t count, void* data) noexcept {
  auto& collected = *static_cast<Collected*>(data);
  return guarded(collected, std::size_t{0}, [&] {
    const std::size_t length = size * count;
    const std::string_view line = trim(std::string_view(buffer, length));
    if (line.starts_with("HTTP/")) {
      // Each status line (interim answers included) begins a new set of headers.
      collected.status = 0;
      collected.reason.clear();
      collected.headers.clear();
      collected.body.clear();
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view rest = line.substr(space + 1);
        const auto code_end = rest.find(' ');
        const std::string code(rest.substr(0, code_end));
        collected.status = std::strtol(code.c_str(), nullptr, 10);
        if (code_end != std::string_view::npos)
          collected.reason = trim(rest.substr(code_end + 1));
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      collected.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return length;
  });
}

std::size_t on_body(char* buffer, std::size_t size, std::size_t count, void* data) noexcept {
  auto& collected = *static_cast<Collected*>(data);
  return guarded(collected, std::size_t{0}, [&] {
    const std::size_t length = size * count;
    if (cancelled(collected))
      return std::size_t{0};
    if (collected.download == nullptr) {
      collected.body.append(buffer, length);
    } else if (collected.status == 200) {
      if (!collected.download->write(buffer, length, collected.local_error))
        return std::size_t{0};
    } else if (collected.body.size() < ERROR_BODY_CAP) {
      collected.body.append(buffer, std::min(length, ERROR_BODY_CAP - collected.body.size()));
    }
    return length;
  });
}

int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return cancelled(*static_cast<const Collected*>(data)) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// One exchange

// Performs one exchange, without following a redirect. Throws Interrupted, or Failure for a
// fault of this machine; returns a TransportError for a failure of the network or the server.
std::optional<TransportError> exchange_once(CURL* handle, const Request& request, const Hop& hop,
                                            Body& body, Collected& collected, bool fresh,
                                            const Limits& limits, Multiplexer* multiplexer) {
  char error_buffer[CURL_ERROR_SIZE] = {};
  // The shared handle outlives this call: it must keep no pointer into this frame.
  struct Detach {
    CURL* handle;
    ~Detach() {
      curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    }
  } detach{handle};
  set(handle, CURLOPT_ERRORBUFFER, error_buffer);
  set(handle, CURLOPT_URL, hop.url.c_str());
  set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  set(handle, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, with the method rules of a browser
  apply_trust(handle);
  set(handle, CURLOPT_NOSIGNAL, 1L);
  set(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  set(handle, CURLOPT_ACCEPT_ENCODING, "");
  set(handle, CURLOPT_USERAGENT, USER_AGENT);
  set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  set(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_time.count()));
  set(handle, CURLOPT_NOPROGRESS, 0L);
  set(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(handle, CURLOPT_XFERINFODATA, static_cast<void*>(&collected));
  set(handle, CURLOPT_HEADERFUNCTION, &on_header);
  set(handle, CURLOPT_HEADERDATA, static_cast<void*>(&collected));
  set(handle, CURLOPT_WRITEFUNCTION, &on_body);
  set(handle, CURLOPT_WRITEDATA, static_cast<void*>(&collected));
  if (fresh) {
    set(handle, CURLOPT_FRESH_CONNECT, 1L);
    set(handle, CURLOPT_FORBID_REUSE, 1L);
  }

  std::vector<PartSource> parts;  // outlives `mime`, whose callbacks are given its elements
  Mime mime;
  const bool sends_body = hop.with_body && (has_body(request) || hop.method == "POST" ||
                                            hop.method == "PUT" || hop.method == "PATCH");
  // Reads may share an HTTP/2 connection where TLS negotiates it (net/multiplex.hpp), and a read
  // then waits for a connection being opened to the same server to tell whether it can share
  // it, rather than opening one more. A request with a body always keeps to HTTP/1.1 over
  // kept-alive connections: with libcurl 7.88 a body sent as a stream of a shared connection now
  // and then reached the server other than it was sent (under flow control, with eight uploads
  // at once; the server refused it as malformed), and a submission must arrive exactly as read.
  if (multiplexer != nullptr && !sends_body && multiplexer->reads_over_http2()) {
    set(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(handle, CURLOPT_PIPEWAIT, 1L);
  } else {
    set(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  if (sends_body && !request.multipart.empty()) {
    mime = multipart_body(handle, request, body.files, collected, parts);
    set(handle, CURLOPT_MIMEPOST, mime.get());
  } else if (sends_body) {
    set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.text.size()));
    set(handle, CURLOPT_POSTFIELDS, body.text.c_str());
  } else if (hop.method == "HEAD") {
    set(handle, CURLOPT_NOBODY, 1L);
  } else {
    set(handle, CURLOPT_HTTPGET, 1L);
  }
  if (hop.method != (sends_body ? "POST" : hop.method == "HEAD" ? "HEAD" : "GET"))
    set(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());

  const List headers = header_list(request, hop);
  set(handle, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = multiplexer != nullptr ? static_cast<CURLcode>(multiplexer->perform(handle))
                                               : curl_easy_perform(handle);
  if (collected.fault || code == CURLE_OUT_OF_MEMORY) {
    // What the answer filled is freed before the message asks for memory again.
    std::string().swap(collected.body);
    Fields().swap(collected.headers);
    try {
      if (collected.fault)
        std::rethrow_exception(collected.fault);
      throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
      throw Failure("Out of memory while receiving the answer from " + hop.url,
                    FailureKind::internal);
    }
  }
  if (code == CURLE_OK)
    return std::nullopt;
  if (cancelled(collected))
    throw Interrupted{};
  if (!collected.local_error.empty())
    throw Failure(collected.local_error, FailureKind::local_file);
  return transport_error(code, error_buffer, hop.url);
}

// ---------------------------------------------------------------------------------------
// Redirects

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void follow(Hop& hop, long status, const std::string& target) {
  // As browsers do: 303 turns any method but HEAD into GET, 301 and 302 turn POST into GET;
  // 307 and 308 repeat the request as it was.
  const bool to_get = (status == 303 && hop.method != "HEAD") ||
                      (status == 302 && hop.method == "POST") ||
                      (status == 301 && hop.method == "POST");
  if (to_get) {
    hop.method = "GET";
    hop.with_body = false;
    std::erase_if(hop.headers, [](const auto& header) {
      return iequals(header.first, "Content-Type") || iequals(header.first, "Content-Length");
    });
  }
  if (!keeps_credentials(hop.url, target))
    std::erase_if(hop.headers, [](const auto& header) {
      return iequals(header.first, "Authorization") || iequals(header.first, "Cookie");
    });
  hop.url = target;
}

std::string info_text(CURL* handle, CURLINFO info) {
  char* text = nullptr;
  if (curl_easy_getinfo(handle, info, &text) != CURLE_OK || text == nullptr)
    return {};
  return text;
}

std::string standard_reason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace

Body prepare_body(const Request& request, std::string& local_error) {
  const int kinds =
      (request.json_body ? 1 : 0) + (request.form ? 1 : 0) + (request.multipart.empty() ? 0 : 1);
  if (kinds > 1)
    throw std::logic_error("An HTTP request carries one body at most");
  for (const auto& [name, value] : request.headers)
    check_header(name, value);
  Body body;
  if (request.json_body)
    body.text = *request.json_body;
  if (request.form)
    body.text = form_encode(*request.form);
  for (const Part& part : request.multipart)
    if (!part.file.empty())
      body.files.push_back(std::make_unique<FileSource>(part.file, local_error));
  return body;
}

std::variant<Answer, TransportError> attempt(const Request& request, const std::string& url,
                                             Body& body, Download* download, const Limits& limits) {
  global_init();
  Hop hop{request.method, url, request.headers, true};
  Easy own;
  const bool fresh = request.own_connection || !request.repeatable;
  // A request that needs a connection of its own keeps to the calling thread.
  Multiplexer* multiplexer = fresh ? nullptr : limits.multiplexer.get();
  for (int redirects = 0;; ++redirects) {
    CURL* handle = nullptr;
    // A request that must not be sent twice avoids a reused connection: libcurl silently
    // resends on a fresh one when a reused connection turns out to be closed.
    if (fresh) {
      own = new_easy();
      handle = own.get();
    } else {
      handle = shared_easy();
    }
    Collected collected;
    collected.download = download;
    collected.cancel = limits.cancel.get();
    if (auto failure =
            exchange_once(handle, request, hop, body, collected, fresh, limits, multiplexer))
      return *failure;

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    const std::string final_url = info_text(handle, CURLINFO_EFFECTIVE_URL);
    const std::string target = info_text(handle, CURLINFO_REDIRECT_URL);
    if (is_redirect(status) && !target.empty()) {
      if (redirects == MAX_REDIRECTS)
        throw Failure("Exceeded " + std::to_string(MAX_REDIRECTS) + " redirects for url: " + url,
                      FailureKind::server);
      follow(hop, status, target);
      continue;
    }

    Response response;
    response.status = status;
    response.reason = collected.reason.empty() ? standard_reason(status) : collected.reason;
    response.url = final_url.empty() ? hop.url : final_url;
    response.body = std::move(collected.body);
    if (download != nullptr && status == 200)
      download->commit();
    return Answer{std::move(response), std::move(collected.headers)};
  }
}

}  // namespace mirava::http
