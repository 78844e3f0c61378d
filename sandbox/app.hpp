// What the request handlers of both services share: the data, the fault rules, the request log,
// and the way to stop.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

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

struct App {
  explicit App(Store& data) : store(data) {}

  Store& store;
  FaultBook faults;
  RequestLog log;
  Router portal;
  Router intake;
  std::string scheme = "http";  // "https" when the services speak TLS
  std::string portal_url;
  std::string intake_url;
  std::atomic<bool> stopping{false};
  std::function<void()> request_shutdown;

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
