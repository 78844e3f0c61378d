/*
 * Sends HTTP requests through libcurl and applies the retry policy around each one. send takes a
 * copy of the shared limits, encodes the URL and prepares the body once, then calls attempt until
 * an answer is final. attempt follows redirects hop by hop, and exchange_once sets up a handle
 * whose callbacks fill an Exchange with the status, headers and body, or stream a 200 body into a
 * Download. Repeatable requests reuse a kept-alive handle held per thread; the others open a
 * handle of their own. Retries wait on an exponential backoff or a Retry-After header, and a
 * partial download is discarded before the next attempt.
 */
#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "errors.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace mirava::http {

namespace fs = std::filesystem;

namespace {

// Ten redirects are followed; an eleventh redirect answer throws a Failure.
constexpr int MAX_REDIRECTS = 10;
// What a download answered with another status than 200 keeps of its body.
constexpr std::size_t ERROR_BODY_CAP = 64 * 1024;
// wait_interruptibly sleeps in slices of this length, so an interrupt is seen within about 100 ms
// during a wait.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(100);
constexpr const char* USER_AGENT = "mirava-duplicator/0.1";

// ---------------------------------------------------------------------------------------
// Settings

std::mutex limits_mutex;
// Read and written only under limits_mutex. send copies it once, so every attempt of one request
// runs with the same settings.
Limits current_limits;

// ---------------------------------------------------------------------------------------
// Small text helpers

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

// Writes the byte as "%" and two uppercase hexadecimal digits: a space (0x20) becomes "%20".
void append_percent(std::string& out, unsigned char c) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  out += '%';
  out += HEX[c >> 4];
  out += HEX[c & 0x0F];
}

// RFC 3986 unreserved characters stay; every other byte is percent-encoded.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each byte is encoded on its own, so a multibyte UTF-8 character becomes several %XX triples,
  // and "a b&c" becomes "a%20b%26c".
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved)
      out += ch;
    else
      append_percent(out, c);
  }
  return out;
}

// Keeps the order and any duplicates: {("q","a b"),("n","1")} gives "q=a%20b&n=1", and an empty
// list gives an empty string.
std::string join_fields(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty())
      out += '&';
    out += escape(name);
    out += '=';
    out += escape(value);
  }
  return out;
}

// The first match wins, whatever the case of the name.
const std::string* find_header(const Fields& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals(key, name))
      return &value;
  return nullptr;
}

// Used by attempt when the status line carries no reason phrase. An unlisted status gives an empty
// reason.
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

// Whole seconds, then the millisecond remainder with trailing zeros cut. For 1050 ms,
// to_string(1050) is "1050", substr(1) gives "050", the cut gives "05", and the result is "1.05".
// Adding 1000 keeps the leading zeros. 2000 ms gives "2".
std::string describe_seconds(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  std::ostringstream out;
  out << ms / 1000;
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0')
      fraction.pop_back();
    out << '.' << fraction;
  }
  return out.str();
}

// ---------------------------------------------------------------------------------------
// Files: the one guarded spot for platform calls

std::FILE* open_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
  // The mode is widened one char at a time, which holds because modes are ASCII; on Windows the
  // path is already wide.
  std::wstring wide_mode(mode, mode + std::strlen(mode));
  return _wfopen(path.c_str(), wide_mode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

// fflush hands stdio's buffer to the system, and fsync or _commit then asks the system to write it
// to the device. Returns false with errno set when either step fails.
bool flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0)
    return false;
#ifdef _WIN32
  return _commit(_fileno(file)) == 0;
#else
  return fsync(fileno(file)) == 0;
#endif
}

std::string system_error_text(int error) {
  return std::generic_category().message(error);
}

// ---------------------------------------------------------------------------------------
// libcurl handles

void global_init() {
  // The flag is only marked once the lambda returns normally, so a failed initialisation throws
  // here and is tried again on the next call. Concurrent first calls wait for it.
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw Failure("The network library could not be initialised");
  });
}

// These deleters let a unique_ptr free libcurl objects on every exit, including the exceptions
// thrown by set.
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
    throw Failure("The network library could not open a connection handle");
  return easy;
}

// Reads share one handle per thread, so that its live connection is reused between calls.
CURL* shared_easy() {
  // One handle per thread, since an easy handle must not be used by two threads at once.
  // curl_easy_reset clears the previous request's options but keeps the handle's open connections.
  thread_local Easy easy;
  if (!easy)
    easy = new_easy();
  else
    curl_easy_reset(easy.get());
  return easy.get();
}

