#pragma once
// How a run ends. A `Failure` ends it with an error the user reads; `EarlyExit` and
// `Interrupted` end it without one. The latter two deliberately do not derive from
// std::exception, so that a generic `catch (const std::exception&)` never swallows them.

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirava {

namespace http {
std::string redact_addresses(std::string_view text);  // net/url.hpp
}

// Its text is printed as it stands, by either front end and by whatever reports a caught one, so
// every address in it is stripped of a password written into it before anyone can print it.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& text) : std::runtime_error(http::redact_addresses(text)) {}
  explicit Failure(const char* text) : Failure(std::string(text)) {}
};

// The configuration check found a fault, a standalone sync finished, or sync mode found
// nothing missing. Not an error: the process ends with status 0.
struct EarlyExit {};

// The user pressed Ctrl+C. The front end prints "🛑 Stopping run" and ends with status 0.
struct Interrupted {};

// Set from a signal handler; checked by the HTTP layer's progress callback and by loops.
inline std::atomic<bool>& interrupt_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

inline void throw_if_interrupted() {
  if (interrupt_requested().load(std::memory_order_relaxed))
    throw Interrupted{};
}

}  // namespace mirava
