// Sync mode as a whole run of the real executable against the sandbox: the identifier reads,
// the chunk addresses, the attachment fetch per chunk, the headings and the optional syncs.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/run_env.hpp"
#include "support/url_text.hpp"
#include "sync_fixtures.hpp"
#include "utils/text.hpp"

namespace mirava::testing {
namespace {

using namespace sync_fixtures;

// The decoded queries of the chunk addresses, in the order requested.
std::vector<std::string> chunk_queries(Sandbox& sandbox) {
  // Requests to data.xml are the chunk addresses. They are percent-decoded so that assertions can
  // compare readable JSON text.
  std::vector<std::string> queries;
  for (const json& r : requests_to(sandbox, "GET", "/api/v2/assets/aSrc/data.xml")) {
    queries.push_back(percent_decode(r["query"].get<std::string>()));
  }
  return queries;
}

// The expected query term for a list of numbers is built with the same json_text used by the code
// under test. For example, {5} gives "query=" followed by the JSON text of {"_uuid": {"$in":
// ["00000000-0000-4000-8000-000000000005"]}}.
std::string in_query(const std::vector<int>& numbers) {
  json uuids = json::array();
  for (int n : numbers)
    uuids.push_back(uuid_for(n));
  return "query=" + json_text(json{{"_uuid", {{"$in", uuids}}}});
}

// This is a set, so the comparison ignores the order in which the destination holds its
// submissions.
std::set<std::string> uuids_of(Sandbox& sandbox, const std::string& asset_uid) {
  std::set<std::string> uuids;
  for (const json& s : submissions_of(sandbox, asset_uid))
    uuids.insert(s["_uuid"].get<std::string>());
  return uuids;
}

class SyncMode : public ::testing::Test {
 protected:
  // Every run of a SyncMode test reads one config, with alice's token on source aSrc and bob's
  // token on destination aDst.
  explicit SyncMode(const json& seed) : sandbox_(seed), env_("sync") {
    env_.write_config(sandbox_.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  }
  Sandbox sandbox_;
  RunEnv env_;
};

// Source 1..5; the destination holds 2, 4 and one of its own, 9.
json partly_copied_seed() {
  json src = json::array();
  for (int k = 1; k <= 5; ++k)
    src.push_back(submission("aSrc", uuid_for(k)));
  return two_projects(src,
                      json::array({submission("aDst", uuid_for(2)), submission("aDst", uuid_for(4)),
                                   submission("aDst", uuid_for(9))}));
}

class PartlyCopied : public SyncMode {
 protected:
  PartlyCopied() : SyncMode(partly_copied_seed()) {}
};

TEST_F(PartlyCopied, TransfersOnlyWhatTheDestinationLacksChunkByChunk) {
  // With 1, 3 and 5 missing and a chunk size of 2, the chunks are {1, 3} and {5}. The --limit
  // value appears only in the chunk addresses.
  const ProcessResult r = env_.run({"-N", "--sync", "-cs", "2", "-sm", "--limit", "300"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "🪪 Getting _uuid values from src and dest projects\n"
            "📨 Transferring submission data\n"
            "✅ " +
                uuid_for(1) +
                "\n"
                "✅ " +
                uuid_for(3) +
                "\n"
                "✅ " +
                uuid_for(5) +
                "\n"
                "✨ Done\n"
                "🧮 3\t✅ 3\t⚠️ 0\t❌ 0\n");

  const std::vector<std::string> queries = chunk_queries(sandbox_);
  ASSERT_EQ(queries.size(), 2u);
  // Each chunk address carries limit=300, followed by that chunk's identifiers in source order.
  EXPECT_EQ(queries[0], "limit=300&" + in_query({1, 3}));
  EXPECT_EQ(queries[1], "limit=300&" + in_query({5}));

  // Nothing is deleted: the destination's own submission stays.
  std::set<std::string> expected;
  for (int k : {1, 2, 3, 4, 5, 9})
    expected.insert(uuid_for(k));
  // The destination ends up with its original 2, 4 and 9 plus the copied 1, 3 and 5.
  EXPECT_EQ(uuids_of(sandbox_, "aDst"), expected);

  // Identifiers are read 1000 at a time, with the file names of each and nothing else.
  for (const char* path : {"/api/v2/assets/aSrc/data", "/api/v2/assets/aDst/data"}) {
    // Each project is read once, since its few submissions fit within one page of 1000.
    const auto reads = requests_to(sandbox_, "GET", path);
    ASSERT_EQ(reads.size(), 1u) << path;
    EXPECT_EQ(percent_decode(reads[0]["query"].get<std::string>()),
              "format=json&limit=1000&fields=[\"_uuid\", \"_attachments\"]");
  }
}

TEST_F(PartlyCopied, ASecondSyncFindsTheProjectsInSyncAndSkipsTheOptionalSyncs) {
  // The first run copies every missing submission, so the second finds no difference.
  ASSERT_EQ(env_.run({"-N", "--sync", "-sm", "-q"}).status, 0);
  // This clears the log so that only the second run's requests are checked.
  sandbox_.clear_requests();

  const ProcessResult r = env_.run({"-N", "--sync", "-sm", "-vs", "-ad"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "🪪 Getting _uuid values from src and dest projects\n👌 Projects are in-sync\n");
  // When the projects are in sync, there are no chunk requests, and neither of the two PATCH
  // requests below is sent, even though -vs and -ad are given.
  EXPECT_TRUE(chunk_queries(sandbox_).empty());
  EXPECT_TRUE(
      requests_to(sandbox_, "PATCH", "/api/v2/assets/aDst/data/validation_statuses.json").empty());
  EXPECT_TRUE(requests_to(sandbox_, "PATCH", "/api/v2/assets/aDst.json").empty());
}

// 45 source submissions, none of them copied yet. The first has an attachment, a status and
// analysis data; the destination's form takes analysis data.
json fresh_copy_seed() {
  json src = json::array();
  for (int k = 1; k <= 45; ++k)
    src.push_back(submission("aSrc", uuid_for(k)));
  // Only the first source submission has an attachment, so the media heading later carries a
  // single dot.
  src[0]["attachments"] = json::array({{{"filename", "photo.jpg"}, {"data", "JPEG"}}});
  src[0]["validation_status"] = "validation_status_approved";
  src[0]["supplemental_details"] = {{"q", {{"transcript", {{"value", "hi"}, {"note", "x"}}}}}};
  json seed = two_projects(src, json::array());
  // two_projects puts aSrc first, so this sets advanced_features on the source project.
  seed["projects"][0]["advanced_features"] = {{"transcript", {{"languages", {"en"}}}}};
  return seed;
}

class FreshCopy : public SyncMode {
 protected:
  FreshCopy() : SyncMode(fresh_copy_seed()) {}
};

TEST_F(FreshCopy, ThreeChunksWithAttachmentsThenBothOptionalSyncs) {
  // A chunk size of 20 over 45 missing submissions gives chunks 1–20, 21–40 and 41–45.
  const ProcessResult r = env_.run({"-N", "--sync", "-cs", "20", "-q", "-vs", "-ad"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // One attachment heading and one transfer heading; each chunk's fetch ends its page with a
  // line break, and the first downloads the one attachment.
  EXPECT_EQ(r.out,
            "🪪 Getting _uuid values from src and dest projects\n"
            "📸 Getting all submission media .\n"
            "📨 Transferring submission data\n"
            "\n"
            "\n"
            "✏️ Syncing validation statuses\n"
            "-----------\n"
            "validation_status_on_hold: 0\n"
            "validation_status_not_approved: 0\n"
            "validation_status_approved: 1\n"
            "-----------\n"
            "📶 Syncing analysis data\n"
            "📋 Creating analysis form in dest project\n"
            "📨 Transferring analyis data\n"
            "✅ " +
                uuid_for(1) +
                " (Analysis data)\n"
                "🧹 Cleaning up media (pass `--keep-media` to prevent cleanup).\n"
                "✨ Done\n"
                "🧮 45\t✅ 45\t⚠️ 0\t❌ 0\n");

  std::vector<int> first, second, third;
  for (int k = 1; k <= 20; ++k)
    first.push_back(k);
  for (int k = 21; k <= 40; ++k)
    second.push_back(k);
  for (int k = 41; k <= 45; ++k)
    third.push_back(k);
  const std::vector<std::string> queries = chunk_queries(sandbox_);
  ASSERT_EQ(queries.size(), 3u);
  // limit=5000 appears without a --limit option on the command line.
  EXPECT_EQ(queries[0], "limit=5000&" + in_query(first));
  EXPECT_EQ(queries[1], "limit=5000&" + in_query(second));
  EXPECT_EQ(queries[2], "limit=5000&" + in_query(third));

  // Each chunk's attachment fetch reads that chunk's submissions only.
  std::vector<std::string> media_reads;
  for (const json& req : requests_to(sandbox_, "GET", "/api/v2/assets/aSrc/data")) {
    const std::string query = percent_decode(req["query"].get<std::string>());
    // A "$in" in the query tells a per-chunk attachment read apart from the identifier read, which
    // asks for _uuid and _attachments only.
    if (query.find("$in") != std::string::npos)
      media_reads.push_back(query);
  }
  ASSERT_EQ(media_reads.size(), 3u);
  EXPECT_NE(media_reads[0].find(in_query(first)), std::string::npos) << media_reads[0];
  // Only the first and third reads are checked against their chunks.
  EXPECT_NE(media_reads[2].find(in_query(third)), std::string::npos) << media_reads[2];

  const json dest = submissions_of(sandbox_, "aDst");
  ASSERT_EQ(dest.size(), 45u);
  EXPECT_EQ(dest[0]["_uuid"], uuid_for(1));
  EXPECT_EQ(dest[0]["attachments"].size(), 1u);
  // The plain status string in the source seed arrives as an object whose uid holds that string.
  EXPECT_EQ(dest[0]["validation_status"]["uid"], "validation_status_approved");
  // The note beside the transcript value is not carried over.
  EXPECT_EQ(dest[0]["supplemental_details"],
            json::parse(R"({"q": {"transcript": {"value": "hi"}}})"));
}

TEST_F(FreshCopy, WithoutAttachmentsTheTransferHeadingComesFirst) {
  const ProcessResult r = env_.run({"-N", "--sync", "-cs", "20", "-q", "-sm"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "🪪 Getting _uuid values from src and dest projects\n"
            "📨 Transferring submission data\n"
            "✨ Done\n"
            "🧮 45\t✅ 45\t⚠️ 0\t❌ 0\n");
  // Without attachments, there is still one chunk address per chunk.
  EXPECT_EQ(chunk_queries(sandbox_).size(), 3u);
  for (const json& req : requests_to(sandbox_, "GET", "/api/v2/assets/aSrc/data")) {
    // No source read carries a "$in" filter, so no attachment fetch takes place.
    EXPECT_EQ(percent_decode(req["query"].get<std::string>()).find("$in"), std::string::npos);
  }
}

TEST_F(FreshCopy, AChunkSizeBelowOneIsRefusedByTheCommandLine) {
  const ProcessResult r = env_.run({"-N", "--sync", "-cs", "0"});
  // Status 2 with no request at all shows that the command line is refused before any network
  // access.
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(sandbox_.requests().empty());
}

}  // namespace
}  // namespace mirava::testing