// curl_slist_append returns the new head, or null with the old list left intact. Ownership moves
// to the new head through release then reset, so the list is never freed twice.
void append_line(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr)
    throw std::bad_alloc();
  (void)list.release();
  list.reset(grown);
}

// ---------------------------------------------------------------------------------------
// Streamed download

// The file being downloaded. Bytes go to a temporary name beginning with "." beside the final
// name, which is only given to the file once the whole body is on disk.
class Download {
 public:
  // The temporary name sits beside the final one: "a/b.pdf" becomes "a/.b.pdf.<hex>.part", with
  // two random words in hexadecimal. A path without a file name, such as one ending in a
  // separator, throws.
  explicit Download(fs::path final_path) : final_path_(std::move(final_path)) {
    if (!final_path_.has_filename())
      throw Failure("Cannot download to " + final_path_.string() + ": it names no file");
    std::random_device random;
    std::ostringstream suffix;
    suffix << std::hex << random() << random();
    temp_path_ = final_path_.parent_path() /
                 fs::path("." + final_path_.filename().string() + "." + suffix.str() + ".part");
  }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  // Removes the temporary file when commit never ran. After a commit the temporary name is gone,
  // and the removal fails quietly.
  ~Download() { discard(); }

  // False with `error` set when the bytes cannot be written.
  bool write(const char* data, std::size_t size, std::string& error) {
    // The file is opened lazily at the first byte, so an attempt after discard creates it again,
    // empty.
    if (file_ == nullptr && !open(error))
      return false;
    if (std::fwrite(data, 1, size, file_) != size) {
      error = "Cannot write " + temp_path_.string() + ": " + system_error_text(errno);
      return false;
    }
    return true;
  }

  // Drops whatever was written, so that a restarted transfer begins on an empty file.
  void discard() {
    if (file_ != nullptr) {
      std::fclose(file_);
      file_ = nullptr;
    }
    std::error_code ignored;
    fs::remove(temp_path_, ignored);
  }

  // A 200 answer with no body never wrote anything, so the file is opened here and an empty file
  // gets the final name. errno is saved right after the flush because fclose may overwrite it. The
  // message reports the flush error when the flush failed, and fclose's otherwise.
  void commit() {
    std::string error;
    if (file_ == nullptr && !open(error))
      throw Failure(error);  // an empty body
    const bool flushed = flush_to_disk(file_);
    const int flush_error = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed) {
      discard();
      throw Failure("Cannot write " + final_path_.string() + ": " +
                    system_error_text(flushed ? errno : flush_error));
    }
    std::error_code renamed;
    // fs::rename replaces a file already at the final name. If it fails, the temporary file is
    // removed before throwing.
    fs::rename(temp_path_, final_path_, renamed);
    if (renamed) {
      discard();
      throw Failure("Cannot write " + final_path_.string() + ": " + renamed.message());
    }
  }

 private:
  // Mode "wb" creates or truncates the temporary file.
  bool open(std::string& error) {
    file_ = open_file(temp_path_, "wb");
    if (file_ == nullptr) {
      error = "Cannot write " + temp_path_.string() + ": " + system_error_text(errno);
      return false;
    }
    return true;
  }

  fs::path final_path_;
  fs::path temp_path_;
  std::FILE* file_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Streamed upload

// A multipart file part, read from disk as the body is sent.
class FileSource {
 public:
  // The size is read once and announced as the part's length. The file stays open for the object's
  // whole life. error_ refers to the caller's string, which must outlive this object.
  FileSource(const fs::path& path, std::string& error) : path_(path), error_(error) {
    std::error_code sized;
    const auto size = fs::file_size(path, sized);
    if (sized)
      throw Failure("Cannot read " + path.string() + ": " + sized.message());
    size_ = static_cast<curl_off_t>(size);
    file_ = open_file(path, "rb");
    if (file_ == nullptr)
      throw Failure("Cannot read " + path.string() + ": " + system_error_text(errno));
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() { std::fclose(file_); }

  curl_off_t size() const { return size_; }

  // Each attempt builds its body anew, and libcurl reads a new part from where the file
  // stands: back to the first byte.
  void rewind() {
    // An attempt builds a new multipart body, and libcurl reads from wherever the file stands, so
    // every attempt starts again from byte 0.
    std::rewind(file_);
    position_ = 0;
  }

  // Trampoline with libcurl's read-callback signature: it asks for size*count bytes from the
  // object passed as `self`.
  static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* self) {
    return static_cast<FileSource*>(self)->read(buffer, size * count);
  }

