// mirava-sandbox: a local Mirava server, both services, for tests, demos and benchmarks.
//
//   mirava-sandbox --seed FILE [--portal-port N] [--intake-port N] [--host 127.0.0.1]
//                  [--tls-cert FILE --tls-key FILE] [--max-in-flight N] [--behind-proxy]
//
// Prints one line of JSON with both base addresses when ready, then serves until SIGTERM, SIGINT
// or POST /__sandbox/shutdown. With a certificate and its key both services speak HTTPS only. A
// bad command line, seed, certificate or key ends it with status 2. Behind a proxy that speaks
// HTTPS (or HTTP/2) to the client and plain HTTP to it, --behind-proxy gives the addresses in its
// answers the scheme of the proxy's X-Forwarded-Proto.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "app.hpp"
#include "server.hpp"
#include "store.hpp"

namespace {

using mirava::sandbox::Json;

struct Options {
  std::string seed_path;
  std::string host = "127.0.0.1";
  int portal_port = 0;
  int intake_port = 0;
  std::string tls_cert;
  std::string tls_key;
  std::size_t max_in_flight = 0;
  bool behind_proxy = false;
};

constexpr std::string_view kUsage =
    "usage: mirava-sandbox --seed FILE [--portal-port N] [--intake-port N] [--host ADDRESS]\n"
    "                      [--tls-cert FILE --tls-key FILE] [--max-in-flight N]\n"
    "                      [--behind-proxy]\n";

// The demo seed as installed: PREFIX/share/mirava-sandbox/demo-seed.json beside PREFIX/bin, the
// packaged path when this copy is not an installed one (a build folder).
std::filesystem::path demo_seed_path() {
  std::error_code ignored;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ignored);
  if (!exe.empty()) {
    const std::filesystem::path beside =
        exe.parent_path().parent_path() / "share" / "mirava-sandbox" / "demo-seed.json";
    if (std::filesystem::is_regular_file(beside, ignored))
      return beside;
  }
  return "/usr/share/mirava-sandbox/demo-seed.json";
}

// What the demo seed holds, for someone who has only the package: the accounts' tokens and the
// project's UID are what config.json needs. tests/install checks them against the seed itself.
std::string help_text() {
  const std::string seed = demo_seed_path().string();
  return std::string(kUsage) +
         "\n"
         "Serves both services of a Mirava server (the project service and the collection\n"
         "service) on two ports of the host, in memory, from the seed file; prints\n"
         "{\"portal_url\": ..., \"intake_url\": ...} once ready and serves until SIGTERM,\n"
         "SIGINT or POST /__sandbox/shutdown. Ports default to free ones.\n"
         "\n"
         "  --seed FILE           the accounts and projects to start from (JSON)\n"
         "  --portal-port N       port of the project service\n"
         "  --intake-port N       port of the collection service\n"
         "  --host ADDRESS        address to listen on (default 127.0.0.1)\n"
         "  --tls-cert FILE       serve HTTPS with this certificate (PEM) ...\n"
         "  --tls-key FILE        ... and its unencrypted key\n"
         "  --max-in-flight N     answer 429 beyond N requests at once per account\n"
         "  --behind-proxy        take the scheme of addresses from X-Forwarded-Proto\n"
         "\n"
         "The demo seed, " +
         seed +
         ", holds two accounts:\n"
         "  alice  API token demo-token-alice-0a1b2c3d  project aHouseholdDemo2024src1\n"
         "         (\"Household survey — São Tomé 2024\", 30 submissions)\n"
         "  bob    API token demo-token-bob-4e5f6a7b    no project\n"
         "To duplicate alice's project into bob's account, start\n"
         "  mirava-sandbox --seed " +
         seed +
         " --portal-port 18080 --intake-port 18081\n"
         "and write config.json:\n"
         "  {\n"
         "    \"src\": {\"portal_url\": \"http://127.0.0.1:18080\", "
         "\"intake_url\": \"http://127.0.0.1:18081\",\n"
         "            \"token\": \"demo-token-alice-0a1b2c3d\", "
         "\"asset_uid\": \"aHouseholdDemo2024src1\"},\n"
         "    \"dest\": {\"portal_url\": \"http://127.0.0.1:18080\", "
         "\"intake_url\": \"http://127.0.0.1:18081\",\n"
         "             \"token\": \"demo-token-bob-4e5f6a7b\", \"asset_uid\": \"\"}\n"
         "  }\n"
         "then run: mirava-transfer --asset -c config.json\n";
}

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "mirava-sandbox: " << message << "\n" << kUsage;
  std::exit(2);
}

int parse_port(std::string_view text) {
  int port = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    fail("not a port number: " + std::string(text));
  }
  return port;
}

