// The project service's projects, versions, deployments and form media, and token isolation.
#include <gtest/gtest.h>

#include <regex>

#include "sandbox_test_util.hpp"

namespace mirava::testing {
namespace {

// Used with regex_match, so the whole string must fit: a UTC timestamp with a "T" separator,
// exactly six fractional-second digits and a trailing "Z", the same shape as the seed's
// date_deployed values.
const std::regex kTimestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");

// Each root is tried with and without its trailing slash. A known token gets 200. No token gets
// 401 with a "detail" field, and an unknown token gets a plain 401.
TEST(ProjectService, ApiRootsAnswerOnlyKnownTokens) {
  Sandbox sandbox(base_seed());
  struct Case {
    std::string base;
    std::string target;
  };
  for (const Case& c :
       {Case{sandbox.portal_url(), "/api/v2/"}, Case{sandbox.portal_url(), "/api/v2"},
        Case{sandbox.intake_url(), "/api/v1/"}, Case{sandbox.intake_url(), "/api/v1"}}) {
    SCOPED_TRACE(c.base + c.target);
    EXPECT_EQ(Api(c.base, "tok-bob").get(c.target).status, 200);
    // An empty token makes Api::headers send no Authorization header at all. This case therefore
    // tests a missing header, while "tok-nobody" tests a header with an unknown token.
    const Answer missing = Api(c.base, "").get(c.target);
    EXPECT_EQ(missing.status, 401);
    EXPECT_TRUE(missing.json().contains("detail"));
    EXPECT_EQ(Api(c.base, "tok-nobody").get(c.target).status, 401);
  }
  // The v1 API lives on the collection service only, and the v2 API on the project service only.
  EXPECT_EQ(Api(sandbox.portal_url(), "tok-bob").get("/api/v1/").status, 404);
  // Each service answers 404 for the other service's root, even with a valid token.
  EXPECT_EQ(Api(sandbox.intake_url(), "tok-bob").get("/api/v2/").status, 404);
}

TEST(ProjectService, ProjectRecordCarriesWhatTheClientReads) {
  Sandbox sandbox(base_seed());
  const Api alice(sandbox.portal_url(), "tok-alice");
  // Five spellings of one record address: a bare path, a trailing slash, "?format=json", a ".json"
  // suffix, and that suffix with the query. Each must resolve to the same project.
  for (const std::string target :
       {"/api/v2/assets/aSrc1", "/api/v2/assets/aSrc1/", "/api/v2/assets/aSrc1/?format=json",
        "/api/v2/assets/aSrc1.json", "/api/v2/assets/aSrc1?format=json"}) {
    SCOPED_TRACE(target);
    const Answer answer = alice.get(target);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json()["uid"], kSourceUid);
  }
  const Json asset = alice.get("/api/v2/assets/aSrc1.json").json();
  EXPECT_EQ(asset["name"], "Household survey");
  EXPECT_EQ(asset["asset_type"], "survey");
  // Expected values come from a fresh base_seed() call, so the record must echo the seed's objects
  // unchanged.
  EXPECT_EQ(asset["settings"], base_seed()["projects"][0]["settings"]);
  EXPECT_EQ(asset["advanced_features"], base_seed()["projects"][0]["advanced_features"]);
  EXPECT_EQ(asset["has_deployment"], true);
  EXPECT_EQ(asset["deployment__active"], true);

  const Json& versions = asset["deployed_versions"];
  EXPECT_EQ(versions["count"], 2);
  EXPECT_TRUE(versions["next"].is_null());
  ASSERT_EQ(versions["results"].size(), 2u);
  // The seed lists vOld before vNew, so the embedded page reverses the stored order.
  EXPECT_EQ(versions["results"][0]["uid"], "vNew");  // newest first
  EXPECT_EQ(versions["results"][0]["date_deployed"], "2024-05-14T08:03:51.217000Z");
  EXPECT_EQ(versions["results"][1]["uid"], "vOld");
  const std::string version_url = versions["results"][1]["url"];
  // rfind with position 0 is a prefix test. The version URL must be absolute and start with the
  // project service's base.
  EXPECT_EQ(version_url.rfind(sandbox.portal_url() + "/", 0), 0u) << version_url;
  // get_url splits the absolute address into base and target and sends alice's token with it.
  const Answer version = alice.get_url(version_url);
  ASSERT_EQ(version.status, 200);
  // results[1] is vOld, which is the seed's versions[0].
  EXPECT_EQ(version.json()["content"], base_seed()["projects"][0]["versions"][0]["content"]);

