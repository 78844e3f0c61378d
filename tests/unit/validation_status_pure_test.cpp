/*
 * Checks the validation-status helpers that need no server: the page parameters for each side, the
 * bulk update payload, the counters with their printout, and the reading of the updated count from
 * a reply. CoutCapture redirects std::cout for the length of one scope so that print_stats output
 * can be compared as text.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "errors.hpp"
#include "transfer/validation_status.hpp"

namespace mirava::validation_status {
namespace {

using json = nlohmann::ordered_json;

// The constructor puts buffer_'s stream buffer into std::cout and keeps the old one, and the
// destructor puts it back, so capturing ends with the object. buffer_ is declared before saved_,
// so it is already built when saved_'s initializer uses it.
class CoutCapture {
 public:
  CoutCapture() : saved_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(saved_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* saved_;
};

// The source read asks only for records that have a validation status, while the destination read
// asks only for identifiers. "fields" and "query" are JSON carried as text, and any side name
// other than "src" or "dest" throws Failure.
TEST(ValidationStatusParams, SourceAndDestinationReads) {
  EXPECT_EQ(get_params("src", 250).dump(),
            json({{"format", "json"},
                  {"fields", R"(["_uuid", "_validation_status"])"},
                  {"limit", 250},
                  {"query", R"({"_validation_status.uid": {"$exists": "true"}})"}})
                .dump());
  EXPECT_EQ(get_params("dest", 5000).dump(),
            json({{"format", "json"}, {"fields", R"(["_uuid"])"}, {"limit", 5000}}).dump());
  EXPECT_THROW(get_params("elsewhere", 1), Failure);
}

// The identifiers stay texts in the order given, and an empty list still gives an empty
// "submission_ids" array.
TEST(ValidationStatusPayload, IdsAsTextsThenTheStatus) {
  const std::vector<std::string> ids = {"17", "4"};
  EXPECT_EQ(
      get_payload(ids, "validation_status_approved").dump(),
      R"({"payload":{"submission_ids":["17","4"],"validation_status.uid":"validation_status_approved"}})");
  EXPECT_EQ(get_payload({}, "x").dump(),
            R"({"payload":{"submission_ids":[],"validation_status.uid":"x"}})");
}

// Stats is an ordered list of name and count pairs, and a clean one has these three names at zero
// in this order.
TEST(ValidationStatusStats, CleanCountersInTheirOrder) {
  const Stats expected = {{"validation_status_on_hold", 0},
                          {"validation_status_not_approved", 0},
                          {"validation_status_approved", 0}};
  EXPECT_EQ(get_clean_stats(), expected);
}

// Each pair is printed as "name: count" in list order, including one added later, between two
// lines of 11 dashes.
TEST(ValidationStatusStats, PrintedBetweenSeparators) {
  Stats stats = get_clean_stats();
  stats[1].second = 2;
  stats[2].second = 40;
  stats.emplace_back("validation_status_custom", 3);
  CoutCapture out;
  print_stats(stats);
  EXPECT_EQ(out.text(),
            "-----------\n"
            "validation_status_on_hold: 0\n"
            "validation_status_not_approved: 2\n"
            "validation_status_approved: 40\n"
            "validation_status_custom: 3\n"
            "-----------\n");
}

// The count is the first word of "detail" after leading whitespace and must be all digits up to
// whitespace or the end, so "5x" fails. An empty detail, a non-text detail, a missing detail or a
// reply that is not an object throws Failure.
TEST(ValidationStatusStats, UpdatedCountIsTheFirstWordOfDetail) {
  struct Case {
    const char* detail;
    long long expected;
  };
  for (const Case& c : std::vector<Case>{{"5 submissions have been updated", 5},
                                         {"  \t12\n submissions", 12},
                                         {"0", 0},
                                         {"1 submission has been updated", 1}}) {
    EXPECT_EQ(updated_count(json{{"detail", c.detail}}), c.expected) << c.detail;
  }
  for (const json& reply : {json{{"detail", ""}}, json{{"detail", "   "}},
                            json{{"detail", "five submissions"}}, json{{"detail", "5x updated"}},
                            json{{"detail", 5}}, json{{"error", "5 updated"}}, json::array()}) {
    EXPECT_THROW(updated_count(reply), Failure) << reply.dump();
  }
}

}  // namespace
}  // namespace mirava::validation_status
