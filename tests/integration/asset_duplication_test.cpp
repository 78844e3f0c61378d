// Project duplication against the sandbox: the new project, its form media byte for byte, its
// versions oldest first (POST, then PATCH), the lines printed, and the destination set.

#include <gtest/gtest.h>

#include "errors.hpp"
#include "media_asset_fixtures.hpp"
#include "transfer/asset.hpp"

namespace mirava::testing::media_asset {
namespace {

// The explicit length of 22 keeps the embedded zero bytes, which a constructor taking only a C
// string would stop at, so the logo's bytes reach the upload in full.
const std::string kLogo = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\x00logo", 22);
// The non-ASCII label checks that UTF-8 text in a media file survives the copy.
const std::string kChoices = "list_name,name,label\ntowns,sao_tome,São Tomé\n";

// The label fills both the question and settings.version, so each seeded version has content of
// its own and versions can be told apart by content.
json form(const std::string& label) {
  return {{"survey", json::array({{{"type", "text"}, {"name", "q"}, {"label", label}}})},
          {"settings", {{"version", label}}}};
}

// alice's source with versions A, B, C deployed in that order (so listed C, B, A) and two
// form media files; bob has no project yet.
json duplication_seed(int version_count, bool with_media) {
  json versions = json::array();
  for (int i = 0; i < version_count; ++i) {
    // Labels run like "A0 — Zoë", "B1 — Zoë"; i % 26 keeps the letter within A–Z past 26 versions,
    // so i = 27 gives "B27 — Zoë".
    const std::string label =
        std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i) + " — Zoë";
    versions.push_back(deployed_version("vSrc" + std::to_string(i), form(label)));
  }
  json files = json::array();
  if (with_media) {
    // The logo is seeded already base64-encoded and the CSV as plain text, so both stored forms
    // pass through the copy.
    files.push_back({{"filename", "logo.png"},
                     {"mimetype", "image/png"},
                     {"data_base64", asset::base64_encode(kLogo)}});
    files.push_back({{"filename", "choices.csv"}, {"mimetype", "text/csv"}, {"data", kChoices}});
  }
  json src = {{"uid", "aSrc"},
              {"owner", "alice"},
              {"name", "Household survey — 2024"},
              {"asset_type", "survey"},
              {"settings",
               {{"sector", {{"label", "Health"}, {"value", "Health"}}},
                {"country", json::array({{{"label", "Kenya"}, {"value", "KEN"}}})},
                {"description", "ünïcode"}}},
              {"form_uuid", "form-aSrc"},
              {"versions", versions},
              {"files", files},
              {"submissions", json::array()}};
  // The seed holds only alice's project, so any project bob owns after the step is the copy.
  return {{"accounts", accounts()}, {"projects", json::array({src})}};
}

json new_project(Sandbox& sandbox) {
  const json state = sandbox.state();  // kept whole: the loop must not outlive it
  // The first project owned by bob is returned, which is the copy because the seed gives bob none.
  for (const json& p : state["projects"]) {
    if (p["owner"] == "bob")
      return p;
  }
  // This is a non-fatal failure, so the test goes on with an empty object and its later
  // expectations report what is absent.
  ADD_FAILURE() << "no project was created for bob";
  return json::object();
}

class AssetDuplicationTest : public InProcessRun {
 protected:
  AssetDuplicationTest() : InProcessRun(duplication_seed(3, true), "asset-dup") {
    // The destination uid is left empty, so the run starts with no destination project and the
    // asset step has to create one.
    write_config(sandbox_.config_json("tok-alice", "aSrc", "tok-bob", ""));
  }
};

TEST_F(AssetDuplicationTest, CopiesSetupMediaAndVersionsOldestFirstWithTheirLines) {
  // The returned Config is read at the end to see where later steps will write.
  Config& config = create_config(true, true);
  take_output();
  asset::run_asset_step(run());

  const json copy = new_project(sandbox_);
  const json source = project_of(sandbox_, "aSrc");
  const std::string uid = copy["uid"];
  // This is fatal, so the indices 0..2 used below are always in range.
  ASSERT_EQ(copy["versions"].size(), 3u);

  // Version uids are read back from the copy because they are only known once the server has
  // created them.
  EXPECT_EQ(take_output(),
            "📋 Transferring asset, versions and form media\n"
            "✨ New asset UID at `dest`: " +
                uid +
                "\n"
                "💼 Transferring all 2 form media files\n"
                "✅ logo.png\n"
                "✅ choices.csv\n"
                "📨 Transferring and deploying all 3 versions\n"
                "✅ " +
                copy["versions"][0]["uid"].get<std::string>() +
                "\n"
                "✅ " +
                copy["versions"][1]["uid"].get<std::string>() +
                "\n"
                "✅ " +
                copy["versions"][2]["uid"].get<std::string>() +
                "\n"
                "✨ All 3 versions deployed\n");

  EXPECT_EQ(copy["name"], source["name"]);
  EXPECT_EQ(copy["settings"], source["settings"]);
  EXPECT_EQ(copy["asset_type"], source["asset_type"]);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(copy["versions"][i]["content"], source["versions"][i]["content"]) << "version " << i;
    // Same content but new uids: the versions are created afresh rather than carried over with
    // their identities.
    EXPECT_NE(copy["versions"][i]["uid"], source["versions"][i]["uid"]);
  }
  // dump() yields each uid as a quoted JSON string, ready to splice into the literal. The first
  // version is deployed by POST and each later one by PATCH, in the order the versions were
  // created.
  EXPECT_EQ(
      copy["deployments"],
      json::parse(R"([{"method": "POST", "version_id": )" + copy["versions"][0]["uid"].dump() +
                  R"(}, {"method": "PATCH", "version_id": )" + copy["versions"][1]["uid"].dump() +
                  R"(}, {"method": "PATCH", "version_id": )" + copy["versions"][2]["uid"].dump() +
                  "}]"));
  EXPECT_TRUE(copy["deployment_active"]);

