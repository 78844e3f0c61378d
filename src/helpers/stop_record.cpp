#include "helpers/stop_record.hpp"

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/durable_file.hpp"
#include "utils/paths.hpp"

namespace mirava::stop_record {

namespace fs = std::filesystem;

namespace {
constexpr const char* RECORD_FILE = "stopped_early.json";
}  // namespace

fs::path location() {
  return Config::LOG_LOCATION() / RECORD_FILE;
}

std::optional<Record> read() {
  const fs::path path = location();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)))
    return std::nullopt;
  Record record;
  // A link planted in the log folder is not followed, but still says nothing good of the run
  // before: treated as a record that cannot be read.
  if (fs::is_symlink(fs::symlink_status(path, ec)))
    return record;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_object()) {
    const auto work = json.find("work");
    if (work != json.end() && work->is_string())
      record.work = work->get<std::string>();
    const auto regenerate = json.find("regenerate");
    record.regenerate =
        regenerate != json.end() && regenerate->is_boolean() && regenerate->get<bool>();
    const auto began = json.find("began");
    record.began = began == json.end() || !began->is_boolean() || began->get<bool>();
    const auto taken_over = json.find("taken_over");
    if (taken_over != json.end() && taken_over->is_array()) {
      for (const auto& uuid : *taken_over) {
        if (uuid.is_string() && !uuid.get<std::string>().empty())
          record.taken_over.push_back(uuid.get<std::string>());
      }
    }
  }
  return record;
}

void write(const Record& record) {
  const nlohmann::json text{{"stopped_early", true},
                            {"work", record.work},
                            {"regenerate", record.regenerate},
                            {"began", record.began},
                            {"taken_over", record.taken_over}};
  durable::write_whole(location(), text.dump() + '\n');
}

void clear() {
  // The work is done; a record left behind only makes the next retry copy what is missing.
  try {
    durable::remove(location());
  } catch (const Failure& failure) {
    std::cerr << failure.what() << std::endl;
  }
}

}  // namespace mirava::stop_record