  ASSERT_EQ(asset["files"].size(), 1u);
  const Json& file = asset["files"][0];
  EXPECT_EQ(file["metadata"]["filename"], "towns.csv");
  EXPECT_EQ(file["metadata"]["mimetype"], "text/csv");
  EXPECT_EQ(file["file_type"], "form_media");
  // The file's content field is an absolute address. It is fetched with the owner's token, and the
  // stored bytes come back with the stored mimetype.
  const Answer bytes = alice.get_url(file["content"]);
  ASSERT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.body, "id,name\n1,Nairobi\n");
  EXPECT_EQ(bytes.header("Content-Type"), "text/csv");
}

TEST(ProjectService, ProjectsOfOtherAccountsAreNotFound) {
  Sandbox sandbox(base_seed());
  const Api bob(sandbox.portal_url(), "tok-bob");
  const Api alice(sandbox.portal_url(), "tok-alice");
  // Alice gets 200 on every target. Bob, who holds a valid token but does not own the project,
  // gets 404 rather than a forbidden status. A request with no token gets 401.
  const std::string attachment_free_targets[] = {
      "/api/v2/assets/aSrc1/",         "/api/v2/assets/aSrc1/data/?format=json",
      "/api/v2/assets/aSrc1/data.xml", "/api/v2/assets/aSrc1/versions/vNew/",
      "/api/v2/assets/aSrc1/files/",   "/api/v2/assets/aSrc1/deployed-versions/"};
  for (const auto& target : attachment_free_targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(alice.get(target).status, 200);
    EXPECT_EQ(bob.get(target).status, 404);
    EXPECT_EQ(Api(sandbox.portal_url(), "").get(target).status, 401);
  }
  // Writes by a non-owner are refused with the same 404 as reads.
  EXPECT_EQ(bob.patch_json("/api/v2/assets/aSrc1/", {{"name", "taken"}}).status, 404);
  EXPECT_EQ(bob.post_json("/advanced_submission_post/aSrc1", {{"submission", uuid_n(1)}}).status,
            404);
  EXPECT_EQ(alice.get("/api/v2/assets/aMissing/").status, 404);
  // The project's name is still the seed's, so bob's refused PATCH changed nothing.
  EXPECT_EQ(sandbox.state()["projects"][0]["name"], "Household survey");
}

TEST(ProjectService, DeployedVersionsArePagedNewestFirst) {
  // base_seed(0) gives a project with no submissions. Its two versions are then replaced by 35
  // generated ones, v1 to v35, in seed order.
  Json seed = base_seed(0);
  Json versions = Json::array();
  for (int i = 1; i <= 35; ++i) {
    versions.push_back({{"uid", "v" + std::to_string(i)}, {"content", {{"n", i}}}});
  }
  seed["projects"][0]["versions"] = versions;
  Sandbox sandbox(seed);
  const Api alice(sandbox.portal_url(), "tok-alice");

  const Json embedded = alice.get("/api/v2/assets/aSrc1/").json()["deployed_versions"];
  EXPECT_EQ(embedded["count"], 35);
  // The embedded page holds at most 30 versions, newest first. With 35 versions it runs from v35
  // down to v6 (35 - 29 = 6).
  ASSERT_EQ(embedded["results"].size(), 30u);
  EXPECT_EQ(embedded["results"][0]["uid"], "v35");
  EXPECT_EQ(embedded["results"][29]["uid"], "v6");
  // The remainder is reached through the separate deployed-versions endpoint, using limit/offset
  // parameters rather than the start parameter the submission lists use.
  EXPECT_EQ(embedded["next"],
            sandbox.portal_url() + "/api/v2/assets/aSrc1/deployed-versions/?limit=30&offset=30");

  const Json rest = alice.get_url(embedded["next"]).json();
  EXPECT_EQ(rest["count"], 35);
  // 35 - 30 = 5 versions are left, v5 down to v1. This is the last page, so next is null and
  // previous is set.
  ASSERT_EQ(rest["results"].size(), 5u);
  EXPECT_EQ(rest["results"][0]["uid"], "v5");
  EXPECT_EQ(rest["results"][4]["uid"], "v1");
  EXPECT_TRUE(rest["next"].is_null());
  EXPECT_FALSE(rest["previous"].is_null());
}

