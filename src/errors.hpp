#pragma once
// How a run ends. A `Failure` ends it with an error the user reads; `EarlyExit` and
// `Interrupted` end it without one. The latter two deliberately do not derive from
// std::exception, so that a generic `catch (const std::exception&)` never swallows them.
// This header depends on nothing of the project but the text redaction of utils.

#include <atomic>
#include <stdexcept>
#include <string>

namespace mirava {

// What kind of fault ended a run, so that a front end can act on it (mark a refused token, offer
// a rerun after a dead network) without matching words.
enum class FailureKind {
  configuration,   // the configuration file or a value in it
  authentication,  // a token the server refused (401, 403)
  rate_limited,    // the server kept answering 429
  server,          // an answer that is an error or not what the server should send
  network,         // no answer: connection, name, TLS, a transfer that broke off
  local_file,      // a file or folder of this machine
  interrupted,     // the run was stopped while a request was under way
  internal,        // a fault of the program itself
};

// The word a front end may show for a kind ("network", "authentication"...).
const char* failure_kind_name(FailureKind kind);

// Its text is printed as it stands, by either front end and by whatever reports a caught one, so
// every address in it is stripped of a password written into it before anyone can print it.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& text, FailureKind kind = FailureKind::server);
  explicit Failure(const char* text, FailureKind kind = FailureKind::server)
      : Failure(std::string(text), kind) {}
  FailureKind kind() const noexcept { return kind_; }

 private:
  FailureKind kind_;
};

// The configuration check found a fault, a standalone sync finished, or sync mode found
// nothing missing. Not an error: the process ends with status 0.
struct EarlyExit {
  // What the configuration check refused, for a front end to point at: "src.token",
  // "dest.token", "src.intake_url", "dest.intake_url", "src.asset_uid", "dest.asset_uid" or
  // "config_file". Empty for every other early end.
  std::string refused;
};

// The run's cancel token was set: Ctrl+C, SIGTERM or SIGHUP on the command line, Stop in the
// window, or a failure elsewhere in the run. The front end prints "🛑 Stopping run".
struct Interrupted {};

// One per run. Setting it is safe from a signal handler and from any thread; every transfer (its
// progress callback), every wait and every fan-out of the run checks it.
class CancelToken {
 public:
  void cancel() noexcept { set_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return set_.load(std::memory_order_relaxed); }
  void throw_if_cancelled() const {
    if (cancelled())
      throw Interrupted{};
  }

 private:
  std::atomic<bool> set_{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
};

// A token that may be absent (a call made outside any run).
inline bool is_cancelled(const CancelToken* token) {
  return token != nullptr && token->cancelled();
}
inline void throw_if_cancelled(const CancelToken* token) {
  if (is_cancelled(token))
    throw Interrupted{};
}

}  // namespace mirava
