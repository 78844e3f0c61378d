/*
 * Builds the run's configuration. It reads the JSON file, overlays each side's members, checks the
 * addresses, token, project UID and throttle, and derives every server address the run uses from
 * the two base addresses. Around that it sets up the working files in a fixed order: first the log
 * folder and its lock, then the endpoint sets, then the failure list. A file that cannot be used
 * therefore stops the run before the previous failures are read. The locks on the log folder and
 * the attachment cache stay held by the object until release_locks.
 */
#include "helpers/config.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "errors.hpp"
#include "helpers/program_folder.hpp"
#include "helpers/records.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace mirava {
namespace fs = std::filesystem;

namespace {

// Empty means there is no override. set_base_dir fills it, and BASE_DIR checks it on every call,
// so an override set later still takes effect.
fs::path& base_dir_override() {
  static fs::path dir;
  return dir;
}

// A base address must say how it is reached: one without a scheme would be taken as plain http,
// and the API token would go out unencrypted without a word.
void require_web_address(const std::string& url, const char* member) {
  const http::Origin origin = http::origin_of(url);
  std::string written_scheme = url.substr(0, url.find("://"));
  std::transform(written_scheme.begin(), written_scheme.end(), written_scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if ((written_scheme != "https" && written_scheme != "http") || origin.host.empty()) {
    throw Failure("Invalid `" + std::string(member) + "`: `" + url +
                      "` is not an address that begins with https:// (or http://)",
                  FailureKind::configuration);
  }
}

}  // namespace

bool is_safe_asset_uid(const std::string& uid) {
  if (uid.empty())
    return true;
  if (!is_plain_path_component(uid))
    return false;
  for (unsigned char c : uid) {
    // Control characters, space and DEL, plus '?', '#' and '%', would end or re-encode the path
    // part of a request address, so any one of them rejects the UID.
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '%')
      return false;
  }
  return true;
}

fs::path Config::BASE_DIR() {
  if (!base_dir_override().empty())
    return base_dir_override();
  // Computed once, on the first call made without an override, and reused for the rest of the
  // process.
  static const fs::path dir = program_folder();
  return dir;
}
fs::path Config::LOG_LOCATION() {
  return BASE_DIR() / LOG_DIR;
}
fs::path Config::FAILURES_LOCATION() {
  return LOG_LOCATION() / FAILURES_FILE;
}
fs::path Config::DEFAULT_CONFIG_LOCATION() {
  return BASE_DIR() / DEFAULT_CONFIG_FILE;
}
void Config::set_base_dir(fs::path dir) {
  base_dir_override() = std::move(dir);
}

Config::Config(std::optional<std::string> config_file_, bool validate, bool asset,
               http::Limits limits_, json overlay_)
    : overlay(std::move(overlay_)), limits(limits_) {
  // An empty file name counts as none, so "" falls back to config.json in the program root.
  config_file = (config_file_ && !config_file_->empty()) ? *config_file_
                                                         : path_utf8(DEFAULT_CONFIG_LOCATION());
  dest_without_asset_uid = asset;
  // The check runs before the log folder and the failure list are touched, so a run that it
  // ends leaves the previous run's failures file in place.
  if (validate)
    _validate_config();
  last_failed_uuids.clear();
  _create_log_location();
  _lock_log_location();
  // The endpoint sets are derived before the failure list is consumed, so that a configuration
  // file that cannot be used leaves the previous run's failures file in place.
  auto [src_set, dest_set] = get_config();
  // With the check on, it has warned before its first request.
  if (!validate)
    _warn_unencrypted(src_set, dest_set);
  _read_failed_transfer_uuids();
  src = std::move(src_set);
  dest = std::move(dest_set);
}

void Config::_create_log_location() {
  const fs::path location = LOG_LOCATION();
  std::error_code ec;
  if (fs::is_directory(location, ec))
    return;
  fs::create_directories(location, ec);
  std::error_code checked;
  // Checked again after creating: a plain file at this path leaves no folder behind, and that
  // fails here even when no error code was set.
  if (ec || !fs::is_directory(location, checked)) {
    throw Failure("Could not create the log folder " + path_utf8(location) +
                      (ec ? ": " + ec.message() : std::string()),
                  FailureKind::local_file);
  }
}

void Config::_lock_log_location() {
  const fs::path lock_file = LOG_LOCATION() / ".lock";
  // An empty result means another process holds the lock. A lock that was taken stays in log_lock_
  // until release_locks or the object's end.
  log_lock_ = FileLock::try_take(lock_file);
  if (!log_lock_) {
    throw Failure("Another run is using the log folder " + path_utf8(LOG_LOCATION()) +
                      " and its failures file: wait until it has ended, then start this run again",
                  FailureKind::local_file);
  }
}

