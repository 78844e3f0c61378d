// The check of a configuration against the server, run while the configuration is built.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "net/http.hpp"
#include "utils/text.hpp"

namespace mirava {
namespace {

[[noreturn]] void invalid(const std::string& message) {
  std::cout << message << std::endl;
  throw EarlyExit{};
}

http::Response get(const json& set, const std::string& key, bool with_params) {
  http::Request request;
  request.url = set.at(key).get<std::string>();
  request.headers = http::to_fields(set.at("headers"));
  if (with_params) request.params = http::to_fields(set.at("params"));
  return http::send(request);
}

bool truthy(const json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

}  // namespace

void Config::_validate_config() {
  std::cout << "🕵️ Validating config file" << std::endl;

  const auto path = utf8_path(config_file);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    invalid("⚠️ Config file `" + config_file + "` does not exist.");
  }
  // A folder or an unreadable file is not a fault of the file's content: it fails the run.
  const json parsed_once = [&] {
    if (std::filesystem::is_directory(path, ec)) {
      throw Failure("Could not read config file " + config_file + ": it is a folder");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("Could not read config file " + config_file);
    std::ostringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
  }();
  if (parsed_once.is_discarded()) invalid("⚠️ Could not read `" + config_file + "`.");

  const auto [src_set, dest_set] = get_config();
  for (const auto& [loc, set] : {std::pair<std::string, const json&>{"src", src_set},
                                 std::pair<std::string, const json&>{"dest", dest_set}}) {
    if (get(set, "api_v2", false).status != 200) invalid("⚠️ Invalid token for `" + loc + "`.");
    if (get(set, "api_v1", false).status != 200) {
      invalid("⚠️ Invalid `intake_url` for `" + loc + "`.");
    }
    if (loc == "dest" && dest_without_asset_uid) continue;
    const http::Response project = get(set, "asset_url", true);
    if (project.status != 200) invalid("⚠️ Asset UID does not exist for `" + loc + "`.");
    const json body = http::parse_json(project);
    if (!body.is_object() || !body.contains("has_deployment")) {
      throw Failure("The project record of `" + loc + "` has no `has_deployment`");
    }
    if (!truthy(body["has_deployment"])) {
      invalid("⚠️ Asset `" + set.at("asset_uid").get<std::string>() +
              "` not deployed. Please deploy and try again.");
    }
  }
}

}  // namespace mirava
