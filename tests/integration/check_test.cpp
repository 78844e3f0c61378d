// The comparison of a copy with its source, against the sandbox: one source project and several
// destination projects, each a copy with its own faults, chosen by rewriting the configuration.

#include "transfer/check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "errors.hpp"
#include "media_asset_fixtures.hpp"

namespace mirava::testing::media_asset {
namespace {

using check::Kind;

json with_status(json submission, const std::string& status) {
  submission["validation_status"] = status;
  return submission;
}

// Source submissions 1..3 (1 with two files and approved, 2 bare, 3 with one file and on
// hold), as held by the project `uid`: the files' stored names carry no path, the server adds
// the owner's folders.
json submissions_of(const std::string& uid) {
  return json::array(
      {with_status(submission(uid, uuid_for(1),
                              json::array({attachment("photo_1.jpg", "jpeg bytes"),
                                           attachment("sketch.png", "png bytes")})),
                   "validation_status_approved"),
       submission(uid, uuid_for(2)),
       with_status(submission(uid, uuid_for(3), json::array({attachment("doc.pdf", "pdf")})),
                   "validation_status_on_hold")});
}

// Two forms that differ only in a question's label: a copy must hold each.
json first_form() {
  return {{"survey", json::array({{{"type", "text"}, {"name", "q1"}, {"label", "Name"}}})}};
}
json second_form() {
  return {{"survey", json::array({{{"type", "text"}, {"name", "q1"}, {"label", "Full name"}}})}};
}

json full_project(const std::string& uid, const std::string& owner, json submissions) {
  json p = project(uid, owner, std::move(submissions));
  p["versions"] = json::array(
      {deployed_version("v1" + uid, first_form()), deployed_version("v2" + uid, second_form())});
  p["files"] = json::array(
      {{{"filename", "towns.csv"}, {"data", "a,b"}}, {{"filename", "logo.png"}, {"data", "png"}}});
  return p;
}

json check_seed() {
  // aFaulty: lacks submission 2, submission 1 lacks sketch.png, submission 3 has another status.
  json faulty = submissions_of("aFaulty");
  faulty.erase(1);
  faulty[0]["attachments"].erase(1);
  faulty[1]["validation_status"] = "validation_status_not_approved";

  // aExtras: everything, and a submission and a file more.
  json extras = submissions_of("aExtras");
  extras[2]["attachments"].push_back(attachment("notes.txt", "more"));
  extras.push_back(submission("aExtras", uuid_for(9)));

  // aNoStatus: submission 1 has no status at the destination.
  json no_status = submissions_of("aNoStatus");
  no_status[0].erase("validation_status");

  // aBare: one version never deployed, one media file of two, every submission.
  json bare = full_project("aBare", "bob", submissions_of("aBare"));
  bare["versions"] = json::array(
      {{{"uid", "vBare"}, {"content", {{"survey", json::array()}}}, {"deployed", false}}});
  bare["files"].erase(1);

  // aOldForm: the older version only, deployed twice (as many versions as the source).
  json old_form = full_project("aOldForm", "bob", submissions_of("aOldForm"));
  old_form["versions"][1]["content"] = first_form();

  return {{"accounts", accounts()},
          {"projects", json::array({full_project("aSrc", "alice", submissions_of("aSrc")), old_form,
                                    full_project("aExact", "bob", submissions_of("aExact")),
                                    full_project("aFaulty", "bob", faulty),
                                    full_project("aExtras", "bob", extras),
                                    full_project("aNoStatus", "bob", no_status), bare})}};
}

class CheckTest : public InProcessRun {
 protected:
  CheckTest() : InProcessRun(check_seed(), "check") {}

  check::Report compare_with(const std::string& dest_uid, long long limit = 1000) {
    write_config(sandbox_.config_json("tok-alice", "aSrc", "tok-bob", dest_uid));
    create_config();
    return check::compare(run(), check::CheckOptions{limit});
  }

