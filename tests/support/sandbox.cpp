/*
 * Runs mirava-sandbox through posix_spawn with its output on a pipe, and reads its first line as
 * JSON to learn portal_url and intake_url. Each constructor makes a temporary folder and calls
 * start, which writes the seed there. When start fails, it stops the child, removes the folder and
 * rethrows. admin sends the test API calls with httplib. stop sends SIGTERM, then SIGKILL after
 * kStopTimeout, and the destructor calls it and then removes the folder.
 */
#include "support/sandbox.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/tls.hpp"

extern char** environ;

namespace mirava::testing {
namespace {

using Json = nlohmann::ordered_json;

// Generous: the machines that run the suite are often busy building.
constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);

std::string describe_exit(int status) {
  if (WIFEXITED(status)) {
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "was killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "ended";
}

// Reads the first line the sandbox prints, waiting at most kReadyTimeout.
std::string read_ready_line(int fd, pid_t pid) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw std::runtime_error("mirava-sandbox did not report ready within " +
                               std::to_string(kReadyTimeout.count()) + " s");
    }
    pollfd wait_for{fd, POLLIN, 0};
    const int ready = poll(&wait_for, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // A poll that timed out loops back, and the deadline check then throws.
    if (ready <= 0) {
      continue;
    }
    char buffer[512];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      line.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      throw std::runtime_error("mirava-sandbox " + describe_exit(status) +
                               " before reporting ready (see its standard error above)");
    } else if (errno != EINTR) {
      throw std::runtime_error(std::string("cannot read from mirava-sandbox: ") +
                               std::strerror(errno));
    }
  }
  // Anything read past the first newline is dropped.
  return line.substr(0, line.find('\n'));
}

}  // namespace

Sandbox::Sandbox(const Json& seed) : dir_(make_temp_dir("sandbox")) {
  start(seed, {});
}

Sandbox::Sandbox(const Json& seed, const TestCertificates& certificates)
    : dir_(make_temp_dir("sandbox")), authority_(certificates.authority()) {
  start(seed, {"--tls-cert", certificates.server_certificate().string(), "--tls-key",
               certificates.server_key().string()});
}

Sandbox::Sandbox(const Json& seed, const std::vector<std::string>& options)
    : dir_(make_temp_dir("sandbox")) {
  start(seed, options);
}

void Sandbox::start(const Json& seed, const std::vector<std::string>& extra_args) {
  // Test clients write to connections the sandbox may cut on purpose.
  ::signal(SIGPIPE, SIG_IGN);
  const auto seed_path = dir_ / "seed.json";
  {
    std::ofstream out(seed_path, std::ios::binary);
    // The strict handler makes dump throw on invalid UTF-8 instead of writing it.
    out << seed.dump(-1, ' ', false, Json::error_handler_t::strict);
    if (!out) {
      throw std::runtime_error("cannot write " + seed_path.string());
    }
  }

  int pipe_fds[2];
  // Both ends close on exec; the dup2 gives the child an inheritable copy as its output, so the
  // read end sees end of file once the sandbox closes that output.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error is inherited, so the sandbox's own messages appear in the test's output.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::string exe = MIRAVA_SANDBOX_EXE;
  std::string seed_arg = seed_path.string();
  std::vector<std::string> args = {exe, "--seed", seed_arg};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    pid_ = -1;
    // The constructor is about to throw and its destructor will not run, so pid_ is cleared and
    // the folder is removed here.
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("cannot start " + exe + ": " + std::strerror(spawned));
  }

  // A malformed ready line or a missing key throws here too, and is handled like a failed read.
  try {
    const std::string line = read_ready_line(pipe_fds[0], pid_);
    close(pipe_fds[0]);
    const Json ready = Json::parse(line);
    portal_url_ = ready.at("portal_url").get<std::string>();
    intake_url_ = ready.at("intake_url").get<std::string>();
  } catch (...) {
    close(pipe_fds[0]);
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

Sandbox::~Sandbox() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Sends SIGTERM and checks every 5 ms; after kStopTimeout it sends SIGKILL and waits. Clearing
// pid_ makes later calls do nothing.
void Sandbox::stop() {
  if (pid_ <= 0) {
    return;
  }
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

// Uses a new client for each call; when an authority is set, the server certificate must verify
// against it. A null body is sent as empty text, and an empty answer gives null.
Json Sandbox::admin(const std::string& method, const std::string& path, const Json& body) {
  httplib::Client client(portal_url_);
  client.set_read_timeout(120, 0);
  if (!authority_.empty()) {
    client.set_ca_cert_path(authority_.c_str());
    client.enable_server_certificate_verification(true);
  }
  const std::string text = body.is_null() ? std::string() : body.dump();
  auto send = [&]() -> httplib::Result {
    if (method == "GET") {
      return client.Get(path);
    }
    if (method == "POST") {
      return client.Post(path, text, "application/json");
    }
    if (method == "PATCH") {
      return client.Patch(path, text, "application/json");
    }
    if (method == "DELETE") {
      return client.Delete(path, text, "application/json");
    }
    // Any method other than these four throws std::invalid_argument.
    throw std::invalid_argument("unsupported method " + method);
  };
  const httplib::Result result = send();
  if (!result) {
    throw std::runtime_error(method + " " + path +
                             " failed: " + httplib::to_string(result.error()));
  }
  if (result->status >= 400) {
    throw std::runtime_error(method + " " + path + " answered " + std::to_string(result->status) +
                             ": " + result->body);
  }
  return result->body.empty() ? Json() : Json::parse(result->body);
}

Json Sandbox::state() {
  return admin("GET", "/__sandbox/state");
}

Json Sandbox::requests() {
  return admin("GET", "/__sandbox/requests");
}

void Sandbox::clear_requests() {
  admin("DELETE", "/__sandbox/requests");
}

int Sandbox::add_fault(const Json& rule) {
  return admin("POST", "/__sandbox/faults", rule).at("id").get<int>();
}

void Sandbox::clear_faults() {
  admin("DELETE", "/__sandbox/faults");
}

// Both sides use this sandbox's two addresses, and only the tokens and asset uids differ.
Json Sandbox::config_json(const std::string& src_token, const std::string& src_uid,
                          const std::string& dest_token, const std::string& dest_uid) const {
  auto side = [this](const std::string& token, const std::string& uid) {
    return Json{{"intake_url", intake_url_},
                {"portal_url", portal_url_},
                {"token", token},
                {"asset_uid", uid}};
  };
  return Json{{"src", side(src_token, src_uid)}, {"dest", side(dest_token, dest_uid)}};
}

// Submissions that share a _uuid merge into one set, and a (file name, SHA-256) pair seen twice
// counts once.
std::map<std::string, std::set<std::pair<std::string, std::string>>> attachments_of(
    const Json& project) {
  std::map<std::string, std::set<std::pair<std::string, std::string>>> out;
  for (const Json& s : project["submissions"]) {
    auto& files = out[s["_uuid"]];
    for (const Json& a : s["attachments"])
      files.emplace(a["filename"], a["sha256"]);
  }
  return out;
}

}  // namespace mirava::testing
