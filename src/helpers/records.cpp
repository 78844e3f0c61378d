#include "helpers/records.hpp"

#include "errors.hpp"
#include "net/url.hpp"

namespace mirava {

namespace {

// Deeper than any reply of the server; walks of a parsed value (copies, comparisons, cleaning,
// serialisation) recurse once per level and would exhaust the stack on a hostile reply.
constexpr int MAX_JSON_DEPTH = 512;

bool nested_too_deeply(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH)
        return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

[[noreturn]] void wrong_type(std::string_view key, const std::string& what, const char* kind) {
  const std::string name(key);
  throw Failure("Wrong `" + name + "`: " + what + " has a `" + name + "` that is not " + kind);
}

const std::string ENDPOINT_SET = "the endpoint set";

}  // namespace

const json& required(const json& record, std::string_view key, const std::string& what) {
  const std::string name(key);
  if (!record.is_object())
    throw Failure("Missing `" + name + "`: " + what + " is not a JSON object");
  const auto found = record.find(name);
  if (found == record.end())
    throw Failure("Missing `" + name + "`: " + what + " has no `" + name + "`");
  return *found;
}

std::string required_text(const json& record, std::string_view key, const std::string& what) {
  const json& value = required(record, key, what);
  if (!value.is_string())
    wrong_type(key, what, "text");
  return value.get<std::string>();
}

const json& required_object(const json& record, std::string_view key, const std::string& what) {
  const json& value = required(record, key, what);
  if (!value.is_object())
    wrong_type(key, what, "an object");
  return value;
}

const json& required_list(const json& record, std::string_view key, const std::string& what) {
  const json& value = required(record, key, what);
  if (!value.is_array())
    wrong_type(key, what, "a list");
  return value;
}

json& page_results(json& page, const std::string& address, bool with_next) {
  if (!page.is_object() || !page.contains("results") || !page["results"].is_array() ||
      (with_next && !page.contains("next"))) {
    throw Failure("The reply from " + address +
                  " is not a list of submissions: " + page.dump().substr(0, 300));
  }
  return page["results"];
}

json parse_json(const http::Response& response) {
  if (nested_too_deeply(response.body))
    throw Failure("The answer from " + response.url + " (status " +
                  std::to_string(response.status) + ") is nested more than " +
                  std::to_string(MAX_JSON_DEPTH) + " levels deep");
  try {
    return json::parse(response.body);
  } catch (const json::parse_error& error) {
    throw Failure("The answer from " + response.url + " (status " +
                  std::to_string(response.status) + ") is not JSON: " + error.what());
  }
}

http::Fields to_fields(const json& object) {
  if (!object.is_object())
    throw Failure("Expected a JSON object of fields, got: " + object.dump());
  http::Fields fields;
  for (const auto& [name, value] : object.items())
    fields.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
  return fields;
}

http::Fields headers_of(const json& side) {
  return to_fields(required_object(side, "headers", ENDPOINT_SET));
}

http::Fields params_of(const json& side) {
  return to_fields(required_object(side, "params", ENDPOINT_SET));
}

std::string endpoint(const json& side, std::string_view key) {
  return required_text(side, key, ENDPOINT_SET);
}

void PageChain::visit(const std::string& address, const http::Fields& params) {
  if (!read_.insert(http::add_params(address, params)).second) {
    throw Failure("The pages of " + what_ + " lead back to " + http::redact_userinfo(address) +
                  ", a page already read: the server's `next` addresses form a loop");
  }
}

bool PageChain::seen(const std::string& address, const http::Fields& params) const {
  return read_.contains(http::add_params(address, params));
}

}  // namespace mirava