  static std::vector<check::Difference> of_kind(const check::Report& report, Kind kind) {
    std::vector<check::Difference> found;
    std::copy_if(report.differences.begin(), report.differences.end(), std::back_inserter(found),
                 [&](const check::Difference& d) { return d.kind == kind; });
    return found;
  }
};

TEST_F(CheckTest, AnExactCopyHoldsEverythingReadInPagesOfTheComparedFieldsOnly) {
  sandbox_.clear_requests();
  const check::Report report = compare_with("aExact", 2);

  EXPECT_TRUE(report.holds_everything()) << report.to_json().dump(2);
  EXPECT_TRUE(report.differences.empty());
  EXPECT_TRUE(report.dest_exists);
  EXPECT_TRUE(report.dest_deployed);
  EXPECT_EQ(report.counts.submissions_src, 3);
  EXPECT_EQ(report.counts.submissions_dest, 3);
  EXPECT_EQ(report.counts.files_src, 3);
  EXPECT_EQ(report.counts.versions_src, 2);
  EXPECT_EQ(report.counts.versions_dest, 2);
  EXPECT_EQ(report.counts.media_src, 2);

  // Three submissions in pages of two: two list requests per side, each asking for the
  // compared fields; nothing read one submission at a time, nothing written.
  for (const std::string uid : {"aSrc", "aExact"}) {
    const auto pages = requests_matching(sandbox_, "GET", "/api/v2/assets/" + uid + "/data");
    ASSERT_EQ(pages.size(), 2u) << uid;
    for (const json& page : pages) {
      EXPECT_EQ(page["path"].get<std::string>().find("/data/"), std::string::npos) << page["path"];
      EXPECT_NE(page["query"].get<std::string>().find("_attachments"), std::string::npos);
    }
  }
  for (const json& r : sandbox_.requests())
    EXPECT_EQ(r["method"], "GET") << r["path"];
  EXPECT_FALSE(fs::exists(work() / "attachments"));
}

TEST_F(CheckTest, FindsAndNamesAMissingSubmissionAFileAndAStatus) {
  const check::Report report = compare_with("aFaulty");

  EXPECT_FALSE(report.holds_everything());
  const auto missing = of_kind(report, Kind::submission_missing);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].uuid, uuid_for(2));
  const auto files = of_kind(report, Kind::file_missing);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].uuid, uuid_for(1));
  EXPECT_EQ(files[0].file, "sketch.png");
  const auto statuses = of_kind(report, Kind::status_differs);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].uuid, uuid_for(3));
  EXPECT_EQ(statuses[0].src, "validation_status_on_hold");
  EXPECT_EQ(statuses[0].dest, "validation_status_not_approved");
  EXPECT_EQ(report.differences.size(), 3u) << report.to_json().dump(2);

  EXPECT_EQ(report.counts.submissions_missing, 1);
  EXPECT_EQ(report.counts.files_missing, 1);
  EXPECT_EQ(report.counts.statuses_differing, 1);
  EXPECT_EQ(report.counts.submissions_dest, 2);

  const json j = report.to_json();
  EXPECT_EQ(j["holds_everything"], false);
  EXPECT_EQ(j["counts"]["files_missing"], 1);
  ASSERT_EQ(j["differences"].size(), 3u);
  // In the source's order: submission 1's file, submission 2, submission 3's status.
  EXPECT_EQ(j["differences"][0],
            json({{"kind", "file_missing"}, {"_uuid", uuid_for(1)}, {"file", "sketch.png"}}));
  EXPECT_EQ(j["differences"][1], json({{"kind", "submission_missing"}, {"_uuid", uuid_for(2)}}));
  EXPECT_EQ(j["differences"][2]["kind"], "status_differs");
}

TEST_F(CheckTest, AStatusSetOnOneSideOnlyDiffers) {
  const check::Report report = compare_with("aNoStatus");

  EXPECT_FALSE(report.holds_everything());
  const auto statuses = of_kind(report, Kind::status_differs);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].uuid, uuid_for(1));
  EXPECT_EQ(statuses[0].src, "validation_status_approved");
  EXPECT_EQ(statuses[0].dest, "");
  EXPECT_EQ(report.to_json()["differences"][0]["dest"], "");
}

TEST_F(CheckTest, ExtrasAtTheDestinationAreReportedButLackNothing) {
  const check::Report report = compare_with("aExtras");

  EXPECT_TRUE(report.holds_everything()) << report.to_json().dump(2);
  const auto submissions = of_kind(report, Kind::submission_extra);
  ASSERT_EQ(submissions.size(), 1u);
  EXPECT_EQ(submissions[0].uuid, uuid_for(9));
  const auto files = of_kind(report, Kind::file_extra);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].uuid, uuid_for(3));
  EXPECT_EQ(files[0].file, "notes.txt");
  EXPECT_EQ(report.counts.submissions_extra, 1);
  EXPECT_EQ(report.counts.files_extra, 1);
  EXPECT_EQ(report.to_json()["holds_everything"], true);
}

