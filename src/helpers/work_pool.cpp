/*
 * Runs tasks inline, or on a fixed set of threads that take them in posting order from one queue.
 * `start` creates the threads, each running `serve`, and `post` queues a task and wakes one
 * thread. `stop_and_join` sets `closing_`, wakes every thread and joins them. `mutex_` guards the
 * queue and `closing_`.
 */
#include "helpers/work_pool.hpp"

#include <system_error>

namespace mirava {

bool is_interruption(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Interrupted&) {
    return true;
  } catch (...) {
    return false;
  }
}

WorkPool::WorkPool(int workers, ThreadFactory factory)
    : workers_(static_cast<std::size_t>(workers < 1 ? 1 : workers)), factory_(std::move(factory)) {
  if (!factory_)
    factory_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

void WorkPool::start() {
  if (workers_ <= 1 || !threads_.empty())
    return;
  threads_.reserve(workers_);
  try {
    for (std::size_t i = 0; i < workers_; ++i)
      threads_.push_back(factory_([this] { serve(); }));
  } catch (const std::exception& e) {
    // Joins the threads already made, since destroying a joinable std::thread would terminate.
    stop_and_join();
    throw Failure("Could not start " + std::to_string(workers_) + " transfer threads: " + e.what() +
                      ". Run again with fewer jobs",
                  FailureKind::internal);
  }
}

WorkPool::~WorkPool() {
  stop_and_join();
}

void WorkPool::stop_and_join() {
  {
    const std::lock_guard guard(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable())
      thread.join();
  }
  threads_.clear();
}

void WorkPool::post(std::function<void()> task) {
  if (inline_only()) {
    task();
    return;
  }
  {
    const std::lock_guard guard(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkPool::serve() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
      // Returns only once the queue is empty, so closing still runs every queued task first.
      if (tasks_.empty())
        return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs outside the lock, so other threads can post and take tasks meanwhile.
    task();
  }
}

}  // namespace mirava
