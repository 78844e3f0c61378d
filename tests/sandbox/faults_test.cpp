// Failures on purpose: each fault action, as a client sees it on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "sandbox_test_util.hpp"
#include "support/slowdown.hpp"

namespace mirava::testing {
namespace {

// The seeded asset's XML data page, used as the fault target throughout.
const std::string kXmlPage = "/api/v2/assets/aSrc1/data.xml";

// Occurrences count only requests that match the rule. Here the limit=1 request is the 1st (503),
// the request to the asset itself does not match and is not counted, and the next three are the
// 2nd (200), 3rd (503) and 4th (200).
TEST(Faults, StatusFiresOnTheChosenOccurrencesOnly) {
  Sandbox sandbox(base_seed());
  const Api alice(sandbox.portal_url(), "tok-alice");
  sandbox.add_fault({{"method", "GET"},
                     {"path", "/api/v2/assets/*/data.xml"},
                     {"occurrences", {1, 3}},
                     {"status", 503},
                     {"retry_after", "1"},
                     {"body", "try later"}});
  // The query string is not part of the path pattern, so this request matches and counts as
  // occurrence 1.
  const Answer first = alice.get(kXmlPage + "?limit=1");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.header("Retry-After"), "1");
  EXPECT_EQ(first.body, "try later");
  EXPECT_EQ(alice.get("/api/v2/assets/aSrc1/").status, 200) << "another path";
  EXPECT_EQ(alice.get(kXmlPage).status, 200);
  EXPECT_EQ(alice.get(kXmlPage).status, 503);
  EXPECT_EQ(alice.get(kXmlPage).status, 200);

  // A rule for another method does not count this one's requests.
  sandbox.clear_faults();
  sandbox.add_fault({{"method", "POST"}, {"path", "/api/v2/**"}, {"status", 500}});
  EXPECT_EQ(alice.get(kXmlPage).status, 200);
  EXPECT_EQ(alice.post_json("/api/v2/assets/", {{"asset_type", "survey"}}).status, 500);
  // The fault answers in place of the handler, so no project is created. The log entry carries the
  // fault's status and a fault key.
  EXPECT_EQ(sandbox.state()["projects"].size(), 1u) << "a faulted request is not handled";

  const Json log = sandbox.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["status"], 500);
  EXPECT_TRUE(log.back().contains("fault"));
}

TEST(Faults, ABodyRuleFiresOnlyForTheRequestsWhoseBodyHoldsItsText) {
  Sandbox sandbox(base_seed());
  const Api alice(sandbox.portal_url(), "tok-alice");
  // body_contains is a substring test on the request body. Only the post whose JSON holds "needle"
  // gets 500, and the other one creates the second project.
  sandbox.add_fault({{"method", "POST"},
                     {"path", "/api/v2/assets/"},
                     {"body_contains", "needle"},
                     {"status", 500}});
  EXPECT_EQ(alice.post_json("/api/v2/assets/", {{"name", "hay needle hay"}}).status, 500);
  EXPECT_EQ(alice.post_json("/api/v2/assets/", {{"name", "hay"}, {"asset_type", "survey"}}).status,
            201);
  EXPECT_EQ(sandbox.state()["projects"].size(), 2u) << "only the other post is handled";
  EXPECT_TRUE(sandbox.requests()[0].contains("fault"));
}

// The type is chosen from the body's first character, never by reading the whole body: a test's
// body can be megabytes, and the client must not wait for the sandbox to judge it.
TEST(Faults, ABodysContentTypeFollowsItsFirstCharacterOrTheRule) {
  struct Case {
    Json rule;
    std::string content_type;
  };
  // Cases: a string body whose first character after whitespace is { or [ is sent as JSON, while
  // any other string, including an empty one, is sent as text/plain. A non-string JSON body is
  // sent as JSON. An explicit content_type overrides the choice, and a rule with no body sends a
  // default JSON detail.
  const Case cases[] = {
      {{{"body", "try later"}}, "text/plain"},
      {{{"body", "  \n{\"detail\": \"x\"}"}}, "application/json"},
      {{{"body", "[1, 2"}}, "application/json"},  // broken JSON is still meant as JSON
      {{{"body", "<root><results /></root>"}}, "text/plain"},
      {{{"body", ""}}, "text/plain"},
      {{{"body", {{"detail", "x"}}}}, "application/json"},
      {{{"body", 42}}, "application/json"},
      {{{"body", "<root/>"}, {"content_type", "application/xml"}}, "application/xml"},
      {{}, "application/json"},  // the default JSON `detail`
  };
  Sandbox sandbox(base_seed());
  const Api alice(sandbox.portal_url(), "tok-alice");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    // Clearing before each case leaves only the current rule in force. Forcing status 200 makes
    // the cases differ only in body and type.
    sandbox.clear_faults();
    Json rule = c.rule;
    rule.update({{"path", kXmlPage}, {"status", 200}});
    sandbox.add_fault(rule);
    const Answer answer = alice.get(kXmlPage);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), c.content_type);
    // The body is compared only for string rules, since a non-string body is sent in serialised
    // form.
    if (c.rule.contains("body") && c.rule["body"].is_string()) {
      EXPECT_EQ(answer.body, c.rule["body"].get<std::string>());
    }
  }
}

