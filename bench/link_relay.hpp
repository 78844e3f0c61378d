// A link emulator: a relay that makes a server on the loopback look far away.
//
// Each accepted TCP connection is forwarded to a target. Nothing moves on a new connection for
// one round-trip time (the handshake a distant server costs); after that every chunk read from
// one side is written to the other half a round-trip time later, in order, in both directions.
// The end of a side's output (a half-close) and a reset travel the same way, behind the bytes
// sent before them. An optional bandwidth cap makes each direction of the link a queue that moves
// that many bytes per second, shared by all connections.
//
// The relay only moves bytes, so it carries TLS or anything else unchanged. It listens and
// connects on loopback addresses only: it is test equipment, not a proxy for other hosts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirava::bench {

struct LinkOptions {
  std::chrono::microseconds rtt{50'000};
  // Bytes per second in each direction; 0 for no cap.
  std::uint64_t bandwidth = 0;
  // Bytes read from one side and not yet written to the other, per connection and direction,
  // beyond which the relay stops reading that side, as a full window would.
  std::size_t window = 4 << 20;
};

// One forwarding: a loopback address to listen on (port 0 for any free port) and the loopback
// address it leads to.
struct LinkRoute {
  std::string listen_host = "127.0.0.1";
  int listen_port = 0;
  std::string target_host = "127.0.0.1";
  int target_port = 0;
};

// Totals since the start, across all routes.
struct LinkCounts {
  std::uint64_t connections = 0;
  // The connections accepted on each route, in the order of the routes.
  std::vector<std::uint64_t> route_connections;
  std::uint64_t bytes_to_target = 0;  // written to the targets
  std::uint64_t bytes_to_client = 0;  // written back to the clients
};

class LinkRelay {
 public:
  // Binds every route's listening socket; throws std::invalid_argument for an address that is
  // not a loopback address and std::runtime_error when a socket cannot be bound.
  LinkRelay(const std::vector<LinkRoute>& routes, const LinkOptions& options);
  ~LinkRelay();
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  // The bound listening ports, in the order of the routes.
  std::vector<int> ports() const;

  // Relays until stop() is called (from any thread) or, when `stop_signals` is set, until
  // SIGTERM or SIGINT arrives; the caller must have those two signals blocked in that case.
  // Open connections are dropped when it returns.
  void run(bool stop_signals = false);
  // Makes run() return soon; safe from another thread.
  void stop();

  // Safe to read after run() has returned.
  LinkCounts counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(const std::string& host);

}  // namespace mirava::bench
