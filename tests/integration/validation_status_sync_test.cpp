// The validation status sync against the sandbox, in process: paged reads, the join on
// `_uuid`, the bulk updates in chunks and group after group, and the counters.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.hpp"
#include "sync_fixtures.hpp"
#include "transfer/validation_status.hpp"

namespace mirava::testing {
namespace {

using namespace sync_fixtures;
using validation_status::sync_validation_statuses;

// The three status uids the counter block lists, in its order: on hold, not approved, approved.
const char* const kOnHold = "validation_status_on_hold";
const char* const kNotApproved = "validation_status_not_approved";
const char* const kApproved = "validation_status_approved";
// Path of the destination's bulk status update; updates_sent keeps only PATCH requests to it.
const char* const kUpdates = "/api/v2/assets/aDst/data/validation_statuses.json";

// Takes the submission by value, so the caller's object keeps no status and the copy gets the uid.
json with_status(json submission, const std::string& uid) {
  submission["validation_status"] = uid;
  return submission;
}

// Each update's ids and status, in the order sent.
std::vector<std::pair<std::vector<std::string>, std::string>> updates_sent(Sandbox& sandbox) {
  std::vector<std::pair<std::vector<std::string>, std::string>> updates;
  // Each logged PATCH body is JSON text whose "payload" holds the id list and the uid under the
  // dotted key "validation_status.uid"; `at` throws if either is absent, which fails the test.
  for (const json& r : requests_to(sandbox, "PATCH", kUpdates)) {
    const json payload = json::parse(r["body"].get<std::string>()).at("payload");
    updates.emplace_back(payload.at("submission_ids").get<std::vector<std::string>>(),
                         payload.at("validation_status.uid").get<std::string>());
  }
  return updates;
}

// Matches the destination copy by `_uuid`, not `_id`. A status object without "uid" gives "", and
// a uuid the destination lacks gives "<missing>".
std::string status_of(Sandbox& sandbox, const std::string& uuid) {
  for (const json& s : submissions_of(sandbox, "aDst")) {
    if (s["_uuid"] == uuid)
      return s["validation_status"].value("uid", "");
  }
  return "<missing>";
}

// The exact block the sync prints: a dashed line, the three known statuses with their counts, then
// `more` (lines for other statuses), then a dashed line. For example, counters(0, 0, 45) ends with
// "validation_status_approved: 45\n-----------\n".
std::string counters(long long on_hold, long long not_approved, long long approved,
                     const std::string& more = "") {
  return "-----------\nvalidation_status_on_hold: " + std::to_string(on_hold) +
         "\nvalidation_status_not_approved: " + std::to_string(not_approved) +
         "\nvalidation_status_approved: " + std::to_string(approved) + "\n" + more +
         "-----------\n";
}

// 45 approved source submissions, all on the destination in reverse order (so the
// destination's `_id` of the k-th is 46 - k); one source submission without a status whose
// copy is on hold; one approved source submission the destination lacks.
json forty_five_seed() {
  json src = json::array();
  json dest = json::array();
  // Source ids follow push order, so the k-th pushed has uuid_for(k).
  for (int k = 1; k <= 45; ++k)
    src.push_back(with_status(submission("aSrc", uuid_for(k)), kApproved));
  // No status: the sync sends nothing for it, and its on-hold copy on the destination must stay as
  // it is.
  src.push_back(submission("aSrc", uuid_for(46)));
  // Approved but absent from the destination: it has no join partner, so it is neither sent nor
  // counted.
  src.push_back(with_status(submission("aSrc", uuid_for(47)), kApproved));
  // Pushed in reverse, so uuid_for(1) gets destination `_id` 45 and uuid_for(45) gets 1; a join on
  // ids instead of `_uuid` would send the wrong ids.
  for (int k = 45; k >= 1; --k)
    dest.push_back(submission("aDst", uuid_for(k)));
  dest.push_back(with_status(submission("aDst", uuid_for(46)), kOnHold));
  return two_projects(src, dest);
}

class FortyFiveMatched : public InProcessRun {
 protected:
  FortyFiveMatched() : InProcessRun(forty_five_seed()) {}
};

TEST_F(FortyFiveMatched, UpdatesInChunksOfTwentyInSourceOrder) {
  CoutCapture out;
  // Chunk size 20, page size 5000, so each side is read in one page.
  sync_validation_statuses(*run_, 20, 5000);

  std::vector<std::string> expected_ids;
  // Destination ids in source order: k = 1 gives "45" and k = 45 gives "1". They are strings, as
  // sent in the payload.
  for (int k = 1; k <= 45; ++k)
    expected_ids.push_back(std::to_string(46 - k));
  const auto updates = updates_sent(sandbox_);
  // 45 matched ids in chunks of 20 make 20 + 20 + 5, so three requests.
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].first,
            std::vector<std::string>(expected_ids.begin(), expected_ids.begin() + 20));
  EXPECT_EQ(updates[1].first,
            std::vector<std::string>(expected_ids.begin() + 20, expected_ids.begin() + 40));
  EXPECT_EQ(updates[2].first,
            std::vector<std::string>(expected_ids.begin() + 40, expected_ids.end()));
  for (const auto& update : updates)
    EXPECT_EQ(update.second, kApproved);

