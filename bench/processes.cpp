/*
 * Starts the driver's child processes and waits on them with fork, execv, wait4 and waitpid. Each
 * child reads standard input from /dev/null and writes standard output and error to files named
 * after a log path. run_process times a one-shot program until it exits and reads back its
 * resource usage and output. SandboxProcess and RelayProcess poll their output file for a first
 * JSON line that gives their URLs or ports, and Http2FrontProcess polls its frontend port until it
 * accepts connections. Each class keeps the child's pid and sets it to -1 once the child has been
 * reaped, so its destructor only signals a pid that is still set.
 */
#include "processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ports.hpp"

namespace mirava::bench {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Forks and executes `argv` with its standard output and error sent to the two files.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out,
            const fs::path& err, const std::vector<std::string>& env = {}) {
  // The copy gives putenv writable strings, which stay alive in the child until execv takes the
  // environment as it then stands.
  std::vector<std::string> assignments = env;
  // argv[0] goes to execv, which does no PATH search, so it must be a path to the program.
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("cannot start " + argv.front());
  if (pid == 0) {
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    // Status 126 means the files, /dev/null or the working folder could not be set up, and 127
    // below means execv itself failed; the waiting side sees either one as the exit status.
    if (out_fd < 0 || err_fd < 0 || null_fd < 0 || chdir(cwd.c_str()) != 0)
      _exit(126);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    for (std::string& assignment : assignments)
      putenv(assignment.data());
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Folds a wait status into one number: the exit code, or 128 plus the signal, so a child killed by
// SIGKILL (9) gives 137; any other status gives -1.
int exit_code(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush())
    throw std::runtime_error("cannot write " + path.string());
}

// Joins the arguments with spaces. An argument that is empty or holds a character outside the
// listed set is put in single quotes, and each quote inside it becomes '\'' (close, escaped quote,
// reopen). For example {"run", "a b", "it's"} gives: run 'a b' 'it'\''s'.
std::string shell_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty())
      line += ' ';
    const bool plain = !arg.empty() && arg.find_first_not_of(
                                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789-_./:=,@%+") == std::string::npos;
    if (plain) {
      line += arg;
    } else {
      line += '\'';
      for (const char c : arg)
        line += c == '\'' ? std::string("'\\''") : std::string(1, c);
      line += '\'';
    }
  }
  return line;
}

Outcome run_process(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& log,
                    const std::vector<std::string>& env) {
  const fs::path out = log.string() + ".out";
  const fs::path err = log.string() + ".err";
  const auto started = Clock::now();
  const pid_t pid = spawn(argv, cwd, out, err, env);
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and fills in its resource usage; a signal during the wait gives EINTR
  // and the wait is retried, and any other failure throws.
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR)
      throw std::runtime_error("cannot wait for " + argv.front());
  }
  Outcome outcome;
  outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  outcome.status = exit_code(status);
  outcome.peak_rss_kib = usage.ru_maxrss;  // kibibytes on Linux
  // Seconds and microseconds are summed separately: user 1.6 s and system 0.7 s give 1 + 1300000 /
  // 1e6 = 2.3 s.
  outcome.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  outcome.out = read_text(out);
  outcome.err = read_text(err);
  return outcome;
}