TEST(ProjectService, ProjectWithoutVersionsHasNoDeployment) {
  Json seed = base_seed();
  // The added project has no versions, files or submissions keys, so the server must fill in an
  // empty deployment.
  seed["projects"].push_back({{"uid", "aDraft"}, {"owner", "alice"}, {"name", "Draft"}});
  Sandbox sandbox(seed);
  const Json asset = Api(sandbox.portal_url(), "tok-alice").get("/api/v2/assets/aDraft/").json();
  EXPECT_EQ(asset["has_deployment"], false);
  EXPECT_EQ(asset["deployment__active"], false);
  EXPECT_EQ(asset["deployed_versions"]["count"], 0);
  EXPECT_TRUE(asset["deployed_versions"]["results"].empty());
}

TEST(ProjectService, CreatedProjectIsDeployedVersionByVersion) {
  Sandbox sandbox(base_seed());
  const Api bob(sandbox.portal_url(), "tok-bob");

  const Answer created =
      bob.post_json("/api/v2/assets/?format=json",
                    {{"name", "Copy"}, {"settings", {{"a", 1}}}, {"asset_type", "survey"}});
  ASSERT_EQ(created.status, 201);
  const std::string uid = created.json()["uid"];
  // A new uid is "a" followed by 21 letters or digits, 22 characters in all.
  EXPECT_TRUE(std::regex_match(uid, std::regex("a[A-Za-z0-9]{21}"))) << uid;
  EXPECT_EQ(created.json()["has_deployment"], false);
  // The project belongs only to its creator, so alice gets 404 for it.
  EXPECT_EQ(Api(sandbox.portal_url(), "tok-alice").get("/api/v2/assets/" + uid + "/").status, 404);
  const std::string asset = "/api/v2/assets/" + uid;

  // Content is sent as a JSON string (dumped), not as an object. Each PATCH with content creates a
  // new version, and the answer returns that version's id as version_id.
  auto set_content = [&](const Json& content) {
    const Answer answer = bob.patch_json(asset + "/?format=json", {{"content", content.dump()}});
    EXPECT_EQ(answer.status, 200);
    return answer.json()["version_id"].get<std::string>();
  };
  // POST is the first deployment and PATCH a redeployment. Both send active=true and the version
  // to deploy, and only the status is returned.
  auto deploy = [&](const std::string& method, const std::string& version) {
    return bob
        .send(method, asset + "/deployment/",
              Json{{"active", true}, {"version_id", version}}.dump(), "application/json")
        .status;
  };

  const std::string first = set_content({{"survey", {{{"name", "q0"}}}}});
  const Json first_record = bob.get(asset + "/versions/" + first + "/").json();
  EXPECT_EQ(first_record["content"], Json({{"survey", {{{"name", "q0"}}}}}));
  // A version that has not been deployed yet has a null date_deployed.
  EXPECT_TRUE(first_record["date_deployed"].is_null());

  // The order matters. PATCH before any deployment is refused, an unknown version is refused, the
  // first POST succeeds, and a second POST is refused because a deployment now exists.
  EXPECT_EQ(deploy("PATCH", first), 400) << "nothing is deployed yet";
  EXPECT_EQ(deploy("POST", "vUnknown"), 400);
  EXPECT_EQ(deploy("POST", first), 200);
  EXPECT_EQ(deploy("POST", first), 400) << "already deployed";

  const std::string second = set_content({{"survey", {{{"name", "q1"}}}}});
  // Once a second version exists, the first is no longer current and cannot be redeployed.
  EXPECT_EQ(deploy("PATCH", first), 400) << "only the current version can be deployed";
  EXPECT_EQ(deploy("PATCH", second), 200);

  const Json record = bob.get(asset + "/").json();
  EXPECT_EQ(record["has_deployment"], true);
  EXPECT_EQ(record["deployed_versions"]["count"], 2);
  EXPECT_EQ(record["deployed_versions"]["results"][0]["uid"], second);
  EXPECT_EQ(record["deployed_versions"]["results"][1]["uid"], first);
  // The server sets this date at deploy time, so only its shape is checked.
  const std::string date = record["deployed_versions"]["results"][0]["date_deployed"];
  EXPECT_TRUE(std::regex_match(date, kTimestamp)) << date;

  // The seed holds one project, so bob's created project is the second entry of the dumped state.
  const Json dumped = sandbox.state()["projects"][1];
  EXPECT_EQ(dumped["uid"], uid);
  EXPECT_EQ(dumped["owner"], "bob");
  EXPECT_EQ(dumped["settings"], Json({{"a", 1}}));
  // Only successful deploy calls are recorded, in order, each with its method and version. The
  // four refused calls leave no entry.
  EXPECT_EQ(dumped["deployments"],
            Json::parse(R"([{"method": "POST", "version_id": ")" + first +
                        R"("}, {"method": "PATCH", "version_id": ")" + second + R"("}])"));
  ASSERT_EQ(dumped["versions"].size(), 2u);
  EXPECT_EQ(dumped["versions"][0]["uid"], first);
  EXPECT_EQ(dumped["versions"][1]["deployed"], true);
}

