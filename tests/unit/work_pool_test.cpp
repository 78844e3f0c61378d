// Several tasks at once with outcomes in the order of the list, and the number of requests in
// flight that a busy server lowers.

#include "helpers/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "net/in_flight.hpp"

namespace mirava {
namespace {

using std::chrono::milliseconds;

// Later tasks end first; the calling thread still receives 0, 1, 2... and never more tasks
// run at once than the pool has workers.
TEST(RunInOrder, DeliversInTheOrderOfTheListWhateverEndsFirst) {
  WorkPool pool(3);
  pool.start();
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::vector<std::size_t> delivered;
  const std::function<std::function<int()>(std::size_t)> start = [&](std::size_t i) {
    return std::function<int()>([&, i] {
      const int now = ++running;
      for (int seen = most_running; now > seen && !most_running.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(milliseconds(i % 3 == 0 ? 40 : 5));
      --running;
      return static_cast<int>(i * 10);
    });
  };
  const std::function<void(std::size_t, Outcome<int>&)> deliver = [&](std::size_t i,
                                                                      Outcome<int>& outcome) {
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(*outcome.value, static_cast<int>(i * 10));
    delivered.push_back(i);
  };
  run_in_order(pool, 10, start, deliver);
  EXPECT_EQ(delivered, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_LE(most_running.load(), 3);
}

// After task 2 fails nothing new starts; every outcome is still delivered in order (the ones
// never begun as not run), and the first failure in the list's order is the one thrown.
TEST(RunInOrder, AFailureStopsNewTasksDeliversEveryOutcomeAndRethrowsTheFirst) {
  WorkPool pool(2);
  pool.start();
  std::vector<std::string> seen;
  const std::function<std::function<int()>(std::size_t)> start = [](std::size_t i) {
    return std::function<int()>([i]() -> int {
      if (i == 2)
        throw Failure("task 2");
      if (i == 3) {
        std::this_thread::sleep_for(milliseconds(20));
        throw Failure("task 3");
      }
      return 1;
    });
  };
  const std::function<void(std::size_t, Outcome<int>&)> deliver = [&](std::size_t i,
                                                                      Outcome<int>& outcome) {
    seen.push_back(std::to_string(i) + (outcome.value   ? " value"
                                        : outcome.error ? " error"
                                                        : " -"));
  };
  try {
    run_in_order(pool, 8, start, deliver);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "task 2");
  }
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0], "0 value");
  EXPECT_EQ(seen[1], "1 value");
  EXPECT_EQ(seen[2], "2 error");
  // With two workers, 3 may have begun beside 2; nothing after 4 ever did.
  for (std::size_t i = 5; i < 8; ++i)
    EXPECT_EQ(seen[i], std::to_string(i) + " -");
}

// The faults around the tasks themselves: each leaves the pool and the caller in order, never
// terminates the process, and loses no outcome.
TEST(WorkPool, AThreadThatCannotStartIsUndoneAndSaidAsAFailure) {
  int started = 0;
  WorkPool pool(4, [&started](std::function<void()> body) {
    if (++started == 3)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  try {
    pool.start();
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_NE(std::string(failure.what()).find("Could not start 4 transfer threads"),
              std::string::npos)
        << failure.what();
    EXPECT_EQ(failure.kind(), FailureKind::internal);
  }
  // What was started is joined; the pool still runs work, on the calling thread.
  EXPECT_TRUE(pool.inline_only());
  int ran = 0;
  pool.post([&ran] { ++ran; });
  EXPECT_EQ(ran, 1);
}

// With one job a task's outcome reaches the caller before the next task begins, so that each
// line is printed as soon as its answer is known, not at the end of the page.
TEST(RunInOrder, WithOneWorkerEachOutcomeIsDeliveredBeforeTheNextTaskStarts) {
  WorkPool pool(1);
  pool.start();
  std::vector<std::string> order;
  const std::function<std::function<int()>(std::size_t)> start = [&](std::size_t i) {
    order.push_back("start " + std::to_string(i));
    return std::function<int()>([i] { return static_cast<int>(i); });
  };
  const std::function<void(std::size_t, Outcome<int>&)> deliver =
      [&](std::size_t i, Outcome<int>&) { order.push_back("deliver " + std::to_string(i)); };
  run_in_order(pool, 3, start, deliver);
  EXPECT_EQ(order, (std::vector<std::string>{"start 0", "deliver 0", "start 1", "deliver 1",
                                             "start 2", "deliver 2"}));
}

TEST(RunInOrder, ATaskWhosePreparationOutlastsAFailureNeverBegins) {
  WorkPool pool(2);
  pool.start();
  CancelToken cancel;
  std::atomic<int> begun{0};
  std::vector<std::string> seen;
  const std::function<std::function<int()>(std::size_t)> start = [&](std::size_t i) {
    if (i == 1) {
      // Task 0 fails, and the fan-out has seen it (it cancels the run), while this one is still
      // being prepared.
      for (int wait = 0; wait < 2500 && !cancel.cancelled(); ++wait)
        std::this_thread::sleep_for(milliseconds(2));
    }
    return std::function<int()>([&, i]() -> int {
      ++begun;
      if (i == 0)
        throw Failure("task 0");
      return 1;
    });
  };
  const std::function<void(std::size_t, Outcome<int>&)> deliver = [&](std::size_t i,
                                                                      Outcome<int>& outcome) {
    seen.push_back(std::to_string(i) + (outcome.ran() ? " ran" : " -"));
  };
  EXPECT_THROW(run_in_order(pool, 3, start, deliver, FanOut{&cancel, true, {}}), Failure);
  EXPECT_EQ(begun.load(), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"0 ran", "1 -", "2 -"}));
  EXPECT_TRUE(cancel.cancelled()) << "the transfers under way are told to give up";
}

TEST(RunInOrder, ADeliverThatThrowsStillDeliversEveryLaterOutcome) {
  for (const int workers : {1, 3}) {
    WorkPool pool(workers);
    pool.start();
    std::vector<std::size_t> delivered;
    const std::function<std::function<int()>(std::size_t)> start = [](std::size_t i) {
      return std::function<int()>([i] { return static_cast<int>(i); });
    };
    const std::function<void(std::size_t, Outcome<int>&)> deliver = [&](std::size_t i,
                                                                        Outcome<int>&) {
      delivered.push_back(i);
      if (i == 1)
        throw Failure("the failures file cannot grow");
    };
    try {
      run_in_order(pool, 6, start, deliver);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_STREQ(failure.what(), "the failures file cannot grow");
    }
    // Nothing new starts after the fault, but every outcome, run or not, reaches the caller.
    EXPECT_EQ(delivered, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5})) << workers << " workers";
  }
}

