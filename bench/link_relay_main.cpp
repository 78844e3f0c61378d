// mirava-link-relay: makes servers on the loopback look far away, for benchmarks and tests.
//
//   mirava-link-relay --target HOST:PORT [--target HOST:PORT ...] [--listen-host HOST]
//                     [--rtt-ms MS] [--bandwidth BYTES_PER_SECOND]
//
// Listens on one free port per target and prints them, in the order of the targets, on one line
// of JSON when ready: {"ports": [...]}. Relays until SIGTERM or SIGINT, then prints its totals
// on a second line: {"connections": N, "route_connections": [N, ...], "bytes_to_target": N,
// "bytes_to_client": N}, where route_connections counts the connections of each target in turn.
// Every address must be a loopback address. A bad command line ends it with status 2.
#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "link_relay.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: mirava-link-relay --target HOST:PORT [--target HOST:PORT ...] [--listen-host HOST]\n"
    "                         [--rtt-ms MS] [--bandwidth BYTES_PER_SECOND]\n";

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "mirava-link-relay: " << message << "\n" << kUsage;
  std::exit(2);
}

template <class Number>
Number parse_number(std::string_view text, const std::string& what) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0)
    fail("not a valid " + what + ": " + std::string(text));
  return value;
}

mirava::bench::LinkRoute parse_target(std::string_view text) {
  // The port follows the last colon; an IPv6 address may be written in brackets.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    fail("a target is HOST:PORT, not " + std::string(text));
  std::string host(text.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  mirava::bench::LinkRoute route;
  route.target_host = host;
  route.target_port = parse_number<int>(text.substr(colon + 1), "port");
  if (route.target_port == 0 || route.target_port > 65535)
    fail("not a valid port: " + std::string(text.substr(colon + 1)));
  return route;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<mirava::bench::LinkRoute> routes;
  std::string listen_host = "127.0.0.1";
  mirava::bench::LinkOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc)
        fail(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--target") {
      routes.push_back(parse_target(value()));
    } else if (arg == "--listen-host") {
      listen_host = value();
    } else if (arg == "--rtt-ms") {
      options.rtt = std::chrono::microseconds(
          static_cast<std::int64_t>(parse_number<double>(value(), "round-trip time") * 1000.0));
    } else if (arg == "--bandwidth") {
      options.bandwidth = parse_number<std::uint64_t>(value(), "bandwidth");
    } else {
      fail("unknown argument " + std::string(arg));
    }
  }
  if (routes.empty())
    fail("--target is required");
  for (auto& route : routes)
    route.listen_host = listen_host;

  // Taken by the relay's wait only, so that a stop between two waits is never missed.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    mirava::bench::LinkRelay relay(routes, options);
    std::string ports;
    for (const int port : relay.ports())
      ports += (ports.empty() ? "" : ", ") + std::to_string(port);
    std::cout << "{\"ports\": [" << ports << "]}" << std::endl;
    relay.run(true);
    const auto counts = relay.counts();
    std::string per_route;
    for (const auto count : counts.route_connections)
      per_route += (per_route.empty() ? "" : ", ") + std::to_string(count);
    std::cout << "{\"connections\": " << counts.connections << ", \"route_connections\": ["
              << per_route << "]"
              << ", \"bytes_to_target\": " << counts.bytes_to_target
              << ", \"bytes_to_client\": " << counts.bytes_to_client << "}" << std::endl;
  } catch (const std::invalid_argument& e) {
    fail(e.what());
  } catch (const std::exception& e) {
    std::cerr << "mirava-link-relay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
