// The attachment cache against the sandbox: what is fetched, where it lands, what is printed,
// what is skipped, and what a failed or broken-off download leaves behind.

#include <gtest/gtest.h>

#include "errors.hpp"
#include "media_asset_fixtures.hpp"
#include "transfer/asset.hpp"
#include "transfer/media.hpp"

namespace mirava::testing::media_asset {
namespace {

// Bytes a text file would mangle: NUL, CR LF, high bytes.
const std::string kPhoto = std::string("\xff\xd8\xff\xe0JFIF\0\r\n\x80photo-one\xff\xd9", 21);
// Plain ASCII content, so its byte comparison checks only that the file lands under its own name
// in the right folder.
const std::string kSketch = "PNG-sketch-bytes";
const std::string kDoc = "%PDF-1.4 tiny";

// Submission 1 has two attachments and submission 3 has one, which makes three downloads in all.
// Submission 2 has none. The destination project aDst is empty, and get_media here reads only the
// source.
json three_submissions_seed() {
  json photo = {{"filename", "photo_1.jpg"},
                {"data_base64", asset::base64_encode(kPhoto)},
                {"mimetype", "image/jpeg"}};
  json src = project(
      "aSrc", "alice",
      json::array(
          {submission("aSrc", uuid_for(1), json::array({photo, attachment("sketch.png", kSketch)})),
           submission("aSrc", uuid_for(2)),
           submission("aSrc", uuid_for(3), json::array({attachment("doc.pdf", kDoc)}))}));
  return {{"accounts", accounts()},
          {"projects", json::array({src, project("aDst", "bob", json::array())})}};
}

// The requests for pages of the source's submission list, in order.
std::vector<json> page_requests(Sandbox& sandbox) {
  // The list step may ask for the address with or without a trailing slash, so both forms are
  // matched. Download paths such as /api/v2/assets/aSrc/data/1/attachments/1/ never match, because
  // the comparison is exact.
  std::vector<json> pages;
  for (const json& r : sandbox.requests()) {
    const std::string path = r["path"];
    if (path == "/api/v2/assets/aSrc/data" || path == "/api/v2/assets/aSrc/data/")
      pages.push_back(r);
  }
  return pages;
}

// Each test in this group starts from the three-submission seed and calls create_config before its
// first get_media.
class MediaCacheTest : public InProcessRun {
 protected:
  MediaCacheTest() : InProcessRun(three_submissions_seed(), "media-cache") {}
};

TEST_F(MediaCacheTest, FillsTheCacheWithExactBytesAndOneDotPerDownload) {
  create_config();
  media::get_media(run());

  // Three downloads (two for submission 1, one for submission 3) print one dot each. The single
  // listing page then ends the line.
  EXPECT_EQ(take_output(), "...\n");
  // Comparing the whole byte string catches any text-mode conversion of the NUL, the CR LF or the
  // high bytes in kPhoto.
  EXPECT_EQ(read_bytes(cache() / uuid_for(1) / "photo_1.jpg"), kPhoto);
  EXPECT_EQ(read_bytes(cache() / uuid_for(1) / "sketch.png"), kSketch);
  EXPECT_EQ(read_bytes(cache() / uuid_for(3) / "doc.pdf"), kDoc);
  EXPECT_FALSE(fs::exists(cache() / uuid_for(2)))
      << "a submission without attachments gets no folder";
  // Exactly the two attachment names are present, so no temporary file is left beside them.
  EXPECT_EQ(entries_of(cache() / uuid_for(1)),
            (std::vector<std::string>{"photo_1.jpg", "sketch.png"}));

  // The values the step leaves in the source set for the rest of the run.
  const json& src = Config::instance().src;
  // These are the values that get_media with no extra arguments leaves behind. They match the four
  // that AQueryLimitsTheStepToTheChosenSubmissions passes explicitly.
  EXPECT_EQ(src["params"], json::parse(R"({"format": "json", "limit": 1000})"));
  EXPECT_EQ(src["verbosity"], 0);
  EXPECT_EQ(src["chunk_size"], 1024);
  EXPECT_EQ(src["throttle"], 0.1);
}

TEST_F(MediaCacheTest, RequestsDownloadsWithoutTheFormatSuffixAndWithoutParameters) {
  create_config();
  // The listing must give at least one address with the suffix for this test to mean anything.
  http::Request list;
  list.url = Config::instance().src["data_url"].get<std::string>();
  list.headers = {{"Authorization", "Token tok-alice"}};
  // The listing is fetched directly with alice's token. The closing quote in the search text
  // requires an address that ends in the suffix, not one that merely contains it.
  const std::string listing = http::checked(list, http::Limits{}).body;
  ASSERT_NE(listing.find("/?format=json\""), std::string::npos) << listing;
  // This clears the log so that the manual listing fetch above is not counted as a page request
  // below.
  sandbox_.clear_requests();

  media::get_media(run());

  const auto pages = page_requests(sandbox_);
  const auto downloads = requests_matching(sandbox_, "GET", "/attachments/");
  // There are three downloads, matching the three attachments of the seed, and each is sent with
  // an empty query and the source token.
  ASSERT_EQ(downloads.size(), 3u);
  for (const json& request : downloads) {
    EXPECT_EQ(request["query"], "") << request.dump();
    EXPECT_EQ(request["headers"]["Authorization"], "Token tok-alice");
  }
  // One page suffices, because all three submissions fit within the limit of 1000.
  ASSERT_EQ(pages.size(), 1u);
  const std::string page_query = pages[0]["query"];
  EXPECT_NE(page_query.find("format=json"), std::string::npos) << page_query;
  EXPECT_NE(page_query.find("limit=1000"), std::string::npos) << page_query;
}

TEST_F(MediaCacheTest, CachedFilesAreNeitherFetchedNorCountedAgain) {
  create_config();
  media::get_media(run());
  // This discards the first run's "...\n", so the assertion below sees only the second run's
  // output.
  take_output();
  fs::remove(cache() / uuid_for(1) / "sketch.png");
  // A file the user already has under that name is left as it is.
  write_text(cache() / uuid_for(3) / "doc.pdf", "local copy");
  sandbox_.clear_requests();

  media::get_media(run());

  // Only sketch.png is missing under its name, so one fetch and one dot follow. doc.pdf is skipped
  // because its name exists, whatever its content.
  EXPECT_EQ(take_output(), ".\n");
  const auto downloads = requests_matching(sandbox_, "GET", "/attachments/");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(read_bytes(cache() / uuid_for(1) / "sketch.png"), kSketch);
  EXPECT_EQ(read_bytes(cache() / uuid_for(3) / "doc.pdf"), "local copy");
}

TEST_F(MediaCacheTest, AQueryLimitsTheStepToTheChosenSubmissions) {
  create_config();
  // This is a filter of the form {"_uuid": {"$in": [<uuid 3>]}}, which selects submission 3 only.
  const std::string query = R"({"_uuid": {"$in": [")" + uuid_for(3) + R"("]}})";
  media::get_media(run(), 0, 1024, 0.1, 1000, query);

  // One dot for doc.pdf, and submission 1 gets no folder, because it is never listed.
  EXPECT_EQ(take_output(), ".\n");
  EXPECT_TRUE(fs::exists(cache() / uuid_for(3) / "doc.pdf"));
  EXPECT_FALSE(fs::exists(cache() / uuid_for(1)));
  // The query string is stored unchanged under params["query"].
  EXPECT_EQ(Config::instance().src["params"]["query"], query);
}

TEST_F(MediaCacheTest, AFailedDownloadPrintsItsDotAndLeavesNothingForALaterRun) {
  create_config();
  // Submission 1's attachments are the first two the server numbered.
  sandbox_.add_fault(
      {{"method", "GET"}, {"path", "/api/v2/assets/aSrc/data/1/attachments/1/"}, {"status", 404}});
  media::get_media(run());

  // The failed photo download still prints its dot, so the output is the same three dots as a
  // successful run.
  EXPECT_EQ(take_output(), "...\n");
  EXPECT_EQ(entries_of(cache() / uuid_for(1)), (std::vector<std::string>{"sketch.png"}))
      << "no file, and no temporary file, for the failed download";

  sandbox_.clear_faults();
  // The earlier failure left no file under photo_1.jpg, so this run fetches only the photo and
  // prints a single dot.
  media::get_media(run());
  EXPECT_EQ(take_output(), ".\n");
  EXPECT_EQ(read_bytes(cache() / uuid_for(1) / "photo_1.jpg"), kPhoto);
}

TEST_F(MediaCacheTest, ASubmissionWhoseDownloadsAllFailKeepsAnEmptyFolder) {
  create_config();
  // The ** pattern covers every attachment path of submission 3.
  sandbox_.add_fault({{"path", "/api/v2/assets/aSrc/data/3/attachments/**"}, {"status", 500}});
  media::get_media(run());

  EXPECT_EQ(take_output(), "...\n");
  // The folder is created before the downloads, so it stays even when every download into it
  // fails.
  ASSERT_TRUE(fs::is_directory(cache() / uuid_for(3)));
  EXPECT_TRUE(entries_of(cache() / uuid_for(3)).empty());
}

TEST_F(MediaCacheTest, AFailedListingEndsTheStepSilently) {
  create_config();
  sandbox_.add_fault({{"path", "/api/v2/assets/aSrc/data"}, {"status", 403}});
  // A failed listing does not throw, unlike the broken-off download in MediaBrokenDownloadTest.
  // The step just returns.
  media::get_media(run());

  EXPECT_EQ(take_output(), "");
  // No output appears and the cache root is not created, because no folder is made before a
  // listing succeeds.
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(MediaCacheTest, CleanupRemovesOnlyTheSourceProjectsFolder) {
  create_config();
  media::get_media(run());
  take_output();
  // This is another project's folder under the same cache root, which del_media must leave alone.
  fs::create_directories(cache("aOther") / "x");

  media::del_media(run());
  // The cleanup line is printed only when there is a folder to remove.
  EXPECT_EQ(take_output(), "🧹 Cleaning up media (pass `--keep-media` to prevent cleanup).\n");
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_TRUE(fs::is_directory(cache("aOther") / "x"));

  media::del_media(run());
  EXPECT_EQ(take_output(), "") << "nothing to clean, nothing printed";
}

// A large attachment whose body the server cuts off on every try.
json large_attachment_seed(const std::string& bytes) {
  json src = project(
      "aSrc", "alice",
      json::array({submission("aSrc", uuid_for(1),
                              json::array({{{"filename", "big.bin"},
                                            {"data_base64", asset::base64_encode(bytes)}}}))}));
  return {{"accounts", accounts()},
          {"projects", json::array({src, project("aDst", "bob", json::array())})}};
}

// Deterministic bytes that do not repeat with a period of 256, so a truncated or shifted copy
// cannot compare equal. For example, i=2 gives 262 & 0xff = 6, and i=251 gives (32881 + 1) & 0xff
// = 114.
std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

class MediaBrokenDownloadTest : public InProcessRun {
 protected:
  MediaBrokenDownloadTest()
      : InProcessRun(large_attachment_seed(patterned_bytes(60000)), "media-broken") {}
};

TEST_F(MediaBrokenDownloadTest, ABrokenOffDownloadFailsTheRunAndLeavesNoPartialFile) {
  create_config();
  // The server stops each body after 20000 of the 60000 bytes.
  sandbox_.add_fault(
      {{"path", "/api/v2/assets/aSrc/data/1/attachments/**"}, {"cut_after_bytes", 20000}});

  // A cut-off body throws Failure, unlike a 404 or 500 status, which only prints a dot.
  EXPECT_THROW(media::get_media(run()), Failure);
  const fs::path folder = cache() / uuid_for(1);
  ASSERT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(entries_of(folder).empty()) << "neither the final name nor a temporary file stays";

  // The next run finds nothing under the final name and fetches the whole file.
  sandbox_.clear_faults();
  // The configuration is set up afresh before the second run, as at the start of each test.
  create_config();
  // This drops whatever the failed run printed before this run's output is checked.
  take_output();
  media::get_media(run());
  EXPECT_EQ(take_output(), ".\n");
  EXPECT_EQ(read_bytes(folder / "big.bin"), patterned_bytes(60000));
}

// Three submissions over pages of two: the dots of the whole chain, then one line break per page.
json paged_seed() {
  json submissions = json::array();
  for (int n = 1; n <= 3; ++n) {
    submissions.push_back(submission(
        "aSrc", uuid_for(n),
        json::array({attachment("f" + std::to_string(n) + ".txt", "file " + std::to_string(n))})));
  }
  // The server's max_page_size of 2 overrides the step's limit of 1000, so the three submissions
  // span two pages.
  return {{"server", {{"max_page_size", 2}}},
          {"accounts", accounts()},
          {"projects", json::array({project("aSrc", "alice", submissions),
                                    project("aDst", "bob", json::array())})}};
}

class MediaPagingTest : public InProcessRun {
 protected:
  MediaPagingTest() : InProcessRun(paged_seed(), "media-paging") {}
};

TEST_F(MediaPagingTest, DotsOfAllPagesComeFirstThenOneLineBreakPerPage) {
  create_config();
  media::get_media(run());

  // All three dots come first, followed by one line break for each of the two pages.
  EXPECT_EQ(take_output(), "...\n\n");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(read_bytes(cache() / uuid_for(n) / ("f" + std::to_string(n) + ".txt")),
              "file " + std::to_string(n));
  }
  // The following page is asked with the parameters again.
  std::vector<std::string> queries;
  for (const json& r : page_requests(sandbox_))
    queries.push_back(r["query"]);
  ASSERT_EQ(queries.size(), 2u);
  // start=2 shows that the second page begins after the first two, and format=json shows that the
  // parameters are sent again.
  EXPECT_NE(queries[1].find("start=2"), std::string::npos) << queries[1];
  EXPECT_NE(queries[1].find("format=json"), std::string::npos) << queries[1];
}

json empty_seed() {
  return {{"accounts", accounts()},
          {"projects", json::array({project("aSrc", "alice", json::array()),
                                    project("aDst", "bob", json::array())})}};
}

class MediaEmptyProjectTest : public InProcessRun {
 protected:
  MediaEmptyProjectTest() : InProcessRun(empty_seed(), "media-empty") {}
};

TEST_F(MediaEmptyProjectTest, NoSubmissionsMeansOneFetchAndNoOutputAtAll) {
  create_config();
  // With no submissions, get_media creates no folder, so del_media finds nothing to remove and
  // prints nothing.
  media::get_media(run());
  media::del_media(run());

  EXPECT_EQ(take_output(), "") << "the run's next line continues the heading";
  // Even an empty project is listed once.
  EXPECT_EQ(page_requests(sandbox_).size(), 1u);
  EXPECT_FALSE(fs::exists(cache()));
}

// Names from the server that would reach outside one folder of the cache are never used.
json unsafe_names_seed() {
  // The identifier "../../escaped" would leave the cache if used as a folder name. The names ".."
  // and "a\\b.txt" would leave or break a single folder.
  json src = project(
      "aSrc", "alice",
      json::array({submission("aSrc", "../../escaped", json::array({attachment("x.txt", "x")})),
                   submission("aSrc", uuid_for(1),
                              json::array({attachment("..", "dots"), attachment("a\\b.txt", "bs"),
                                           attachment("ok.txt", "fine")}))}));
  return {{"accounts", accounts()},
          {"projects", json::array({src, project("aDst", "bob", json::array())})}};
}

class MediaUnsafeNamesTest : public InProcessRun {
 protected:
  MediaUnsafeNamesTest() : InProcessRun(unsafe_names_seed(), "media-unsafe") {}
};

TEST_F(MediaUnsafeNamesTest, UnusableIdentifiersAndFileNamesAreSkippedLikeCachedFiles) {
  create_config();
  media::get_media(run());

  EXPECT_EQ(take_output(), ".\n") << "only ok.txt is downloaded";
  // The unusable identifier gets no folder at all, so only submission 1's folder exists.
  EXPECT_EQ(entries_of(cache()), (std::vector<std::string>{uuid_for(1)}));
  EXPECT_EQ(entries_of(cache() / uuid_for(1)), (std::vector<std::string>{"ok.txt"}));
  EXPECT_FALSE(fs::exists(work() / "escaped"));
  EXPECT_FALSE(fs::exists(work() / "attachments" / "escaped"));
  // Skipped names are never fetched, so exactly one download request is made.
  EXPECT_EQ(requests_matching(sandbox_, "GET", "/attachments/").size(), 1u);
}

}  // namespace
}  // namespace mirava::testing::media_asset
