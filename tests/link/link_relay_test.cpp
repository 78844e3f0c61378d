// The link emulator of the benchmarks: bytes arrive whole and in order, late by the round trips a
// distant server costs (never early), and ends and resets of a connection are passed on.
#include "link_relay.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

using mirava::bench::LinkOptions;
using mirava::bench::LinkRelay;
using mirava::bench::LinkRoute;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Elapsed steady-clock time in seconds, as a double.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE. A failing ASSERT returns from this helper only, not from the calling
// test.
void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    sent += static_cast<std::size_t>(n);
  }
}

// Reads until `count` bytes came or the stream ended; `error` gets errno when it failed.
std::string receive(int fd, std::size_t count, int* error = nullptr) {
  std::string out;
  char buffer[65536];
  while (out.size() < count) {
    // Asks for no more than the buffer holds and the bytes still wanted, so it never reads past
    // `count`.
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
    // A read interrupted by a signal is retried, not treated as the end.
    if (n < 0 && errno == EINTR)
      continue;
    // 0 is an orderly end and gives error 0; a negative result gives errno. If `count` is reached,
    // `error` is left untouched, so callers preset it to -1 to tell the cases apart.
    if (n <= 0) {
      if (error != nullptr)
        *error = n < 0 ? errno : 0;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The largest size_t, so receive reads until the stream ends or fails.
constexpr std::size_t kAll = static_cast<std::size_t>(-1);

// Connects to a loopback port and returns -1, with the socket closed, when the connection is
// refused.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback server that runs `serve` on each connection it accepts, on a thread of its own.
class TestServer {
 public:
  // Binding to a zeroed address picks a free port, which getsockname then reads back.
  explicit TestServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen");
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Accepts until accept fails, which the destructor causes by shutting down the listening
    // socket. Each handler gets the client fd and must close it itself.
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0)
          return;
        workers_.emplace_back([this, client] { serve_(client); });
      }
    });
  }
  // Shutting down wakes the blocked accept. The accept thread is joined before the workers, so
  // workers_ no longer grows while it is walked. Each worker must return from `serve` on its own,
  // or this blocks.
  ~TestServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& worker : workers_)
      worker.join();
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Sends back everything it reads; when the client ends its side, ends its own and closes.
void echo(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(n)) {
      const ssize_t m = ::send(fd, buffer + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
      if (m <= 0) {
        ::close(fd);
        return;
      }
      sent += static_cast<std::size_t>(m);
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// A relay running on a thread of its own for one test.
class RunningRelay {
 public:
  // relay_ is declared before thread_, so it is built before the thread that calls run() starts.
  // The destructor stops the relay before joining the thread, so run() can return.
  RunningRelay(int target_port, LinkOptions options)
      : relay_({LinkRoute{.target_port = target_port}}, options),
        thread_([this] { relay_.run(); }) {}
  ~RunningRelay() {
    relay_.stop();
    thread_.join();
  }
  // The single route's listening port.
  int port() const { return relay_.ports().at(0); }

 private:
  LinkRelay relay_;
  std::thread thread_;
};

// A bandwidth of 0 leaves the link uncapped, as DelayCase notes.
LinkOptions link(int rtt_ms, std::uint64_t bandwidth = 0) {
  LinkOptions options;
  options.rtt = milliseconds(rtt_ms);
  options.bandwidth = bandwidth;
  return options;
}

std::string random_bytes(std::size_t size) {
  // Fixed seed: every call with the same size yields the same bytes. Each byte is the low 8 bits
  // of a 64-bit draw.
  std::mt19937_64 generator(42);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(generator());
  return bytes;
}

TEST(LinkRelay, EchoesALargeStreamWholeAndInOrder) {
  TestServer server(echo);
  // A window smaller than the stream, so that reading stops and resumes many times.
  LinkOptions options = link(5);
  // 256 KiB against a 24 MiB stream, so the relay fills its window about 96 times.
  options.window = 256 * 1024;
  RunningRelay relay(server.port(), options);
  const std::string sent = random_bytes(24 << 20);
  const int fd = connect_to(relay.port());
  ASSERT_GE(fd, 0);
  // Sending runs on its own thread because the echo only drains as the client reads. One thread
  // sending 24 MiB before reading would fill every buffer and stall.
  std::thread writer([&] {
    send_all(fd, sent);
    ::shutdown(fd, SHUT_WR);
  });
  // Preset to -1, so 0 afterwards proves the stream ended and did not fail.
  int error = -1;
  const std::string received = receive(fd, kAll, &error);
  writer.join();
  ::close(fd);
  EXPECT_EQ(error, 0) << "the stream should end in an orderly way";
  ASSERT_EQ(received.size(), sent.size());
  // EXPECT_TRUE, so a mismatch prints only the message and not two 24 MiB strings.
  EXPECT_TRUE(received == sent) << "the bytes came back changed or out of order";
}

TEST(LinkRelay, SeveralConnectionsAtOnceStayApart) {
  TestServer server(echo);
  RunningRelay relay(server.port(), link(20));
  std::vector<std::thread> clients;
  std::vector<std::string> received(6);
  // Six clients at once, each with its own letter and a length 777 bytes apart, so bytes crossing
  // between connections show up as a wrong letter or length.
  for (std::size_t i = 0; i < received.size(); ++i) {
    // Each thread writes only its own received[i], and all threads are joined before any is read.
    clients.emplace_back([&, i] {
      const int fd = connect_to(relay.port());
      const std::string text = std::string(100000 + i * 777, static_cast<char>('a' + i));
      send_all(fd, text);
      ::shutdown(fd, SHUT_WR);
      received[i] = receive(fd, kAll);
      ::close(fd);
    });
  }
  for (auto& client : clients)
    client.join();
  for (std::size_t i = 0; i < received.size(); ++i)
    EXPECT_EQ(received[i], std::string(100000 + i * 777, static_cast<char>('a' + i))) << i;
}

struct DelayCase {
  const char* name;
  int rtt_ms;
  std::uint64_t bandwidth;   // bytes per second, 0 for none
  std::size_t request_size;  // the request, echoed back as the response
};

class LinkRelayDelay : public ::testing::TestWithParam<DelayCase> {};

// Only lower bounds: a busy machine may be slower than the link, never faster.
TEST_P(LinkRelayDelay, ARequestOnANewConnectionCostsTheConnectionRoundTripAndItsOwn) {
  // Each case is checked against two bounds: first exchange ≥ 0.9 × (2 rtt + transmission), later
  // exchange ≥ 0.9 × (rtt + transmission). For "capped", 400000 / 2000000 = 0.2 s and rtt = 0.02
  // s, so the bounds are 0.216 s and 0.198 s.
  const DelayCase& c = GetParam();
  TestServer server(echo);
  RunningRelay relay(server.port(), link(c.rtt_ms, c.bandwidth));
  const double rtt = c.rtt_ms / 1000.0;
  // Under a cap the request's bytes take their time; the echo sends them back as they come, and
  // the link carries both directions at once, so only one direction's time adds up.
  const double transmission =
      c.bandwidth == 0 ? 0.0 : static_cast<double>(c.request_size) / c.bandwidth;
  const std::string request = random_bytes(c.request_size);

  // The clock starts before connecting, so the connection's round trip falls inside the first
  // measurement.
  const auto start = Clock::now();
  const int fd = connect_to(relay.port());
  ASSERT_GE(fd, 0);
  send_all(fd, request);
  EXPECT_EQ(receive(fd, request.size()), request);
  const double first = seconds_since(start);
  EXPECT_GE(first, 0.9 * (2 * rtt + transmission)) << "connect and first exchange";

  // Same connection, so only the exchange's own round trip and transmission count.
  const auto again = Clock::now();
  send_all(fd, request);
  EXPECT_EQ(receive(fd, request.size()), request);
  const double second = seconds_since(again);
  EXPECT_GE(second, 0.9 * (rtt + transmission)) << "an exchange on an open connection";
  ::close(fd);
}

// The name lambda makes each case's name its test name suffix: short, long, capped.
INSTANTIATE_TEST_SUITE_P(Links, LinkRelayDelay,
                         ::testing::Values(DelayCase{"short", 30, 0, 100},
                                           DelayCase{"long", 120, 0, 5000},
                                           DelayCase{"capped", 20, 2'000'000, 400'000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LinkRelay, AServerClosingIsSeenAfterItsLastBytes) {
  // Answers one line and closes: the client reads the line, then the end.
  TestServer server([](int fd) {
    // Waits for the 5 bytes of "hello" before answering.
    receive(fd, 5);
    send_all(fd, "goodbye");
    ::close(fd);
  });
  RunningRelay relay(server.port(), link(40));
  const int fd = connect_to(relay.port());
  const auto start = Clock::now();
  send_all(fd, "hello");
  int error = -1;
  EXPECT_EQ(receive(fd, kAll, &error), "goodbye");
  EXPECT_EQ(error, 0) << "an orderly end";
  // 0.08 s is two 40 ms round trips, the cost of a first exchange on a new connection, as in the
  // delay test.
  EXPECT_GE(seconds_since(start), 0.9 * 0.08);
  ::close(fd);
}

// The server can answer only once it sees the end of the 70000 bytes, so the count coming back
// shows the half-close was passed on while the other direction stayed open.
TEST(LinkRelay, AHalfCloseReachesTheServerWhichMayStillAnswer) {
  // Reads until the client's end, then answers with the count of bytes it read.
  TestServer server([](int fd) {
    const std::string all = receive(fd, kAll);
    send_all(fd, std::to_string(all.size()));
    ::close(fd);
  });
  RunningRelay relay(server.port(), link(20));
  const int fd = connect_to(relay.port());
  send_all(fd, std::string(70000, 'x'));
  ::shutdown(fd, SHUT_WR);
  int error = -1;
  EXPECT_EQ(receive(fd, kAll, &error), "70000");
  EXPECT_EQ(error, 0);
  ::close(fd);
}

TEST(LinkRelay, AResetIsPassedOn) {
  TestServer server([](int fd) {
    receive(fd, 5);
    // SO_LINGER on with a zero timeout makes close send a reset instead of an orderly end.
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
  });
  RunningRelay relay(server.port(), link(20));
  const int fd = connect_to(relay.port());
  send_all(fd, "hello");
  // Preset to 0 so that only an actual ECONNRESET meets the check below.
  int error = 0;
  EXPECT_EQ(receive(fd, kAll, &error), "");
  EXPECT_EQ(error, ECONNRESET);
  ::close(fd);
}

TEST(LinkRelay, ARefusedTargetResetsTheClient) {
  // The server is built and destroyed in a block, so its port has nothing listening when the relay
  // connects.
  int closed_port = 0;
  {
    TestServer gone(echo);
    closed_port = gone.port();
  }
  RunningRelay relay(closed_port, link(20));
  const int fd = connect_to(relay.port());
  ASSERT_GE(fd, 0);
  int error = 0;
  // The client's connection is accepted, then reset without any bytes once the target refuses.
  EXPECT_EQ(receive(fd, kAll, &error), "");
  EXPECT_EQ(error, ECONNRESET);
  ::close(fd);
}

TEST(LinkRelay, OnlyLoopbackAddresses) {
  struct Case {
    std::string host;
    bool loopback;
  };
  // Addresses in the 127 range, "::1" and "localhost" count as loopback; wildcard, private and
  // outside names do not.
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.3.2.1", true},
                                         {"::1", true},
                                         {"localhost", true},
                                         {"0.0.0.0", false},
                                         {"10.1.2.3", false},
                                         {"::", false},
                                         {"192.168.0.1", false},
                                         {"example.com", false}}) {
    EXPECT_EQ(mirava::bench::is_loopback_host(c.host), c.loopback) << c.host;
    // Only refused hosts are passed to the constructor, on both the listening side and the target
    // side.
    if (!c.loopback) {
      EXPECT_THROW(LinkRelay({LinkRoute{.listen_host = c.host, .target_port = 80}}, link(1)),
                   std::invalid_argument)
          << c.host;
      EXPECT_THROW(LinkRelay({LinkRoute{.target_host = c.host, .target_port = 80}}, link(1)),
                   std::invalid_argument)
          << c.host;
    }
  }
}

TEST(LinkRelayProgram, PrintsItsPortsRelaysAndStopsOnATerminationSignal) {
  TestServer first(echo);
  TestServer second(echo);
  // Two routes in the order of the --target flags, each with a 10 ms round trip.
  mirava::testing::Process relay(
      {MIRAVA_LINK_RELAY_EXE, "--target", "127.0.0.1:" + std::to_string(first.port()), "--target",
       "127.0.0.1:" + std::to_string(second.port()), "--rtt-ms", "10"},
      ".");
  const auto start = Clock::now();
  // Polls for the first output line for up to 30 s; it is a JSON object whose "ports" are listed
  // in route order.
  while (relay.out_so_far().find('\n') == std::string::npos && seconds_since(start) < 30)
    std::this_thread::sleep_for(milliseconds(10));
  const std::string ready = relay.out_so_far().substr(0, relay.out_so_far().find('\n'));
  const auto ports = nlohmann::json::parse(ready).at("ports");
  ASSERT_EQ(ports.size(), 2u) << ready;
  // One connection through the first route, two through the second.
  for (const int route : {0, 1, 1}) {
    const int fd = connect_to(ports.at(route).get<int>());
    ASSERT_GE(fd, 0);
    send_all(fd, "ping");
    EXPECT_EQ(receive(fd, 4), "ping");
    ::close(fd);
  }
  relay.signal(SIGTERM);
  const auto result = relay.wait(std::chrono::seconds(30));
  EXPECT_EQ(result.status, 0) << result.err;
  // The totals are the JSON after the first line: 3 connections, [1, 2] per route, and 3 × 4 = 12
  // bytes each way.
  const auto totals = nlohmann::json::parse(result.out.substr(result.out.find('\n') + 1));
  EXPECT_EQ(totals.at("connections"), 3);
  EXPECT_EQ(totals.at("route_connections"), nlohmann::json::array({1, 2}));
  EXPECT_EQ(totals.at("bytes_to_target"), 12);
  EXPECT_EQ(totals.at("bytes_to_client"), 12);
}

TEST(LinkRelayProgram, RefusesAnAddressBeyondTheLoopback) {
  const auto result = mirava::testing::run_process(
      {MIRAVA_LINK_RELAY_EXE, "--target", "192.0.2.1:80"}, ".", std::chrono::seconds(30));
  // A non-loopback target ends the program with status 2 and the reason on standard error.
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("not a loopback address"), std::string::npos) << result.err;
}

}  // namespace
