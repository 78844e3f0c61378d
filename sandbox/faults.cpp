/*
 * Turns JSON fault rules into FaultRule values and keeps them in FaultBook, which counts matching
 * requests and picks the rule that fires. parse_fault_rule checks each field it reads and throws
 * BadFault on malformed input. glob_matches decides whether a rule's path covers a request path.
 * FaultBook::match runs under the book's mutex in two passes, one without a body check and one
 * with it, so rules with body_contains are counted only once the body is read.
 */
#include "faults.hpp"

#include <algorithm>
#include <cctype>

namespace mirava::sandbox {
namespace {

// Callers pass only keys the rule contains. The value must be a JSON integer no smaller than
// `minimum`, so status 99 is rejected while 503 passes.
int whole_number(const Json& rule, const char* key, int minimum) {
  const Json& value = rule.at(key);
  if (!value.is_number_integer() || value.get<std::int64_t>() < minimum) {
    throw BadFault(std::string("\"") + key + "\" must be a whole number of at least " +
                   std::to_string(minimum));
  }
  return value.get<int>();
}

// A body that opens an object or a list is taken for JSON, anything else for text. Only the first
// character is looked at: a whole body can be megabytes, and a rule is there to send it, not to
// judge it.
std::string sniffed_content_type(std::string_view body) {
  // A body made only of white space counts as text.
  const auto first = body.find_first_not_of(" \t\r\n");
  const bool json = first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
  return json ? "application/json" : "text/plain";
}

}  // namespace

FaultRule parse_fault_rule(const Json& rule) {
  if (!rule.is_object()) {
    throw BadFault("a fault rule must be a JSON object");
  }
  FaultRule out;
  // The raw rule is kept so that FaultBook::list can show it as it was given.
  out.source = rule;
  if (auto method = rule.find("method"); method != rule.end() && !method->is_null()) {
    if (!method->is_string()) {
      throw BadFault("\"method\" must be a text");
    }
    out.method = method->get<std::string>();
    // The method is upper-cased so that "get" in a rule matches "GET" in FaultBook::match, which
    // compares exactly.
    std::transform(out.method.begin(), out.method.end(), out.method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  const auto path = rule.find("path");
  if (path == rule.end() || !path->is_string() || path->get<std::string>().empty()) {
    throw BadFault("\"path\" must be a non-empty glob");
  }
  out.path = path->get<std::string>();
  if (auto occurrences = rule.find("occurrences");
      occurrences != rule.end() && !occurrences->is_null()) {
    if (!occurrences->is_array()) {
      throw BadFault("\"occurrences\" must be a list of whole numbers");
    }
    for (const auto& n : *occurrences) {
      if (!n.is_number_integer() || n.get<std::int64_t>() < 1) {
        throw BadFault("\"occurrences\" must be a list of whole numbers of at least 1");
      }
      out.occurrences.push_back(n.get<int>());
    }
  }

  if (auto text = rule.find("body_contains"); text != rule.end() && !text->is_null()) {
    if (!text->is_string() || text->get<std::string>().empty()) {
      throw BadFault("\"body_contains\" must be a non-empty text");
    }
    out.body_contains = text->get<std::string>();
  }

  int actions = 0;
  if (rule.contains("status")) {
    ++actions;
    out.action = FaultAction::Status;
    out.status = whole_number(rule, "status", 100);
    if (auto retry = rule.find("retry_after"); retry != rule.end() && !retry->is_null()) {
      // A numeric retry_after such as 30 is kept as its JSON text "30".
      out.retry_after = retry->is_string() ? retry->get<std::string>() : retry->dump();
    }
    if (auto body = rule.find("body"); body != rule.end() && !body->is_null()) {
      // A body that is not text (an object, list or number) is serialised and labelled
      // application/json. A text body is sniffed, so "[1]" becomes JSON and "busy" becomes plain
      // text.
      out.body = body->is_string() ? body->get<std::string>() : body->dump();
      out.content_type = body->is_string() ? sniffed_content_type(*out.body) : "application/json";
    }
    if (auto type = rule.find("content_type"); type != rule.end() && !type->is_null()) {
      // content_type only overrides the type of a body already read above, so the "body" key must
      // be present as well.
      if (!type->is_string() || type->get<std::string>().empty() || !out.body) {
        throw BadFault("\"content_type\" must be a text and comes with a \"body\"");
      }
      out.content_type = type->get<std::string>();
    }
  }
  if (rule.contains("delay_ms")) {
    ++actions;
    out.action = FaultAction::Delay;
    out.delay_ms = whole_number(rule, "delay_ms", 0);
  }
  if (rule.contains("cut_after_bytes")) {
    ++actions;
    out.action = FaultAction::Cut;
    out.cut_after_bytes = static_cast<std::uint64_t>(whole_number(rule, "cut_after_bytes", 0));
  }
  if (rule.contains("reset")) {
    ++actions;
    out.action = FaultAction::Reset;
    // Only the JSON value true is accepted here. "process" defaults to false when it is absent.
    if (rule.at("reset") != true) {
      throw BadFault("\"reset\" must be true");
    }
    out.process = rule.value("process", false);
  }
  if (rule.contains("redirect")) {
    ++actions;
    out.action = FaultAction::Redirect;
    if (!rule.at("redirect").is_string() || rule.at("redirect").get<std::string>().empty()) {
      throw BadFault("\"redirect\" must be a path or an address");
    }
    out.redirect = rule.at("redirect").get<std::string>();
    if (rule.contains("redirect_status")) {
      // redirect_status stays 302 when absent and must be at least 300 when given.
      out.redirect_status = whole_number(rule, "redirect_status", 300);
    }
  }
  if (rule.contains("stall_ms")) {
    ++actions;
    out.action = FaultAction::Stall;
    out.stall_ms = whole_number(rule, "stall_ms", 0);
  }
  if (rule.contains("pad_body_bytes")) {
    ++actions;
    out.action = FaultAction::Pad;
    const Json& value = rule.at("pad_body_bytes");
    // Unlike the counts read through whole_number, this one must be an unsigned JSON integer,
    // which lets it go beyond int range.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 1) {
      throw BadFault("\"pad_body_bytes\" must be a whole number of at least 1");
    }
    out.pad_body_bytes = value.get<std::uint64_t>();
  }
  // Each action key that is present adds one to the count. A rule with both status and delay_ms is
  // therefore rejected here, even though `action` already holds the later one.
  if (actions != 1) {
    throw BadFault(
        "a fault rule needs exactly one action: status, delay_ms, cut_after_bytes, reset, "
        "redirect, stall_ms or pad_body_bytes");
  }
  return out;
}

// Matches recursively, consuming one glob character or star token at a time. An empty glob matches
// only an empty remainder of the path.
bool glob_matches(std::string_view glob, std::string_view path) {
  if (glob.empty()) {
    return path.empty();
  }
  if (glob.substr(0, 2) == "**") {
    const std::string_view rest = glob.substr(2);
    for (std::size_t skip = 0; skip <= path.size(); ++skip) {
      if (glob_matches(rest, path.substr(skip))) {
        return true;
      }
    }
    return false;
  }
  if (glob.front() == '*') {
    const std::string_view rest = glob.substr(1);
    for (std::size_t skip = 0; skip <= path.size(); ++skip) {
      if (glob_matches(rest, path.substr(skip))) {
        return true;
      }
      if (skip < path.size() && path[skip] == '/') {
        break;
      }
    }
    return false;
  }
  if (path.empty() || glob.front() != path.front()) {
    return false;
  }
  return glob_matches(glob.substr(1), path.substr(1));
}

int FaultBook::add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  // Ids count up from 1. clear leaves next_id_ as it is, so numbering continues after a clear.
  rule.id = next_id_++;
  const int id = rule.id;
  entries_.push_back({std::move(rule), 0});
  return id;
}

void FaultBook::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

Json FaultBook::list() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& entry : entries_) {
    // seen is how many requests have matched the rule so far, whether the rule fired or not.
    out.push_back({{"id", entry.rule.id}, {"rule", entry.rule.source}, {"seen", entry.seen}});
  }
  return out;
}

