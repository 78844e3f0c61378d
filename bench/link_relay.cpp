#include "link_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <optional>

namespace mirava::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadPiece = 64 * 1024;

volatile sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int) {
  g_stop_signal = 1;
}

// A loopback socket address for `host` and `port`, or nothing when `host` is not one.
std::optional<sockaddr_storage> loopback_address(const std::string& host, int port,
                                                 socklen_t& size) {
  sockaddr_storage address{};
  const std::string numeric = host == "localhost" ? "127.0.0.1" : host;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, numeric.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127)
      return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof(sockaddr_in);
    return address;
  }
  if (inet_pton(AF_INET6, numeric.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
      return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof(sockaddr_in6);
    return address;
  }
  return std::nullopt;
}

sockaddr_storage checked_address(const std::string& host, int port, socklen_t& size) {
  if (port < 0 || port > 65535)
    throw std::invalid_argument("not a port number: " + std::to_string(port));
  const auto address = loopback_address(host, port, size);
  if (!address)
    throw std::invalid_argument("not a loopback address: " + host);
  return *address;
}

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Chunks go out as they come: without this the kernel would hold small ones back for an
// acknowledgement, which on the loopback comes after a delayed-ACK timer, not after a round trip.
void set_nodelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Closes with a reset instead of an orderly end.
void close_abortively(int fd) {
  const linger abortive{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd);
}

enum class ChunkKind { Data, End, Reset };

struct Chunk {
  Clock::time_point at;
  ChunkKind kind = ChunkKind::Data;
  std::string bytes;
};

// One direction of one connection: what was read from `from` and waits to be written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  std::size_t offset = 0;   // bytes of the front chunk already written
  std::size_t pending = 0;  // bytes queued and not yet written
  bool read_done = false;   // `from` has ended, failed or is no longer read
  bool blocked = false;     // `to` would not take more: waiting until it can
  bool done = false;        // nothing more will be written to `to`
  bool failed = false;      // `to` refused the bytes (it had gone)
};

struct Connection {
  int client = -1;
  int upstream = -1;
  Clock::time_point open_at;  // nothing moves before this
  Direction up;               // client to target
  Direction down;             // target to client
  bool reset = false;         // end both sides with a reset, now

  bool finished() const { return reset || (up.done && down.done); }
};

}  // namespace

bool is_loopback_host(const std::string& host) {
  socklen_t size = 0;
  return loopback_address(host, 0, size).has_value();
}

struct LinkRelay::Impl {
  struct Listener {
    int fd = -1;
    int port = 0;
    std::size_t route = 0;  // its index among the routes
    sockaddr_storage target{};
    socklen_t target_size = 0;
  };

  LinkOptions options;
  std::vector<Listener> listeners;
  std::list<Connection> connections;
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  LinkCounts counts;
  std::vector<char> buffer = std::vector<char>(kReadPiece);
  // When each direction of the link is next free, under a bandwidth cap.
  Clock::time_point up_free{};
  Clock::time_point down_free{};

  ~Impl() {
    for (Connection& c : connections)
      close_connection(c);
    for (const Listener& l : listeners)
      ::close(l.fd);
    for (const int fd : wake)
      if (fd >= 0)
        ::close(fd);
  }

  static void close_connection(Connection& c) {
    const bool abort = c.reset || c.up.failed || c.down.failed;
    for (const int fd : {c.client, c.upstream}) {
      if (fd < 0)
        continue;
      if (abort)
        close_abortively(fd);
      else
        ::close(fd);
    }
    c.client = c.upstream = -1;
  }