TEST_F(CheckTest, AnUndeployedProjectLackingVersionsAndMediaIsFound) {
  const check::Report report = compare_with("aBare");

  EXPECT_FALSE(report.holds_everything());
  EXPECT_TRUE(report.dest_exists);
  EXPECT_FALSE(report.dest_deployed);
  EXPECT_EQ(of_kind(report, Kind::not_deployed).size(), 1u);
  // Neither source version's form is deployed there; listed newest first, as the server does.
  const auto versions = of_kind(report, Kind::versions_missing);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].src, "v2aSrc");
  EXPECT_EQ(versions[1].src, "v1aSrc");
  EXPECT_EQ(report.counts.versions_missing, 2);
  const auto media = of_kind(report, Kind::media_missing);
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].file, "logo.png");
  EXPECT_EQ(report.counts.media_missing, 1);
  // The submissions themselves are all there.
  EXPECT_EQ(report.counts.submissions_missing, 0);
  EXPECT_EQ(report.counts.files_missing, 0);
}

TEST_F(CheckTest, AVersionIsFoundByItsContentNotByTheCountOfVersions) {
  const check::Report report = compare_with("aOldForm");

  EXPECT_FALSE(report.holds_everything());
  EXPECT_EQ(report.counts.versions_src, 2);
  EXPECT_EQ(report.counts.versions_dest, 2);
  const auto versions = of_kind(report, Kind::versions_missing);
  ASSERT_EQ(versions.size(), 1u) << report.to_json().dump(2);
  EXPECT_EQ(versions[0].src, "v2aSrc");
  EXPECT_NE(check::summary(report).find("❌ The copy lacks 1 deployed version"), std::string::npos)
      << check::summary(report);
}

TEST_F(CheckTest, ADestinationThatDoesNotExistIsAResultAndEverythingIsMissing) {
  const check::Report report = compare_with("aNowhere");

  EXPECT_FALSE(report.dest_exists);
  EXPECT_FALSE(report.holds_everything());
  const auto project = of_kind(report, Kind::project_missing);
  ASSERT_EQ(project.size(), 1u);
  EXPECT_EQ(project[0].dest, "aNowhere");
  EXPECT_EQ(report.counts.submissions_missing, 3);
  EXPECT_EQ(report.counts.media_missing, 2);
  EXPECT_EQ(report.to_json()["destination_exists"], false);
}

TEST_F(CheckTest, AReadThatFailsEndsTheCheck) {
  // The destination answers with a server error, not with a missing project.
  sandbox_.add_fault({{"method", "GET"}, {"path", "/api/v2/assets/aExact"}, {"status", 500}});
  try {
    compare_with("aExact");
    ADD_FAILURE() << "a destination answering 500 was taken for a result";
  } catch (const Failure& failure) {
    EXPECT_NE(std::string(failure.what()).find("500"), std::string::npos) << failure.what();
  }
  sandbox_.clear_faults();

  // A source that cannot be read leaves nothing to compare with.
  write_config(sandbox_.config_json("tok-alice", "aNowhere", "tok-bob", "aExact"));
  create_config();
  EXPECT_THROW(check::compare(run(), check::CheckOptions{}), Failure);

  // A list page that fails is no shorter list.
  sandbox_.add_fault({{"method", "GET"}, {"path", "/api/v2/assets/aExact/data"}, {"status", 500}});
  EXPECT_THROW(compare_with("aExact"), Failure);
}

// Files compared byte for byte: a copy whose photo has other bytes under the same name, and a
// large generated file that both sides hold alike (same submission, same name: same bytes).
json files_seed() {
  const auto files = [](const std::string& photo) {
    return json::array(
        {attachment("photo.jpg", photo), {{"filename", "big.bin"}, {"size", 3 * 1048576 + 5}}});
  };
  const auto one = [&](const std::string& uid, const std::string& photo) {
    return project(uid, uid == "aSrc" ? "alice" : "bob",
                   json::array({submission(uid, uuid_for(1), files(photo))}));
  };
  return {{"accounts", accounts()},
          {"projects", json::array({one("aSrc", "jpeg bytes"), one("aSame", "jpeg bytes"),
                                    one("aAltered", "JPEG BYTES")})}};
}

std::size_t scratch_folders() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    n += entry.path().filename().string().starts_with("mirava-check-");
  return n;
}

class CheckFilesTest : public InProcessRun {
 protected:
  CheckFilesTest() : InProcessRun(files_seed(), "check-files") {}

