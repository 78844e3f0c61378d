// The analysis data sync against the sandbox, in process: the form copy, the paged reads, the
// cleaned posts and their two kinds of line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.hpp"
#include "sync_fixtures.hpp"
#include "transfer/analysis.hpp"
#include "transfer/check.hpp"
#include "utils/text.hpp"

namespace mirava::testing {
namespace {

using namespace sync_fixtures;
using analysis::sync_analysis_data;

// Path of the destination's analysis posts; posted_bodies and the fault rules below pick requests
// by it.
const char* const kPosts = "/advanced_submission_post/aDst";

// Set on the source project only. The form copy must PATCH exactly this to the destination, and
// the destination's state must hold it afterwards.
const json kAdvancedFeatures = json::parse(R"({"transcript": {"languages": ["en"]},
  "qual": {"qual_survey": [{"type": "qual_select_one", "uuid": "u1", "xpath": "q1"}]}})");

// Submission 1's raw analysis data. Set beside kWorkedExampleCleaned, it shows the cleaning: every
// "note" goes, a select_one value becomes its uuid ("c1"), and a select_multiple list keeps only
// the uuids (["c2"]). An empty qual_text value stays, while {"note": "x"} and 0 drop out of the
// list and "keep" stays. q2, which held only a note, disappears.
const json kWorkedExample =
    json::parse(R"({"q1": {"a": {"value": "hello", "languageCode": "en", "note": "x"},
  "b": [{"type": "qual_select_one", "uuid": "u1", "note": "x", "val": {"uuid": "c1", "extra": {"en": "Yes"}}},
        {"type": "qual_select_multiple", "uuid": "u2", "val": [{"uuid": "c2"}, {"value": 3}, {"extra": {"en": "B"}}]},
        {"type": "qual_text", "uuid": "u3", "val": ""}, {"note": "x"}, 0, "keep"]},
  "q2": {"a": {"note": "x"}}, "note": "x"})");

// What submission 1's data must become, both in its post and in the destination's stored
// supplemental_details.
const json kWorkedExampleCleaned =
    json::parse(R"({"q1": {"a": {"value": "hello", "languageCode": "en"},
  "b": [{"type": "qual_select_one", "uuid": "u1", "val": "c1"},
        {"type": "qual_select_multiple", "uuid": "u2", "val": ["c2"]},
        {"type": "qual_text", "uuid": "u3", "val": ""}, "keep"]}})");

// Takes the submission by value so the fixture helper's result can be extended in place and
// returned.
json with_details(json submission, const json& details) {
  submission["supplemental_details"] = details;
  return submission;
}

// 1: the worked example; 2: no analysis data; 3: data that clean to nothing; 4 and 5: a
// transcript each. The destination holds all five.
json analysis_seed() {
  // Order matters: the expected lines and posts follow uuid_for(1) to uuid_for(5) in this order.
  json src =
      json::array({with_details(submission("aSrc", uuid_for(1)), kWorkedExample),
                   submission("aSrc", uuid_for(2)),
                   with_details(submission("aSrc", uuid_for(3)), {{"note", "x"}}),
                   with_details(submission("aSrc", uuid_for(4)),
                                json::parse(R"({"q1": {"transcript": {"value": "four"}}})")),
                   with_details(submission("aSrc", uuid_for(5)),
                                json::parse(R"({"q1": {"transcript": {"value": "five"}}})"))});
  // Plain copies of all five, so each post has a submission to attach to.
  json dest = json::array();
  for (int k = 1; k <= 5; ++k)
    dest.push_back(submission("aDst", uuid_for(k)));
  // Index 0 is the source and index 1 the destination, as the first test checks.
  json seed = two_projects(src, dest);
  seed["projects"][0]["advanced_features"] = kAdvancedFeatures;
  return seed;
}

class AnalysisSync : public InProcessRun {
 protected:
  AnalysisSync() : InProcessRun(analysis_seed()) {}

  // One parsed body per POST to kPosts, in the order the sandbox received them.
  std::vector<json> posted_bodies() {
    std::vector<json> bodies;
    for (const json& r : requests_to(sandbox_, "POST", kPosts)) {
      bodies.push_back(json::parse(r["body"].get<std::string>()));
    }
    return bodies;
  }
};

