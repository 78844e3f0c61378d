/*
 * Keeps the record of copies as one JSON object whose `copies` array holds an entry per copy,
 * oldest first. Each of find, remember and forget reads the whole file afresh through read, and
 * remember and forget rewrite it whole through the durable write, so nothing is held between
 * calls. An entry's identity is its destination: the destination server after server_key plus the
 * destination uid.
 */
#include "helpers/copies_record.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/durable_file.hpp"
#include "utils/paths.hpp"

namespace mirava::copies_record {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* RECORD_FILE = "copies.json";

// Every fault in reading the record ends the run as a local-file Failure that names the file and
// why, so a damaged record is never taken for an empty one.
[[noreturn]] void unreadable(const fs::path& path, const std::string& why) {
  throw Failure("The record of earlier copies " + path_utf8(path) + " cannot be read: " + why,
                FailureKind::local_file);
}

// A member that is missing or not text reads as an empty string, which read then uses to drop
// entries without a source or destination uid.
std::string text_member(const json& entry, const char* name) {
  const auto found = entry.find(name);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

json to_json(const Copy& copy) {
  return json{
      {"src_server", copy.src_server}, {"src_uid", copy.src_uid}, {"dest_server", copy.dest_server},
      {"dest_uid", copy.dest_uid},     {"name", copy.name},       {"when", copy.when},
      {"complete", copy.complete}};
}

// Writes {"copies": [...]} indented by two spaces, with non-ASCII text kept as UTF-8 and a final
// line break; a failure to make the folder is ignored here and surfaces from the durable write
// instead.
void write(const std::vector<Copy>& copies, const fs::path& path) {
  json list = json::array();
  for (const Copy& copy : copies)
    list.push_back(to_json(copy));
  const json record{{"copies", list}};
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  durable::write_whole(path, record.dump(2, ' ', false) + '\n');
}

bool same_destination(const Copy& copy, const std::string& dest_server,
                      const std::string& dest_uid) {
  return server_key(copy.dest_server) == server_key(dest_server) && copy.dest_uid == dest_uid;
}

}  // namespace

fs::path location() {
  return Config::LOG_LOCATION() / RECORD_FILE;
}

std::string server_key(const std::string& address) {
  std::string key = address;
  while (!key.empty() && key.back() == '/')
    key.pop_back();
  // Scheme and host are not case-sensitive; a path after them is.
  const auto scheme_end = key.find("://");
  const auto host_end =
      scheme_end == std::string::npos ? std::string::npos : key.find('/', scheme_end + 3);
  const auto lower_end = host_end == std::string::npos ? key.size() : host_end;
  std::transform(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(lower_end), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

std::vector<Copy> read(const fs::path& path) {
  std::error_code ec;
  // The link itself is inspected rather than followed, so one planted at the record's name is
  // refused below instead of read.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (!fs::exists(status))
    return {};
  if (fs::is_symlink(status))
    unreadable(path, "it is a symbolic link");
  std::ifstream in(path, std::ios::binary);
  if (!in)
    unreadable(path, "it cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  // Parsing without exceptions gives a discarded value on bad JSON, which fails the object test
  // below like any other non-record.
  const json record = json::parse(text.str(), nullptr, false);
  if (!record.is_object() || !record.contains("copies") || !record.at("copies").is_array())
    unreadable(path, "it is not a list of copies");
  std::vector<Copy> copies;
  for (const json& entry : record.at("copies")) {
    if (!entry.is_object())
      continue;
    Copy copy;
    copy.src_server = text_member(entry, "src_server");
    copy.src_uid = text_member(entry, "src_uid");
    copy.dest_server = text_member(entry, "dest_server");
    copy.dest_uid = text_member(entry, "dest_uid");
    copy.name = text_member(entry, "name");
    copy.when = text_member(entry, "when");
    const auto complete = entry.find("complete");
    // Only a true boolean counts as complete; a missing member, text or number leaves the copy
    // incomplete.
    copy.complete = complete != entry.end() && complete->is_boolean() && complete->get<bool>();
    // An entry that names no destination project cannot be completed nor found again.
    if (copy.dest_uid.empty() || copy.src_uid.empty())
      continue;
    copies.push_back(std::move(copy));
  }
  return copies;
}

std::optional<Copy> find(const std::string& src_server, const std::string& src_uid,
                         const std::string& dest_server, const fs::path& path) {
  const std::vector<Copy> copies = read(path);
  // Searching from the end returns the most recently added match; the destination uid plays no
  // part.
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
    if (it->src_uid == src_uid && server_key(it->src_server) == server_key(src_server) &&
        server_key(it->dest_server) == server_key(dest_server))
      return *it;
  }
  return std::nullopt;
}

void remember(const Copy& copy, const fs::path& path) {
  std::vector<Copy> copies = read(path);
  const auto found = std::find_if(copies.begin(), copies.end(), [&copy](const Copy& entry) {
    return same_destination(entry, copy.dest_server, copy.dest_uid);
  });
  if (found != copies.end()) {
    // The entry keeps its place: the order says which copy of a source was made last.
    *found = copy;
  } else {
    copies.push_back(copy);
  }
  write(copies, path);
}

void forget(const std::string& dest_server, const std::string& dest_uid, const fs::path& path) {
  std::vector<Copy> copies = read(path);
  const auto before = copies.size();
  std::erase_if(copies,
                [&](const Copy& entry) { return same_destination(entry, dest_server, dest_uid); });
  // Nothing is written when no entry matched, so forgetting on a missing record creates no file.
  if (copies.size() != before)
    write(copies, path);
}

std::string now_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace mirava::copies_record
