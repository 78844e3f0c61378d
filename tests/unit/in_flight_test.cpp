// The gate of a run's requests in flight: what busy answers to one request, and final answers,
// do to the others.

#include "net/in_flight.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace mirava::http {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Sends a round of `gate.allowed()` requests whose answers are `status`.
void round_of(InFlight& gate, long status, bool repeated) {
  const int n = gate.allowed();
  for (int i = 0; i < n; ++i)
    gate.enter();
  for (int i = 0; i < n; ++i)
    gate.leave(InFlight::Answer{status, milliseconds(0), repeated});
}

TEST(InFlightGate, OnlyTheFirstBusyAnswerOfARequestCutsTheNumber) {
  InFlight gate(8);
  round_of(gate, 503, false);
  EXPECT_EQ(gate.allowed(), 4);
  // Rounds of answers that repeat what their requests were told before: no further cut.
  for (int round = 0; round < 4; ++round) {
    round_of(gate, 503, true);
    round_of(gate, 429, true);
  }
  EXPECT_EQ(gate.allowed(), 4);
  // A request busy for the first time still speaks of the server's load.
  round_of(gate, 429, false);
  EXPECT_EQ(gate.allowed(), 2);
}

// Sends a round of `gate.allowed()` requests, the first answered `first`, the rest `rest`.
void round_opened_by(InFlight& gate, long first, long rest) {
  const int n = gate.allowed();
  for (int i = 0; i < n; ++i)
    gate.enter();
  gate.leave(InFlight::Answer{first, milliseconds(0), false});
  for (int i = 1; i < n; ++i)
    gate.leave(InFlight::Answer{rest, milliseconds(0), false});
}

// After a busy answer the number probes back up fast: it doubles after each good round sent
// since the cut, up to the number that drew the busy answer; past that it grows by one after
// eight good rounds, up to the jobs. A number that carried eight good rounds before it was
// refused again was met by a burst: the way back is fast again.
TEST(InFlightGate, GoodRoundsDoubleItBackToTheNumberThatDrewTheBusyAnswer) {
  InFlight gate(32);
  // One busy answer among 32: the other answers of that round were sent at 32, and tell nothing
  // of how the server takes 16.
  round_opened_by(gate, 429, 201);
  EXPECT_EQ(gate.allowed(), 16);
  round_of(gate, 201, false);
  EXPECT_EQ(gate.allowed(), 32);
  // It never goes past the jobs.
  for (int round = 0; round < 20; ++round)
    round_of(gate, 201, false);
  EXPECT_EQ(gate.allowed(), 32);

  round_opened_by(gate, 429, 201);
  EXPECT_EQ(gate.allowed(), 16);
  round_of(gate, 201, false);
  EXPECT_EQ(gate.allowed(), 32);
}

// A number refused before it has carried eight good rounds (reached by doubling back, or still
// growing one by one) has met the server's limit: halved again, and from there only slowly
// more, so that each refusal (and the pause it costs every request) does not come round again
// after one round.
TEST(InFlightGate, ANumberRefusedRightAfterTheWayBackGrowsOnlySlowly) {
  InFlight gate(32);
  round_opened_by(gate, 429, 201);
  round_of(gate, 201, false);
  EXPECT_EQ(gate.allowed(), 32);
  round_opened_by(gate, 429, 201);
  EXPECT_EQ(gate.allowed(), 16);
  for (int round = 0; round < 7; ++round)
    round_of(gate, 201, false);
  EXPECT_EQ(gate.allowed(), 16);
  round_of(gate, 201, false);
  EXPECT_EQ(gate.allowed(), 17);
  // Refused while it still grows one by one: the limit is met again, and the way back is slow.
  round_opened_by(gate, 503, 201);
  EXPECT_EQ(gate.allowed(), 8);
  for (int round = 0; round < 7; ++round)
    round_of(gate, 201, false);
  EXPECT_EQ(gate.allowed(), 8);
  round_of(gate, 201, false);
  EXPECT_EQ(gate.allowed(), 9);
}

// Answers that are neither good nor busy (a failure, no answer) neither cut nor grow it, and a
// round with any busy answer cuts before it could grow.
TEST(InFlightGate, OnlyGoodRoundsProbeBackUp) {
  InFlight gate(8);
  round_opened_by(gate, 429, 201);
  EXPECT_EQ(gate.allowed(), 4);
  for (int round = 0; round < 3; ++round) {
    round_of(gate, 500, false);
    round_of(gate, 0, false);
  }
  EXPECT_EQ(gate.allowed(), 4);
  round_opened_by(gate, 201, 429);
  EXPECT_EQ(gate.allowed(), 2);
  round_of(gate, 201, false);
  EXPECT_EQ(gate.allowed(), 4);
}

TEST(InFlightGate, OnlyAWaitBeforeARetryPausesTheOthers) {
  InFlight gate(4);
  // A final answer (no pause) holds nobody, repeated or not.
  for (const bool repeated : {false, true}) {
    gate.enter();
    gate.leave(InFlight::Answer{503, milliseconds(0), repeated});
    EXPECT_FALSE(gate.paused());
  }
  // Neither does the wait of a request that failed for another reason than a busy server.
  for (const long status : {0L, 500L, 502L, 504L}) {
    gate.enter();
    gate.leave(InFlight::Answer{status, 60s, false});
    EXPECT_FALSE(gate.paused()) << status;
  }
  // A busy answer's wait before its retry holds every request, repeated or not.
  gate.enter();
  gate.leave(InFlight::Answer{429, 60s, true});
  EXPECT_TRUE(gate.paused());
}

}  // namespace
}  // namespace mirava::http
