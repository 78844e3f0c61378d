/*
 * Checks left_join on ordered_json lists joined on the member "k". Each left record gives exactly
 * one output record, in left order. The first right record whose key equals the left key adds its
 * fields: a field both records have takes the right value in the left position, and new fields
 * follow in right order. A left record without the key, or with no match, is copied as it is. Keys
 * compare as JSON values, and any input that is not a list of objects throws invalid_argument.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "utils/joins.hpp"

namespace mirava {
namespace {

using json = nlohmann::ordered_json;

// One named case: the two input lists and the joined list the join must give.
struct JoinCase {
  const char* name;
  json left;
  json right;
  json expected;
};

TEST(LeftJoin, Cases) {
  // In the value case, left 17 matches right 17.0 but not "17", and the matched record takes k
  // from the right record, so the output shows 17.0. A right record with "k": null does not match
  // a left record that has no "k".
  const std::vector<JoinCase> cases = {
      {"empty left list", json::array(), json::parse(R"([{"k": 1, "x": 1}])"), json::array()},
      {"empty right list copies the left records", json::parse(R"([{"k": 1, "a": 2}])"),
       json::array(), json::parse(R"([{"k": 1, "a": 2}])")},
      {"right fields follow the left ones", json::parse(R"([{"k": "u1", "a": 1}])"),
       json::parse(R"([{"b": 2, "k": "u1", "c": 3}])"),
       json::parse(R"([{"k": "u1", "a": 1, "b": 2, "c": 3}])")},
      {"a shared field takes the right value and keeps its place",
       json::parse(R"([{"a": 1, "k": "u1", "z": 9}])"),
       json::parse(R"([{"z": 10, "k": "u1", "a": 11, "n": 0}])"),
       json::parse(R"([{"a": 11, "k": "u1", "z": 10, "n": 0}])")},
      {"the first right match wins", json::parse(R"([{"k": "u1"}])"),
       json::parse(R"([{"k": "u1", "_id": 1}, {"k": "u1", "_id": 2, "extra": true}])"),
       json::parse(R"([{"k": "u1", "_id": 1}])")},
      {"unmatched left records are copied and keep their order",
       json::parse(R"([{"k": "u2", "s": "a"}, {"k": "u1", "s": "b"}, {"k": "u3", "s": "c"}])"),
       json::parse(R"([{"k": "u1", "_id": 7}, {"k": "u9", "_id": 8}])"),
       json::parse(
           R"([{"k": "u2", "s": "a"}, {"k": "u1", "s": "b", "_id": 7}, {"k": "u3", "s": "c"}])")},
      {"a left record without the key matches nothing", json::parse(R"([{"s": 1}])"),
       json::parse(R"([{"k": null, "x": 1}, {"x": 2}])"), json::parse(R"([{"s": 1}])")},
      {"keys compare as values, not as texts", json::parse(R"([{"k": 17}, {"k": "17"}])"),
       json::parse(R"([{"k": "17", "t": "text"}, {"k": 17.0, "t": "number"}])"),
       json::parse(R"([{"k": 17.0, "t": "number"}, {"k": "17", "t": "text"}])")},
      {"two left records may share one right record",
       json::parse(R"([{"k": "u1", "i": 1}, {"k": "u1", "i": 2}])"),
       json::parse(R"([{"k": "u1", "_id": 5}])"),
       json::parse(R"([{"k": "u1", "i": 1, "_id": 5}, {"k": "u1", "i": 2, "_id": 5}])")},
  };
  for (const auto& c : cases) {
    // The key member is passed by name, so the same records could be joined on any member.
    const json joined = left_join(c.left, c.right, "k");
    // Compared as text so that the order of the fields counts.
    EXPECT_EQ(joined.dump(), c.expected.dump()) << c.name;
  }
}

// The first argument is an object and not a list; the second call has a list holding a number; the
// third has a right list holding a string.
TEST(LeftJoin, RejectsListsThatAreNotListsOfRecords) {
  EXPECT_THROW(left_join(json::object(), json::array(), "k"), std::invalid_argument);
  EXPECT_THROW(left_join(json::array({1}), json::array(), "k"), std::invalid_argument);
  EXPECT_THROW(left_join(json::array(), json::array({"x"}), "k"), std::invalid_argument);
}

}  // namespace
}  // namespace mirava
