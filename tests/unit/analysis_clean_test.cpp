/*
 * Unit tests of clean_sup_details that compare dumps. They pin down which keys keep plain values,
 * which records and lists are dropped, how select answers are reduced to choice uuids, and that
 * input other than a record gives an empty record.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "transfer/analysis.hpp"

namespace mirava::analysis {
namespace {

using json = nlohmann::ordered_json;

// Compared as text so that the order of the fields counts.
void expect_cleans_to(const char* input, const char* expected) {
  EXPECT_EQ(clean_sup_details(json::parse(input)).dump(), json::parse(expected).dump())
      << "input: " << input;
}

// q1.a loses its note. In b, u1's val becomes "c1" and u2's becomes ["c2"], since the other two
// choices have no uuid. {"note": "x"} cleans to nothing and 0 is falsy, so both go, while "keep"
// stays. q2 empties and goes, and so does the top-level note.
TEST(CleanSupDetails, WorkedExample) {
  const json input =
      json::parse(R"({"q1": {"a": {"value": "hello", "languageCode": "en", "note": "x"},
    "b": [{"type": "qual_select_one", "uuid": "u1", "note": "x", "val": {"uuid": "c1", "extra": {"en": "Yes"}}},
          {"type": "qual_select_multiple", "uuid": "u2", "val": [{"uuid": "c2"}, {"value": 3}, {"extra": {"en": "B"}}]},
          {"type": "qual_text", "uuid": "u3", "val": ""}, {"note": "x"}, 0, "keep"]},
    "q2": {"a": {"note": "x"}}, "note": "x"})");
  const json before = input;

  const json cleaned = clean_sup_details(input);

  EXPECT_EQ(cleaned.dump(), json::parse(R"({"q1": {"a": {"value": "hello", "languageCode": "en"},
    "b": [{"type": "qual_select_one", "uuid": "u1", "val": "c1"},
          {"type": "qual_select_multiple", "uuid": "u2", "val": ["c2"]},
          {"type": "qual_text", "uuid": "u3", "val": ""}, "keep"]}})")
                                .dump());
  // The input is left as it was.
  EXPECT_EQ(input.dump(), before.dump());
}

// Only uuid, type, val, value and languageCode keep plain values, even null, false, 0 or ""; note,
// other, flag and nothing go.
TEST(CleanSupDetails, PlainValuesSurviveOnlyUnderKeptKeysEvenWhenFalsy) {
  expect_cleans_to(R"({"uuid": null, "type": false, "val": 0, "value": "", "languageCode": 0.0,
                       "note": "x", "other": 1, "flag": true, "nothing": null})",
                   R"({"uuid": null, "type": false, "val": 0, "value": "", "languageCode": 0.0})");
}

TEST(CleanSupDetails, RecordsAndListsThatCleanToNothingGo) {
  // Whatever their key: records and lists are kept under any key when something remains.
  expect_cleans_to(
      R"({"any": {"deeper": {"note": 1}}, "empty": {}, "list": [], "drop": [{"note": 1}]})",
      R"({})");
  expect_cleans_to(R"({"notes": {"x": {"value": "v"}}, "items": [{"uuid": "u"}]})",
                   R"({"notes": {"x": {"value": "v"}}, "items": [{"uuid": "u"}]})");
}

// Falsy plain elements and empty or all-dropped records and lists go, while a list inside a list
// is kept whole, its 0 and note record included.
TEST(CleanSupDetails, ListsDropFalsyElementsAndKeepOthersAsTheyStand) {
  expect_cleans_to(
      R"({"l": [null, false, 0, 0.0, "", [], {}, {"note": 1}, true, 2, -1.5, "t", [0, {"note": 1}], {"val": 0}]})",
      R"({"l": [true, 2, -1.5, "t", [0, {"note": 1}], {"val": 0}]})");
}

TEST(CleanSupDetails, SelectAnswersAreReducedAtEveryLevel) {
  expect_cleans_to(
      R"({"outer": {"type": "qual_select_one", "val": {"uuid": "c0"},
                    "inner": {"x": [{"type": "qual_select_multiple", "val": [{"uuid": "a", "labels": {"en": "A"}}, {"uuid": "b"}]}]}}})",
      R"({"outer": {"type": "qual_select_one", "val": "c0",
                    "inner": {"x": [{"type": "qual_select_multiple", "val": ["a", "b"]}]}}})");
}

// A select-one val that is text stays, while one that is a record without uuid is cleaned like any
// record. A select-multiple keeps its val even when it ends up empty, unlike other empty lists.
TEST(CleanSupDetails, SelectAnswersOfAnotherShapeAreLeftAsTheyAre) {
  // A select-one whose val is text, or a record without uuid.
  expect_cleans_to(R"({"type": "qual_select_one", "val": "c1"})",
                   R"({"type": "qual_select_one", "val": "c1"})");
  expect_cleans_to(R"({"type": "qual_select_one", "val": {"value": "v", "note": 1}})",
                   R"({"type": "qual_select_one", "val": {"value": "v"}})");
  // Plain elements of a select-multiple stay; record elements without uuid go.
  expect_cleans_to(
      R"({"type": "qual_select_multiple", "val": ["c1", {"uuid": "c2"}, 3, {"value": 1}]})",
      R"({"type": "qual_select_multiple", "val": ["c1", "c2", 3]})");
  // A select-multiple whose every choice goes keeps an empty val in place.
  expect_cleans_to(R"({"val": [{"value": 1}], "type": "qual_select_multiple", "uuid": "q"})",
                   R"({"val": [], "type": "qual_select_multiple", "uuid": "q"})");
  // Only a record holding both type and val is rewritten.
  expect_cleans_to(R"({"val": {"uuid": "c1"}})", R"({"val": {"uuid": "c1"}})");
}

// An array or null in place of the record gives an empty record.
TEST(CleanSupDetails, SomethingOtherThanARecordCleansToAnEmptyRecord) {
  EXPECT_EQ(clean_sup_details(json::array({1, 2})), json::object());
  EXPECT_EQ(clean_sup_details(json(nullptr)), json::object());
}

}  // namespace
}  // namespace mirava::analysis