Options parse_command_line(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << help_text();
      std::exit(0);
    }
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fail(std::string(arg) + " needs a value");
      }
      return argv[++i];
    };
    if (arg == "--seed") {
      options.seed_path = value();
    } else if (arg == "--portal-port") {
      options.portal_port = parse_port(value());
    } else if (arg == "--intake-port") {
      options.intake_port = parse_port(value());
    } else if (arg == "--host") {
      options.host = value();
    } else if (arg == "--tls-cert") {
      options.tls_cert = value();
    } else if (arg == "--tls-key") {
      options.tls_key = value();
    } else if (arg == "--behind-proxy") {
      options.behind_proxy = true;
    } else if (arg == "--max-in-flight") {
      const std::string text = value();
      const auto [end, error] =
          std::from_chars(text.data(), text.data() + text.size(), options.max_in_flight);
      if (error != std::errc() || end != text.data() + text.size() || options.max_in_flight == 0) {
        fail("--max-in-flight needs a number of requests above 0, not " + text);
      }
    } else {
      fail("unknown argument " + std::string(arg));
    }
  }
  if (options.seed_path.empty()) {
    fail("--seed is required");
  }
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    fail("--tls-cert and --tls-key go together");
  }
  return options;
}

Json read_seed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail("cannot read the seed file " + path);
  }
  std::stringstream text;
  text << in.rdbuf();
  Json seed = Json::parse(text.str(), nullptr, false);
  if (seed.is_discarded()) {
    fail("the seed file " + path + " is not valid JSON");
  }
  return seed;
}

// A private folder for uploads too large to keep in memory; removed when the sandbox ends.
std::filesystem::path make_spill_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mirava-sandbox-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    fail("cannot create a temporary folder under " +
         std::filesystem::temp_directory_path().string());
  }
  return pattern;
}

struct StopSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;

  void request() {
    std::lock_guard lock(mutex);
    requested = true;
    changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return requested; });
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace mirava::sandbox;
  const Options options = parse_command_line(argc, argv);
  const Json seed = read_seed(options.seed_path);

  const std::filesystem::path spill_dir = make_spill_dir();
  auto remove_spill_dir = [&spill_dir] {
    std::error_code ignored;
    std::filesystem::remove_all(spill_dir, ignored);
  };
  Store store(spill_dir);
  try {
    load_seed(store, seed);
  } catch (const SeedError& e) {
    remove_spill_dir();
    fail(std::string("bad seed: ") + e.what());
  }

  // Writes to a client that has gone away must fail, not kill the process. The stop signals are
  // taken by one waiting thread; every other thread inherits them blocked.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  StopSignal stop;
  std::thread([&stop, stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    stop.request();
  }).detach();

  App app(store);
  app.max_in_flight = options.max_in_flight;
  app.behind_proxy = options.behind_proxy;
  app.request_shutdown = [&stop] { stop.request(); };
  add_asset_routes(app);
  add_data_routes(app);
  add_admin_routes(app);
  add_intake_routes(app);

  std::optional<TlsFiles> tls;
  if (!options.tls_cert.empty()) {
    tls = TlsFiles{options.tls_cert, options.tls_key};
    app.scheme = "https";
  }
  std::unique_ptr<ServiceServer> portal_server;
  std::unique_ptr<ServiceServer> intake_server;
  try {
    portal_server = std::make_unique<ServiceServer>(app, Service::Portal, tls ? &*tls : nullptr);
    intake_server = std::make_unique<ServiceServer>(app, Service::Intake, tls ? &*tls : nullptr);
  } catch (const std::runtime_error& e) {
    remove_spill_dir();
    std::cerr << "mirava-sandbox: " << e.what() << "\n";
    return 2;
  }
  ServiceServer& portal = *portal_server;
  ServiceServer& intake = *intake_server;
  const int portal_port = portal.bind(options.host, options.portal_port);
  const int intake_port = intake.bind(options.host, options.intake_port);
  if (portal_port <= 0 || intake_port <= 0) {
    remove_spill_dir();
    std::cerr << "mirava-sandbox: cannot listen on " << options.host << " (portal port "
              << options.portal_port << ", intake port " << options.intake_port << ")\n";
    return 2;
  }
  app.portal_url = app.scheme + "://" + options.host + ":" + std::to_string(portal_port);
  app.intake_url = app.scheme + "://" + options.host + ":" + std::to_string(intake_port);
  portal.start();
  intake.start();

  // One line, flushed: whoever started the sandbox waits for it.
  std::cout << "{\"portal_url\": " << Json(app.portal_url).dump()
            << ", \"intake_url\": " << Json(app.intake_url).dump() << "}" << std::endl;

  stop.wait();
  app.stopping = true;
  portal.stop();
  intake.stop();
  // Requests in progress get a moment to finish; idle kept-alive connections are not waited for.
  const auto grace = std::chrono::milliseconds(300);
  const bool ended = portal.wait_for(grace) && intake.wait_for(grace);
  remove_spill_dir();
  std::cout.flush();
  if (!ended) {
    std::_Exit(0);
  }
  return 0;
}
