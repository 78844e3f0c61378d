#pragma once
// A tiny HTTP/1.1 server over raw sockets for the HTTP layer's tests. Each test answers with
// exact bytes, so that it can see the request as it came over the wire and misbehave on
// purpose (cut a body off, stall, drop the connection).

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mirava::test {

struct WireRequest {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string head;                                          // the raw header block
  std::string body;                                          // de-chunked when chunked

  // The first value of a header, "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class WireConnection {
 public:
  explicit WireConnection(int fd, const std::atomic<bool>& stopping)
      : fd_(fd), stopping_(stopping) {}
  void send(std::string_view bytes);
  // Closes the connection without further bytes.
  void close();
  bool closed() const { return closed_; }
  // Waits until the client hangs up (or the server stops, or `longest` passes).
  void wait_for_close(std::chrono::milliseconds longest = std::chrono::seconds(20));

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  bool closed_ = false;
};

class WireServer {
 public:
  using Handler = std::function<void(const WireRequest&, WireConnection&)>;

  explicit WireServer(Handler handler);
  ~WireServer();
  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;

  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "/") const;
  std::vector<WireRequest> requests() const;
  int connections() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<WireRequest> requests_;
  std::vector<int> open_fds_;
  int connections_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A complete HTTP/1.1 answer with a Content-Length; `headers` are whole lines without "\r\n".
std::string reply(int status, std::string_view reason, std::string_view body = {},
                  const std::vector<std::string>& headers = {});

// A port on which nothing listens (bound, then released).
int closed_port();

}  // namespace mirava::test
