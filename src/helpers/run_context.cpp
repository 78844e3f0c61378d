/*
 * Builds a run's shared state and keeps its small per-run records: the failure list, the posts
 * each attachment folder still serves, and the observer.
 */
#include "helpers/run_context.hpp"

#include "helpers/config.hpp"
#include "helpers/durable_file.hpp"
#include "net/in_flight.hpp"
#include "net/multiplex.hpp"

namespace mirava {

http::Limits run_limits(http::Limits limits, int jobs, const std::shared_ptr<CancelToken>& cancel) {
  // A gate or multiplexer the caller already supplied is kept; the cancel token is always replaced
  // by the run's.
  if (jobs > 1 && !limits.in_flight)
    limits.in_flight = std::make_shared<http::InFlight>(jobs);
  if (jobs > 1 && !limits.multiplexer)
    limits.multiplexer = std::make_shared<http::Multiplexer>(jobs);
  limits.cancel = cancel;
  return limits;
}

Run::Run(Config& config_, RunResources resources)
    : config(config_),
      jobs_(resources.jobs < 1 ? 1 : resources.jobs),
      cancel_(resources.cancel ? resources.cancel : std::make_shared<CancelToken>()),
      observer_(resources.observer),
      thread_factory_(resources.thread_factory),
      executor_(jobs_, resources.thread_factory) {
  // Done in the body because `limits_` is declared before `cancel_` and needs the clamped `jobs_`
  // and the token.
  limits_ = run_limits(std::move(resources.limits), jobs_, cancel_);
  executor_.start();
}

Run::~Run() = default;

http::Response Run::send(const http::Request& request) const {
  return http::send(request, limits_);
}

http::Response Run::checked(const http::Request& request) const {
  return http::checked(request, limits_);
}

nlohmann::ordered_json Run::data_query() const {
  return nlohmann::ordered_json{{"_uuid", nlohmann::ordered_json{{"$in", last_failed_uuids}}}};
}

void Run::log_failure(const std::string& uuid) {
  if (listed_failures_.contains(uuid))
    return;
  // The identifier is marked only after the append returns, so a failed write leaves it unmarked
  // and a later call tries again.
  durable::append_line(Config::FAILURES_LOCATION(), uuid);
  listed_failures_.insert(uuid);
}

bool Run::last_post_from_folder(const std::string& uuid) {
  const auto found = posts_due_.find(uuid);
  if (found == posts_due_.end())
    return false;
  // Returns true only when the count reaches zero, e.g. two expected posts give false then true;
  // an unknown identifier is always false.
  if (--found->second > 0)
    return false;
  posts_due_.erase(found);
  return true;
}

void Run::report(const RunEvent& event) const {
  if (observer_ != nullptr)
    observer_->on_event(event);
}

}  // namespace mirava
