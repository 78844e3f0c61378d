/*
 * Keeps a JSON record in the log location that marks a run as stopped early. `write` builds it in
 * a temporary file beside the record and renames that over it, `read` parses whatever is there,
 * and `clear` removes it. `read` returns nothing only when no file is at the path; a file that
 * cannot be parsed still yields a Record with empty work.
 */
#include "helpers/stop_record.hpp"

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "utils/paths.hpp"

namespace mirava::stop_record {

namespace fs = std::filesystem;

namespace {
constexpr const char* RECORD_FILE = "stopped_early.json";
constexpr const char* TEMPORARY_FILE = ".stopped_early.json.part";
}  // namespace

fs::path location() {
  return Config::LOG_LOCATION() / RECORD_FILE;
}

std::optional<Record> read() {
  const fs::path path = location();
  std::error_code ec;
  // symlink_status counts a link as present even when its target is gone; a status that cannot be
  // read counts as no record.
  if (!fs::exists(fs::symlink_status(path, ec)))
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, bad text parses to a discarded value, which is not an object, so the
  // record keeps its defaults.
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  Record record;
  if (json.is_object()) {
    const auto work = json.find("work");
    if (work != json.end() && work->is_string())
      record.work = work->get<std::string>();
    const auto regenerate = json.find("regenerate");
    // True only for a boolean true; a missing key or any other type gives false.
    record.regenerate =
        regenerate != json.end() && regenerate->is_boolean() && regenerate->get<bool>();
  }
  return record;
}

void write(const std::string& work, bool regenerate) {
  const fs::path path = location();
  const fs::path temporary = Config::LOG_LOCATION() / TEMPORARY_FILE;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << nlohmann::json{{"stopped_early", true}, {"work", work}, {"regenerate", regenerate}}
               .dump()
        << '\n';
    // Closing before the check makes a failed flush visible; the temporary is then removed so no
    // partial file stays.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw Failure("Could not write " + path_utf8(path), FailureKind::local_file);
    }
  }
  std::error_code ec;
  // A reader of `location()` never sees a half-written record, since the text only arrives there
  // by this rename.
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw Failure("Could not write " + path_utf8(path) + ": " + ec.message(),
                  FailureKind::local_file);
  }
}

void clear() {
  std::error_code ec;
  fs::remove(location(), ec);
  // The work is done; a record left behind only makes the next retry copy what is missing.
  if (ec) {
    // A failed removal is reported, never thrown.
    std::cerr << "Could not remove " << path_utf8(location()) << ": " << ec.message() << std::endl;
  }
}

}  // namespace mirava::stop_record