  // This is fatal, so both files can be indexed below.
  ASSERT_EQ(copy["files"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(copy["files"][i]["filename"], source["files"][i]["filename"]);
    EXPECT_EQ(copy["files"][i]["mimetype"], source["files"][i]["mimetype"]);
    EXPECT_EQ(copy["files"][i]["file_type"], "form_media");
    EXPECT_EQ(copy["files"][i]["description"], "default");
    EXPECT_EQ(copy["files"][i]["data_base64"], source["files"][i]["data_base64"])
        << "byte-identical";
  }

  // Every later step of the run works on the new project.
  EXPECT_EQ(config.dest["asset_uid"], uid);
  // The URL is built from the sandbox's portal address and the new uid.
  EXPECT_EQ(config.dest["asset_url"], sandbox_.portal_url() + "/api/v2/assets/" + uid);
  EXPECT_EQ(config.dest["headers"]["Authorization"], "Token tok-bob");
  EXPECT_EQ(config.src["asset_uid"], "aSrc");
}

TEST_F(AssetDuplicationTest, MediaArriveBeforeAnyContentAndUploadsCarryTheFieldsInOrder) {
  create_config(false, true);
  asset::run_asset_step(run());
  const std::string uid = new_project(sandbox_)["uid"];

  std::vector<std::string> calls;
  std::vector<std::string> upload_bodies;
  for (const json& r : sandbox_.requests()) {
    const std::string path = r["path"];
    // Reads are skipped, and so is the POST that creates the asset, because its path cannot
    // contain the uid yet. What remains are the writes to the copy.
    if (r["method"] == "GET" || path.find(uid) == std::string::npos)
      continue;
    // Each write is classed as a files upload, a deployment or a change to the asset itself.
    const bool files = path.find("/files") != std::string::npos;
    calls.push_back(r["method"].get<std::string>() +
                    (files                                           ? " files"
                     : path.find("/deployment") != std::string::npos ? " deployment"
                                                                     : " asset"));
    if (files) {
      upload_bodies.push_back(r["body"]);
      EXPECT_EQ(r["headers"]["Content-Type"], "application/x-www-form-urlencoded");
    }
  }
  // Both uploads come before any content. Then each version has its content PATCHed and is
  // deployed: by POST the first time and by PATCH afterwards, giving 2 + 3 × 2 = 8 calls.
  EXPECT_EQ(calls, (std::vector<std::string>{"POST files", "POST files", "PATCH asset",
                                             "POST deployment", "PATCH asset", "PATCH deployment",
                                             "PATCH asset", "PATCH deployment"}));
  ASSERT_EQ(upload_bodies.size(), 2u);
  // rfind with position 0 matches only at the start, so this checks that the form fields open the
  // body in this order.
  EXPECT_EQ(upload_bodies[0].rfind("description=default&file_type=form_media&metadata=", 0), 0u)
      << upload_bodies[0];
  // The image travels as a percent-encoded data URL, and only the first 8 characters of its base64
  // are looked for.
  EXPECT_NE(upload_bodies[0].find("&base64Encoded=data%3Aimage%2Fpng%3Bbase64%2C" +
                                  asset::base64_encode(kLogo).substr(0, 8)),
            std::string::npos)
      << upload_bodies[0];
}

TEST_F(AssetDuplicationTest, ARefusedRedeploymentEndsTheRunWithoutARetry) {
  create_config(false, true);
  // 503 is worth retrying for a read; a deployment creates something and is sent once.
  sandbox_.add_fault(
      {{"method", "PATCH"}, {"path", "/api/v2/assets/*/deployment/"}, {"status", 503}});
  // The step must end by throwing Failure; returning normally fails the test.
  try {
    asset::run_asset_step(run());
    FAIL() << "the run went on after a refused deployment";
  } catch (const Failure& failure) {
    EXPECT_NE(std::string(failure.what()).find("503 Server Error"), std::string::npos)
        << failure.what();
  }
  // Only one PATCH was ever sent, so the 503 was not retried.
  EXPECT_EQ(requests_matching(sandbox_, "PATCH", "/deployment").size(), 1u);
  const json copy = new_project(sandbox_);
  // The POST deployment of the first version and both uploads came before the refused PATCH and
  // are still there.
  EXPECT_EQ(copy["deployments"].size(), 1u) << "what was copied so far stays";
  EXPECT_EQ(copy["files"].size(), 2u);
}

class AssetSingleVersionTest : public InProcessRun {
 protected:
  // With one version and no media, the step has no PATCH deployments and no uploads to make.
  AssetSingleVersionTest() : InProcessRun(duplication_seed(1, false), "asset-one") {
    write_config(sandbox_.config_json("tok-alice", "aSrc", "tok-bob", ""));
  }
};

TEST_F(AssetSingleVersionTest, OneVersionNoMediaMeansOnePostAndNoUploads) {
  create_config(false, true);
  asset::run_asset_step(run());

  const json copy = new_project(sandbox_);
  const std::string uid = copy["uid"];
  EXPECT_EQ(take_output(),
            "📋 Transferring asset, versions and form media\n"
            "✨ New asset UID at `dest`: " +
                uid +
                "\n"
                "💼 Transferring all 0 form media files\n"
                "📨 Transferring and deploying all 1 versions\n"
                "✅ " +
                copy["versions"][0]["uid"].get<std::string>() +
                "\n"
                "✨ All 1 versions deployed\n");
  // With no media, no upload request is made at all.
  EXPECT_TRUE(requests_matching(sandbox_, "POST", "/files").empty());
  EXPECT_EQ(copy["deployments"].size(), 1u);
  EXPECT_EQ(copy["deployments"][0]["method"], "POST");
}

// More versions than the server lists on one page of `deployed_versions`.
class AssetManyVersionsTest : public InProcessRun {
 protected:
  // 33 versions is enough to run the letter in the labels past Z.
  AssetManyVersionsTest() : InProcessRun(duplication_seed(33, false), "asset-many") {
    write_config(sandbox_.config_json("tok-alice", "aSrc", "tok-bob", ""));
  }
};

TEST_F(AssetManyVersionsTest, EveryPageOfDeployedVersionsIsCopied) {
  create_config(false, true);
  asset::run_asset_step(run());

  const std::string output = take_output();
  // Only these lines are matched, since spelling out 33 version uids would add nothing.
  EXPECT_NE(output.find("📨 Transferring and deploying all 33 versions\n"), std::string::npos);
  EXPECT_NE(output.find("✨ All 33 versions deployed\n"), std::string::npos);
  const json copy = new_project(sandbox_);
  const json source = project_of(sandbox_, "aSrc");
  ASSERT_EQ(copy["versions"].size(), 33u);
  // Every version is matched by position, which also shows the copy keeps the source's order
  // across all pages.
  for (std::size_t i = 0; i < 33; ++i) {
    EXPECT_EQ(copy["versions"][i]["content"], source["versions"][i]["content"]) << "version " << i;
  }
}

}  // namespace
}  // namespace mirava::testing::media_asset