SandboxProcess::SandboxProcess(const fs::path& exe, const fs::path& seed, const fs::path& log,
                               const std::vector<std::string>& options) {
  const fs::path out = log.string() + ".out";
  const fs::path err = log.string() + ".err";
  // The ready line is looked for in the output file: one left by an earlier sandbox must not be
  // taken for it.
  fs::remove(out);
  const auto started = Clock::now();
  std::vector<std::string> argv = {exe.string(), "--seed", seed.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  pid_ = spawn(argv, fs::current_path(), out, err);
  // The ready line comes once the seed is loaded; a large seed takes a few seconds.
  for (;;) {
    const std::string text = read_text(out);
    // Only a complete first line is parsed, since the sandbox may still be writing it; invalid
    // JSON or a missing portal_url or intake_url makes the parse or at() throw.
    if (const auto end = text.find('\n'); end != std::string::npos) {
      const auto ready = nlohmann::json::parse(text.substr(0, end));
      portal_url_ = ready.at("portal_url").get<std::string>();
      intake_url_ = ready.at("intake_url").get<std::string>();
      break;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("mirava-sandbox ended before it was ready: " + read_text(err));
    }
    if (Clock::now() - started > std::chrono::minutes(3)) {
      throw std::runtime_error("mirava-sandbox was not ready within 3 minutes");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  startup_seconds_ = std::chrono::duration<double>(Clock::now() - started).count();
}

// Stops the sandbox the way terminate below does; a pid of -1 means it has already been reaped.
SandboxProcess::~SandboxProcess() {
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

namespace {

// Sends SIGTERM and waits up to ten seconds, then kills.
void terminate(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

}  // namespace

Http2FrontProcess::Http2FrontProcess(const fs::path& exe, int target_port,
                                     const fs::path& certificate, const fs::path& key,
                                     const fs::path& log) {
  const fs::path out = log.string() + ".out";
  const fs::path err = log.string() + ".err";
  // Nothing from a configuration file of this machine.
  const fs::path conf = log.string() + ".conf";
  write_text(conf, "");
  // nghttpx writes its pid file as a new file renamed over the path, so that path must be one of
  // ours (given /dev/null, it would replace the machine's device): a folder of its own, removed
  // when it stops.
  std::string pid_dir = log.string() + ".pid-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so pid_dir must be a
  // writable string.
  if (mkdtemp(pid_dir.data()) == nullptr)
    throw std::runtime_error("cannot create a folder " + pid_dir + ": " + std::strerror(errno));
  pid_dir_ = pid_dir;
  // Each of up to five attempts picks a fresh free port. An attempt where nghttpx exits, or does
  // not accept connections within ten seconds, is abandoned and the next port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = mirava::testing::free_local_port();
    pid_ = spawn(
        {exe.string(), "--conf=" + conf.string(), "--workers=1", "--no-ocsp",
         "--frontend=127.0.0.1," + std::to_string(port_),
         "--backend=127.0.0.1," + std::to_string(target_port),
         "--pid-file=" + (pid_dir_ / "nghttpx.pid").string(), key.string(), certificate.string()},
        fs::current_path(), out, err);
    const auto started = Clock::now();
    while (Clock::now() - started < std::chrono::seconds(10)) {
      if (mirava::testing::accepts_connections(port_))
        return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child still running after ten seconds is stopped before the next attempt, so it cannot
    // hold a port.
    if (pid_ > 0)
      terminate(pid_);
    pid_ = -1;
  }
  // The constructor throws after the last failed attempt, so the destructor never runs and the pid
  // folder has to be removed here.
  std::error_code ignored;
  fs::remove_all(pid_dir_, ignored);
  throw std::runtime_error("nghttpx did not come up: " + read_text(err));
}

Http2FrontProcess::~Http2FrontProcess() {
  if (pid_ > 0)
    terminate(pid_);
  std::error_code ignored;
  fs::remove_all(pid_dir_, ignored);
}

RelayProcess::RelayProcess(const fs::path& exe, const std::vector<int>& target_ports, double rtt_ms,
                           const fs::path& log)
    : out_(log.string() + ".out") {
  const fs::path err = log.string() + ".err";
  // As for the sandbox, the old output file is removed so its lines are not taken for this
  // relay's.
  fs::remove(out_);
  std::vector<std::string> argv = {exe.string(), "--rtt-ms", std::to_string(rtt_ms)};
  for (const int port : target_ports) {
    argv.push_back("--target");
    argv.push_back("127.0.0.1:" + std::to_string(port));
  }
  pid_ = spawn(argv, fs::current_path(), out_, err);
  const auto started = Clock::now();
  // Polls every 10 ms for the first line, a JSON object whose ports array gives one listening port
  // per target, in target order.
  for (;;) {
    const std::string text = read_text(out_);
    if (const auto end = text.find('\n'); end != std::string::npos) {
      ports_ = nlohmann::json::parse(text.substr(0, end)).at("ports").get<std::vector<int>>();
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("mirava-link-relay ended before it was ready: " + read_text(err));
    }
    if (Clock::now() - started > std::chrono::seconds(30))
      throw std::runtime_error("mirava-link-relay was not ready within 30 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RelayProcess::~RelayProcess() {
  if (pid_ > 0)
    terminate(pid_);
}

// The totals are read from the second line of the output file once the relay has stopped. With
// output {"ports":[...]}\n{"connections":3,...}\n, the text between the first and second newline
// is parsed. A missing or unterminated second line throws with the whole output.
RelayProcess::Totals RelayProcess::stop() {
  if (pid_ > 0) {
    // pid_ is cleared so the destructor does not signal a child that has already been reaped.
    terminate(pid_);
    pid_ = -1;
  }
  const std::string text = read_text(out_);
  const auto first = text.find('\n');
  const auto second = first == std::string::npos ? first : text.find('\n', first + 1);
  if (second == std::string::npos)
    throw std::runtime_error("mirava-link-relay did not report its totals: " + text);
  const auto totals = nlohmann::json::parse(text.substr(first + 1, second - first - 1));
  return {totals.at("connections").get<std::uint64_t>(),
          totals.at("bytes_to_target").get<std::uint64_t>(),
          totals.at("bytes_to_client").get<std::uint64_t>(),
          totals.at("route_connections").get<std::vector<std::uint64_t>>()};
}

double SandboxProcess::cpu_seconds() const {
  const std::string stat = read_text("/proc/" + std::to_string(pid_) + "/stat");
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  // Counting from field 3, the loop adds fields 14 and 15 (user and system time in clock ticks)
  // and then divides by the ticks per second: 250 ticks at 100 a second give 2.5 s.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15)
      ticks += std::stoll(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Returns the number after "<name>:" in /proc/<pid>/status, for example 51200 from "VmHWM:   51200
// kB", since stol skips the spaces and stops at the unit. Returns 0 when no line has that prefix.
long SandboxProcess::status_field(const char* name) const {
  std::istringstream status(read_text("/proc/" + std::to_string(pid_) + "/status"));
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0)
      return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

// VmHWM is the high-water mark of the resident set and VmRSS its current size, both in kB.
long SandboxProcess::peak_rss_kib() const {
  return status_field("VmHWM");
}

long SandboxProcess::rss_kib() const {
  return status_field("VmRSS");
}

}  // namespace mirava::bench
