#include <gtest/gtest.h>

#include <string>

#include "transfer/media.hpp"

namespace {

using mirava::media::download_address;
using mirava::media::get_filename;
using mirava::media::get_params;

TEST(MediaGetFilename, TakesTheLastSlashSeparatedSegment) {
  EXPECT_EQ(get_filename("owner/attachments/f1/3b9c/photo_1.jpg"), "photo_1.jpg");
  EXPECT_EQ(get_filename("photo_1.jpg"), "photo_1.jpg");
  EXPECT_EQ(get_filename("dir/"), "");
  EXPECT_EQ(get_filename("/abs"), "abs");
  EXPECT_EQ(get_filename(""), "");
  // Only "/" separates; a backslash stays in the name (and is refused later as a path).
  EXPECT_EQ(get_filename("a/b\\c.jpg"), "b\\c.jpg");
}

TEST(MediaDownloadAddress, RemovesOnlyATrailingFormatJsonSuffix) {
  const std::string base = "https://kc.example.org/media/original?media_file=a%2Fb.jpg";
  EXPECT_EQ(download_address(base + "?format=json"), base);
  EXPECT_EQ(download_address(base), base);
  EXPECT_EQ(download_address("https://x/f.jpg?format=json"), "https://x/f.jpg");
  // Near misses are left exactly as they are.
  EXPECT_EQ(download_address("https://x/f.jpg&format=json"), "https://x/f.jpg&format=json");
  EXPECT_EQ(download_address("https://x/f.jpg?format=jsonp"), "https://x/f.jpg?format=jsonp");
  EXPECT_EQ(download_address("https://x/f.jpg?format=json?format=json"),
            "https://x/f.jpg?format=json");
  EXPECT_EQ(download_address("https://x/f.jpg?format=JSON"), "https://x/f.jpg?format=JSON");
}

TEST(MediaGetParams, PagesAsJsonWithTheLimitAndAnOptionalQuery) {
  const auto plain = get_params(1000, "");
  EXPECT_EQ(plain.dump(), R"({"format":"json","limit":1000})");

  const std::string query = R"({"_uuid": {"$in": ["a", "b"]}})";
  const auto filtered = get_params(250, query);
  EXPECT_EQ(filtered.dump(),
            R"({"format":"json","limit":250,"query":)" + nlohmann::json(query).dump() + "}");
  // The query stays text (JSON carried inside a value), not a nested object.
  EXPECT_TRUE(filtered["query"].is_string());
}

}  // namespace