TEST(RunInOrder, TasksOfOneKeyNeverRunTogether) {
  WorkPool pool(4);
  pool.start();
  std::mutex mutex;
  std::map<std::string, int> running;
  bool overlapped = false;
  const std::vector<std::string> keys = {"a", "b", "a", "c", "a", "", ""};
  const std::function<std::function<int()>(std::size_t)> start = [&](std::size_t i) {
    return std::function<int()>([&, i] {
      {
        const std::lock_guard guard(mutex);
        if (!keys[i].empty() && running[keys[i]]++ > 0)
          overlapped = true;
      }
      std::this_thread::sleep_for(milliseconds(i == 0 ? 40 : 5));
      const std::lock_guard guard(mutex);
      if (!keys[i].empty())
        --running[keys[i]];
      return 0;
    });
  };
  std::vector<std::size_t> delivered;
  const std::function<void(std::size_t, Outcome<int>&)> deliver = [&](std::size_t i,
                                                                      Outcome<int>& outcome) {
    EXPECT_TRUE(outcome.value);
    delivered.push_back(i);
  };
  FanOut fan_out;
  fan_out.key = [&](std::size_t i) { return keys[i]; };
  run_in_order(pool, keys.size(), start, deliver, fan_out);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(delivered.size(), keys.size());
}

// What a busy server's answers do to the number of requests in flight.
TEST(InFlight, BusyAnswersHalveItOnceARoundAndGoodOnesGrowItBackSlowly) {
  http::InFlight gate(8);
  EXPECT_EQ(gate.allowed(), 8);
  // A round of eight, four of them refused: one cut, not four.
  for (int i = 0; i < 8; ++i)
    gate.enter();
  for (int i = 0; i < 4; ++i)
    gate.leave(429, milliseconds(0));
  for (int i = 0; i < 4; ++i)
    gate.leave(201, milliseconds(0));
  EXPECT_EQ(gate.allowed(), 4);
  // A 503 of the next round cuts again, down to one at the least.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < gate.allowed(); ++i) {
      gate.enter();
      gate.leave(i == 0 ? 503 : 201, milliseconds(0));
    }
  }
  EXPECT_EQ(gate.allowed(), 1);
  // Eight rounds of good answers grow it by one; failures of other kinds neither cut nor grow.
  gate.enter();
  gate.leave(0, milliseconds(0));
  gate.enter();
  gate.leave(500, milliseconds(0));
  for (int i = 0; i < 7; ++i) {
    gate.enter();
    gate.leave(200, milliseconds(0));
  }
  EXPECT_EQ(gate.allowed(), 1);
  gate.enter();
  gate.leave(200, milliseconds(0));
  EXPECT_EQ(gate.allowed(), 2);
}

TEST(InFlight, NoRequestStartsBeforeThePauseABusyAnswerAskedFor) {
  http::InFlight gate(4);
  gate.enter();
  gate.leave(429, milliseconds(300));
  const auto before = std::chrono::steady_clock::now();
  gate.enter();
  EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(250));
  gate.leave(200, milliseconds(0));
}

TEST(InFlight, CtrlCEndsAWaitForAPlace) {
  http::InFlight gate(1);
  gate.enter();
  CancelToken cancel;
  std::thread ctrl_c([&cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel.cancel();
  });
  EXPECT_THROW(gate.enter(&cancel), Interrupted);
  ctrl_c.join();
  gate.leave(200, milliseconds(0));
}

}  // namespace
}  // namespace mirava
