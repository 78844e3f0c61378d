#pragma once
// The executor of a run: where its transfers run. With one job every task runs inline on the
// calling thread, so that a run of one job sends exactly the requests, in exactly the order, of
// a sequential program; with several, a fixed set of worker threads that the run keeps for its
// whole length (their requests share the run's kept-alive connections, net/multiplex.hpp).
// `run_in_order` runs a list of tasks on it while the calling thread receives their outcomes in
// the order of the list, so that what the user reads does not depend on which answer came back
// first, and so that every fan-out of a run has one code path whatever the number of jobs.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "errors.hpp"

namespace mirava {

class WorkPool {
 public:
  // Starts a thread for one worker; a test may supply one that fails.
  using ThreadFactory = std::function<std::thread(std::function<void()>)>;

  // `workers` of 1 runs every task inline and starts no thread. Nothing starts here: `start`
  // does, so that a failure to start leaves nothing half made.
  explicit WorkPool(int workers, ThreadFactory factory = {});
  // Waits for the tasks already posted, then lets the workers go.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Starts the worker threads. When one cannot start, the ones already started are stopped and
  // joined, and a Failure says so: the run ends cleanly instead of terminating.
  void start();

  std::size_t workers() const { return workers_; }
  // Tasks run on the calling thread: a pool of one worker, or one whose threads have not
  // started (or have stopped).
  bool inline_only() const { return threads_.empty(); }
  // Runs `task` on the first free worker (inline when the pool runs tasks inline). A task must
  // not throw.
  void post(std::function<void()> task);

 private:
  void serve();
  void stop_and_join();

  const std::size_t workers_;
  ThreadFactory factory_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// How one task of `run_in_order` ended: with a value, with an exception, or not at all (it was
// never started because an earlier one failed or the run was stopped).
template <typename R>
struct Outcome {
  std::optional<R> value;
  std::exception_ptr error;
  bool ran() const { return value.has_value() || error != nullptr; }
};

// Whether an exception is the run's cancel token at work rather than a fault of its own.
bool is_interruption(const std::exception_ptr& error);

// What else `run_in_order` needs to know of the run.
struct FanOut {
  // Checked before each task starts. A failure of a task sets it (`cancel_on_failure`), so that
  // the transfers still under way give up at once instead of being waited for.
  CancelToken* cancel = nullptr;
  bool cancel_on_failure = true;
  // Tasks with the same non-empty key never run at the same time: a later one starts once every
  // earlier one of its key has ended (two posts of one submission identifier).
  std::function<std::string(std::size_t)> key;
};

// Runs tasks 0 .. count-1 on `pool`, at most one per worker at a time. `start(i)` runs on the
// calling thread just before task i begins (the place for work that is not safe to share, such
// as editing a document) and returns what a worker then runs. `deliver(i, outcome)` runs on the
// calling thread, in index order, as soon as task i and every one before it have ended.
//
// When a task, a `start` or a `deliver` throws, or the run is stopped, no further task begins;
// the calling thread waits for the ones running, delivers every outcome in order (those never
// begun as not run) and then rethrows the first fault in index order, a fault of the work itself
// before the interruptions it caused. So every result that is known is delivered, and nothing
// runs on after the call returns.
template <typename R>
void run_in_order(WorkPool& pool, std::size_t count,
                  const std::function<std::function<R()>(std::size_t)>& start,
                  const std::function<void(std::size_t, Outcome<R>&)>& deliver,
                  const FanOut& fan_out = {}) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<Outcome<R>> outcomes;
    std::vector<char> finished;
    std::vector<std::string> keys;
    std::size_t running = 0;
    bool failed = false;
  };
  auto shared = std::make_shared<Shared>();
  shared->outcomes.resize(count);
  shared->finished.assign(count, 0);
  shared->keys.resize(count);

  // A fault that ends the fan-out: nothing new starts, and transfers under way give up.
  const auto fail = [&] {
    shared->failed = true;
    if (fan_out.cancel != nullptr && fan_out.cancel_on_failure)
      fan_out.cancel->cancel();
  };
  const auto stopped = [&] {
    return shared->failed || (fan_out.cancel != nullptr && fan_out.cancel->cancelled());
  };

