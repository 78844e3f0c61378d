#include "helpers/copies_record.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "support/temp_dir.hpp"

namespace mirava {
namespace {
namespace fs = std::filesystem;
using copies_record::Copy;

class CopiesRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::make_temp_dir("copies");
    path_ = root_ / ".log" / "copies.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  static Copy copy(const std::string& src_uid, const std::string& dest_uid,
                   const std::string& dest_server = "https://portal.example") {
    return Copy{"https://portal.example", src_uid, dest_server, dest_uid, "Survey " + dest_uid,
                "2024-05-14T08:03:51Z",   false};
  }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path root_;
  fs::path path_;
};

TEST_F(CopiesRecordTest, RemembersFindsTheLatestAndForgets) {
  EXPECT_TRUE(copies_record::read(path_).empty());
  EXPECT_FALSE(
      copies_record::find("https://portal.example", "aSrc", "https://portal.example", path_));

  // The folder is made when it is missing.
  copies_record::remember(copy("aSrc", "aOne"), path_);
  copies_record::remember(copy("aSrc", "aTwo"), path_);
  copies_record::remember(copy("aOther", "aThree"), path_);
  copies_record::remember(copy("aSrc", "aElsewhere", "https://portal.eu.example"), path_);

  auto found =
      copies_record::find("https://portal.example", "aSrc", "https://portal.example", path_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dest_uid, "aTwo");
  EXPECT_EQ(found->name, "Survey aTwo");
  EXPECT_EQ(found->when, "2024-05-14T08:03:51Z");
  EXPECT_FALSE(found->complete);

  // Addresses match without a trailing slash and whatever the case of scheme and host.
  found =
      copies_record::find("HTTPS://Portal.example/", "aSrc", "https://portal.eu.example//", path_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dest_uid, "aElsewhere");
  // The UID is case-sensitive.
  EXPECT_FALSE(
      copies_record::find("https://portal.example", "asrc", "https://portal.example", path_));

  // Remembering the same destination again updates it in place, and it stays the older one.
  Copy completed = copy("aSrc", "aOne");
  completed.complete = true;
  copies_record::remember(completed, path_);
  ASSERT_EQ(copies_record::read(path_).size(), 4u);
  EXPECT_TRUE(copies_record::read(path_)[0].complete);
  EXPECT_EQ(copies_record::find("https://portal.example", "aSrc", "https://portal.example", path_)
                ->dest_uid,
            "aTwo");

  // Forgetting the latest brings the earlier one back; forgetting what is not there changes
  // nothing.
  copies_record::forget("https://portal.example/", "aTwo", path_);
  found = copies_record::find("https://portal.example", "aSrc", "https://portal.example", path_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dest_uid, "aOne");
  EXPECT_TRUE(found->complete);
  const std::string before = text();
  copies_record::forget("https://portal.example", "aNever", path_);
  EXPECT_EQ(text(), before);
  EXPECT_EQ(copies_record::read(path_).size(), 3u);
}

TEST_F(CopiesRecordTest, KeepsTextAsItIsAndNoTemporaryFile) {
  Copy unusual = copy("aSrc", "aNew");
  unusual.name = "Enqu\u00eate \"m\u00e9nages\" \u2014 2024";
  copies_record::remember(unusual, path_);
  EXPECT_EQ(copies_record::read(path_).at(0).name, unusual.name);
  // Readable by a person, non-ASCII written as itself.
  EXPECT_NE(text().find("Enqu\u00eate"), std::string::npos);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path_.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(CopiesRecordTest, AFileThatIsNoRecordIsReportedNotReplaced) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"not JSON", "{\"copies\": [ broken"},
      {"no list", "{\"copies\": {}}"},
      {"a list alone", "[]"},
  };
  fs::create_directories(path_.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.text;
    try {
      copies_record::remember(copy("aSrc", "aNew"), path_);
      ADD_FAILURE() << "remembered over a file that is no record";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind(), FailureKind::local_file);
      EXPECT_NE(std::string(failure.what()).find(path_.string()), std::string::npos);
    }
    EXPECT_EQ(text(), c.text);
  }

  // Entries without the UIDs they are found by are skipped; the others are read.
  std::ofstream(path_, std::ios::binary | std::ios::trunc)
      << R"({"copies": [7, {"src_uid": "aSrc"}, {"src_server": "https://p", "src_uid": "aSrc",
            "dest_server": "https://p", "dest_uid": "aNew", "complete": "yes"}]})";
  const auto copies = copies_record::read(path_);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].dest_uid, "aNew");
  EXPECT_FALSE(copies[0].complete);
}

TEST_F(CopiesRecordTest, ALinkInItsPlaceIsNotFollowed) {
  fs::create_directories(path_.parent_path());
  const fs::path elsewhere = root_ / "elsewhere.json";
  std::ofstream(elsewhere) << R"({"copies": []})";
  fs::create_symlink(elsewhere, path_);
  EXPECT_THROW(copies_record::read(path_), Failure);
  EXPECT_THROW(copies_record::remember(copy("aSrc", "aNew"), path_), Failure);
  std::ifstream in(elsewhere);
  std::ostringstream out;
  out << in.rdbuf();
  EXPECT_EQ(out.str(), R"({"copies": []})");
}

TEST_F(CopiesRecordTest, LivesInTheLogFolderOfTheProgramFolder) {
  Config::set_base_dir(root_);
  EXPECT_EQ(copies_record::location(), root_ / ".log" / "copies.json");
  Config::set_base_dir({});
  const std::string now = copies_record::now_text();
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace mirava
