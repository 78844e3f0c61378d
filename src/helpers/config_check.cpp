// The configuration check: the file, each side's token and collection service, and each
// side's project, in that order; the first fault ends the run early with one message.
// With several jobs the reads of both sides go at once, each made once.

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/records.hpp"
#include "net/http.hpp"
#include "utils/paths.hpp"

namespace mirava {

namespace {

// `refused` names what was refused, for a front end to point at (see EarlyExit).
[[noreturn]] void invalid(const std::string& message, const std::string& refused) {
  std::cout << message << std::endl;
  throw EarlyExit{refused};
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
http::Response check_read(const Config& config, http::Request request) {
  request.repeatable = true;
  return config.send(request);
}

// What tells two reads apart: the same key is the same request, and its answer serves both.
std::string read_key(const http::Request& request) {
  std::string key = request.method + " " + http::add_params(request.url, request.params);
  for (const auto& [name, value] : request.headers)
    key += "\n" + name + ": " + value;
  return key;
}

// The reads of the check. With one job each is made when its verdict is wanted, in the order of
// the verdicts, as a sequential program makes them. With several they all start at once, since
// neither side's reads depend on the other's, and a read asked for twice is made once; the
// verdicts are still given in their order, so that the first fault reported is the one a single
// job reports, whatever answer came first.
class CheckReads {
 public:
  CheckReads(const Config& config, bool together) : config_(config), together_(together) {}
  // Waits for the reads still under way, however the check ends: none outlives it.
  ~CheckReads() {
    for (Read& read : reads_) {
      if (read.answer.valid())
        read.answer.wait();
    }
  }
  CheckReads(const CheckReads&) = delete;
  CheckReads& operator=(const CheckReads&) = delete;

  // `key` names what the read is for: reads of one key are made once.
  std::size_t add(http::Request request, const std::string& key) {
    for (std::size_t i = 0; i < reads_.size(); ++i) {
      if (together_ && reads_[i].key == key)
        return i;
    }
    Read& read = reads_.emplace_back();
    read.key = key;
    read.request = std::move(request);
    if (together_) {
      read.answer = std::async(std::launch::async, [&config = config_, request = read.request] {
        return check_read(config, request);
      });
    }
    return reads_.size() - 1;
  }
  std::size_t add(http::Request request) {
    const std::string key = read_key(request);
    return add(std::move(request), key);
  }

  // The answer of read `i`; an answer that tells nothing of the configuration ends the run,
  // naming side `loc`.
  const http::Response& answer(std::size_t i, const std::string& loc) {
    Read& read = reads_[i];
    if (!read.response)
      read.response = together_ ? read.answer.get() : check_read(config_, read.request);
    fail_unless_conclusive(*read.response, loc);
    return *read.response;
  }

  // The answers to keep for the steps after the check, by request.
  std::map<std::string, http::Response> kept(const std::vector<std::size_t>& which) const {
    std::map<std::string, http::Response> answers;
    for (const std::size_t i : which) {
      if (reads_[i].response)
        answers.emplace(read_key(reads_[i].request), *reads_[i].response);
    }
    return answers;
  }

 private:
  struct Read {
    std::string key;
    http::Request request;
    std::future<http::Response> answer;
    std::optional<http::Response> response;
  };
  const Config& config_;
  const bool together_;
  std::deque<Read> reads_;  // a deque: the started reads hold references into it
};

http::Request side_read(const json& side, const std::string& url_key, bool with_params) {
  http::Request request;
  request.url = endpoint(side, url_key);
  request.headers = headers_of(side);
  if (with_params)
    request.params = params_of(side);
  return request;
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

// One side's reads: its token, its collection service and, when it is checked, its project.
struct SideReads {
  std::string loc;
  std::size_t token = 0;
  std::size_t collection = 0;
  std::optional<std::size_t> project;
};

SideReads add_side(CheckReads& reads, const std::string& loc, const json& side,
                   bool check_project) {
  SideReads side_reads;
  side_reads.loc = loc;
  side_reads.token = reads.add(side_read(side, "api_v2", false));
  // The collection service's verdict is on its address: the token has its own read above, so a
  // second side at the same address learns nothing from a read of its own.
  const http::Request collection = side_read(side, "api_v1", false);
  side_reads.collection = reads.add(collection, "collection service " + collection.url);
  if (check_project)
    side_reads.project = reads.add(side_read(side, "asset_url", true));
  return side_reads;
}

void check_side(CheckReads& reads, const SideReads& side_reads, const json& side) {
  const std::string& loc = side_reads.loc;
  if (reads.answer(side_reads.token, loc).status != 200) {
    invalid("⚠️ Invalid token for `" + loc + "`.", loc + ".token");
  }
  if (reads.answer(side_reads.collection, loc).status != 200) {
    invalid("⚠️ Invalid `intake_url` for `" + loc + "`.", loc + ".intake_url");
  }
  if (!side_reads.project)
    return;

  const http::Response& response = reads.answer(*side_reads.project, loc);
  if (response.status != 200)
    invalid("⚠️ Asset UID does not exist for `" + loc + "`.", loc + ".asset_uid");

  const json project = parse_json(response);
  if (!truthy(required(project, "has_deployment", "the project at " + response.url))) {
    invalid("⚠️ Asset `" + endpoint(side, "asset_uid") +
                "` not deployed. Please deploy and try again.",
            loc + ".asset_uid");
  }
}

}  // namespace

void Config::_validate_config() {
  std::cout << "🕵️ Validating config file" << std::endl;

  if (!exists_at(config_file))
    invalid("⚠️ Config file `" + config_file + "` does not exist.", "config_file");
  // Parsed only to tell a damaged file apart; the endpoint sets are derived afresh below.
  const auto parsed = json::parse(read_whole_text(config_file), nullptr, false);
  if (parsed.is_discarded())
    invalid("⚠️ Could not read `" + config_file + "`.", "config_file");

  const auto [src_set, dest_set] = get_config();
  _warn_unencrypted(src_set, dest_set);
  // Reads go side by side only where the run lets several requests be in flight at once.
  CheckReads reads(*this, limits.in_flight != nullptr);
  const SideReads src_reads = add_side(reads, "src", src_set, true);
  const SideReads dest_reads = add_side(reads, "dest", dest_set, !dest_without_asset_uid);
  check_side(reads, src_reads, src_set);
  check_side(reads, dest_reads, dest_set);
  // The destination project is read again for its deployed versions before the first post.
  if (dest_reads.project && limits.in_flight != nullptr)
    checked_reads_ = reads.kept({*dest_reads.project});
}

std::optional<http::Response> Config::take_checked_read(const http::Request& request) {
  const std::string key = read_key(request);
  const std::lock_guard lock(checked_reads_mutex_);
  const auto found = checked_reads_.find(key);
  if (found == checked_reads_.end())
    return std::nullopt;
  http::Response response = std::move(found->second);
  checked_reads_.erase(found);
  return response;
}

}  // namespace mirava