  // Only the 45 updated ones are counted: uuid_for(46) has no source status, and uuid_for(47) has
  // no copy.
  EXPECT_EQ(out.text(), counters(0, 0, 45));
  for (int k = 1; k <= 45; ++k)
    EXPECT_EQ(status_of(sandbox_, uuid_for(k)), kApproved) << k;
  // Its source has no status: the copy keeps its own.
  EXPECT_EQ(status_of(sandbox_, uuid_for(46)), kOnHold);
}

TEST_F(FortyFiveMatched, ReadsFollowTheServersNextAddressesAsTheyStand) {
  CoutCapture out;
  // Chunk size 100 exceeds the 45 matches, so one update; page size 20 forces several reads per
  // side.
  sync_validation_statuses(*run_, 100, 20);

  // 46 source records with a status in pages of 20, 46 destination records likewise.
  const auto src_reads = requests_to(sandbox_, "GET", "/api/v2/assets/aSrc/data");
  const auto dest_reads = requests_to(sandbox_, "GET", "/api/v2/assets/aDst/data");
  // 46 records in pages of 20 take 20 + 20 + 6, so three reads on each side.
  ASSERT_EQ(src_reads.size(), 3u);
  ASSERT_EQ(dest_reads.size(), 3u);
  for (const auto* reads : {&src_reads, &dest_reads}) {
    for (const json& r : *reads) {
      const std::string query = r["query"];
      // The parameters appear once: a `next` address is not given them a second time.
      EXPECT_EQ(query.find("format="), query.rfind("format=")) << query;
      EXPECT_NE(query.find("fields="), std::string::npos) << query;
      EXPECT_NE(query.find("limit=20"), std::string::npos) << query;
    }
  }
  // The source read carries a "query=" filter, which is why 46 records come back and not all 47.
  EXPECT_NE(src_reads[0]["query"].get<std::string>().find("query="), std::string::npos);
  EXPECT_EQ(updates_sent(sandbox_).size(), 1u);
  EXPECT_EQ(updates_sent(sandbox_)[0].first.size(), 45u);
  EXPECT_EQ(out.text(), counters(0, 0, 45));
}

TEST_F(FortyFiveMatched, CountersShowWhatTheServerReports) {
  // Only the second PATCH is answered this way: it succeeds, but its detail reports 7 instead of
  // the 20 sent.
  sandbox_.add_fault({{"method", "PATCH"},
                      {"path", kUpdates},
                      {"occurrences", {2}},
                      {"status", 200},
                      {"body", R"({"detail": "7 submissions have been updated"})"}});
  CoutCapture out;
  sync_validation_statuses(*run_, 20, 5000);
  // The counter takes each update's number from the server's detail: 20 + 7 + 5 = 32, not 45.
  EXPECT_EQ(out.text(), counters(0, 0, 20 + 7 + 5));
}