TEST(Faults, SingleStarStaysInOneSegmentDoubleStarCrosses) {
  Sandbox sandbox(base_seed());
  const Api alice(sandbox.portal_url(), "tok-alice");
  // "*" stops at a slash: it matches the asset id but not "aSrc1/" or anything deeper, whereas
  // "**" spans any number of segments.
  sandbox.add_fault({{"path", "/api/v2/assets/*"}, {"status", 418}});
  EXPECT_EQ(alice.get("/api/v2/assets/aSrc1").status, 418);
  EXPECT_EQ(alice.get("/api/v2/assets/aSrc1/").status, 200);
  EXPECT_EQ(alice.get(kXmlPage).status, 200);
  sandbox.clear_faults();
  sandbox.add_fault({{"path", "/api/v2/**/data.xml"}, {"status", 418}});
  EXPECT_EQ(alice.get(kXmlPage).status, 418);
  EXPECT_EQ(alice.get("/api/v2/assets/aSrc1/data/").status, 200);
  // The test API itself is never faulted.
  sandbox.add_fault({{"path", "**"}, {"status", 500}});
  EXPECT_NO_THROW(sandbox.state());
}

TEST(Faults, DelayAnswersNormallyAfterwards) {
  Sandbox sandbox(base_seed());
  const Api alice(sandbox.portal_url(), "tok-alice");
  // Only the first matching request is delayed by at least 400 ms, and it still receives the
  // normal page.
  sandbox.add_fault({{"path", kXmlPage}, {"occurrences", {1}}, {"delay_ms", 400}});
  const auto start = std::chrono::steady_clock::now();
  const Answer answer = alice.get(kXmlPage);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("<results>"), std::string::npos);
}

TEST(Faults, CutSendsTheFullLengthButOnlyTheFirstBytes) {
  Sandbox sandbox(base_seed());
  // The same raw request is sent once without a fault to learn the full body. The size check makes
  // sure a cut at 100 bytes is actually shorter than that body.
  const std::string request = raw_get_request(sandbox.portal_url(), kXmlPage, "tok-alice");
  const RawExchange whole = raw_exchange(sandbox.portal_url(), request);
  const std::string full_body = raw_body(whole);
  ASSERT_GT(full_body.size(), 200u);

  // The headers still declare the full body's Content-Length, but only the first 100 body bytes
  // are sent.
  sandbox.add_fault({{"path", kXmlPage}, {"occurrences", {1}}, {"cut_after_bytes", 100}});
  const RawExchange cut = raw_exchange(sandbox.portal_url(), request);
  EXPECT_NE(cut.bytes.find("Content-Length: " + std::to_string(full_body.size())),
            std::string::npos)
      << cut.bytes;
  EXPECT_EQ(raw_body(cut), full_body.substr(0, 100));
}

TEST(Faults, ResetClosesTheConnectionWithoutAnAnswer) {
  Sandbox sandbox(base_seed());
  // The connection closes before any byte is sent. The next request is answered normally, and the
  // dropped one is logged with status 0.
  sandbox.add_fault({{"path", kXmlPage}, {"occurrences", {1}}, {"reset", true}});
  const std::string request = raw_get_request(sandbox.portal_url(), kXmlPage, "tok-alice");
  const RawExchange dropped = raw_exchange(sandbox.portal_url(), request);
  EXPECT_TRUE(dropped.bytes.empty()) << dropped.bytes;
  const Answer next = Api(sandbox.portal_url(), "tok-alice").get(kXmlPage);
  EXPECT_EQ(next.status, 200);
  // The dropped exchange may be logged after the one that follows it: count, don't index.
  std::multiset<int> statuses;
  for (const auto& logged : sandbox.requests())
    statuses.insert(logged["status"].get<int>());
  EXPECT_EQ(statuses, (std::multiset<int>{0, 200}));
}

TEST(Faults, ResetAfterProcessingKeepsTheChange) {
  Sandbox sandbox(base_seed(0));
  // With process set, the handler runs before the reset, so the submission is stored although the
  // client receives no answer. A retry is therefore a repost and gets 202.
  sandbox.add_fault({{"method", "POST"},
                     {"path", "/api/v1/submissions"},
                     {"occurrences", {1}},
                     {"reset", true},
                     {"process", true}});
  const Api intake(sandbox.intake_url(), "tok-alice");
  const httplib::MultipartFormDataItems items = {
      {"xml_submission_file", submission_xml(uuid_n(1), ""), uuid_n(1), ""}};
  const Answer lost = intake.post_multipart("/api/v1/submissions", items);
  EXPECT_EQ(lost.status, 0) << "no answer reaches the client";
  EXPECT_EQ(sandbox.state()["projects"][0]["submissions"].size(), 1u);
  EXPECT_EQ(intake.post_multipart("/api/v1/submissions", items).status, 202);
}