  check::Report compare_with(const std::string& dest_uid, bool files, int jobs = 1) {
    write_config(sandbox_.config_json("tok-alice", "aSrc", "tok-bob", dest_uid));
    create_config(false, false, jobs);
    return check::compare(run(), check::CheckOptions{1000, files});
  }

  // Where the first logged read of a path matching `pattern` stands in the log, which the
  // server writes as it answers.
  std::size_t answered_at(const std::string& pattern) {
    const json log = sandbox_.requests();
    const std::regex path(pattern);
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i]["method"] == "GET" && std::regex_match(log[i]["path"].get<std::string>(), path))
        return i;
    }
    ADD_FAILURE() << "nothing answered at " << pattern << " in " << log.dump(1);
    return log.size();
  }

  std::string stored_sha256(const std::string& uid, const std::string& name) {
    const json stored_project = project_of(sandbox_, uid);  // kept whole: the loop reads into it
    for (const json& a : stored_project["submissions"][0]["attachments"]) {
      const std::string stored = a["filename"];
      if (stored == name || stored.ends_with("/" + name))
        return a["sha256"];
    }
    ADD_FAILURE() << "no " << name << " in " << uid;
    return {};
  }
};

TEST_F(CheckFilesTest, SameNamesWithOtherBytesDifferOnlyWhenFilesAreCompared) {
  const std::size_t folders_before = scratch_folders();

  const check::Report same = compare_with("aSame", true);
  EXPECT_TRUE(same.holds_everything()) << same.to_json().dump(2);
  EXPECT_EQ(same.counts.files_compared, 2);
  EXPECT_EQ(same.counts.files_differing, 0);

  EXPECT_TRUE(compare_with("aAltered", false).holds_everything())
      << "without the byte comparison only names count";

  const check::Report altered = compare_with("aAltered", true);
  EXPECT_FALSE(altered.holds_everything());
  ASSERT_EQ(altered.differences.size(), 1u) << altered.to_json().dump(2);
  const check::Difference& d = altered.differences[0];
  EXPECT_EQ(d.kind, Kind::file_differs);
  EXPECT_EQ(d.uuid, uuid_for(1));
  EXPECT_EQ(d.file, "photo.jpg");
  EXPECT_EQ(d.src, stored_sha256("aSrc", "photo.jpg"));
  EXPECT_EQ(d.dest, stored_sha256("aAltered", "photo.jpg"));
  EXPECT_EQ(altered.counts.files_differing, 1);
  EXPECT_NE(check::summary(altered).find("❌ The copy lacks nothing, but 1 attachment file differs"),
            std::string::npos)
      << check::summary(altered);

  EXPECT_EQ(scratch_folders(), folders_before) << "the downloaded files are left behind";
  EXPECT_FALSE(fs::exists(work() / "attachments"));
}

// With several jobs the two sides are read side by side and the files compared several at a
// time: while the server holds the source's project read, the destination's list is answered,
// and while it holds the source's files, the destination's are. One job reads one thing at a time.
TEST_F(CheckFilesTest, SeveralJobsReadTheSidesAndTheFilesSideBySide) {
  const check::Report one_job = compare_with("aAltered", true, 1);
  for (const int jobs : {1, 8}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    sandbox_.clear_requests();
    sandbox_.clear_faults();
    // Every read of the source's project and files is held: with several jobs, whichever of
    // them arrives first, the destination's are answered meanwhile.
    sandbox_.add_fault({{"method", "GET"}, {"path", "/api/v2/assets/aSrc"}, {"delay_ms", 1500}});
    sandbox_.add_fault({{"method", "GET"},
                        {"path", "/api/v2/assets/aSrc/data/*/attachments/**"},
                        {"delay_ms", 1500}});
    const check::Report report = compare_with("aAltered", true, jobs);
    EXPECT_EQ(report.to_json(), one_job.to_json());

    const std::size_t src_project = answered_at("/api/v2/assets/aSrc");
    const std::size_t dest_list = answered_at("/api/v2/assets/aAltered/data");
    const std::size_t src_file = answered_at("/api/v2/assets/aSrc/data/.*/attachments/.*");
    const std::size_t dest_file = answered_at("/api/v2/assets/aAltered/data/.*/attachments/.*");
    if (jobs == 1) {
      EXPECT_LT(src_project, dest_list);
      EXPECT_LT(src_file, dest_file);
    } else {
      EXPECT_LT(dest_list, src_project);
      EXPECT_LT(dest_file, src_file);
    }
  }
}

}  // namespace
}  // namespace mirava::testing::media_asset
