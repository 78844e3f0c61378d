/*
 * Shared request helpers: parsing bodies and number parameters without exceptions, finding a
 * project the caller owns, and merging JSON patches.
 */
#include "route_helpers.hpp"

#include <charconv>

namespace mirava::sandbox {

std::optional<Json> json_body(const Call& call) {
  // With exceptions off, bad input yields a discarded value instead of a throw, so an empty or
  // malformed body gives nullopt.
  Json parsed = Json::parse(call.body, nullptr, false);
  if (parsed.is_discarded()) {
    return std::nullopt;
  }
  return parsed;
}

Reply not_json_reply() {
  return detail_reply(400, "JSON parse error - the body is not valid JSON.");
}

Project* owned_project(Store& store, const Call& call, const std::string& uid) {
  Project* project = store.find_project(uid);
  // A missing project and another account's project both give nullptr, so callers cannot tell them
  // apart.
  if (project == nullptr || call.account == nullptr || project->owner != call.account->username) {
    return nullptr;
  }
  return project;
}

Reply not_found_reply() {
  return detail_reply(404, "Not found.");
}

std::optional<long long> whole_number_param(const Call& call, const char* name, bool& bad) {
  const auto text = call.query.get(name);
  if (!text) {
    return std::nullopt;
  }
  long long value = 0;
  const auto* first = text->data();
  const auto* last = text->data() + text->size();
  const auto [end, error] = std::from_chars(first, last, value);
  // "+5", " 5", "12abc" and out-of-range values all set bad. bad is never cleared, so one flag can
  // collect several parameters.
  if (text->empty() || error != std::errc() || end != last) {
    bad = true;
    return std::nullopt;
  }
  return value;
}

void deep_merge(Json& target, const Json& patch) {
  for (const auto& [key, value] : patch.items()) {
    auto it = target.find(key);
    // {"a":{"x":1}} patched with {"a":{"y":2},"b":[1]} gives {"a":{"x":1,"y":2},"b":[1]}; arrays
    // and null replace the whole value.
    if (it != target.end() && it->is_object() && value.is_object()) {
      deep_merge(*it, value);
    } else {
      target[key] = value;
    }
  }
}

}  // namespace mirava::sandbox