  // Accepts only absolute offsets within the file; anything else returns CANTSEEK to libcurl. The
  // offset is reached by reading forward from the start, avoiding fseek's long offset: 40000 bytes
  // is read as 16384, 16384, then 7232.
  static int seek(void* self, curl_off_t offset, int origin) {
    auto& source = *static_cast<FileSource*>(self);
    if (origin != SEEK_SET || offset < 0 || offset > source.size_)
      return CURL_SEEKFUNC_CANTSEEK;
    std::rewind(source.file_);
    source.position_ = 0;
    char buffer[16 * 1024];
    while (source.position_ < offset) {
      const auto step =
          static_cast<std::size_t>(std::min<curl_off_t>(offset - source.position_, sizeof buffer));
      if (std::fread(buffer, 1, step, source.file_) != step)
        return CURL_SEEKFUNC_FAIL;
      source.position_ += static_cast<curl_off_t>(step);
    }
    return CURL_SEEKFUNC_OK;
  }

 private:
  // Never reads past size_, so the part never exceeds its announced length, and 0 is returned at
  // its end. Getting 0 bytes while some remain means the file shrank or failed. The reason goes to
  // error_, and the abort makes curl_easy_perform fail.
  std::size_t read(char* buffer, std::size_t wanted) {
    const auto left = static_cast<std::size_t>(size_ - position_);
    const std::size_t n = std::fread(buffer, 1, std::min(wanted, left), file_);
    position_ += static_cast<curl_off_t>(n);
    if (n == 0 && left > 0) {
      // The size announced in the body no longer holds: the file shrank or broke.
      error_ = "Cannot read " + path_.string() + ": " +
               (std::ferror(file_) != 0 ? system_error_text(errno)
                                        : std::string("the file changed while it was sent"));
      return CURL_READFUNC_ABORT;
    }
    return n;
  }

  fs::path path_;
  std::string& error_;
  std::FILE* file_ = nullptr;
  curl_off_t size_ = 0;
  curl_off_t position_ = 0;
};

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

// ---------------------------------------------------------------------------------------
// One exchange

// Where a request stands while it is being redirected.
struct Hop {
  // with_body turns false once a redirect changes the method to GET. headers loses its credentials
  // when a redirect leaves the origin.
  std::string method;
  std::string url;
  Fields headers;
  bool with_body = true;
};

// What the callbacks of one exchange collect.
struct Exchange {
  long status = 0;
  std::string reason;
  Fields headers;
  std::string body;
  Download* download = nullptr;
  std::string local_error;  // a fault of this machine: a file that cannot be read or written
};

// libcurl calls this once per header line, CRLF included, which trim removes. The blank line that
// ends the headers has no colon and is ignored. "HTTP/1.1 404 Not Found" gives 404 and "Not
// Found"; "HTTP/2 200" gives 200 and an empty reason. Returning any count but `length` would abort
// the transfer.
std::size_t on_header(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto& exchange = *static_cast<Exchange*>(data);
  const std::size_t length = size * count;
  const std::string_view line = trim(std::string_view(buffer, length));
  if (line.starts_with("HTTP/")) {
    // Each status line (interim answers included) begins a new set of headers.
    exchange.status = 0;
    exchange.reason.clear();
    exchange.headers.clear();
    // The body is cleared as well, so bytes from an earlier answer in the same transfer never mix
    // with the final one.
    exchange.body.clear();
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      const auto code_end = rest.find(' ');
      const std::string code(rest.substr(0, code_end));
      // strtol yields 0 for a code that is not a number.
      exchange.status = std::strtol(code.c_str(), nullptr, 10);
      if (code_end != std::string_view::npos)
        exchange.reason = trim(rest.substr(code_end + 1));
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // The name ends at the first colon, so later colons, such as those in a Location URL, stay in
    // the value. Order and duplicates are kept.
    exchange.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return length;
}

// Returning a count other than `length` makes libcurl stop with an error. That happens on an
// interrupt or when the download cannot write. With no download the whole body is kept in memory.
// With one, only a 200 body goes to the file; any other status keeps at most ERROR_BODY_CAP bytes
// for the error message.
std::size_t on_body(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto& exchange = *static_cast<Exchange*>(data);
  const std::size_t length = size * count;
  if (interrupt_requested().load(std::memory_order_relaxed))
    return 0;
  if (exchange.download == nullptr) {
    exchange.body.append(buffer, length);
  } else if (exchange.status == 200) {
    if (!exchange.download->write(buffer, length, exchange.local_error))
      return 0;
  } else if (exchange.body.size() < ERROR_BODY_CAP) {
    // With 60 KiB kept and a 10 KiB chunk arriving, only 4 KiB is appended.
    exchange.body.append(buffer, std::min(length, ERROR_BODY_CAP - exchange.body.size()));
  }
  return length;
}

// A nonzero return aborts the transfer, so an interrupt also stops a transfer on which no bytes
// arrive. It runs only because NOPROGRESS is set to 0.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return interrupt_requested().load(std::memory_order_relaxed) ? 1 : 0;
}