TEST(Faults, RedirectSendsTheClientElsewhere) {
  Sandbox sandbox(base_seed(4));
  // The plain GET is occurrence 1 and gets a 307 whose Location is absolute. The following
  // client's request is occurrence 2 and is redirected again. The limit=1 target matches the path
  // too, so it is occurrence 3 and is answered with all four seeded records counted.
  sandbox.add_fault({{"path", kXmlPage},
                     {"occurrences", {1, 2}},
                     {"redirect", kXmlPage + "?limit=1"},
                     {"redirect_status", 307}});
  const Api alice(sandbox.portal_url(), "tok-alice");
  const Answer redirect = alice.get(kXmlPage);
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("Location"), sandbox.portal_url() + kXmlPage + "?limit=1");

  auto client = alice.make_client();
  client.set_follow_location(true);
  const auto followed = client.Get(kXmlPage.c_str(), alice.headers());
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_NE(followed->body.find("<count>4</count>"), std::string::npos);
  EXPECT_EQ(sandbox.requests().back()["query"], "limit=1");
}

TEST(Faults, StallSendsTheHeadersThenWaitsBeforeTheBody) {
  Sandbox sandbox(base_seed());
  // The headers must come before the stall ends: a sanitized build gets longer to send them.
  const std::chrono::milliseconds stall = scaled(std::chrono::milliseconds(700));
  sandbox.add_fault({{"path", kXmlPage}, {"occurrences", {1}}, {"stall_ms", stall.count()}});
  const RawExchange exchange = raw_exchange(
      sandbox.portal_url(), raw_get_request(sandbox.portal_url(), kXmlPage, "tok-alice"));
  ASSERT_GE(exchange.headers_after.count(), 0);
  EXPECT_LT(exchange.headers_after, stall) << "headers come first";
  EXPECT_GE(exchange.closed_after, stall);
  EXPECT_NE(raw_body(exchange).find("</root>"), std::string::npos) << "then the whole body";
}

TEST(Faults, PadSendsTheWholeAnswerFollowedBySpaces) {
  Sandbox sandbox(base_seed());
  const std::string request = raw_get_request(sandbox.portal_url(), kXmlPage, "tok-alice");
  const std::string full_body = raw_body(raw_exchange(sandbox.portal_url(), request));
  ASSERT_NE(full_body.find("</root>"), std::string::npos);

  // Longer than one piece of a streamed body, and not a whole number of them.
  const std::size_t pad = 600 * 1024 + 3;
  sandbox.add_fault({{"path", kXmlPage}, {"occurrences", {1}}, {"pad_body_bytes", pad}});
  const RawExchange padded = raw_exchange(sandbox.portal_url(), request);
  EXPECT_NE(padded.bytes.find("Content-Length: " + std::to_string(full_body.size() + pad)),
            std::string::npos)
      << padded.bytes.substr(0, 400);
  EXPECT_EQ(raw_body(padded), full_body + std::string(pad, ' '));
  // With occurrences {1}, the third exchange is unpadded.
  EXPECT_EQ(raw_body(raw_exchange(sandbox.portal_url(), request)), full_body) << "once only";
}

TEST(Faults, MalformedRulesAreRefusedAndClearingRemovesRules) {
  Sandbox sandbox(base_seed());
  const Api admin(sandbox.portal_url(), "");
  // Refused rules include: a rule with no action, a status combined with a delay, no path,
  // occurrence 0, reset set to false, a non-string content_type, an empty body_contains, and a pad
  // that is zero, negative or not a number. A body that is not JSON is refused as well.
  const std::string bad_rules[] = {
      R"({"path": "/x"})",
      R"({"path": "/x", "status": 503, "delay_ms": 10})",
      R"({"status": 503})",
      R"({"path": "/x", "occurrences": [0], "status": 503})",
      R"({"path": "/x", "reset": false})",
      R"({"path": "/x", "status": 200, "content_type": "text/csv"})",
      R"({"path": "/x", "status": 200, "body": "a", "content_type": 7})",
      R"({"path": "/x", "status": 503, "body_contains": ""})",
      R"({"path": "/x", "pad_body_bytes": 0})",
      R"({"path": "/x", "pad_body_bytes": -5})",
      R"({"path": "/x", "pad_body_bytes": "many"})",
      "not json",
  };
  for (const auto& rule : bad_rules) {
    EXPECT_EQ(admin.send("POST", "/__sandbox/faults", rule, "application/json").status, 400)
        << rule;
  }
  // Each rule gets a distinct id. When both rules match, the one added first answers, and clearing
  // removes both.
  const int first = sandbox.add_fault({{"path", kXmlPage}, {"status", 502}});
  const int second = sandbox.add_fault({{"path", kXmlPage}, {"status", 504}});
  EXPECT_NE(first, second);
  EXPECT_EQ(Api(sandbox.portal_url(), "tok-alice").get(kXmlPage).status, 502) << "first rule wins";
  sandbox.clear_faults();
  EXPECT_EQ(Api(sandbox.portal_url(), "tok-alice").get(kXmlPage).status, 200);
}

}  // namespace
}  // namespace mirava::testing