TEST_F(AnalysisSync, CopiesTheFormAndPostsEachSubmissionsCleanedData) {
  CoutCapture out;
  sync_analysis_data(*run_, 5000);

  // Submission 2 gets no line because it has no data, while 3 does, although its data clean to
  // nothing.
  EXPECT_EQ(out.text(),
            "📋 Creating analysis form in dest project\n"
            "📨 Transferring analyis data\n"
            "✅ " +
                uuid_for(1) +
                " (Analysis data)\n"
                "✅ " +
                uuid_for(3) +
                " (Analysis data)\n"
                "✅ " +
                uuid_for(4) +
                " (Analysis data)\n"
                "✅ " +
                uuid_for(5) + " (Analysis data)\n");

  const auto form_patches = requests_to(sandbox_, "PATCH", "/api/v2/assets/aDst.json");
  // The form is copied once per sync, before any post.
  ASSERT_EQ(form_patches.size(), 1u);
  EXPECT_EQ(json::parse(form_patches[0]["body"].get<std::string>()).dump(),
            json({{"advanced_features", kAdvancedFeatures}}).dump());

  const std::vector<json> bodies = posted_bodies();
  // Four posts, for 1, 3, 4 and 5; submission 2 is never posted.
  ASSERT_EQ(bodies.size(), 4u);
  json expected_first = {{"submission", uuid_for(1)}};
  expected_first["q1"] = kWorkedExampleCleaned["q1"];
  EXPECT_EQ(bodies[0].dump(), expected_first.dump());
  // Analysis data that clean to nothing still name their submission.
  EXPECT_EQ(bodies[1].dump(), json({{"submission", uuid_for(3)}}).dump());

  const json dest = sandbox_.state()["projects"][1];
  ASSERT_EQ(dest["uid"], "aDst");
  EXPECT_EQ(dest["advanced_features"], kAdvancedFeatures);
  EXPECT_EQ(dest["submissions"][0]["supplemental_details"], kWorkedExampleCleaned);
  // Index 2 is uuid_for(3): its details are stored as an empty object, not left unset.
  EXPECT_EQ(dest["submissions"][2]["supplemental_details"], json::object());
}

TEST_F(AnalysisSync, ARefusedPostIsReportedAndTheNextFollows) {
  // Occurrence 3 of the posts (1, 3, 4, 5) is submission 4's. Its failure line replaces the ✅
  // line, and 5 is still posted.
  sandbox_.add_fault({{"method", "POST"}, {"path", kPosts}, {"occurrences", {3}}, {"status", 400}});
  CoutCapture out;
  sync_analysis_data(*run_, 5000);
  EXPECT_EQ(out.text(),
            "📋 Creating analysis form in dest project\n"
            "📨 Transferring analyis data\n"
            "✅ " +
                uuid_for(1) +
                " (Analysis data)\n"
                "✅ " +
                uuid_for(3) +
                " (Analysis data)\n"
                "Something went wrong with " +
                uuid_for(4) +
                "\n"
                "✅ " +
                uuid_for(5) + " (Analysis data)\n");
}

// The analysis differences of a check, as (kind, submission) pairs.
std::vector<std::pair<std::string, std::string>> analysis_differences(const check::Report& report) {
  // Keeps only the two analysis kinds, in report order; the form difference carries an empty uuid.
  std::vector<std::pair<std::string, std::string>> found;
  for (const check::Difference& d : report.differences) {
    if (d.kind == check::Kind::analysis_missing || d.kind == check::Kind::analysis_form_differs)
      found.emplace_back(check::kind_name(d.kind), d.uuid);
  }
  return found;
}

