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
