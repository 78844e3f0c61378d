// Failures on purpose: rules that make chosen requests fail in a chosen way.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirava::sandbox {

using Json = nlohmann::ordered_json;

struct BadFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class FaultAction { Status, Delay, Cut, Reset, Redirect, Stall, Pad };

struct FaultRule {
  int id = 0;
  std::string method;            // "" matches every method
  std::string path;              // glob: "*" within one segment, "**" across segments
  std::vector<int> occurrences;  // 1-based over the matching requests; empty = every one
  // When set, the rule sees only requests whose body, or a part of whose multipart body,
  // contains this text; it is matched once the body is read.
  std::string body_contains;
  FaultAction action = FaultAction::Status;
  int status = 503;  // Status
  std::optional<std::string> retry_after;
  std::optional<std::string> body;
  std::string content_type;           // of `body`
  int delay_ms = 0;                   // Delay: before the request is handled
  std::uint64_t cut_after_bytes = 0;  // Cut: body bytes sent before the connection closes
  bool process = false;               // Reset: handle the request before dropping the answer
  std::string redirect;               // Redirect: target path or address; "." = the same
  int redirect_status = 302;
  int stall_ms = 0;                  // Stall: pause between the headers and the body
  std::uint64_t pad_body_bytes = 0;  // Pad: white space sent after the real body
  Json source;                       // the rule as given, for listing
};

FaultRule parse_fault_rule(const Json& rule);
bool glob_matches(std::string_view glob, std::string_view path);

class FaultBook {
 public:
  int add(FaultRule rule);
  void clear();
  Json list() const;
  // Counts the request against every rule it matches and returns the first rule (in the order
  // they were added) that fires for this occurrence.
  // Without `body_has`, only rules that do not look at the body take part; with it (once the
  // body is read), only those that do, `body_has(text)` telling whether the body holds `text`.
  std::optional<FaultRule> match(std::string_view method, std::string_view path,
                                 const std::function<bool(std::string_view)>& body_has = nullptr);

 private:
  struct Entry {
    FaultRule rule;
    int seen = 0;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  int next_id_ = 1;
};

}  // namespace mirava::sandbox