TEST(ProjectService, MalformedProjectChangesAreRefused) {
  Sandbox sandbox(base_seed());
  const Api alice(sandbox.portal_url(), "tok-alice");
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // The cases in order: asset_type missing; an unknown asset_type; a form-style body labelled as
  // JSON; a PATCH body that is not JSON; content that is a string but not JSON; content that is
  // not a string; a deployment POST on a project that is already deployed.
  const Case cases[] = {
      {"POST", "/api/v2/assets/", R"({"name": "x"})"},  // no asset_type
      {"POST", "/api/v2/assets/", R"({"name": "x", "asset_type": "poem"})"},
      {"POST", "/api/v2/assets/", "name=x"},
      {"PATCH", "/api/v2/assets/aSrc1/", "not json"},
      {"PATCH", "/api/v2/assets/aSrc1.json", R"({"content": "{not json"})"},
      {"PATCH", "/api/v2/assets/aSrc1/", R"({"content": 5})"},
      {"POST", "/api/v2/assets/aSrc1/deployment/", R"({"active": true})"},  // already deployed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(alice.send(c.method, c.target, c.body, "application/json").status, 400);
  }
  // Every case was refused without side effects: there is still one project with its two seeded
  // versions.
  EXPECT_EQ(sandbox.state()["projects"].size(), 1u);
  EXPECT_EQ(sandbox.state()["projects"][0]["versions"].size(), 2u);
}

TEST(ProjectService, AnalysisFormIsStoredByPatch) {
  Sandbox sandbox(base_seed());
  const Api alice(sandbox.portal_url(), "tok-alice");
  const Json features = {{"transcript", {{"languages", {"sw"}}}},
                         {"qual", {{"qual_survey", Json::array()}}}};
  ASSERT_EQ(alice.patch_json("/api/v2/assets/aSrc1.json", {{"advanced_features", features}}).status,
            200);
  EXPECT_EQ(alice.get("/api/v2/assets/aSrc1/").json()["advanced_features"], features);
  EXPECT_EQ(sandbox.state()["projects"][0]["advanced_features"], features);
  // A PATCH carrying only advanced_features creates no version.
  EXPECT_EQ(sandbox.state()["projects"][0]["versions"].size(), 2u) << "no content, no version";
}

// Builds an application/x-www-form-urlencoded body by percent-encoding each name and value with
// encode and joining the pairs with "&". An empty list gives an empty body. Because encode escapes
// "+" as %2B, a "+" inside a value reaches the server intact.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += (body.empty() ? "" : "&") + encode(name) + "=" + encode(value);
  }
  return body;
}

