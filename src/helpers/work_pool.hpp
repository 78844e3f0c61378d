#pragma once
// Several transfers at once, for a run with more than one job: a fixed set of worker threads
// that the run keeps for its whole length (their requests share the run's kept-alive
// connections, net/multiplex.hpp), and a way to run a list of tasks on them while the calling
// thread receives their outcomes in the order of the list, so that what the user reads does not
// depend on which answer came back first.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace mirava {

class WorkPool {
 public:
  explicit WorkPool(int workers);
  // Waits for the tasks already posted, then lets the workers go.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  std::size_t workers() const { return threads_.size(); }
  // Runs `task` on the first free worker. A task must not throw.
  void post(std::function<void()> task);

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// How one task of `run_in_order` ended: with a value, with an exception, or not at all (it was
// never started because an earlier one failed).
template <typename R>
struct Outcome {
  std::optional<R> value;
  std::exception_ptr error;
  bool ran() const { return value.has_value() || error != nullptr; }
};

// Runs tasks 0 .. count-1 on `pool`, at most one per worker at a time. `start(i)` runs on the
// calling thread just before task i begins (the place for work that is not safe to share, such
// as editing a document) and returns what a worker then runs. `deliver(i, outcome)` runs on the
// calling thread, in index order, as soon as task i and every one before it have ended.
//
// When a task or a `start` throws, no further task begins; the calling thread waits for the ones
// running, delivers every outcome in order (those never begun as not run), then rethrows the
// first exception in index order. So every result that is known is delivered, and nothing runs
// on after the call returns.
template <typename R>
void run_in_order(WorkPool& pool, std::size_t count,
                  const std::function<std::function<R()>(std::size_t)>& start,
                  const std::function<void(std::size_t, Outcome<R>&)>& deliver) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<Outcome<R>> outcomes;
    std::vector<char> finished;
    std::size_t running = 0;
    bool failed = false;
  };
  auto shared = std::make_shared<Shared>();
  shared->outcomes.resize(count);
  shared->finished.assign(count, 0);

  std::size_t next = 0;
  std::size_t delivered = 0;
  std::unique_lock lock(shared->mutex);
  const auto wait_for_running = [&] {
    shared->ended.wait(lock, [&] { return shared->running == 0; });
  };
  try {
    while (delivered < count) {
      while (!shared->failed && next < count && shared->running < pool.workers()) {
        const std::size_t index = next++;
        lock.unlock();
        std::function<R()> task;
        try {
          task = start(index);
        } catch (...) {
          lock.lock();
          shared->outcomes[index].error = std::current_exception();
          shared->finished[index] = 1;
          shared->failed = true;
          break;
        }
        lock.lock();
        ++shared->running;
        pool.post([shared, index, task = std::move(task)] {
          Outcome<R> outcome;
          try {
            outcome.value.emplace(task());
          } catch (...) {
            outcome.error = std::current_exception();
          }
          const std::lock_guard guard(shared->mutex);
          shared->failed = shared->failed || outcome.error != nullptr;
          shared->outcomes[index] = std::move(outcome);
          shared->finished[index] = 1;
          --shared->running;
          shared->ended.notify_all();
        });
      }
      // After a failure every task that will ever end has ended once none is running.
      const bool settled = shared->failed && shared->running == 0;
      if (delivered < count && (shared->finished[delivered] || settled)) {
        const std::size_t index = delivered++;
        lock.unlock();
        deliver(index, shared->outcomes[index]);
        lock.lock();
        continue;
      }
      shared->ended.wait(lock);
    }
  } catch (...) {
    // A `deliver` that throws ends the call too, but never while a task still runs.
    if (!lock.owns_lock())
      lock.lock();
    shared->failed = true;
    wait_for_running();
    throw;
  }
  wait_for_running();
  for (Outcome<R>& outcome : shared->outcomes) {
    if (outcome.error)
      std::rethrow_exception(outcome.error);
  }
}

}  // namespace mirava