std::optional<FaultRule> FaultBook::match(std::string_view method, std::string_view path,
                                          const std::function<bool(std::string_view)>& body_has) {
  std::lock_guard lock(mutex_);
  std::optional<FaultRule> fired;
  for (auto& entry : entries_) {
    const FaultRule& rule = entry.rule;
    if ((!rule.method.empty() && rule.method != method) || !glob_matches(rule.path, path)) {
      continue;
    }
    // A rule with body_contains takes part only in the call that supplies body_has, and a rule
    // without it only in the call that does not. A request that goes through both calls is
    // therefore counted at most once per rule.
    if (rule.body_contains.empty() == static_cast<bool>(body_has)) {
      continue;
    }
    if (body_has && !body_has(rule.body_contains)) {
      continue;
    }
    // Every matching rule counts the request, even after an earlier rule has fired, so each rule's
    // occurrence numbers stay independent. With occurrences [2, 3], a rule fires only on its
    // second and third matching request.
    ++entry.seen;
    const bool fires = rule.occurrences.empty() ||
                       std::find(rule.occurrences.begin(), rule.occurrences.end(), entry.seen) !=
                           rule.occurrences.end();
    if (fires && !fired) {
      // The rule is returned as a copy, so the caller keeps it after the lock is released.
      fired = rule;
    }
  }
  return fired;
}

}  // namespace mirava::sandbox
