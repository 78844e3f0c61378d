#include "http_wire_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace mirava::test {

namespace {

// Sizes are compared first because the three-iterator std::equal would otherwise read past the end
// of b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Only spaces and tabs are stripped: " gzip\t" becomes "gzip".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// errno is read when the exception is built, so this must be called straight after the failing
// call.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Reads from one connection, keeping what arrives beyond the current request.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // False when the client hung up first.
  bool fill() {
    char chunk[64 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero (orderly hang-up) and negative (error) are treated alike, and any partial request left
    // in buffer_ is dropped.
    if (n <= 0)
      return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<std::string> until(std::string_view end) {
    std::size_t at;
    // The delimiter is returned with the text and removed from the buffer. Bytes after it stay for
    // the next call, so the body or a pipelined request that arrived with the head is not lost.
    while ((at = buffer_.find(end)) == std::string::npos)
      if (!fill())
        return std::nullopt;
    std::string text = buffer_.substr(0, at + end.size());
    buffer_.erase(0, at + end.size());
    return text;
  }

  std::optional<std::string> exactly(std::size_t size) {
    while (buffer_.size() < size)
      if (!fill())
        return std::nullopt;
    std::string text = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return text;
  }

 private:
  int fd_;
  std::string buffer_;
};

std::optional<WireRequest> read_request(Reader& reader) {
  auto head = reader.until("\r\n\r\n");
  if (!head)
    return std::nullopt;
  WireRequest request;
  request.head = *head;
  std::string_view rest(request.head);
  // The request line is split as "METHOD SP TARGET SP VERSION", and the version is not kept.
  const auto line_end = rest.find("\r\n");
  const std::string_view line = rest.substr(0, line_end);
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  rest.remove_prefix(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view header = rest.substr(0, end);
    // The head always ends in "\r\n\r\n", so the last pass sees an empty line and breaks, even
    // when there are no headers.
    rest.remove_prefix(end + 2);
    if (header.empty())
      break;
    const auto colon = header.find(':');
    request.headers.emplace_back(trim(header.substr(0, colon)), trim(header.substr(colon + 1)));
  }
  // Chunked framing wins over Content-Length when both are sent.
  if (iequals(request.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto size_line = reader.until("\r\n");
      if (!size_line)
        return std::nullopt;
      // Base-16 stoul stops at the first non-hex character, so "1a;ext\r\n" gives 26 and the
      // extension is ignored.
      const std::size_t size = std::stoul(*size_line, nullptr, 16);
      // Each read takes the chunk data plus its trailing CRLF. For the last, zero-size chunk it
      // takes only "\r\n", which assumes no trailer headers.
      auto data = reader.exactly(size + 2);
      if (!data)
        return std::nullopt;
      if (size == 0)
        break;
      request.body += data->substr(0, size);
    }
  } else if (const std::string length = request.header("Content-Length"); !length.empty()) {
    auto body = reader.exactly(std::stoul(length));
    if (!body)
      return std::nullopt;
    request.body = std::move(*body);
  }
  return request;
}

}  // namespace

std::string WireRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name))
      return value;
  return {};
}

bool WireRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return iequals(header.first, name); });
}

void WireConnection::send(std::string_view bytes) {
  while (!bytes.empty() && !closed_) {
    // MSG_NOSIGNAL keeps a peer hang-up from raising SIGPIPE. A failed send marks the connection
    // closed, so later sends do nothing and serve stops looping.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      closed_ = true;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WireConnection::close() {
  // Only shutdown here. The descriptor itself is closed by serve once its loop ends.
  if (!closed_)
    ::shutdown(fd_, SHUT_RDWR);
  closed_ = true;
}

void WireConnection::wait_for_close(std::chrono::milliseconds longest) {
  const auto until = std::chrono::steady_clock::now() + longest;
  while (!closed_ && !stopping_ && std::chrono::steady_clock::now() < until) {
    pollfd watch{fd_, POLLIN, 0};
    // The 50 ms poll timeout makes the loop recheck stopping_ and the deadline.
    if (::poll(&watch, 1, 50) <= 0)
      continue;
    char byte;
    // MSG_PEEK leaves any bytes for the Reader. A result of zero means the client hung up.
    if (::recv(fd_, &byte, 1, MSG_PEEK) <= 0)
      closed_ = true;
  }
}

WireServer::WireServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0)
    fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a port, which getsockname then reads back into port_.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail("bind");
  if (::listen(listen_fd_, 16) != 0)
    fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    fail("getsockname");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

WireServer::~WireServer() {
  // stopping_ is set before the listening socket is shut down. When the woken accept fails,
  // accept_loop then returns instead of retrying.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    const std::lock_guard lock(mutex_);
    // Shutting down each live socket makes a worker blocked in recv get zero, so read_request ends
    // and the join below can finish.
    for (const int fd : open_fds_)
      ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_)
    worker.join();
}

std::string WireServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<WireRequest> WireServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

int WireServer::connections() const {
  const std::lock_guard lock(mutex_);
  return connections_;
}

void WireServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_)
        return;
      continue;
    }
    // The fd is registered under the same mutex that serve uses to remove it.
    const std::lock_guard lock(mutex_);
    ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void WireServer::serve(int fd) {
  Reader reader(fd);
  WireConnection connection(fd, stopping_);
  while (!stopping_ && !connection.closed()) {
    auto request = read_request(reader);
    if (!request)
      break;
    {
      const std::lock_guard lock(mutex_);
      // The request is recorded before the handler runs, so tests see it even if the handler
      // stalls or drops the connection.
      requests_.push_back(*request);
    }
    handler_(*request, connection);
  }
  const std::lock_guard lock(mutex_);
  // The fd is removed under the lock before it is closed, so the destructor never shuts down a
  // descriptor number that has been reused.
  std::erase(open_fds_, fd);
  ::close(fd);
}

std::string reply(int status, std::string_view reason, std::string_view body,
                  const std::vector<std::string>& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  // Content-Length always comes from body.size(). Caller lines follow it, so a Content-Length
  // among them would be sent as a second header.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& header : headers)
    text += header + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

// Binds port 0 to learn a free port, then releases it; nothing listens there afterwards unless
// someone else binds it.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    fail("bind");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace mirava::test