// A transport failure, as the retry loop sees it before it becomes a Failure.
struct TransportError {
  std::string words;  // libcurl's own
  std::string url;
  bool worth_retrying = true;

  std::string text() const { return words + " for url: " + url; }
};

// The listed codes stand for a malformed URL, a missing feature, a certificate problem or a local
// read or write failure, and are made final. Every other code, such as a timeout or a reset
// connection, may be retried.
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

// Throws a Failure with libcurl's reason when an option is refused, instead of sending a request
// that lacks it.
template <typename T>
void set(CURL* handle, CURLoption option, T value) {
  if (const CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK)
    throw Failure(std::string("The network library refused a setting: ") +
                  curl_easy_strerror(code));
}

// Rejects an empty name, CR, LF or NUL in the name or value, and a colon in the name: any of them
// could split one header line into two. Colons in the value are allowed.
void check_header(const std::string& name, const std::string& value) {
  const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (name.empty() || std::any_of(name.begin(), name.end(), bad) ||
      std::any_of(value.begin(), value.end(), bad) || name.find(':') != std::string::npos)
    throw Failure("The request header \"" + name + "\" is not a valid header");
}

// Built anew for each hop, so headers that follow removed are not sent. A Content-Type is added
// only when the hop carries a body and the caller gave none; multipart bodies get theirs from
// libcurl. The empty "Expect:" removes libcurl's own Expect header.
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

// Sources are taken in order, one for each part that names a file. body.files must therefore come
// from the same multipart list in the same order, as prepare_body builds it. The Mime must outlive
// curl_easy_perform.
Mime multipart_body(CURL* handle, const Request& request,
                    const std::vector<std::unique_ptr<FileSource>>& sources) {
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
    // With the last argument 1, libcurl frees the list together with the part. The list is
    // released only after that call succeeds, because on failure it is still owned here.
    if (curl_mime_headers(mime_part, part_headers.get(), 1) != CURLE_OK)
      throw std::bad_alloc();
    (void)part_headers.release();
    CURLcode code;
    if (part.file.empty()) {
      code = curl_mime_data(mime_part, part.data.data(), part.data.size());
    } else {
      FileSource& file = **source++;
      // Rewound at every attempt, so a retried or redirected body resends the file from its first
      // byte.
      file.rewind();
      code = curl_mime_data_cb(mime_part, file.size(), &FileSource::read, &FileSource::seek,
                               nullptr, &file);
    }
    if (code != CURLE_OK)
      throw Failure(std::string("Cannot build a multipart body: ") + curl_easy_strerror(code));
  }
  return mime;
}

struct Body {
  std::string text;  // a JSON or form-encoded body
  std::vector<std::unique_ptr<FileSource>> files;
};

// Allows one kind of body at most. Headers are checked before any file is opened, and a form
// {a:"1"} becomes "a=1". Files are opened once, for all attempts, and an unreadable one throws
// before anything is sent.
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
    body.text = join_fields(*request.form);
  for (const Part& part : request.multipart)
    if (!part.file.empty())
      body.files.push_back(std::make_unique<FileSource>(part.file, local_error));
  return body;
}

bool has_body(const Request& request) {
  return request.json_body || request.form || !request.multipart.empty();
}

