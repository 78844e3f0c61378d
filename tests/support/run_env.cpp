/*
 * Gives each test a temporary root that holds its own copy of mirava-transfer under bin and a work
 * folder used as the child's working directory. run and start build the command line with argv and
 * launch it in work, and the destructor deletes the whole tree.
 */
#include "support/run_env.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mirava::testing {
namespace fs = std::filesystem;

RunEnv::RunEnv(const std::string& tag) {
  std::string pattern = "/tmp/mirava-" + tag + "-XXXXXX";
  // mkdtemp fills in the XXXXXX of pattern in place, so pattern then holds the created path.
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directories(root_ / "bin");
  fs::create_directories(work());
  fs::copy_file(MIRAVA_TRANSFER_EXE, root_ / "bin" / "mirava-transfer");
}

RunEnv::~RunEnv() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path RunEnv::write_config(const nlohmann::ordered_json& config) const {
  const fs::path path = root_ / "config.json";
  write_file(path, config.dump(2));
  return path;
}

void RunEnv::write_file(const fs::path& path, const std::string& bytes) const {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string RunEnv::read_file(const fs::path& path) const {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> RunEnv::argv(const std::vector<std::string>& args,
                                      bool with_config) const {
  // The program comes first, then "-c" with root/config.json when with_config is set, so
  // write_config must be called before such a run.
  std::vector<std::string> out = {(root_ / "bin" / "mirava-transfer").string()};
  if (with_config) {
    out.push_back("-c");
    out.push_back((root_ / "config.json").string());
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

ProcessResult RunEnv::run(const std::vector<std::string>& args, bool with_config,
                          const EnvChanges& env) const {
  return run_process(argv(args, with_config), work(), std::chrono::seconds(120), env);
}

std::unique_ptr<Process> RunEnv::start(const std::vector<std::string>& args) const {
  // start always passes the configuration.
  return std::make_unique<Process>(argv(args, true), work());
}

}  // namespace mirava::testing