TEST_F(FortyFiveMatched, ARefusedUpdateEndsTheSyncWithoutCounters) {
  // The second PATCH is refused with 400; the first has already gone through.
  sandbox_.add_fault(
      {{"method", "PATCH"}, {"path", kUpdates}, {"occurrences", {2}}, {"status", 400}});
  CoutCapture out;
  EXPECT_THROW(sync_validation_statuses(*run_, 20, 5000), Failure);
  // The counter block is printed only after every update, so a failure midway prints nothing.
  EXPECT_EQ(out.text(), "");
  // The first chunk stays applied.
  EXPECT_EQ(status_of(sandbox_, uuid_for(1)), kApproved);
  // uuid_for(45) has destination id 1, which is in the third chunk and never sent, so its copy
  // still has no status.
  EXPECT_EQ(status_of(sandbox_, uuid_for(45)), "");
}

TEST_F(FortyFiveMatched, AChunkSizeBelowOneIsRefusedBeforeAnyRequest) {
  // A chunk size of 0 throws before any read; the empty request log shows the check comes first.
  EXPECT_THROW(sync_validation_statuses(*run_, 0, 5000), Failure);
  EXPECT_TRUE(sandbox_.requests().empty()) << sandbox_.requests().dump();
}

// Statuses interleaved in the source; an unknown status; one the destination lacks.
json mixed_seed() {
  // Status of uuid_for(k) is statuses[k - 1]: not approved at 1, 3 and 5, approved at 2 and 4, a
  // custom status at 6, and at 7 one whose submission has no copy.
  const char* const statuses[] = {kNotApproved,
                                  kApproved,
                                  kNotApproved,
                                  kApproved,
                                  kNotApproved,
                                  "validation_status_custom",
                                  "validation_status_unmatched"};
  json src = json::array();
  json dest = json::array();
  for (int k = 1; k <= 7; ++k) {
    src.push_back(with_status(submission("aSrc", uuid_for(k)), statuses[k - 1]));
    // uuid_for(7) is left off the destination, so its status is met but matches nothing.
    if (k != 7)
      dest.push_back(submission("aDst", uuid_for(k)));
  }
  return two_projects(src, dest);
}

class MixedStatuses : public InProcessRun {
 protected:
  MixedStatuses() : InProcessRun(mixed_seed()) {}
};

TEST_F(MixedStatuses, GroupAfterGroupInTheOrderFirstMet) {
  CoutCapture out;
  // Chunk size 2 splits the three not-approved ids into two requests.
  sync_validation_statuses(*run_, 2, 5000);

  using Update = std::pair<std::vector<std::string>, std::string>;
  // Groups are sent in the order their status first appears (not approved at k = 1, approved at k
  // = 2, custom at k = 6), each chunked by 2: {1, 3}, {5}, then {2, 4}, then {6}. The unmatched
  // status sends nothing.
  EXPECT_EQ(updates_sent(sandbox_), (std::vector<Update>{{{"1", "3"}, kNotApproved},
                                                         {{"5"}, kNotApproved},
                                                         {{"2", "4"}, kApproved},
                                                         {{"6"}, "validation_status_custom"}}));
  // Unknown statuses are counted after the known ones, in the order first met.
  EXPECT_EQ(out.text(), counters(0, 3, 2,
                                 "validation_status_custom: 1\n"
                                 "validation_status_unmatched: 0\n"));
  EXPECT_EQ(status_of(sandbox_, uuid_for(6)), "validation_status_custom");
}

class NoStatuses : public InProcessRun {
 protected:
  // The only source submission has no status, and its copy is on hold.
  NoStatuses()
      : InProcessRun(
            two_projects(json::array({submission("aSrc", uuid_for(1))}),
                         json::array({with_status(submission("aDst", uuid_for(1)), kOnHold)}))) {}
};

TEST_F(NoStatuses, NothingIsSentButTheDestinationIsStillRead) {
  CoutCapture out;
  sync_validation_statuses(*run_, 20, 5000);
  EXPECT_EQ(out.text(), counters(0, 0, 0));
  EXPECT_TRUE(updates_sent(sandbox_).empty());
  // The destination is read once even though nothing is to be sent.
  EXPECT_EQ(requests_to(sandbox_, "GET", "/api/v2/assets/aDst/data").size(), 1u);
  // With no source status, the copy keeps its own.
  EXPECT_EQ(status_of(sandbox_, uuid_for(1)), kOnHold);
}

}  // namespace
}  // namespace mirava::testing