// Performs one exchange, without following a redirect. Throws Interrupted, or Failure for a
// fault of this machine; returns a TransportError for a failure of the network or the server.
std::optional<TransportError> exchange_once(CURL* handle, const Request& request, const Hop& hop,
                                            Body& body, Exchange& exchange, bool fresh,
                                            const Limits& limits) {
  // Zero-filled, so an empty first byte after a failure shows that libcurl left no detailed
  // message.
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
  set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  set(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(handle, CURLOPT_NOSIGNAL, 1L);
  set(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  set(handle, CURLOPT_ACCEPT_ENCODING, "");
  set(handle, CURLOPT_USERAGENT, USER_AGENT);
  set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  set(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_time.count()));
  set(handle, CURLOPT_NOPROGRESS, 0L);
  set(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(handle, CURLOPT_HEADERFUNCTION, &on_header);
  set(handle, CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
  set(handle, CURLOPT_WRITEFUNCTION, &on_body);
  set(handle, CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
  // A new connection, closed after use, so nothing is resent on a connection that was reused.
  if (fresh) {
    set(handle, CURLOPT_FRESH_CONNECT, 1L);
    set(handle, CURLOPT_FORBID_REUSE, 1L);
  }

  Mime mime;
  // A POST, PUT or PATCH with nothing to send still sends an empty body. Once a redirect has
  // turned the hop into a GET, with_body drops the body.
  const bool sends_body = hop.with_body && (has_body(request) || hop.method == "POST" ||
                                            hop.method == "PUT" || hop.method == "PATCH");
  if (sends_body && !request.multipart.empty()) {
    mime = multipart_body(handle, request, body.files);
    set(handle, CURLOPT_MIMEPOST, mime.get());
  } else if (sends_body) {
    set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.text.size()));
    set(handle, CURLOPT_POSTFIELDS, body.text.c_str());
  } else if (hop.method == "HEAD") {
    set(handle, CURLOPT_NOBODY, 1L);
  } else {
    set(handle, CURLOPT_HTTPGET, 1L);
  }
  // POSTFIELDS and MIMEPOST imply POST, NOBODY implies HEAD and HTTPGET implies GET; any other
  // method is named here. A PUT with a body goes out as a POST body with "PUT" as the method, and
  // a DELETE without one goes out as a GET renamed "DELETE".
  if (hop.method != (sends_body ? "POST" : hop.method == "HEAD" ? "HEAD" : "GET"))
    set(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());

  // Must stay alive until the perform returns; Detach clears libcurl's pointer to it afterwards.
  const List headers = header_list(request, hop);
  set(handle, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK)
    return std::nullopt;
  // The interrupt is checked first, so an abort made by a callback for an interrupt is reported as
  // Interrupted, and a download write failure as a Failure, before any transport error.
  if (interrupt_requested().load(std::memory_order_relaxed))
    throw Interrupted{};
  if (!exchange.local_error.empty())
    throw Failure(exchange.local_error);
  return TransportError{error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code), hop.url,
                        worth_retrying(code)};
}

// 300 and 304 are answers, not redirects to follow.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

Origin origin_of(const std::string& url) {
  Origin origin;
  CURLU* parsed = curl_url();
  if (parsed == nullptr)
    return origin;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    const auto part = [&](CURLUPart which, unsigned flags) {
      char* text = nullptr;
      std::string value;
      if (curl_url_get(parsed, which, &text, flags) == CURLUE_OK && text != nullptr)
        value = text;
      curl_free(text);
      return value;
    };
    origin.scheme = part(CURLUPART_SCHEME, 0);
    origin.host = part(CURLUPART_HOST, 0);
    origin.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(parsed);
  return origin;
}

// The token goes only to the server it was meant for; moving from http to https on the same
// host is the one change of origin that keeps it.
bool keeps_credentials(const std::string& from, const std::string& to) {
  const Origin a = origin_of(from);
  const Origin b = origin_of(to);
  if (a.host.empty() || !iequals(a.host, b.host))
    return false;
  if (iequals(a.scheme, b.scheme) && a.port == b.port)
    return true;
  return iequals(a.scheme, "http") && a.port == "80" && iequals(b.scheme, "https") &&
         b.port == "443";
}

// A POST answered with 302 becomes a GET without a body, while a PUT answered with 302 stays a PUT
// with its body. Credentials removed here stay removed for every later hop, even one back to the
// first origin.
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

// Copies the text, because libcurl's pointer is only valid until the handle is used again.
std::string info_text(CURL* handle, CURLINFO info) {
  char* text = nullptr;
  if (curl_easy_getinfo(handle, info, &text) != CURLE_OK || text == nullptr)
    return {};
  return text;
}

// A final answer with the headers the retry loop reads.
struct Answer {
  Response response;
  Fields headers;
};

// One attempt of a request, redirects followed.
std::variant<Answer, TransportError> attempt(const Request& request, const std::string& url,
                                             Body& body, Download* download, const Limits& limits) {
  Hop hop{request.method, url, request.headers, true};
  // Each hop of a fresh request replaces `own`, freeing the previous handle, so every hop opens
  // its own connection.
  Easy own;
  const bool fresh = request.own_connection || !request.repeatable;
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
    Exchange exchange;
    exchange.download = download;
    if (auto failure = exchange_once(handle, request, hop, body, exchange, fresh, limits))
      return *failure;

    long status = 0;
    // The status of the last answer in the transfer, after any interim answers.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    const std::string final_url = info_text(handle, CURLINFO_EFFECTIVE_URL);
    const std::string target = info_text(handle, CURLINFO_REDIRECT_URL);
    // A redirect status without a Location target is returned as a final answer.
    if (is_redirect(status) && !target.empty()) {
      if (redirects == MAX_REDIRECTS)
        throw Failure("Exceeded " + std::to_string(MAX_REDIRECTS) + " redirects for url: " + url);
      follow(hop, status, target);
      continue;
    }

    Response response;
    response.status = status;
    response.reason = exchange.reason.empty() ? standard_reason(status) : exchange.reason;
    response.url = final_url.empty() ? hop.url : final_url;
    response.body = std::move(exchange.body);
    // Only a 200 answer gives the download its final name. Any other status leaves the file
    // unnamed, and its body holds the capped text.
    if (download != nullptr && status == 200)
      download->commit();
    return Answer{std::move(response), std::move(exchange.headers)};
  }
}

