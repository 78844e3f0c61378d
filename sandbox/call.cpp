/*
 * Matches requests to routes and builds replies. Router keeps routes in the order they were added,
 * and find returns the first one whose regex matches the whole path and whose method is equal,
 * filling Call::captures for the handler. The reply helpers wrap their bodies as in-memory blobs.
 */
#include "call.hpp"

#include <strings.h>

#include "json_text.hpp"

namespace mirava::sandbox {

std::optional<std::string> Call::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Header names compare without regard to case, and the first header with that name wins. The
    // length check keeps strncasecmp from accepting a name that is only a prefix of the key.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

Reply json_reply(int status, const Json& body) {
  return {status, "application/json", memory_blob(to_text(body)), {}};
}

Reply detail_reply(int status, const std::string& detail) {
  return json_reply(status, Json{{"detail", detail}});
}

Reply text_reply(int status, std::string body, std::string content_type) {
  return {status, std::move(content_type), memory_blob(std::move(body)), {}};
}

Reply blob_reply(BlobPtr body, std::string content_type) {
  return {200, std::move(content_type), std::move(body), {}};
}

void Router::add(std::string method, const std::string& pattern, bool needs_token,
                 std::function<Reply(Call&)> handle) {
  routes_.push_back({std::move(method), std::regex(pattern, std::regex::ECMAScript), needs_token,
                     std::move(handle)});
}

const Route* Router::find(Call& call, bool& path_known) const {
  path_known = false;
  for (const auto& route : routes_) {
    std::smatch match;
    if (!std::regex_match(call.path, match, route.pattern)) {
      continue;
    }
    // This is set before the method test, so a path that is served only for another method still
    // reports as known.
    path_known = true;
    if (route.method != call.method) {
      continue;
    }
    // Captures are replaced only when a route is found, and the regex groups come in order,
    // starting at group 1.
    call.captures.clear();
    for (std::size_t i = 1; i < match.size(); ++i) {
      call.captures.push_back(match[i].str());
    }
    return &route;
  }
  return nullptr;
}

}  // namespace mirava::sandbox