void Config::lock_src_cache() {
  const fs::path project_dir = src_cache_dir();
  const fs::path cache_dir = project_dir.parent_path();
  std::error_code ec;
  if (!fs::is_directory(cache_dir, ec)) {
    fs::create_directories(cache_dir, ec);
    if (ec) {
      throw Failure("Cannot create the folder " + path_utf8(cache_dir) + ": " + ec.message(),
                    FailureKind::local_file);
    }
  }
  // Beside the project's folder rather than in it, so that removing the folder at the end of
  // a run never removes the file that another run is waiting to lock.
  const fs::path lock_file =
      cache_dir / utf8_path("." + path_utf8(project_dir.filename()) + ".lock");
  // For source UID "abc" the lock file is attachments/.abc.lock, beside the folder
  // attachments/abc. It stays held in cache_lock_.
  cache_lock_ = FileLock::try_take(lock_file);
  if (!cache_lock_) {
    throw Failure("Another run is using the attachment cache " + path_utf8(project_dir) +
                      ": wait until it has ended, then start this run again",
                  FailureKind::local_file);
  }
}

void Config::release_locks() {
  // The cache lock goes first and the log lock last, the reverse of the order in which a run takes
  // them.
  cache_lock_.reset();
  log_lock_.reset();
}

void Config::_read_failed_transfer_uuids() {
  const fs::path location = FAILURES_LOCATION();
  std::error_code ec;
  // symlink_status looks at the path itself, so a link is refused below rather than followed. No
  // file at all leaves the list empty.
  const fs::file_status status = fs::symlink_status(location, ec);
  if (!fs::exists(status))
    return;
  if (fs::is_symlink(status)) {
    throw Failure("Found a symbolic link at " + path_utf8(location) +
                      ": nothing in the log folder is read or written through one. Remove it "
                      "and run again",
                  FailureKind::local_file);
  }
  std::ifstream in(location, std::ios::binary);
  if (!in)
    throw Failure("Could not read the failures file " + path_utf8(location),
                  FailureKind::local_file);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  in.close();
  const std::string text = buffer.str();

  // Line breaks as in text mode: CR LF, a lone LF and a lone CR each end a line. The piece
  // after the last line break is dropped (a last line without its break is incomplete).
  std::string current;
  // Example: "a\r\nb\rc\nd" gives a, b and c, and "d" is dropped. A blank line is kept as an empty
  // entry.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
      last_failed_uuids.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
}

json Config::_read_config() const {
  std::error_code ec;
  // A folder is refused before opening, so the message says what is wrong rather than only that
  // the read failed.
  if (fs::is_directory(utf8_path(config_file), ec)) {
    throw Failure("Could not read config file " + config_file + ": it is a folder",
                  FailureKind::configuration);
  }
  std::ifstream in(utf8_path(config_file), std::ios::binary);
  if (!in)
    throw Failure("Could not read config file " + config_file, FailureKind::configuration);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  try {
    // A parse error becomes a configuration failure that names the file and adds why_not_json's
    // account of the error.
    return json::parse(text);
  } catch (const json::exception& e) {
    throw Failure("Config file " + config_file + " is not valid JSON: " + why_not_json(e, text),
                  FailureKind::configuration);
  }
}

json Config::_append_additional_config_data(const json& side_members) {
  const std::string what = "the side";
  constexpr FailureKind kind = FailureKind::configuration;
  json set = side_members;
  // The four members are read through required_text before any other check. get_config adds the
  // side's name to any failure that comes out of here.
  const std::string intake_url = required_text(side_members, "intake_url", what, kind);
  const std::string portal_url = required_text(side_members, "portal_url", what, kind);
  const std::string token = required_text(side_members, "token", what, kind);
  const std::string asset_uid = required_text(side_members, "asset_uid", what, kind);
  if (!is_safe_asset_uid(asset_uid)) {
    throw Failure("Invalid asset_uid `" + asset_uid +
                      "`: it must be a plain identifier without path or address characters",
                  kind);
  }
  require_web_address(intake_url, "intake_url");
  require_web_address(portal_url, "portal_url");
  // Read after every download; checked here so that a mistyped value stops the run before it
  // begins rather than after its first file.
  if (const auto throttle = side_members.find("throttle"); throttle != side_members.end()) {
    // !(x >= 0) also catches NaN, which compares false with everything, and isfinite rejects
    // infinity. So 0 and 2.5 pass, and -1 fails.
    if (!throttle->is_number() || !(throttle->get<double>() >= 0) ||
        !std::isfinite(throttle->get<double>()))
      throw Failure("Invalid `throttle`: " + beginning_of(*throttle) +
                        " is not a number of seconds, 0 or more",
                    kind);
  }

  const std::string api_v1 = intake_url + "/api/v1";
  const std::string api_v2 = portal_url + "/api/v2";
  const std::string asset_url = api_v2 + "/assets/" + asset_uid;
  set["api_v1"] = api_v1;
  set["api_v2"] = api_v2;
  set["assets_url"] = api_v2 + "/assets";
  set["asset_url"] = asset_url;
  set["asset_url_json"] = asset_url + ".json";
  set["submission_url"] = api_v1 + "/submissions";
  set["forms_url"] = api_v1 + "/forms";
  // The header value is "Token " followed by the token. The token member itself also stays in the
  // set, because the set starts as a copy of the side.
  set["headers"] = json{{"Authorization", "Token " + token}};
  set["params"] = json{{"format", "json"}};
  set["deployment_url"] = asset_url + "/deployment/";
  set["xml_url"] = asset_url + "/data.xml";
  set["data_url"] = asset_url + "/data";
  set["files_url"] = asset_url + "/files/";
  set["validation_statuses_url"] = asset_url + "/data/validation_statuses.json";
  set["advanced_submission_url"] = portal_url + "/advanced_submission_post/" + asset_uid;
  return set;
}