// ---------------------------------------------------------------------------------------
// Retries

bool status_worth_retrying(long status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// The wait a Retry-After header asks for: seconds, or an HTTP date.
std::optional<std::chrono::seconds> retry_after(const Fields& headers) {
  // "120" gives 120 s. More than nine digits is capped at 999999999 s so that stol cannot
  // overflow. An HTTP date is read by curl_getdate, a date in the past gives 0, and an unreadable
  // value gives nullopt.
  const std::string* value = find_header(headers, "Retry-After");
  if (value == nullptr)
    return std::nullopt;
  const std::string text(trim(*value));
  if (text.empty())
    return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 9)
      return std::chrono::seconds(999'999'999);
    return std::chrono::seconds(std::stol(text));
  }
  const std::time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1)
    return std::nullopt;
  return std::chrono::seconds(std::max<std::time_t>(0, when - std::time(nullptr)));
}

// The interrupt is checked before each slice, so even a zero wait checks once. steady_clock is not
// moved by changes to the wall clock.
void wait_interruptibly(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    throw_if_interrupted();
    const auto now = std::chrono::steady_clock::now();
    if (now >= until)
      return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(WAIT_SLICE, until - now));
  }
}

}  // namespace

// -----------------------------------------------------------------------------------------
// Public interface

Limits limits() {
  // Returns a copy, so a later set_limits never changes settings already taken.
  const std::lock_guard lock(limits_mutex);
  return current_limits;
}

void set_limits(const Limits& limits) {
  const std::lock_guard lock(limits_mutex);
  current_limits = limits;
}

// 404, "Not Found" and url give "404 Client Error: Not Found for url: url".
std::string status_failure_text(long status, const std::string& reason, const std::string& url) {
  const char* kind = status >= 400 && status < 500   ? " Client Error: "
                     : status >= 500 && status < 600 ? " Server Error: "
                                                     : " Error: ";
  return std::to_string(status) + kind + reason + " for url: " + url;
}

std::string add_params(const std::string& url, const Fields& params) {
  if (params.empty())
    return url;
  const auto hash = url.find('#');
  std::string address = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  if (address.find('?') == std::string::npos)
    address += '?';
  else if (address.back() != '?' && address.back() != '&')
    address += '&';
  return address + join_fields(params) + fragment;
}

