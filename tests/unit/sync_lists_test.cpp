// The two list operations of the syncs on lists large enough to fill their tables: the
// difference of identifier lists and the join of status records, each against a plain
// search from the start.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "run.hpp"
#include "utils/joins.hpp"

namespace mirava {
namespace {

using json = nlohmann::ordered_json;

std::vector<std::string> missing_by_search(const std::vector<std::string>& src,
                                           const std::vector<std::string>& dest) {
  std::vector<std::string> missing;
  for (const auto& uuid : src) {
    if (std::find(dest.begin(), dest.end(), uuid) == dest.end() &&
        std::find(missing.begin(), missing.end(), uuid) == missing.end())
      missing.push_back(uuid);
  }
  return missing;
}

TEST(DiffUuids, SmallCases) {
  using List = std::vector<std::string>;
  EXPECT_EQ(run::diff_uuids({}, {}), List{});
  EXPECT_EQ(run::diff_uuids({}, {"a"}), List{});
  EXPECT_EQ(run::diff_uuids({"a", "b"}, {}), (List{"a", "b"}));
  // Kept once, in the order of first occurrence; identifiers only the destination has are ignored.
  EXPECT_EQ(run::diff_uuids({"c", "a", "c", "b", "a", "d"}, {"b", "x"}), (List{"c", "a", "d"}));
  // The empty text is an identifier like any other.
  EXPECT_EQ(run::diff_uuids({"", "a", ""}, {"a"}), List{""});
  EXPECT_EQ(run::diff_uuids({"", "a"}, {""}), List{"a"});
}

TEST(DiffUuids, AgreesWithASearchOnThousandsOfIdentifiers) {
  std::mt19937 random(7);
  std::vector<std::string> pool;
  for (int i = 0; i < 3000; ++i)
    pool.push_back("uuid-" + std::to_string(random()));
  std::vector<std::string> src, dest;
  for (int i = 0; i < 4000; ++i)
    src.push_back(pool[random() % pool.size()]);
  for (int i = 0; i < 2500; ++i)
    dest.push_back(pool[random() % pool.size()]);
  const auto missing = run::diff_uuids(src, dest);
  EXPECT_FALSE(missing.empty());
  EXPECT_EQ(missing, missing_by_search(src, dest));
}

json join_by_search(const json& left_list, const json& right_list, const std::string& on) {
  json joined = json::array();
  for (const auto& left : left_list) {
    json record = left;
    if (left.contains(on)) {
      for (const auto& right : right_list) {
        if (right.contains(on) && right[on] == left[on]) {
          for (const auto& [name, value] : right.items())
            record[name] = value;
          break;
        }
      }
    }
    joined.push_back(std::move(record));
  }
  return joined;
}

TEST(LeftJoinAtScale, AgreesWithASearchFromTheStart) {
  // Keys of several kinds, many shared by several right records, some missing on either side.
  std::mt19937 random(11);
  auto key = [&random]() -> json {
    const unsigned n = random() % 700;
    switch (n % 4) {
      case 0:
        return "u" + std::to_string(n);
      case 1:
        return static_cast<int>(n);
      case 2:
        return static_cast<double>(n - 1);  // equal to the whole number n - 1
      default:
        return n % 8 == 3 ? json(nullptr) : json("u" + std::to_string(n));
    }
  };
  json left = json::array();
  json right = json::array();
  for (int i = 0; i < 1500; ++i) {
    json record = {{"s", i}};
    if (i % 17 != 0)
      record["k"] = key();
    record["t"] = "left";
    left.push_back(std::move(record));
  }
  for (int i = 0; i < 1200; ++i) {
    json record = {{"t", "right"}};
    if (i % 23 != 0)
      record["k"] = key();
    record["_id"] = i;
    right.push_back(std::move(record));
  }
  const json joined = left_join(left, right, "k");
  // Compared as text so that the order of the fields and the kind of each number count.
  EXPECT_EQ(joined.dump(), join_by_search(left, right, "k").dump());
  EXPECT_NE(joined.dump().find("\"_id\""), std::string::npos);
}

}  // namespace
}  // namespace mirava
