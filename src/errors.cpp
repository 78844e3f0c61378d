/*
 * Gives each failure kind the word a front end shows, and builds a Failure whose text passes
 * through redact_addresses before std::runtime_error keeps it.
 */
#include "errors.hpp"

#include "utils/redact.hpp"

namespace mirava {

const char* failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::configuration:
      return "configuration";
    case FailureKind::authentication:
      return "authentication";
    case FailureKind::rate_limited:
      return "rate limited";
    case FailureKind::server:
      return "server";
    case FailureKind::network:
      return "network";
    case FailureKind::local_file:
      return "local file";
    case FailureKind::interrupted:
      return "interrupted";
    case FailureKind::internal:
      return "internal";
  }
  // Reached only by a value outside the listed enumerators, such as one cast from an integer.
  return "internal";
}

Failure::Failure(const std::string& text, FailureKind kind)
    : std::runtime_error(redact_addresses(text)), kind_(kind) {}

}  // namespace mirava