// Controls, space, bytes from 0x7F up and the listed characters are encoded. '%', '?', '&' and '#'
// are left, so an already encoded URL passes unchanged and "a b/é" becomes "a%20b/%C3%A9".
std::string encode_url(const std::string& url) {
  static constexpr std::string_view UNSAFE = "\"<>{}|\\^`";
  std::string out;
  out.reserve(url.size());
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || UNSAFE.find(ch) != std::string_view::npos)
      append_percent(out, c);
    else
      out += ch;
  }
  return out;
}

// String values are taken as they are; any other value becomes its JSON text, so 5 gives "5" and
// true gives "true". A value that is not an object throws.
Fields to_fields(const json& object) {
  if (!object.is_object())
    throw Failure("Expected a JSON object of fields, got: " + object.dump());
  Fields fields;
  for (const auto& [name, value] : object.items())
    fields.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
  return fields;
}

namespace {

// Deeper than any reply of the server; walks of a parsed value (copies, comparisons, cleaning,
// serialisation) recurse once per level and would exhaust the stack on a hostile reply.
constexpr int MAX_JSON_DEPTH = 512;

// Counts brackets outside strings only, honouring backslash escapes, so a "[" inside a string
// never counts. It does not validate, leaving malformed text to json::parse. 513 nested arrays
// give true.
bool nested_too_deeply(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH)
        return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

json parse_json(const Response& response) {
  // Checked before parsing, so a reply nested too deeply never becomes a value.
  if (nested_too_deeply(response.body))
    throw Failure("The answer from " + response.url + " (status " +
                  std::to_string(response.status) + ") is nested more than " +
                  std::to_string(MAX_JSON_DEPTH) + " levels deep");
  try {
    return json::parse(response.body);
  } catch (const json::parse_error& error) {
    throw Failure("The answer from " + response.url + " (status " +
                  std::to_string(response.status) + ") is not JSON: " + error.what());
  }
}

// The order matters: libcurl is initialised, the interrupt is checked, and the limits are copied.
// Then the URL is built, files are opened and the download is created, once for all attempts.
Response send(const Request& request) {
  global_init();
  throw_if_interrupted();
  const Limits settings = limits();
  const std::string url = add_params(encode_url(request.url), request.params);

  std::string local_error;
  Body body = prepare_body(request, local_error);
  std::optional<Download> download;
  if (!request.download_to.empty())
    download.emplace(request.download_to);

  for (int retry = 0;; ++retry) {
    std::variant<Answer, TransportError> outcome =
        attempt(request, url, body, download ? &*download : nullptr, settings);
    // A file-part read failure aborts the transfer and looks like a transport error, so it is
    // checked first and never retried.
    if (!local_error.empty())
      throw Failure(local_error);

    // With retries set to 3, a repeatable request makes at most 4 attempts; a request that is not
    // repeatable makes one.
    const bool retries_left = request.repeatable && retry < settings.retries;
    // first_backoff times 2^retry, with the exponent capped at 20: 500 ms gives 500, 1000, then
    // 2000 ms.
    std::chrono::milliseconds wait = settings.first_backoff * (1 << std::min(retry, 20));
    std::string reason;
    if (auto* failure = std::get_if<TransportError>(&outcome)) {
      if (!retries_left || !failure->worth_retrying)
        throw Failure(failure->text());
      reason = failure->words;
    } else {
      auto& [response, headers] = std::get<Answer>(outcome);
      if (!retries_left || !status_worth_retrying(response.status))
        return std::move(response);
      // Retry-After replaces the backoff. Asking longer than longest_retry_after returns the
      // answer as it is instead of waiting.
      if (const auto asked = retry_after(headers)) {
        if (*asked > settings.longest_retry_after)
          return std::move(response);
        wait = *asked;
      }
      reason = std::to_string(response.status) + " " + response.reason;
    }
    // Dropped so that the next attempt writes to an empty file.
    if (download)
      download->discard();
    std::cerr << "↻ Retrying " << request.method << " " << url << " in " << describe_seconds(wait)
              << " s (" << reason << ")\n";
    wait_interruptibly(wait);
  }
}

// Statuses of 400 and above become a Failure. A 3xx returned without a target passes through as a
// response.
Response checked(const Request& request) {
  Response response = send(request);
  if (response.status >= 400)
    throw Failure(status_failure_text(response.status, response.reason, response.url));
  return response;
}

}  // namespace mirava::http
