/*
 * Turns replies and endpoint sets into checked JSON values and fields, and tracks the pages one
 * list chain has read. Each `required…` reader first finds the member with `required`, then checks
 * its type through `wrong_type`, so both faults share one wording and carry the caller's kind.
 * `parse_json` guards depth before parsing and turns a library exception into words through
 * `why_not_json`; `beginning_of` shortens any value quoted in a message.
 */
#include "helpers/records.hpp"

#include "errors.hpp"
#include "net/url.hpp"

namespace mirava {

namespace {

// Deeper than any reply of the server; walks of a parsed value (copies, comparisons, cleaning,
// serialisation) recurse once per level and would exhaust the stack on a hostile reply.
constexpr int MAX_JSON_DEPTH = 512;

// Counts brackets outside strings before the reply is parsed, so a too-deep reply is refused
// without the parser recursing; for example "[[1]]" reaches depth 2.
bool nested_too_deeply(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // A backslash escapes only the next byte, so the quote in "a\"b" does not end the string.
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

// Both the missing-member and wrong-type messages name the key twice, so it is copied once here.
[[noreturn]] void wrong_type(std::string_view key, const std::string& what, const char* type,
                             FailureKind kind) {
  const std::string name(key);
  throw Failure("Wrong `" + name + "`: " + what + " has a `" + name + "` that is not " + type,
                kind);
}

// The endpoint sets are made by this program from the configuration, so a fault in one is ours.
const std::string ENDPOINT_SET = "the endpoint set";

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

const json& required(const json& record, std::string_view key, const std::string& what,
                     FailureKind kind) {
  const std::string name(key);
  // The object check comes first, because `find` is only meaningful on an object.
  if (!record.is_object())
    throw Failure("Missing `" + name + "`: " + what + " is not a JSON object", kind);
  const auto found = record.find(name);
  if (found == record.end())
    throw Failure("Missing `" + name + "`: " + what + " has no `" + name + "`", kind);
  return *found;
}

std::string required_text(const json& record, std::string_view key, const std::string& what,
                          FailureKind kind) {
  const json& value = required(record, key, what, kind);
  if (!value.is_string())
    wrong_type(key, what, "text", kind);
  return value.get<std::string>();
}

const json& required_object(const json& record, std::string_view key, const std::string& what,
                            FailureKind kind) {
  const json& value = required(record, key, what, kind);
  if (!value.is_object())
    wrong_type(key, what, "an object", kind);
  return value;
}

const json& required_list(const json& record, std::string_view key, const std::string& what,
                          FailureKind kind) {
  const json& value = required(record, key, what, kind);
  if (!value.is_array())
    wrong_type(key, what, "a list", kind);
  return value;
}

json& page_results(json& page, const std::string& address, bool with_next) {
  // The `next` member must exist when asked for, but its value is not checked, so a null `next`
  // passes.
  if (!page.is_object() || !page.contains("results") || !page["results"].is_array() ||
      (with_next && !page.contains("next"))) {
    throw Failure("The reply from " + address +
                  " is not a list of submissions: " + beginning_of(page));
  }
  // Every step that reads a list takes its entries as records (joins them, looks up their
  // members), so anything else in the list is refused here, where the address is known.
  json& results = page["results"];
  for (const json& record : results) {
    if (!record.is_object()) {
      throw Failure("The reply from " + address +
                    " lists something that is not a submission record: " + beginning_of(record));
    }
  }
  return results;
}

std::string why_not_json(const json::exception& error, std::string_view text) {
  // A parse error's `byte` is past the text's length when the input stopped before the value was
  // complete, which is read as ending too soon rather than going wrong at a byte.
  if (const auto* parse = dynamic_cast<const json::parse_error*>(&error)) {
    if (is_blank(text))
      return "it is empty";
    if (parse->byte > text.size())
      return "it ends too soon";
    return "it goes wrong at byte " + std::to_string(parse->byte);
  }
  if (dynamic_cast<const json::out_of_range*>(&error) != nullptr)
    return "it holds a number too large to read";
  return "it cannot be read";
}

std::string beginning_of(const json& value, std::size_t length) {
  // Invalid UTF-8 in a string is replaced rather than throwing, so a message can always be built.
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() <= length)
    return text;
  // Back to the first byte of a character, so that the message stays UTF-8.
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
    --length;
  text.resize(length);
  return text + "…";
}

json parse_json(const http::Response& response) {
  const std::string answer =
      "The answer from " + response.url + " (status " + std::to_string(response.status) + ")";
  if (nested_too_deeply(response.body))
    throw Failure(answer + " is nested more than " + std::to_string(MAX_JSON_DEPTH) +
                  " levels deep");
  try {
    return json::parse(response.body);
  } catch (const json::exception& error) {
    throw Failure(answer + " is not JSON: " + why_not_json(error, response.body));
  }
}

http::Fields to_fields(const json& object) {
  if (!object.is_object())
    throw Failure("Expected a JSON object of fields, got: " + beginning_of(object),
                  FailureKind::internal);
  http::Fields fields;
  for (const auto& [name, value] : object.items())
    fields.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
  return fields;
}

http::Fields headers_of(const json& side) {
  return to_fields(required_object(side, "headers", ENDPOINT_SET, FailureKind::internal));
}

http::Fields params_of(const json& side) {
  return to_fields(required_object(side, "params", ENDPOINT_SET, FailureKind::internal));
}

std::string endpoint(const json& side, std::string_view key) {
  return required_text(side, key, ENDPOINT_SET, FailureKind::internal);
}

void PageChain::visit(const std::string& address, const http::Fields& params) {
  // The key includes the parameters, so the same address sent with other parameters counts as
  // another page; `insert` reports false only for a key already present.
  if (!read_.insert(http::add_params(address, params)).second) {
    throw Failure("The pages of " + what_ + " lead back to " + http::redact_userinfo(address) +
                      ", a page already read: the server's `next` addresses form a loop",
                  FailureKind::server);
  }
}

bool PageChain::seen(const std::string& address, const http::Fields& params) const {
  return read_.contains(http::add_params(address, params));
}

}  // namespace mirava