TEST_F(AnalysisSync, TheCheckFindsWhatTheSyncHasNotWrittenAndNothingOnceItHas) {
  // The third flag asks for the analysis comparison, as the contrast at the compare with false
  // shows.
  const check::CheckOptions with_analysis{1000, false, true};
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  // Before: the form, and the three submissions whose data clean to something (3's do not).
  const check::Report before = check::compare(*run_, with_analysis);
  // Submission 3 counts neither as missing nor in analysis_src, because its data clean to nothing;
  // 2 has none.
  EXPECT_EQ(analysis_differences(before), (Pairs{{"analysis_form_differs", ""},
                                                 {"analysis_missing", uuid_for(1)},
                                                 {"analysis_missing", uuid_for(4)},
                                                 {"analysis_missing", uuid_for(5)}}));
  EXPECT_EQ(before.counts.analysis_src, 3);
  EXPECT_NE(check::summary(before).find("the analysis data of 3 submissions"), std::string::npos)
      << check::summary(before);
  EXPECT_TRUE(analysis_differences(check::compare(*run_, {1000, false, false})).empty())
      << "analysis data compared without being asked for";

  // A sync whose post of 4 is refused leaves exactly that one lacking.
  sandbox_.add_fault({{"method", "POST"}, {"path", kPosts}, {"occurrences", {3}}, {"status", 400}});
  {
    // Scoped so the sync's output is captured and dropped before the check runs.
    CoutCapture out;
    sync_analysis_data(*run_, 5000);
  }
  EXPECT_EQ(analysis_differences(check::compare(*run_, with_analysis)),
            (Pairs{{"analysis_missing", uuid_for(4)}}));

  // With the fault gone, a second sync writes 4. The check then shows that re-posting 1, 3 and 5
  // leaves no difference either.
  sandbox_.clear_faults();
  {
    CoutCapture out;
    sync_analysis_data(*run_, 5000);
  }
  EXPECT_TRUE(analysis_differences(check::compare(*run_, with_analysis)).empty());
}

TEST_F(AnalysisSync, EveryPageCarriesTheRunsLimitAndVisitsEverySubmission) {
  // What an attachment step of a sync run leaves behind: paging values narrowed to one chunk.
  config_->src["params"] = {
      {"format", "json"},
      {"limit", 1000},
      {"query", json_text({{"_uuid", {{"$in", json::array({uuid_for(5)})}}}})}};
  CoutCapture out;
  // Page size 2 over five submissions gives pages of 2, 2 and 1, so three reads.
  sync_analysis_data(*run_, 2);

  const auto reads = requests_to(sandbox_, "GET", "/api/v2/assets/aSrc/data");
  ASSERT_EQ(reads.size(), 3u);
  for (const json& r : reads) {
    const std::string query = r["query"];
    EXPECT_NE(query.find("limit=2"), std::string::npos) << query;
    EXPECT_NE(query.find("format=json"), std::string::npos) << query;
    EXPECT_EQ(query.find("limit=1000"), std::string::npos) << query;
    EXPECT_EQ(query.find("query="), std::string::npos) << query;
  }
  // All four posts happen despite the leftover query, so every page was visited.
  EXPECT_EQ(posted_bodies().size(), 4u);
}

TEST_F(AnalysisSync, AFailedFormCopyEndsTheSyncBeforeAnyPost) {
  // No occurrences listed, so the rule is not tied to one numbered request. The sync must throw
  // Failure after the first heading and post nothing.
  sandbox_.add_fault({{"method", "PATCH"}, {"path", "/api/v2/assets/aDst.json"}, {"status", 403}});
  CoutCapture out;
  EXPECT_THROW(sync_analysis_data(*run_, 5000), Failure);
  EXPECT_EQ(out.text(), "📋 Creating analysis form in dest project\n");
  EXPECT_TRUE(posted_bodies().empty());
}

// One plain submission on each side and no advanced_features on the source.
class NoAnalysisData : public InProcessRun {
 protected:
  NoAnalysisData()
      : InProcessRun(two_projects(json::array({submission("aSrc", uuid_for(1))}),
                                  json::array({submission("aDst", uuid_for(1))}))) {}
};

TEST_F(NoAnalysisData, TheFormIsStillCopiedAndNothingIsPosted) {
  CoutCapture out;
  sync_analysis_data(*run_, 5000);
  // Both headings print even with nothing to send, and the form PATCH still goes out once.
  EXPECT_EQ(out.text(), "📋 Creating analysis form in dest project\n📨 Transferring analyis data\n");
  EXPECT_EQ(requests_to(sandbox_, "PATCH", "/api/v2/assets/aDst.json").size(), 1u);
  EXPECT_TRUE(requests_to(sandbox_, "POST", kPosts).empty());
}

}  // namespace
}  // namespace mirava::testing