  std::size_t next = 0;
  std::size_t delivered = 0;
  std::exception_ptr deliver_error;
  std::unique_lock lock(shared->mutex);
  // Whether an earlier task with the same key is still running.
  const auto waits_for_twin = [&](std::size_t index) {
    const std::string& key = shared->keys[index];
    if (key.empty())
      return false;
    for (std::size_t i = delivered; i < index; ++i) {
      if (!shared->finished[i] && shared->keys[i] == key)
        return true;
    }
    return false;
  };
  while (delivered < count) {
    while (!stopped() && next < count && shared->running < pool.workers()) {
      if (fan_out.key && shared->keys[next].empty())
        shared->keys[next] = fan_out.key(next);
      if (waits_for_twin(next))
        break;
      const std::size_t index = next++;
      lock.unlock();
      std::function<R()> task;
      std::exception_ptr start_error;
      try {
        task = start(index);
      } catch (...) {
        start_error = std::current_exception();
      }
      lock.lock();
      if (start_error) {
        shared->outcomes[index].error = start_error;
        shared->finished[index] = 1;
        fail();
        break;
      }
      // A task whose preparation outlasted another's failure, or a stop, never begins.
      if (stopped()) {
        shared->finished[index] = 1;
        break;
      }
      ++shared->running;
      auto run_task = [shared, index, task = std::move(task), cancel = fan_out.cancel,
                       cancel_on_failure = fan_out.cancel_on_failure] {
        Outcome<R> outcome;
        try {
          outcome.value.emplace(task());
        } catch (...) {
          outcome.error = std::current_exception();
        }
        const std::lock_guard guard(shared->mutex);
        if (outcome.error) {
          shared->failed = true;
          if (cancel != nullptr && cancel_on_failure && !is_interruption(outcome.error))
            cancel->cancel();
        }
        shared->outcomes[index] = std::move(outcome);
        shared->finished[index] = 1;
        --shared->running;
        shared->ended.notify_all();
      };
      if (pool.inline_only()) {
        lock.unlock();
        run_task();
        lock.lock();
        // Its outcome is delivered before the next task starts: with one job every line is
        // printed as soon as its answer is known, as a sequential program prints it.
        break;
      } else {
        pool.post(std::move(run_task));
      }
    }
    // After a failure or a stop, every task that will ever end has ended once none is running:
    // the ones never begun are delivered as not run.
    if (stopped() && shared->running == 0) {
      for (std::size_t i = next; i < count; ++i)
        shared->finished[i] = 1;
      next = count;
    }
    if (delivered < count && shared->finished[delivered]) {
      const std::size_t index = delivered++;
      lock.unlock();
      try {
        deliver(index, shared->outcomes[index]);
      } catch (...) {
        // The failures file could not grow, say: the rest are still delivered (each one's line
        // and its own attempt to be listed), and this fault is the one thrown after.
        if (!deliver_error)
          deliver_error = std::current_exception();
      }
      lock.lock();
      if (deliver_error && !shared->failed)
        fail();
      continue;
    }
    if (pool.inline_only() && shared->running == 0 && !stopped() && next < count)
      continue;
    shared->ended.wait(lock, [&] {
      return (delivered < count && shared->finished[delivered]) ||
             (stopped() && shared->running == 0) ||
             (!stopped() && next < count && shared->running < pool.workers() &&
              !waits_for_twin(next));
    });
  }
  lock.unlock();

  std::exception_ptr first_interruption;
  for (Outcome<R>& outcome : shared->outcomes) {
    if (!outcome.error)
      continue;
    if (!is_interruption(outcome.error))
      std::rethrow_exception(outcome.error);
    if (!first_interruption)
      first_interruption = outcome.error;
  }
  if (deliver_error)
    std::rethrow_exception(deliver_error);
  if (first_interruption)
    std::rethrow_exception(first_interruption);
  if (fan_out.cancel != nullptr)
    fan_out.cancel->throw_if_cancelled();
}

}  // namespace mirava