  // When a chunk read now in `d` reaches the other side.
  Clock::time_point arrival(const Connection& c, const Direction& d, std::size_t bytes,
                            Clock::time_point now) {
    Clock::time_point start = std::max(now, c.open_at);
    if (options.bandwidth > 0) {
      Clock::time_point& free = &d == &c.up ? up_free : down_free;
      start = std::max(start, free);
      start += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(bytes) / static_cast<double>(options.bandwidth)));
      free = start;
    }
    Clock::time_point at = start + options.rtt / 2;
    if (!d.queue.empty())
      at = std::max(at, d.queue.back().at);
    return at;
  }

  void enqueue(Connection& c, Direction& d, ChunkKind kind, std::string bytes,
               Clock::time_point now) {
    const Clock::time_point at = arrival(c, d, bytes.size(), now);
    d.pending += bytes.size();
    d.queue.push_back({at, kind, std::move(bytes)});
  }

  void read_side(Connection& c, Direction& d, Clock::time_point now) {
    while (!d.read_done && d.pending < options.window) {
      const ssize_t n = ::recv(d.from, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        enqueue(c, d, ChunkKind::Data, std::string(buffer.data(), static_cast<std::size_t>(n)),
                now);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
      if (n < 0 && errno == EINTR)
        continue;
      d.read_done = true;
      enqueue(c, d, n == 0 ? ChunkKind::End : ChunkKind::Reset, {}, now);
    }
  }

  // The other side has gone: what was meant for it is dropped and its partner is no longer read.
  static void fail(Direction& d) {
    d.failed = true;
    d.done = true;
    d.read_done = true;
    d.queue.clear();
    d.pending = 0;
    d.blocked = false;
  }

  void deliver(Connection& c, Direction& d, Clock::time_point now, std::uint64_t& counter) {
    d.blocked = false;
    while (!d.done && !c.reset && !d.queue.empty() && d.queue.front().at <= now) {
      Chunk& chunk = d.queue.front();
      if (chunk.kind == ChunkKind::End) {
        ::shutdown(d.to, SHUT_WR);
        d.done = true;
        d.queue.pop_front();
        return;
      }
      if (chunk.kind == ChunkKind::Reset) {
        c.reset = true;
        return;
      }
      const ssize_t n =
          ::send(d.to, chunk.bytes.data() + d.offset, chunk.bytes.size() - d.offset, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        d.blocked = true;
        return;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        fail(d);
        return;
      }
      const auto sent = static_cast<std::size_t>(n);
      counter += sent;
      d.offset += sent;
      d.pending -= sent;
      if (d.offset == chunk.bytes.size()) {
        d.offset = 0;
        d.queue.pop_front();
      }
    }
  }

  void accept_from(const Listener& listener, Clock::time_point now) {
    for (;;) {
      const int client = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        return;  // none waiting (or a connection that went before it was taken)
      ++counts.connections;
      ++counts.route_connections[listener.route];
      set_nodelay(client);
      Connection& c = connections.emplace_back();
      c.client = client;
      c.open_at = now + options.rtt;
      // The target is on the loopback: connecting takes no time, and a refusal is known at once.
      // The client learns of it one round trip later, as it would from a distant server.
      const int upstream =
          ::socket(listener.target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      const bool connected =
          upstream >= 0 && ::connect(upstream, reinterpret_cast<const sockaddr*>(&listener.target),
                                     listener.target_size) == 0;
      set_nonblocking(client);
      c.up.from = c.down.to = client;
      c.up.to = c.down.from = upstream;
      if (!connected) {
        if (upstream >= 0)
          ::close(upstream);
        c.upstream = -1;
        c.up.to = c.down.from = -1;
        c.up.read_done = c.up.done = true;
        c.down.read_done = true;
        c.down.queue.push_back({c.open_at, ChunkKind::Reset, {}});
        continue;
      }
      c.upstream = upstream;
      set_nonblocking(upstream);
      set_nodelay(upstream);
    }
  }

  bool stop_requested(bool stop_signals) const {
    return stopping.load() || (stop_signals && g_stop_signal != 0);
  }

  void run(bool stop_signals) {
    sigset_t during_poll;
    pthread_sigmask(SIG_SETMASK, nullptr, &during_poll);
    if (stop_signals) {
      g_stop_signal = 0;
      struct sigaction action {};
      action.sa_handler = on_stop_signal;
      sigemptyset(&action.sa_mask);
      sigaction(SIGTERM, &action, nullptr);
      sigaction(SIGINT, &action, nullptr);
      sigdelset(&during_poll, SIGTERM);
      sigdelset(&during_poll, SIGINT);
    }
    std::vector<pollfd> fds;
    // What each entry of `fds` after the listeners and the wake pipe belongs to.
    std::vector<std::pair<Connection*, bool>> owners;  // connection, client side
    while (!stop_requested(stop_signals)) {
      Clock::time_point now = Clock::now();
      for (auto it = connections.begin(); it != connections.end();) {
        deliver(*it, it->up, now, counts.bytes_to_target);
        deliver(*it, it->down, now, counts.bytes_to_client);
        if (it->finished()) {
          close_connection(*it);
          it = connections.erase(it);
        } else {
          ++it;
        }
      }

      fds.clear();
      owners.clear();
      fds.push_back({wake[0], POLLIN, 0});
      for (const Listener& l : listeners)
        fds.push_back({l.fd, POLLIN, 0});
      std::optional<Clock::time_point> next;
      for (Connection& c : connections) {
        short client_events = 0;
        short upstream_events = 0;
        for (Direction* d : {&c.up, &c.down}) {
          const bool to_client = d == &c.down;
          if (!d->read_done && d->pending < options.window)
            (to_client ? upstream_events : client_events) |= POLLIN;
          if (d->blocked)
            (to_client ? client_events : upstream_events) |= POLLOUT;
          else if (!d->done && !d->queue.empty())
            next = next ? std::min(*next, d->queue.front().at) : d->queue.front().at;
        }
        // A side with nothing asked of it is left out: its hang-up would only wake the loop in
        // vain; it is seen when that side is next read or written.
        if (client_events != 0) {
          fds.push_back({c.client, client_events, 0});
          owners.emplace_back(&c, true);
        }
        if (upstream_events != 0) {
          fds.push_back({c.upstream, upstream_events, 0});
          owners.emplace_back(&c, false);
        }
      }
      timespec timeout{};
      timespec* limit = nullptr;
      if (next) {
        const auto wait = std::max(Clock::duration::zero(), *next - now);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        limit = &timeout;
      }
      if (stop_requested(stop_signals))
        break;
      const int ready = ::ppoll(fds.data(), fds.size(), limit, &during_poll);
      if (ready < 0) {
        if (errno == EINTR)
          continue;
        throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
      }
      now = Clock::now();
      if (fds[0].revents != 0)
        break;
      for (std::size_t i = 0; i < listeners.size(); ++i) {
        if (fds[1 + i].revents != 0)
          accept_from(listeners[i], now);
      }
      const std::size_t first = 1 + listeners.size();
      for (std::size_t i = 0; i < owners.size(); ++i) {
        const short revents = fds[first + i].revents;
        if (revents == 0)
          continue;
        auto [c, client_side] = owners[i];
        Direction& read_from = client_side ? c->up : c->down;
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (fds[first + i].events & POLLIN) != 0)
          read_side(*c, read_from, now);
        // A side that can take bytes again is written to at the top of the loop.
      }
    }
    for (Connection& c : connections)
      close_connection(c);
    connections.clear();
  }
};

