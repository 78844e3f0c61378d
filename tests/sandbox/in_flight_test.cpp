// A busy server: with --max-in-flight an account's requests beyond the limit are answered 429.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <vector>

#include "sandbox_test_util.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mirava::testing {
namespace {

const std::string kSlowPath = "/api/v2/assets/aSrc1/";

// Long enough that every request of a burst arrives while the first ones are held.
constexpr int kHoldMs = 2000;

// `count` requests of alice to the held path at once; their answers.
std::vector<Answer> burst(const Sandbox& sandbox, int count) {
  const Api alice(sandbox.portal_url(), "tok-alice");
  std::vector<std::future<Answer>> pending;
  for (int i = 0; i < count; ++i)
    pending.push_back(std::async(std::launch::async, [&alice] { return alice.get(kSlowPath); }));
  std::vector<Answer> answers;
  for (auto& answer : pending)
    answers.push_back(answer.get());
  return answers;
}

TEST(InFlightLimit, RequestsBeyondTheLimitOfOneAccountAreThrottled) {
  struct Case {
    std::vector<std::string> options;
    int served;
    int throttled;
  };
  const Case cases[] = {
      {{}, 5, 0},
      {{"--max-in-flight", "2"}, 2, 3},
      {{"--max-in-flight", "4"}, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "no limit" : "limit " + c.options[1]);
    Sandbox sandbox(base_seed(), c.options);
    sandbox.add_fault({{"method", "GET"}, {"path", kSlowPath}, {"delay_ms", kHoldMs}});
    int served = 0;
    int throttled = 0;
    for (const Answer& answer : burst(sandbox, c.served + c.throttled)) {
      if (answer.status == 200) {
        ++served;
      } else {
        ++throttled;
        EXPECT_EQ(answer.status, 429);
        EXPECT_EQ(answer.header("Retry-After"), "1");
        EXPECT_EQ(answer.json().at("detail"),
                  "Request was throttled. Expected available in 1 second.");
      }
    }
    EXPECT_EQ(served, c.served);
    EXPECT_EQ(throttled, c.throttled);
    // The log names each throttled request; no fault rule saw them.
    int logged = 0;
    for (const Json& entry : sandbox.requests()) {
      if (entry.at("status") == 429) {
        ++logged;
        EXPECT_FALSE(entry.contains("fault")) << entry.dump();
      }
    }
    EXPECT_EQ(logged, c.throttled);
  }
}

// While alice has her limit in flight, bob is served, and a post of hers that is refused leaves
// its kept-alive connection fit for her next request, served once her other one is done.
TEST(InFlightLimit, CountsEachAccountApartAndFreesItsPlaces) {
  Sandbox sandbox(base_seed(), std::vector<std::string>{"--max-in-flight", "1"});
  sandbox.add_fault({{"method", "GET"}, {"path", kSlowPath}, {"delay_ms", kHoldMs}});
  const Api alice(sandbox.portal_url(), "tok-alice");
  const Api bob(sandbox.portal_url(), "tok-bob");
  const auto hold = [&alice] {
    return std::async(std::launch::async, [&alice] { return alice.get(kSlowPath); });
  };
  auto held = hold();
  httplib::Client connection = alice.make_client();
  connection.set_keep_alive(true);
  // Served until the held request is in, refused from then on. The held request can itself be
  // refused when it arrives while one of these is in flight: then it is sent again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (status != 429 && std::chrono::steady_clock::now() < until) {
    if (held.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      ASSERT_EQ(held.get().status, 429) << "the held request was answered before it was refused";
      held = hold();
    }
    const auto result = connection.Get("/api/v2/", alice.headers());
    ASSERT_TRUE(result);
    status = result->status;
  }
  ASSERT_EQ(status, 429) << "the held request never counted";
  const std::string body = Json{{"asset_type", "survey"}}.dump();
  const auto refused =
      connection.Post("/api/v2/assets/", alice.headers(), body, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(bob.get("/api/v2/assets/").status, 200) << "another account is not throttled";
  EXPECT_EQ(held.get().status, 200);
  const auto after = connection.Post("/api/v2/assets/", alice.headers(), body, "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 201) << "her place is free again";
  EXPECT_EQ(sandbox.state()["projects"].size(), 2u) << "the refused post created nothing";
}

TEST(InFlightLimit, RefusesALimitThatIsNotAPositiveNumber) {
  const auto dir = make_temp_dir("in-flight");
  const auto seed = dir / "seed.json";
  std::ofstream(seed) << base_seed(0).dump();
  for (const std::string value : {"0", "-1", "two", "3x", ""}) {
    const ProcessResult r =
        run_process({MIRAVA_SANDBOX_EXE, "--seed", seed.string(), "--max-in-flight", value}, dir,
                    std::chrono::seconds(30));
    EXPECT_EQ(r.status, 2) << value;
    EXPECT_NE(r.err.find("--max-in-flight needs a number"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirava::testing
