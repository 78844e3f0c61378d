/*
 * Runs a program as a child through fork and execve, with its standard output and error on pipes
 * and its standard input on /dev/null, and collects what it writes. The constructor builds the
 * environment and argument arrays before forking. pump moves whatever the pipes hold into result_.
 * wait alternates pump with a non-blocking waitpid until the child ends or the deadline passes,
 * then drains the pipes and sets done_, and the destructor kills and reaps a child that wait never
 * saw end.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace mirava::testing {

namespace {

// Built before the fork: between fork and exec the child may only call what is safe there.
std::vector<std::string> environment_with(const EnvChanges& changes) {
  // Drops each inherited entry whose name some change names, then appends one entry for each
  // change that has a value, so a nullopt change removes the variable. With HOME=/h and PATH=/p
  // inherited and the changes {PATH, "/x"} and {HOME, nullopt}, the result holds PATH=/x and no
  // HOME.
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool changed = false;
    for (const auto& change : changes)
      changed = changed || change.first == name;
    if (!changed)
      entries.emplace_back(text);
  }
  for (const auto& [name, value] : changes)
    if (value)
      entries.push_back(name + "=" + *value);
  return entries;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                 const EnvChanges& env, const ChildLimits& limits) {
  // The pointers in envp and args point into environment and argv, which outlive the execve; each
  // array ends in nullptr, as execve requires.
  const std::vector<std::string> environment = environment_with(env);
  std::vector<char*> envp;
  for (const std::string& entry : environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0)
    throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // After dup2, all four pipe descriptors are closed, so the write ends stay open only as
    // descriptors 1 and 2.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0)
      dup2(devnull, 0);
    // Exit status 127 stands for any failure here, whether in chdir, setrlimit or execve, with
    // nothing written to standard error.
    if (chdir(cwd.c_str()) != 0)
      _exit(127);
    if (limits.address_space != 0) {
      // The soft and hard limits are both set, so the program cannot raise its soft limit again.
      const rlimit address_space{limits.address_space, limits.address_space};
      if (setrlimit(RLIMIT_AS, &address_space) != 0)
        _exit(127);
    }
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent closes its write ends so that a read gives 0 once the child's copies close;
  // non-blocking reads let pump stop at an empty pipe instead of waiting.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
  if (!done_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0)
    close(out_fd_);
  if (err_fd_ >= 0)
    close(err_fd_);
}

void Process::signal(int signo) {
  if (!done_ && pid_ > 0)
    kill(pid_, signo);
}

// Waits up to timeout_ms for either pipe, then reads each ready one until read gives 0 (end) or -1
// (nothing left). POLLHUP counts too, so output left behind when the child closes its end is still
// read. A timeout or a poll error reads nothing.
void Process::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0)
    return;
  char buffer[65536];
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP)))
      continue;
    for (;;) {
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0)
        break;
      (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
    }
  }
}

const std::string& Process::out_so_far() {
  pump(0);
  return result_.out;
}

ProcessResult Process::wait(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Pumping between checks keeps the pipes emptied, so a child that writes a lot does not stall
    // on a full pipe.
    pump(50);
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_)
      break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      result_.err += "\n[test: process killed after timeout]";
      break;
    }
  }
  // Drain what is left in the pipes.
  for (int i = 0; i < 5; ++i)
    pump(10);
  done_ = true;
  // A child ended by a signal, including the SIGKILL after a timeout, gives -1.
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result_;
}

std::filesystem::path program_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    // An empty PATH entry stands for the current folder, so "/a::/b" is searched as /a, . and /b.
    const std::filesystem::path candidate =
        std::filesystem::path(folder.empty() ? "." : std::string(folder)) / name;
    // Directories are skipped because they can pass the X_OK test.
    if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
      return candidate;
  }
  throw std::runtime_error("no program " + name + " on PATH (scripts/setup installs it)");
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          std::chrono::seconds timeout, const EnvChanges& env,
                          const ChildLimits& limits) {
  Process process(argv, cwd, env, limits);
  return process.wait(timeout);
}

}  // namespace mirava::testing
