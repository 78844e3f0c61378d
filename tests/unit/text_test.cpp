/*
 * Checks three text helpers: get_valid_filename, which turns any name into a safe file name;
 * json_text, which writes JSON with spaced separators; and is_plain_path_component, which accepts
 * a single path name only. Each test is a table, or short lists, of inputs with their results.
 */
#include "utils/text.hpp"

#include <gtest/gtest.h>

namespace mirava {
namespace {

struct FilenameCase {
  const char* input;
  const char* expected;
};

// The cases show the rules. Outer whitespace is trimmed and each inner space becomes "_".
// Punctuation other than ".", "-" and "_" is dropped, and so are "/", combining marks and bytes
// that are not UTF-8. Letters of any script and numeric characters stay. "../etc/passwd" only
// loses its slashes, so the dots remain.
TEST(GetValidFilename, SanitisesAsTheServerStoresFiles) {
  const FilenameCase cases[] = {
      {"my photo (1).jpg", "my_photo_1.jpg"},
      {" été 2.png ", "été_2.png"},
      {"a+b=c.txt", "abc.txt"},
      {"e\xCC\x81t\xC3\xA9.jpg", "et\xC3\xA9.jpg"},  // combining acute dropped, precomposed kept
      {"a\xC2\xA0"
       "b.jpg",
       "ab.jpg"},                                                // no-break space removed, not "_"
      {"\xE2\x85\x93 cup", "\xE2\x85\x93_cup"},                  // "⅓" has a numeric type
      {"chapter \xE2\x85\xAB.txt", "chapter_\xE2\x85\xAB.txt"},  // "Ⅻ" too
      {"\t\n report-final.v2.pdf \r\n", "report-final.v2.pdf"},
      {"../etc/passwd", "..etcpasswd"},
      {"", ""},
      {"   ", ""},
      {"日本 語.png", "日本_語.png"},
      {"a\xFF"
       "b",
       "ab"},  // bytes that are not UTF-8 are dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_valid_filename(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(JsonText, UsesSpacedSeparatorsAndKeepsMemberOrder) {
  const auto query = nlohmann::ordered_json::parse(R"({"_uuid": {"$in": ["a", "b"]}})");
  EXPECT_EQ(json_text(query), R"({"_uuid": {"$in": ["a", "b"]}})");
  EXPECT_EQ(
      json_text(nlohmann::ordered_json::parse(R"({"z": 1, "a": [true, null, 2.5, {}], "m": []})")),
      R"({"z": 1, "a": [true, null, 2.5, {}], "m": []})");
  EXPECT_EQ(json_text(nlohmann::ordered_json("São")), R"("S\u00e3o")");
  EXPECT_EQ(json_text(nlohmann::ordered_json::array({"_uuid"})), R"(["_uuid"])");
}

// A plain component is non-empty, is neither "." nor "..", and has no "/", "\\" or NUL. "..." and
// ".hidden" still pass.
TEST(IsPlainPathComponent, RejectsAnythingThatIsNotOneName) {
  for (const char* bad : {"", ".", "..", "a/b", "..\\x", "/abs"}) {
    EXPECT_FALSE(is_plain_path_component(bad)) << bad;
  }
  // The length is given so that the NUL inside stays part of the view and is not taken as its end.
  EXPECT_FALSE(is_plain_path_component(std::string_view("a\0b", 3)));
  for (const char* good : {"aXy12", "...", ".hidden", "photo 1.jpg"}) {
    EXPECT_TRUE(is_plain_path_component(good)) << good;
  }
}

}  // namespace
}  // namespace mirava
