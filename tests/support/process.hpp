#pragma once
// Runs an executable as a child process with its output captured, for tests of the front ends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirava::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Changes to the child's environment: a variable set to a value, or removed (nullopt). The rest
// is inherited.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Limits set on the child alone, before it runs the program.
struct ChildLimits {
  // RLIMIT_AS in bytes (0: inherited): an allocation past it fails as if memory ran out.
  std::uint64_t address_space = 0;
};

class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
          const EnvChanges& env = {}, const ChildLimits& limits = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void signal(int signo);
  // Waits for the end (killing the child after `timeout`) and returns what it wrote.
  ProcessResult wait(std::chrono::seconds timeout = std::chrono::seconds(120));
  // Output captured so far (reads what is available without blocking).
  const std::string& out_so_far();

 private:
  void pump(int timeout_ms);
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ProcessResult result_;
  bool done_ = false;
};

ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          std::chrono::seconds timeout = std::chrono::seconds(120),
                          const EnvChanges& env = {}, const ChildLimits& limits = {});

// The executable file `name` in the folders of PATH, the first one that has it; throws
// std::runtime_error when none has.
std::filesystem::path program_path(const std::string& name);

}  // namespace mirava::testing
