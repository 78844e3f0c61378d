// The test API, seeding and the process interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "sandbox_test_util.hpp"
#include "support/temp_dir.hpp"

// Passed to posix_spawn, so the sandbox gets the test's environment.
extern char** environ;

namespace mirava::testing {
namespace {

TEST(Admin, StateDumpsTheWholeProject) {
  Json seed = base_seed(2);
  // One attachment with inline data, one given only a size.
  seed["projects"][0]["submissions"][0]["attachments"] = {
      {{"filename", "a.jpg"}, {"data", "abc"}}, {{"filename", "big.bin"}, {"size", 70000}}};
  seed["projects"][0]["submissions"][0]["validation_status"] = "validation_status_on_hold";
  Sandbox sandbox(seed);
  const Json project = sandbox.state()["projects"][0];
  EXPECT_EQ(project["uid"], kSourceUid);
  EXPECT_EQ(project["owner"], "alice");
  EXPECT_EQ(project["name"], "Household survey");
  EXPECT_EQ(project["form_uuid"], kFormUuid);
  EXPECT_EQ(project["settings"], seed["projects"][0]["settings"]);
  EXPECT_EQ(project["advanced_features"], seed["projects"][0]["advanced_features"]);
  ASSERT_EQ(project["versions"].size(), 2u);
  EXPECT_EQ(project["versions"][0]["uid"], "vOld");
  EXPECT_EQ(project["versions"][0]["deployed"], true);
  EXPECT_EQ(project["versions"][0]["content"], seed["projects"][0]["versions"][0]["content"]);
  // Deployments made through seeding are not listed among the API's deployments.
  EXPECT_TRUE(project["deployments"].empty()) << "seeded deployments are not API calls";
  EXPECT_EQ(project["files"][0]["data_base64"], base64("id,name\n1,Nairobi\n"));

  const Json& submission = project["submissions"][0];
  EXPECT_EQ(submission["_id"], 1);
  EXPECT_EQ(submission["_uuid"], uuid_n(1));
  EXPECT_EQ(submission["xml"], seed["projects"][0]["submissions"][0]["xml"]);
  EXPECT_EQ(submission["validation_status"]["uid"], "validation_status_on_hold");
  EXPECT_EQ(submission["attachments"][0]["data_base64"], base64("abc"));
  // The digest of the inline attachment's data.
  EXPECT_EQ(submission["attachments"][0]["sha256"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(submission["attachments"][1]["size"], 70000);
  // A size-only attachment still gets a 64-character digest, but its contents are not dumped.
  EXPECT_EQ(submission["attachments"][1]["sha256"].get<std::string>().size(), 64u);
  EXPECT_FALSE(submission["attachments"][1].contains("data_base64")) << "large ones by digest only";
}

TEST(Admin, SourceDataCanBeAddedAndChangedAfterSeeding) {
  Sandbox sandbox(base_seed(2));
  const Json added = sandbox.admin("POST", "/__sandbox/projects/aSrc1/submissions",
                                   {{"xml", submission_xml(uuid_n(3), "<q1>late</q1>")},
                                    {"attachments", {{{"filename", "late.jpg"}, {"data", "L"}}}},
                                    {"validation_status", "validation_status_approved"}});
  // The next `_id` after the two seeded submissions.
  EXPECT_EQ(added["_id"], 3);
  EXPECT_EQ(added["_uuid"], uuid_n(3));
  // A failed test API call surfaces as std::runtime_error; here the project already holds the
  // `_uuid`.
  EXPECT_THROW(sandbox.admin("POST", "/__sandbox/projects/aSrc1/submissions",
                             {{"xml", submission_xml(uuid_n(3), "")}}),
               std::runtime_error)
      << "a _uuid the project already holds";
  EXPECT_THROW(sandbox.admin("POST", "/__sandbox/projects/aNone/submissions",
                             {{"xml", submission_xml(uuid_n(4), "")}}),
               std::runtime_error);

  // Submissions are addressed by `_uuid` in the test API.
  sandbox.admin("PATCH", "/__sandbox/projects/aSrc1/submissions/" + uuid_n(1),
                {{"validation_status", "validation_status_not_approved"},
                 {"supplemental_details", {{"q1", {{"transcript", {{"value", "v"}}}}}}}});
  // A null status removes it; the data API then shows an empty object.
  sandbox.admin("PATCH", "/__sandbox/projects/aSrc1/submissions/" + uuid_n(3),
                {{"validation_status", nullptr}});

  const Json results = Api(sandbox.portal_url(), "tok-alice")
                           .get("/api/v2/assets/aSrc1/data/?format=json")
                           .json()["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["_validation_status"]["uid"], "validation_status_not_approved");
  EXPECT_EQ(results[0]["_supplementalDetails"]["q1"]["transcript"]["value"], "v");
  EXPECT_FALSE(results[2].contains("group/q1"));
  EXPECT_EQ(results[2]["q1"], "late");
  EXPECT_EQ(results[2]["_validation_status"], Json::object());
  EXPECT_EQ(results[2]["_attachments"].size(), 1u);
}

TEST(Admin, RequestLogListsRequestsInOrderAndClears) {
  Sandbox sandbox(base_seed());
  const Api alice(sandbox.portal_url(), "tok-alice");
  alice.get("/api/v2/assets/aSrc1/?format=json");
  alice.patch_json("/api/v2/assets/aSrc1/", {{"name", "Renamed"}});
  Api(sandbox.intake_url(), "tok-alice").get("/api/v1/forms");
  const Json log = sandbox.requests();
  // Three calls across both services; the requests() call itself is not among them.
  ASSERT_EQ(log.size(), 3u) << "test API calls are not logged";
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["query"], "format=json");
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_EQ(log[1]["method"], "PATCH");
  // The body is logged as the raw text sent, so it is parsed before comparing.
  EXPECT_EQ(Json::parse(log[1]["body"].get<std::string>()), Json({{"name", "Renamed"}}));
  EXPECT_EQ(log[2]["service"], "intake");
  sandbox.clear_requests();
  EXPECT_TRUE(sandbox.requests().empty());
}

TEST(Admin, ShutdownStopsServing) {
  Sandbox sandbox(base_seed());
  sandbox.admin("POST", "/__sandbox/shutdown");
  Answer answer;
  // Polls up to 200 times, 25 ms apart (about 5 s), until a call gets status 0, which the test
  // takes as no answer.
  for (int i = 0; i < 200; ++i) {
    answer = Api(sandbox.portal_url(), "tok-alice").get("/api/v2/");
    if (answer.status == 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(answer.status, 0) << "the sandbox still answers";
}

TEST(Seed, SubmissionWithoutInstanceIdGetsAGeneratedUuid) {
  Json seed = base_seed(1);
  // This XML has no instanceID, so the sandbox must make up the `_uuid`.
  seed["projects"][0]["submissions"].push_back(
      {{"xml", "<aSrc1 id=\"aSrc1\"><q1>no meta</q1></aSrc1>"}});
  Sandbox sandbox(seed);
  const Json results = Api(sandbox.portal_url(), "tok-alice")
                           .get("/api/v2/assets/aSrc1/data/?format=json")
                           .json()["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["_id"], 2);
  const std::string uuid = results[1]["_uuid"];
  // Lowercase version-4 form: a 4 opening the third group and 8, 9, a or b opening the fourth.
  EXPECT_TRUE(std::regex_match(
      uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << uuid;
}

TEST(Seed, HouseholdFixtureServesItsSubmissions) {
  std::ifstream in(std::string(MIRAVA_FIXTURES_DIR) + "/sandbox/household_seed.json");
  ASSERT_TRUE(in.good());
  Sandbox sandbox(Json::parse(in));
  const Api alice(sandbox.portal_url(), "tok-alice");
  const Json asset = alice.get("/api/v2/assets/aHousehold01/").json();
  EXPECT_EQ(asset["has_deployment"], true);
  EXPECT_EQ(asset["deployed_versions"]["results"][0]["uid"], "vHouse2");
  const Json results = alice.get("/api/v2/assets/aHousehold01/data/?format=json").json()["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["photo"], "my photo (1).jpg");
  const std::string stored = results[0]["_attachments"][0]["filename"];
  // The stored name keeps only its last path part, which must be the cleaned form of the shown
  // file name.
  EXPECT_EQ(stored.substr(stored.rfind('/') + 1), "my_photo_1.jpg");
  // The download serves the stored bytes, checked by their first three.
  EXPECT_EQ(alice.get_url(results[0]["_attachments"][0]["download_url"]).body.substr(0, 3),
            "\xFF\xD8\xFF");
  EXPECT_EQ(results[1]["_validation_status"]["uid"], "validation_status_on_hold");
  EXPECT_EQ(Api(sandbox.intake_url(), "tok-alice").get("/api/v1/forms").json()[0]["uuid"],
            "3f1c9a0e5b7d4e2f8a6c1d3e5f7a9b0c");
}

// Runs the sandbox on a seed text and returns its exit status and standard error.
std::pair<int, std::string> run_with_seed(const std::string& seed_text) {
  const auto dir = make_temp_dir("sandbox-seed");
  const auto seed_path = dir / "seed.json";
  const auto err_path = dir / "stderr.txt";
  // The temporary stream is flushed and closed at the end of this statement, before the sandbox
  // reads the file.
  std::ofstream(seed_path) << seed_text;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is thrown away and standard error goes to a file that is read back after the
  // child exits.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string exe = MIRAVA_SANDBOX_EXE;
  std::string seed_arg = seed_path.string();
  std::vector<char*> argv = {exe.data(), const_cast<char*>("--seed"), seed_arg.data(), nullptr};
  pid_t pid = -1;
  int status = -1;
  // If the spawn fails, waitpid is skipped and status stays -1.
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::stringstream err;
  err << std::ifstream(err_path).rdbuf();
  std::filesystem::remove_all(dir);
  // A child that did not exit normally, such as one killed by a signal, gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err.str()};
}

TEST(Seed, BadSeedsEndWithStatusTwo) {
  const std::string accounts = R"("accounts": [{"username": "alice", "token": "t"}])";
  // Bad seeds in order: not JSON, not an object, an owner who is no account, a project without
  // uid, a duplicate uid, broken XML, a duplicate instanceID, an attachment with neither data nor
  // size, and data_base64 that is not base64.
  const std::string cases[] = {
      "not json",
      "[]",
      R"({)" + accounts + R"(, "projects": [{"uid": "a1", "owner": "mallory"}]})",
      R"({)" + accounts + R"(, "projects": [{"owner": "alice"}]})",
      R"({)" + accounts +
          R"(, "projects": [{"uid": "a1", "owner": "alice"}, {"uid": "a1", "owner": "alice"}]})",
      R"({)" + accounts +
          R"(, "projects": [{"uid": "a1", "owner": "alice", "submissions": [{"xml": "<a1><broken"}]}]})",
      R"({)" + accounts +
          R"(, "projects": [{"uid": "a1", "owner": "alice", "submissions": [)"
          R"({"xml": "<a1><meta><instanceID>uuid:x</instanceID></meta></a1>"},)"
          R"({"xml": "<a1><meta><instanceID>uuid:x</instanceID></meta></a1>"}]}]})",
      R"({)" + accounts +
          R"(, "projects": [{"uid": "a1", "owner": "alice", "submissions": [)"
          R"({"xml": "<a1/>", "attachments": [{"filename": "f"}]}]}]})",
      R"({)" + accounts +
          R"(, "projects": [{"uid": "a1", "owner": "alice", "files": [{"filename": "f", "data_base64": "%%"}]}]})",
  };
  for (const auto& seed : cases) {
    SCOPED_TRACE(seed);
    const auto [status, err] = run_with_seed(seed);
    EXPECT_EQ(status, 2);
    // The error message must name the program.
    EXPECT_NE(err.find("mirava-sandbox"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace mirava::testing
