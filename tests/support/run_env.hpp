#pragma once
// A private place to run the real `mirava-transfer`: its own copy of the executable (so the
// program root, its ".log" folder and failures file belong to one test) and its own working
// directory (so the attachment cache does too).

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace mirava::testing {

class RunEnv {
 public:
  explicit RunEnv(const std::string& tag);
  ~RunEnv();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path work() const { return root_ / "work"; }
  std::filesystem::path failures_file() const { return root_ / "bin" / ".log" / "failures.txt"; }
  std::filesystem::path cache(const std::string& asset_uid) const {
    return work() / "attachments" / asset_uid;
  }
  std::filesystem::path write_config(const nlohmann::ordered_json& config) const;
  void write_file(const std::filesystem::path& path, const std::string& bytes) const;
  std::string read_file(const std::filesystem::path& path) const;

  // Runs the executable with `args` (a "-c CONFIG" is added when `config` is set), its
  // environment changed by `env`.
  ProcessResult run(const std::vector<std::string>& args, bool with_config = true,
                    const EnvChanges& env = {}) const;
  std::unique_ptr<Process> start(const std::vector<std::string>& args) const;

 private:
  std::vector<std::string> argv(const std::vector<std::string>& args, bool with_config) const;
  std::filesystem::path root_;
};

}  // namespace mirava::testing
