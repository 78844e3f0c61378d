#pragma once
// Reading what the server and the configuration file give: a reply parsed as JSON, a required
// member of a record, the headers and parameters of an endpoint set. Every fault here ends the
// run with one wording that names where the record came from and the member, never with the
// JSON library's own words.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "errors.hpp"
#include "net/request.hpp"

namespace mirava {

using json = nlohmann::ordered_json;

// `what` names the record and where it came from, e.g. "the reply from https://…/a.json" or
// "`src` of config file /home/me/config.json". Fails with
//   "Missing `{key}`: {what} has no `{key}`"          (or "... is not a JSON object")
//   "Wrong `{key}`: {what} has a `{key}` that is not {text, an object, a list}",
// a failure of `kind`: a server's reply by default, the configuration for the file's members.
const json& required(const json& record, std::string_view key, const std::string& what,
                     FailureKind kind = FailureKind::server);
std::string required_text(const json& record, std::string_view key, const std::string& what,
                          FailureKind kind = FailureKind::server);
const json& required_object(const json& record, std::string_view key, const std::string& what,
                            FailureKind kind = FailureKind::server);
const json& required_list(const json& record, std::string_view key, const std::string& what,
                          FailureKind kind = FailureKind::server);

// The records of a JSON list page (an object whose `results` is a list of records and, when
// `with_next`, that has a `next`); fails with
// "The reply from {address} is not a list of submissions: {the reply's beginning}" or
// "The reply from {address} lists something that is not a submission record: {its beginning}".
json& page_results(json& page, const std::string& address, bool with_next = false);

// The addresses one chain of list pages has read, each with the parameters it was sent with. A
// server whose `next` leads back to a page already read would keep a loop reading (and posting)
// the same records for ever; the chain ends the run instead, naming the address.
class PageChain {
 public:
  // `what` names the list: "the source's submission list".
  explicit PageChain(std::string what) : what_(std::move(what)) {}

  // Call before reading `address` with `params`; fails with
  // "The pages of {what} lead back to {address}, a page already read: ...".
  void visit(const std::string& address, const http::Fields& params = {});
  // Whether `address` with `params` has been read in this chain.
  bool seen(const std::string& address, const http::Fields& params = {}) const;

 private:
  std::string what_;
  std::unordered_set<std::string> read_;
};

// Parses a reply's body as JSON, failing with a clear message naming the address when it is
// not JSON, holds a number too large to read, or is nested deeper than any reply of the server:
// "The answer from {address} (status {status}) is not JSON: {why}".
json parse_json(const http::Response& response);

// What a JSON parser's failure to read `text` says, in our words ("it ends too soon", "it goes
// wrong at byte 12", "it holds a number too large to read"), for a message that names the text.
std::string why_not_json(const json::exception& error, std::string_view text);

// The beginning of a value's JSON text, for a message: at most about `length` bytes, never cut
// inside a character.
std::string beginning_of(const json& value, std::size_t length = 300);

// An object of headers or parameters as ordered fields; texts as they are, other values as
// their JSON text.
http::Fields to_fields(const json& object);
// The request headers and the default parameters of an endpoint set.
http::Fields headers_of(const json& side);
http::Fields params_of(const json& side);
// A text member of an endpoint set (an address, the asset UID).
std::string endpoint(const json& side, std::string_view key);

}  // namespace mirava