TEST(ProjectService, FormMediaUploadStoresTheDecodedBytes) {
  Sandbox sandbox(base_seed());
  const Api alice(sandbox.portal_url(), "tok-alice");
  std::string bytes;
  // All 256 byte values plus "+/=" make 259 bytes. 259 = 86 * 3 + 1, so the Base64 text ends in
  // "==" padding.
  for (int i = 0; i < 256; ++i) {
    bytes += static_cast<char>(i);
  }
  bytes += "+/=";
  const std::string encoded = base64(bytes);
  // An unescaped "+" in a form body decodes as a space. encode turns it into %2B, and this
  // assertion makes sure the data actually contains one.
  ASSERT_NE(encoded.find('+'), std::string::npos) << "the data must exercise '+' in the form";

  // The file arrives as a data URL: a "data:<mimetype>;base64," prefix followed by the Base64
  // text.
  const Answer uploaded =
      alice.send("POST", "/api/v2/assets/aSrc1/files/",
                 form_body({{"description", "default"},
                            {"file_type", "form_media"},
                            {"metadata", R"({"filename": "logo.png", "mimetype": "image/png"})"},
                            {"base64Encoded", "data:image/png;base64," + encoded}}),
                 "application/x-www-form-urlencoded");
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  const Json record = uploaded.json();
  EXPECT_EQ(record["metadata"]["filename"], "logo.png");
  EXPECT_EQ(record["metadata"]["mimetype"], "image/png");
  const Answer content = alice.get_url(record["content"]);
  // The downloaded bytes equal the original 259 bytes, so the server decoded the Base64 text,
  // including the NUL and high bytes.
  EXPECT_EQ(content.body, bytes);
  EXPECT_EQ(content.header("Content-Type"), "image/png");
  const Json files = sandbox.state()["projects"][0]["files"];
  ASSERT_EQ(files.size(), 2u);
  // The seed's towns.csv is files[0]. The upload is stored as files[1], as the exact Base64 text
  // that was sent.
  EXPECT_EQ(files[1]["data_base64"], encoded);
}

TEST(ProjectService, MalformedFormMediaUploadsAreRefused) {
  Sandbox sandbox(base_seed());
  const Api alice(sandbox.portal_url(), "tok-alice");
  const std::string metadata = R"({"filename": "a.csv", "mimetype": "text/csv"})";
  // Each case is refused with 400. The cases in order: metadata missing; metadata that is not
  // JSON; Base64 text without the data: prefix; Base64 text containing a space; a file_type other
  // than form_media; description missing.
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"description", "default"},
       {"file_type", "form_media"},
       {"base64Encoded", "data:text/csv;base64,YQ=="}},
      {{"description", "default"},
       {"file_type", "form_media"},
       {"metadata", "{oops"},
       {"base64Encoded", "data:text/csv;base64,YQ=="}},
      {{"description", "default"},
       {"file_type", "form_media"},
       {"metadata", metadata},
       {"base64Encoded", "YQ=="}},
      {{"description", "default"},
       {"file_type", "form_media"},
       {"metadata", metadata},
       {"base64Encoded", "data:text/csv;base64,Y Q="}},
      {{"description", "default"},
       {"file_type", "poster"},
       {"metadata", metadata},
       {"base64Encoded", "data:text/csv;base64,YQ=="}},
      {{"file_type", "form_media"},
       {"metadata", metadata},
       {"base64Encoded", "data:text/csv;base64,YQ=="}},
  };
  for (const auto& fields : cases) {
    const std::string body = form_body(fields);
    SCOPED_TRACE(body);
    EXPECT_EQ(
        alice.send("POST", "/api/v2/assets/aSrc1/files/", body, "application/x-www-form-urlencoded")
            .status,
        400);
  }
  // A '+' of the Base64 text sent unencoded reads as a space, as in any form body.
  const std::string unencoded_plus =
      "description=default&file_type=form_media&metadata=" + encode(metadata) +
      "&base64Encoded=" + encode("data:text/csv;base64,") + "+/8=";
  // The "+" of "+/8=" arrives as a space, so this fails the same way as the Base64 text with a
  // space above.
  EXPECT_EQ(alice
                .send("POST", "/api/v2/assets/aSrc1/files/", unencoded_plus,
                      "application/x-www-form-urlencoded")
                .status,
            400);
  // Only the seeded file remains: no refused upload was stored.
  EXPECT_EQ(sandbox.state()["projects"][0]["files"].size(), 1u);
}

}  // namespace
}  // namespace mirava::testing