void Config::_warn_unencrypted(const json& src_set, const json& dest_set) {
  std::vector<std::string> hosts;
  std::vector<std::string> members;
  for (const auto& [loc, set] : {std::pair<const char*, const json*>{"src", &src_set},
                                 std::pair<const char*, const json*>{"dest", &dest_set}}) {
    for (const char* member : {"portal_url", "intake_url"}) {
      const http::Origin origin = http::origin_of(endpoint(*set, member));
      // https addresses and loopback hosts are skipped, since there the token is either encrypted
      // or does not leave the machine.
      if (origin.scheme != "http" || http::is_loopback_host(origin.host))
        continue;
      members.push_back("`" + std::string(member) + "` of `" + loc + "`");
      // Each host is listed once, but each member every time. Two http addresses on one host name
      // that host once, and the sentence ends in "use".
      if (std::find(hosts.begin(), hosts.end(), origin.host) == hosts.end())
        hosts.push_back(origin.host);
    }
  }
  if (members.empty())
    return;
  const auto join = [](const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items)
      text += (text.empty() ? "" : ", ") + item;
    return text;
  };
  std::cerr << "⚠️ The API token will travel unencrypted to " << join(hosts) << ": "
            << join(members) << (members.size() == 1 ? " uses" : " use")
            << " plain http://; write https:// to protect it." << std::endl;
}

std::pair<json, json> Config::get_config() const {
  const json file = _read_config();
  const std::string where = "config file " + config_file;
  const auto side_set = [&](const char* loc) {
    json members = required(file, loc, where, FailureKind::configuration);
    // The overlay is applied before any check, so its values are checked just as the file's are.
    _apply_overlay(loc, members);
    try {
      return _append_additional_config_data(members);
    } catch (const Failure& e) {
      // The side is added to the message, and the failure keeps its kind. src is derived first, so
      // its failure is the one reported when both sides are wrong.
      throw Failure(std::string(e.what()) + " (`" + loc + "` of " + where + ")", e.kind());
    }
  };
  json src_set = side_set("src");
  json dest_set = side_set("dest");
  return {std::move(src_set), std::move(dest_set)};
}

void Config::_apply_overlay(const char* loc, json& members) const {
  const auto side = overlay.find(loc);
  // An overlay side that is missing or is not an object changes nothing. The replacement goes
  // member by member and is shallow, so an overlaid object replaces the file's whole object.
  if (side == overlay.end() || !side->is_object() || !members.is_object())
    return;
  for (auto it = side->begin(); it != side->end(); ++it)
    members[it.key()] = it.value();
}

void Config::update_config(const std::string& loc, const json& new_data) {
  // An unknown side fails before the file is read, as an internal failure rather than a
  // configuration failure.
  if (loc != "src" && loc != "dest")
    throw Failure("Unknown config side `" + loc + "`", FailureKind::internal);
  const json file = _read_config();
  json members =
      required_object(file, loc, "config file " + config_file, FailureKind::configuration);
  _apply_overlay(loc.c_str(), members);
  // Precedence, lowest first: the file, then the overlay, then new_data.
  for (auto it = new_data.begin(); it != new_data.end(); ++it)
    members[it.key()] = it.value();
  side(loc) = _append_additional_config_data(members);
}

http::Response Config::send(const http::Request& request) const {
  return http::send(request, limits);
}

http::Response Config::checked(const http::Request& request) const {
  return http::checked(request, limits);
}

json Config::data_query() const {
  return json{{"_uuid", json{{"$in", last_failed_uuids}}}};
}

json& Config::side(const std::string& loc) {
  if (loc == "src")
    return src;
  if (loc == "dest")
    return dest;
  throw Failure("Unknown config side `" + loc + "`", FailureKind::internal);
}

fs::path Config::src_cache_dir() const {
  const json& uid = required(src, "asset_uid", "the source endpoint set", FailureKind::internal);
  // A UID that is not a string becomes empty text here and is judged by is_plain_path_component
  // like any other. The returned path is relative, so it resolves against the working directory,
  // not BASE_DIR.
  const std::string text = uid.is_string() ? uid.get<std::string>() : std::string();
  if (!is_plain_path_component(text)) {
    throw Failure(
        "The source asset_uid `" + text + "` cannot name a folder of the attachment cache",
        FailureKind::configuration);
  }
  return utf8_path(ATTACHMENTS_DIR) / utf8_path(text);
}

}  // namespace mirava
