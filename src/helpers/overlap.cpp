/*
 * Two monitors, each a mutex and a condition variable, let threads wait on each other.
 * FilesSettled counts files expected per uuid and calls a uuid settled once it is listed with none
 * pending, or once finish is called; HeldDeliveries queues deliveries that run_until_closed runs
 * in order on one thread until close is called and the queue is empty. Each change notifies after
 * the lock is let go.
 */
#include "helpers/overlap.hpp"

#include <chrono>

namespace mirava {

namespace {
// Waits are cut in slices, so that Ctrl+C is seen while waiting.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(100);
}  // namespace

void FilesSettled::expect(const std::string& uuid) {
  const std::lock_guard lock(mutex_);
  ++pending_[uuid];
}

void FilesSettled::settle_one(const std::string& uuid) {
  {
    const std::lock_guard lock(mutex_);
    const auto found = pending_.find(uuid);
    // A uuid never expected is ignored, and its count is removed at zero so settled sees none
    // pending.
    if (found != pending_.end() && --found->second <= 0)
      pending_.erase(found);
  }
  changed_.notify_all();
}

void FilesSettled::list(const std::string& uuid) {
  {
    const std::lock_guard lock(mutex_);
    listed_.insert(uuid);
  }
  changed_.notify_all();
}

void FilesSettled::finish() {
  {
    const std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

bool FilesSettled::settled_locked(const std::string& uuid) const {
  return finished_ || (listed_.contains(uuid) && !pending_.contains(uuid));
}

bool FilesSettled::settled(const std::string& uuid) const {
  const std::lock_guard lock(mutex_);
  return settled_locked(uuid);
}

bool FilesSettled::finished() const {
  const std::lock_guard lock(mutex_);
  return finished_;
}

void FilesSettled::wait_for(const std::string& uuid, const CancelToken& cancel) {
  std::unique_lock lock(mutex_);
  for (;;) {
    cancel.throw_if_cancelled();
    if (settled_locked(uuid))
      return;
    changed_.wait_for(lock, WAIT_SLICE);
  }
}

void HeldDeliveries::push(std::function<void()> delivery, bool posted) {
  {
    const std::lock_guard lock(mutex_);
    held_.push_back(Held{std::move(delivery), posted});
  }
  changed_.notify_all();
}

void HeldDeliveries::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void HeldDeliveries::wait_until_taken(const CancelToken& cancel) {
  std::unique_lock lock(mutex_);
  for (;;) {
    cancel.throw_if_cancelled();
    // The queue being empty means every delivery has been taken, not that the last one has
    // finished.
    if (held_.empty())
      return;
    changed_.wait_for(lock, WAIT_SLICE);
  }
}

std::exception_ptr HeldDeliveries::run_until_closed(
    CancelToken& cancel, const std::function<void()>& before_first_post) {
  std::exception_ptr first_fault;
  bool post_seen = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Not cut in slices: the thread that posts always closes, whatever ends it.
    changed_.wait(lock, [this] { return closed_ || !held_.empty(); });
    if (held_.empty())
      return first_fault;
    Held next = std::move(held_.front());
    held_.pop_front();
    lock.unlock();
    changed_.notify_all();
    try {
      // before_first_post runs once, just before the first delivery marked as posted.
      if (next.posted && !post_seen) {
        post_seen = true;
        if (before_first_post)
          before_first_post();
      }
      next.delivery();
    } catch (...) {
      // Only the first fault is kept, and it cancels the token so other waits end; the loop still
      // takes what is queued until close.
      if (!first_fault) {
        first_fault = std::current_exception();
        cancel.cancel();
      }
    }
    lock.lock();
  }
}

}  // namespace mirava
