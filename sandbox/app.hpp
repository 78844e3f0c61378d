// What the request handlers of both services share: the data, the fault rules, the request log,
// and the way to stop.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "call.hpp"
#include "faults.hpp"
#include "store.hpp"

namespace mirava::sandbox {

using Json = nlohmann::ordered_json;

// Every request to the two services (the test API excepted), in arrival order of completion.
class RequestLog {
 public:
  // Beyond this many entries the oldest are dropped, so that long benchmark runs stay bounded.
  static constexpr std::size_t kMaxEntries = 50000;
  void append(Json entry);
  Json dump() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<Json> entries_;
};

// The requests of each account being served at this moment, for the in-flight limit.
class InFlight {
 public:
  // One request counted in from its arrival until the object goes.
  class Slot {
   public:
    Slot() = default;
    Slot(InFlight* owner, std::string account, bool admitted)
        : owner_(owner), account_(std::move(account)), admitted_(admitted) {}
    Slot(Slot&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          account_(std::move(other.account_)),
          admitted_(other.admitted_) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    // False when the request came while the account already had its limit in flight.
    bool admitted() const { return admitted_; }

   private:
    InFlight* owner_ = nullptr;
    std::string account_;
    bool admitted_ = true;
  };

  // Counts a request of `account` in, unless `limit` of them (0: no limit) are in flight
  // already: then the slot is not admitted and counts for nothing.
  Slot enter(const std::string& account, std::size_t limit);

 private:
  std::mutex mutex_;
  std::map<std::string, std::size_t> counts_;
};

struct App {
  explicit App(Store& data) : store(data) {}

  Store& store;
  FaultBook faults;
  RequestLog log;
  Router portal;
  Router intake;
  std::string scheme = "http";  // "https" when the services speak TLS
  // A proxy in front says in X-Forwarded-Proto which scheme the client used.
  bool behind_proxy = false;
  std::string portal_url;
  std::string intake_url;
  std::atomic<bool> stopping{false};
  std::function<void()> request_shutdown;
  // Requests of one account in flight at once beyond which it answers 429; 0 for no limit.
  std::size_t max_in_flight = 0;
  InFlight in_flight;

  // Sleeps up to `ms`, waking early when the sandbox stops; false when it is stopping.
  bool pause(int ms) const;
};

// Project service: projects, versions, deployments and form media.
void add_asset_routes(App& app);
// Project service: submission lists, attachments, validation statuses and analysis data.
void add_data_routes(App& app);
// Collection service: form list and submission endpoint.
void add_intake_routes(App& app);
// The test API under /__sandbox/ on the project service's port.
void add_admin_routes(App& app);

}  // namespace mirava::sandbox
