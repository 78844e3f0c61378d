/*
 * Shared handler state guarded by mutexes: a request log capped at kMaxEntries that drops its
 * oldest entries, and per-account counts of requests in flight, each held by a Slot until it is
 * destroyed.
 */
#include "app.hpp"

#include <chrono>
#include <thread>

namespace mirava::sandbox {

void RequestLog::append(Json entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > kMaxEntries) {
    entries_.pop_front();
  }
}

Json RequestLog::dump() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& entry : entries_) {
    out.push_back(entry);
  }
  return out;
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

InFlight::Slot::~Slot() {
  if (owner_ == nullptr) {
    return;
  }
  std::lock_guard lock(owner_->mutex_);
  // Only admitted slots have an owner. An account's count is erased when it reaches zero, so
  // counts_ holds only accounts with requests in flight.
  if (--owner_->counts_[account_] == 0) {
    owner_->counts_.erase(account_);
  }
}

InFlight::Slot InFlight::enter(const std::string& account, std::size_t limit) {
  std::lock_guard lock(mutex_);
  std::size_t& count = counts_[account];
  if (limit != 0 && count >= limit) {
    return Slot(nullptr, account, false);
  }
  ++count;
  return Slot(this, account, true);
}

bool App::pause(int ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      return true;
    }
    // Sleeping at most 20 ms at a time means a stop ends the pause within about 20 ms.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
  return false;
}

}  // namespace mirava::sandbox