LinkRelay::LinkRelay(const std::vector<LinkRoute>& routes, const LinkOptions& options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (::pipe2(impl_->wake, O_NONBLOCK | O_CLOEXEC) != 0)
    throw std::runtime_error("cannot create a pipe");
  for (const LinkRoute& route : routes) {
    Impl::Listener listener;
    listener.route = impl_->listeners.size();
    impl_->counts.route_connections.push_back(0);
    listener.target = checked_address(route.target_host, route.target_port, listener.target_size);
    socklen_t size = 0;
    sockaddr_storage address = checked_address(route.listen_host, route.listen_port, size);
    listener.fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener.fd < 0)
      throw std::runtime_error("cannot create a socket");
    impl_->listeners.push_back(listener);
    const int on = 1;
    setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener.fd, 256) != 0) {
      throw std::runtime_error("cannot listen on " + route.listen_host + ":" +
                               std::to_string(route.listen_port) + ": " + std::strerror(errno));
    }
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
    impl_->listeners.back().port =
        ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
}

LinkRelay::~LinkRelay() = default;

std::vector<int> LinkRelay::ports() const {
  std::vector<int> ports;
  for (const auto& l : impl_->listeners)
    ports.push_back(l.port);
  return ports;
}

void LinkRelay::run(bool stop_signals) {
  impl_->run(stop_signals);
}

void LinkRelay::stop() {
  impl_->stopping = true;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(impl_->wake[1], &byte, 1);
}

LinkCounts LinkRelay::counts() const {
  return impl_->counts;
}

}  // namespace mirava::bench
