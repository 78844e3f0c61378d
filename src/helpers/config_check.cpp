// The configuration check: the file, each side's token and collection service, and each
// side's project, in that order; the first fault ends the run early with one message.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/records.hpp"
#include "net/http.hpp"
#include "utils/paths.hpp"

namespace mirava {

namespace {

[[noreturn]] void invalid(const std::string& message) {
  std::cout << message << std::endl;
  throw EarlyExit{};
}

bool exists_at(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(utf8_path(path), ec);
  if (ec && status.type() != std::filesystem::file_type::not_found) {
    throw Failure("Could not inspect `" + path + "`: " + ec.message(), FailureKind::configuration);
  }
  return std::filesystem::exists(status);
}

std::string read_whole_text(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(utf8_path(path), ec)) {
    throw Failure("Could not read `" + path + "`: it is a folder", FailureKind::configuration);
  }
  std::ifstream file(utf8_path(path), std::ios::binary);
  if (!file)
    throw Failure("Could not open `" + path + "`", FailureKind::configuration);
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad())
    throw Failure("Could not read `" + path + "`", FailureKind::configuration);
  return text;
}

// An answer that tells nothing about the configuration: the server kept refusing for the
// moment (429, after the retries every read gets) or failed itself (5xx). Saying that the
// token, the address or the project is wrong would send the user to mend what is not broken.
void fail_unless_conclusive(const http::Response& response, const std::string& loc) {
  const std::string answer =
      std::to_string(response.status) + (response.reason.empty() ? "" : " " + response.reason);
  if (response.status == 429) {
    throw Failure("⚠️ The server at " + response.url + " is limiting requests (" + answer +
                      "), so `" + loc + "` could not be checked: wait a while, then try again.",
                  FailureKind::rate_limited);
  }
  if (response.status >= 500) {
    throw Failure("⚠️ The server at " + response.url + " failed (" + answer + "), so `" + loc +
                      "` could not be checked: try again later.",
                  FailureKind::server);
  }
}

// A read of the check, with the retries of every read; a transport failure ends the run with
// the address and what went wrong, never as a verdict on the configuration.
http::Response check_read(const Config& config, const std::string& loc, http::Request request) {
  request.repeatable = true;
  http::Response response = config.send(request);
  fail_unless_conclusive(response, loc);
  return response;
}

long status_of(const Config& config, const std::string& loc, const std::string& url,
               const json& side) {
  http::Request request;
  request.url = url;
  request.headers = headers_of(side);
  return check_read(config, loc, std::move(request)).status;
}

// A project is deployed only when `has_deployment` holds a true value; false, null, zero and
// empty values (an empty text among them) all mean it has never been deployed.
bool truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value.get<double>() != 0.0;
    case json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !value.empty();
    default:
      return false;
  }
}

void check_side(const Config& config, const std::string& loc, const json& side,
                bool check_project) {
  if (status_of(config, loc, endpoint(side, "api_v2"), side) != 200) {
    invalid("⚠️ Invalid token for `" + loc + "`.");
  }
  if (status_of(config, loc, endpoint(side, "api_v1"), side) != 200) {
    invalid("⚠️ Invalid `intake_url` for `" + loc + "`.");
  }
  if (!check_project)
    return;

  http::Request request;
  request.url = endpoint(side, "asset_url");
  request.headers = headers_of(side);
  request.params = params_of(side);
  const auto response = check_read(config, loc, request);
  if (response.status != 200)
    invalid("⚠️ Asset UID does not exist for `" + loc + "`.");

  const json project = parse_json(response);
  if (!truthy(required(project, "has_deployment", "the project at " + request.url))) {
    invalid("⚠️ Asset `" + endpoint(side, "asset_uid") +
            "` not deployed. Please deploy and try again.");
  }
}

}  // namespace

void Config::_validate_config() {
  std::cout << "🕵️ Validating config file" << std::endl;

  if (!exists_at(config_file))
    invalid("⚠️ Config file `" + config_file + "` does not exist.");
  // Parsed only to tell a damaged file apart; the endpoint sets are derived afresh below.
  const auto parsed = json::parse(read_whole_text(config_file), nullptr, false);
  if (parsed.is_discarded())
    invalid("⚠️ Could not read `" + config_file + "`.");

  const auto [src_set, dest_set] = get_config();
  _warn_unencrypted(src_set, dest_set);
  check_side(*this, "src", src_set, true);
  check_side(*this, "dest", dest_set, !dest_without_asset_uid);
}

}  // namespace mirava
