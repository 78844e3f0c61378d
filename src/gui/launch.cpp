#include "gui/launch.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "net/url.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

#ifdef _WIN32
#include <windows.h>

#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mirava::gui {

run::RunOptions window_run_options(const std::string& config_file) {
  run::RunOptions options;
  options.limit = 5000;
  options.asset = true;
  options.src_asset_uid = std::nullopt;
  options.last_failed = false;
  options.keep_media = false;
  options.regenerate = false;
  options.quiet = false;
  options.validate = true;
  options.sync = false;
  options.validation_statuses = false;
  options.analysis_data = false;
  options.chunk_size = 20;
  options.config_file = config_file;
  options.skip_media = false;
  return options;
}

run::RunOptions completion_run_options(const std::string& config_file, Completion stage) {
  run::RunOptions options = window_run_options(config_file);
  options.asset = false;
  switch (stage) {
    case Completion::sync:
      options.sync = true;
      options.validation_statuses = true;
      options.analysis_data = true;
      break;
    case Completion::validation_statuses:
      options.validation_statuses = true;
      break;
    case Completion::analysis_data:
      options.analysis_data = true;
      break;
    case Completion::retry:
      options.last_failed = true;
      break;
  }
  return options;
}

run::RunOptions check_run_options(const std::string& config_file, check::Report* report) {
  run::RunOptions options = window_run_options(config_file);
  options.asset = false;
  // The check itself says when the copy is gone; the configuration check would only end it.
  options.validate = false;
  options.check = true;
  options.check_report = report;
  return options;
}

std::string checked_base_address(const std::string& typed) {
  std::string address = strip_whitespace(typed);
  while (!address.empty() && address.back() == '/')
    address.pop_back();
  const http::Origin origin = http::origin_of(address);
  std::string lower = address.substr(0, address.find("://"));
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool secure = lower == "https";
  const bool local = lower == "http" && http::is_loopback_host(origin.host);
  if ((!secure && !local) || origin.host.empty() ||
      address.find_first_of(" \t?#") != std::string::npos)
    return {};
  return address;
}

std::string config_json_text(const RegionAddresses& region, const std::string& src_token,
                             const std::string& src_uid, const std::string& dest_token,
                             const std::string& dest_uid) {
  nlohmann::ordered_json config;
  config["src"]["intake_url"] = region.intake;
  config["src"]["portal_url"] = region.portal;
  config["src"]["token"] = src_token;
  config["src"]["asset_uid"] = src_uid;
  config["dest"]["intake_url"] = region.intake;
  config["dest"]["portal_url"] = region.portal;
  config["dest"]["token"] = dest_token;
  config["dest"]["asset_uid"] = dest_uid;
  return config.dump(2, ' ', /*ensure_ascii=*/false);
}

void write_private_file(const std::filesystem::path& path, const std::string& text) {
  auto failure = [&path](int error) {
    return std::runtime_error(path_utf8(path) + ": " + std::generic_category().message(error));
  };
#ifdef _WIN32
  // Files under the user's own folders inherit an owner-only access list; there is no
  // separate mode to set first.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw failure(errno);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out)
    throw failure(errno);
#else
  // The tokens must never be readable by others, not even for a moment: the text goes into
  // a new file that is owner-only from its creation, which then takes the place of any
  // earlier file (whatever that one's permissions were).
  std::string temporary =
      (path.parent_path() / utf8_path("." + path_utf8(path.filename()) + ".XXXXXX")).native();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0)
    throw failure(errno);
  auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return failure(error);
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
    throw abandon(errno);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw abandon(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw failure(error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw failure(error);
  }
#endif
}

void switch_streams_to_utf8() {
#ifdef _WIN32
  // The console's code page decides how the bytes are shown; every text the program
  // writes is already UTF-8.
  SetConsoleOutputCP(CP_UTF8);
#endif
}

void end_process(int status) {
  std::fflush(nullptr);
  std::quick_exit(status);
}

}  // namespace mirava::gui
