// `--migrate` by the real executable against the sandbox: an account of several projects moved
// in one run, the run again (nothing changed), a migration stopped by Ctrl+C and continued, and a
// run killed between a project's creation and its record.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <thread>

#include "support/run_env.hpp"
#include "support/sandbox.hpp"

namespace mirava::testing {
namespace {

using json = nlohmann::ordered_json;

// Builds a UUID-shaped text from a prefix letter and n padded to seven digits; ('c', 5) gives
// "c0000005-0000-4000-8000-000000000000". Forty bytes hold the 36 characters and the terminator.
// The letter tells the projects apart, so a fault can match "uuid:c" for the large project alone.
std::string uuid_of(char prefix, int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%c%07d-0000-4000-8000-000000000000", prefix, n);
  return text;
}

// The XML's root element and id attribute are the project UID, and its instanceID carries the UUID
// after "uuid:". Attachments default to an empty array.
json submission(const std::string& uid, const std::string& uuid, json attachments = json::array()) {
  return {{"xml", "<" + uid + " id=\"" + uid + "\"><q>a</q><meta><instanceID>uuid:" + uuid +
                      "</instanceID></meta></" + uid + ">"},
          {"attachments", std::move(attachments)}};
}

// Each project is owned by alice and has one deployed version with a single question "q". The
// version UID is "v" plus the project UID.
json project(const std::string& uid, const std::string& name, json submissions) {
  return {{"uid", uid},
          {"owner", "alice"},
          {"name", name},
          {"asset_type", "survey"},
          {"versions", json::array({{{"uid", "v" + uid},
                                     {"content", {{"survey", json::array({{{"name", "q"}}})}}},
                                     {"date_deployed", "2024-01-02T03:04:05Z"}}})},
          {"submissions", std::move(submissions)}};
}

// Five projects of alice: one with photos, one whose copy the destination refuses (a fault rule,
// added by the tests that want it, refuses its creation), one with validation statuses and
// analysis data, one of several pages, and one never deployed.
json account_seed() {
  json photos = json::array();
  // Three submissions, each with one photo whose name and data carry its number.
  for (int n = 1; n <= 3; ++n)
    photos.push_back(submission("aPhotos", uuid_of('a', n),
                                json::array({{{"filename", "photo" + std::to_string(n) + ".jpg"},
                                              {"data", "jpeg bytes " + std::to_string(n)}}})));
  json statuses = json::array();
  for (int n = 1; n <= 3; ++n) {
    json s = submission("aStatuses", uuid_of('b', n));
    // The second submission is on hold, the others are approved, and only the first has a
    // transcript in its supplemental details.
    s["validation_status"] = n == 2 ? "validation_status_on_hold" : "validation_status_approved";
    if (n == 1)
      s["supplemental_details"] = {{"q", {{"transcript", {{"value", "one"}}}}}};
    statuses.push_back(std::move(s));
  }
  json large = json::array();
  // With the server's max_page_size of 10, these 25 submissions span three pages of 10, 10 and 5.
  for (int n = 1; n <= 25; ++n)
    large.push_back(submission("aLarge", uuid_of('c', n)));
  json with_analysis = project("aStatuses", "Statuses and analysis", statuses);
  with_analysis["advanced_features"] = {{"transcript", {{"languages", json::array({"en"})}}}};
  json undeployed = project("aUndeployed", "Never deployed", json::array());
  // Marking the only version undeployed makes the migration skip this project with the reason "not
  // deployed".
  undeployed["versions"][0]["deployed"] = false;
  return {{"accounts", json::array({{{"username", "alice"}, {"token", "tok-alice"}},
                                    {{"username", "bob"}, {"token", "tok-bob"}}})},
          {"server", {{"max_page_size", 10}}},
          {"projects",
           json::array({project("aPhotos", "Household photos", photos),
                        project("aRefused", "Refused survey",
                                json::array({submission("aRefused", uuid_of('d', 1))})),
                        with_analysis, project("aLarge", "Large survey", large), undeployed})}};
}

// Answers 403 to an asset creation POST whose body contains the refused project's name, so only
// that project's copy fails.
const json kRefuseCreation = {{"method", "POST"},
                              {"path", "/api/v2/assets/"},
                              {"body_contains", "Refused survey"},
                              {"status", 403}};

std::string status_uid(const json& submission) {
  const json& status = submission["validation_status"];
  // Submissions without a status object give an empty UID, so two submissions that both lack a
  // status compare equal.
  return status.is_object() ? status.value("uid", "") : "";
}

class Migrate : public ::testing::Test {
 protected:
  Migrate() : sandbox_(account_seed()), env_("migrate") {
    // The configured projects are not the migration's: their members are not used.
    env_.write_config(sandbox_.config_json("tok-alice", "aUnused", "tok-bob", "aUnused"));
  }

  // Bob's projects by name, and the source project of alice with that name.
  std::map<std::string, json> copies() {
    std::map<std::string, json> found;
    // A duplicate name is flagged, and the later project then replaces the earlier one in the map.
    const json state = sandbox_.state();  // kept whole: the loop reads into it
    for (const json& p : state["projects"]) {
      if (p["owner"] == "bob") {
        EXPECT_FALSE(found.contains(p["name"].get<std::string>())) << "two copies of " << p["name"];
        found[p["name"].get<std::string>()] = p;
      }
    }
    return found;
  }
  // Linear search over a fresh state snapshot. An unknown UID gives an empty json.
  json source(const std::string& uid) {
    const json state = sandbox_.state();
    for (const json& p : state["projects"])
      if (p["uid"] == uid)
        return p;
    return {};
  }

  // A copy holds every submission of its source once, each with the same files (by their
  // digests), status and analysis data.
  void expect_exact(const std::string& src_uid, const json& copy) {
    // Every failure below is labelled with the source UID.
    SCOPED_TRACE(src_uid);
    const json src = source(src_uid);
    std::map<std::string, json> theirs;
    for (const json& s : copy["submissions"]) {
      // Keyed by _uuid, so a submission posted twice is reported before the maps are compared.
      EXPECT_FALSE(theirs.contains(s["_uuid"])) << "posted twice: " << s["_uuid"];
      theirs[s["_uuid"]] = s;
    }
    // Equal sizes plus each source UUID being present means both sides hold the same set of UUIDs.
    ASSERT_EQ(theirs.size(), src["submissions"].size());
    for (const json& s : src["submissions"]) {
      ASSERT_TRUE(theirs.contains(s["_uuid"])) << s["_uuid"];
      const json& t = theirs[s["_uuid"]];
      // Comparing sets of sha256 digests ignores attachment order and file names, but not
      // contents.
      std::set<std::string> mine_files, their_files;
      for (const json& a : s["attachments"])
        mine_files.insert(a["sha256"].get<std::string>());
      for (const json& a : t["attachments"])
        their_files.insert(a["sha256"].get<std::string>());
      EXPECT_EQ(mine_files, their_files);
      EXPECT_EQ(status_uid(s), status_uid(t));
      EXPECT_EQ(s.value("supplemental_details", json()), t.value("supplemental_details", json()));
    }
  }

  json table() const {
    // The program writes its migration record under its own bin/.log folder, not under the working
    // folder.
    return json::parse(env_.read_file(env_.root() / "bin" / ".log" / "migration.json"));
  }
  static std::map<std::string, std::string> states(const json& table) {
    // Maps each row's source UID to its state, so rows can be compared regardless of their order
    // in the table.
    std::map<std::string, std::string> found;
    for (const json& row : table["projects"])
      found[row["src_uid"]] = row["state"];
    return found;
  }

  Sandbox sandbox_;
  RunEnv env_;
};

TEST_F(Migrate, AnAccountMovesInOneRunAndTheSameRunAgainChangesNothing) {
  sandbox_.add_fault(kRefuseCreation);
  // -l is given the same value on each run so that the repeat below is an identical run.
  const ProcessResult r = env_.run({"--migrate", "all", "-l", "10"});
  // One failed project makes the run end with status 3. The runs below with no failure end with 0.
  ASSERT_EQ(r.status, 3) << r.out << r.err;
  // Projects are numbered out of 5 in the seed's order.
  EXPECT_NE(r.out.find("📦 1/5 Household photos (aPhotos)\n"), std::string::npos) << r.out;
  // The refused copy is the second: the migration goes on after it.
  EXPECT_NE(r.out.find("📦 2/5 Refused survey (aRefused)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("📦 5/5 Never deployed (aUndeployed)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("migration.csv"), std::string::npos) << r.out;

  const json first = table();
  EXPECT_EQ(states(first), (std::map<std::string, std::string>{{"aPhotos", "complete"},
                                                               {"aStatuses", "complete"},
                                                               {"aLarge", "complete"},
                                                               {"aUndeployed", "skipped"},
                                                               {"aRefused", "failed"}}))
      << first.dump(2);
  for (const json& row : first["projects"]) {
    if (row["src_uid"] == "aRefused") {
      // The refused row's reason carries the HTTP status, and the large project reports all 25
      // copied across its three pages.
      EXPECT_NE(row["reason"].get<std::string>().find("403"), std::string::npos) << row;
    } else if (row["src_uid"] == "aUndeployed") {
      EXPECT_EQ(row["reason"], "not deployed");
    } else if (row["src_uid"] == "aLarge") {
      EXPECT_EQ(row["submissions_copied"], 25);
    }
  }
  // False here, with one project failed and one skipped.
  EXPECT_EQ(first["every_project_complete"], false);
  const std::string csv = env_.read_file(env_.root() / "bin" / ".log" / "migration.csv");
  // The CSV must start with this header ended by CRLF.
  EXPECT_EQ(csv.rfind("project,source UID,destination UID,submissions,files,check,state\r\n", 0),
            0u)
      << csv;

  auto made = copies();
  // Neither the failed nor the skipped project leaves a copy on the destination.
  ASSERT_EQ(made.size(), 3u);
  expect_exact("aPhotos", made["Household photos"]);
  expect_exact("aStatuses", made["Statuses and analysis"]);
  expect_exact("aLarge", made["Large survey"]);
  // The form's advanced features are copied along with the submissions.
  EXPECT_EQ(made["Statuses and analysis"]["advanced_features"],
            source("aStatuses")["advanced_features"]);

  // Again: every copy is checked and found whole; nothing is written to the destination but the
  // refused creation, tried again.
  sandbox_.clear_requests();
  const ProcessResult again = env_.run({"--migrate", "all", "-l", "10"});
  ASSERT_EQ(again.status, 3) << again.out << again.err;
  for (const json& request : sandbox_.requests()) {
    // Any write other than the retried creation of the refused project means a complete copy was
    // touched again.
    if (request["method"] != "GET") {
      EXPECT_EQ(request["path"], "/api/v2/assets/") << request;
    }
  }
  EXPECT_EQ(states(table()), states(first));
  EXPECT_EQ(copies().size(), 3u);

  // What a dry run would do: complete the copies, leave the rest; it writes nothing.
  const ProcessResult dry = env_.run({"--migrate", "all", "--dry-run"});
  // A dry run exits 0 even with a failed project in the table.
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("completion of"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("new copy"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("skipped"), std::string::npos) << dry.out;
}

TEST_F(Migrate, AMigrationStoppedInItsThirdProjectContinuesWithoutCopyingTwice) {
  const std::filesystem::path plan = env_.root() / "plan.txt";
  // The comment line and the blank line are not counted: the run numbers three projects, as the
  // "3/3" check below shows.
  env_.write_file(plan, "# the three projects with data\naPhotos\naStatuses\n\naLarge\n");
  // The large project's posts are held, so that the stop comes in its middle.
  sandbox_.add_fault({{"method", "POST"},
                      {"path", "/api/v1/submissions"},
                      {"body_contains", "uuid:c"},
                      {"delay_ms", 300}});
  auto process = env_.start({"--migrate", plan.string(), "-l", "10"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t posted = 0;
  // Polls every 100 ms, for at most 60 s, until at least 5 of the large project's submissions are
  // on the destination. With each of its posts delayed 300 ms, the stop lands in its middle.
  while (posted < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto made = copies();
    const auto large = made.find("Large survey");
    posted = large == made.end() ? 0 : large->second["submissions"].size();
  }
  ASSERT_GE(posted, 5u) << process->out_so_far();
  // After SIGINT the run exits 0, prints its stop line and leaves fewer than 25 submissions
  // copied.
  process->signal(SIGINT);
  const ProcessResult stopped = process->wait();
  ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("📦 3/3 Large survey (aLarge)"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("🛑 Stopping run"), std::string::npos) << stopped.out;
  EXPECT_LT(copies()["Large survey"]["submissions"].size(), 25u);

  // The rerun runs without delays. expect_exact then shows that no submission posted before the
  // stop was posted again.
  sandbox_.clear_faults();
  const ProcessResult resumed = env_.run({"--migrate", plan.string(), "-l", "10"});
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_EQ(states(table()),
            (std::map<std::string, std::string>{
                {"aPhotos", "complete"}, {"aStatuses", "complete"}, {"aLarge", "complete"}}));
  auto made = copies();
  ASSERT_EQ(made.size(), 3u);
  expect_exact("aPhotos", made["Household photos"]);
  expect_exact("aStatuses", made["Statuses and analysis"]);
  expect_exact("aLarge", made["Large survey"]);
}

TEST_F(Migrate, ARunKilledBetweenACreationAndItsRecordFindsTheCopyAgain) {
  const std::filesystem::path plan = env_.root() / "plan.txt";
  env_.write_file(plan, "aPhotos\n");
  // The server makes the project, then holds its answer: the program is killed before it has
  // read which project it made.
  sandbox_.add_fault(
      {{"method", "POST"}, {"path", "/api/v2/assets/"}, {"occurrences", {1}}, {"stall_ms", 20000}});
  auto process = env_.start({"--migrate", plan.string()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the project exists on the server, which is while its answer is still held.
  while (copies().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(copies().size(), 1u) << process->out_so_far();
  // SIGKILL cannot be caught, so the program ends without recording the destination UID.
  process->signal(SIGKILL);
  process->wait();

  const ProcessResult again = env_.run({"--migrate", plan.string()});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  const auto made = copies();
  ASSERT_EQ(made.size(), 1u) << "a second copy was made";
  const std::string uid = made.begin()->second["uid"];
  EXPECT_NE(again.out.find("🔎 Found the copy a stopped run had created: " + uid), std::string::npos)
      << again.out;
  expect_exact("aPhotos", made.begin()->second);
  // The table records the copy that was found again as the destination.
  EXPECT_EQ(table()["projects"][0]["dest_uid"], uid);
}

TEST_F(Migrate, APlanSkipsWhatTheSourceTokenMayNotReadAndWhatIsNoProjectUid) {
  const std::filesystem::path plan = env_.root() / "plan.txt";
  // A trailing comment after spaces is ignored. The second line is not a project UID, and the
  // third is never deployed.
  env_.write_file(plan, "aNowhere   # gone\n../etc\naUndeployed\n");
  const ProcessResult r = env_.run({"--migrate", plan.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const json rows = table()["projects"];
  ASSERT_EQ(rows.size(), 3u) << rows.dump(2);
  // The first UID is absent from the sandbox, which answers 404 for it.
  EXPECT_EQ(rows[0]["reason"], "the source token may not read it (HTTP 404)");
  EXPECT_EQ(rows[1]["reason"], "not a project UID");
  EXPECT_EQ(rows[2]["reason"], "not deployed");
  for (const json& row : rows)
    EXPECT_EQ(row["state"], "skipped");
  EXPECT_TRUE(copies().empty());
}

// Two destination projects that a run which died while creating could have made (the same name,
// made after its note): the newest is completed and the other named, never a third made.
TEST(MigrateAfterACrash, SeveralCandidatesAreNamedAndNoThirdCopyIsMade) {
  json seed = account_seed();
  // Both candidates are empty, version-less bob projects with the source's name, added after
  // alice's projects.
  for (const char* uid : {"aEarlier", "aLater"}) {
    json empty = project(uid, "Household photos", json::array());
    empty["owner"] = "bob";
    empty["versions"] = json::array();
    seed["projects"].push_back(empty);
  }
  Sandbox sandbox(seed);
  RunEnv env("migrate-crash");
  env.write_config(sandbox.config_json("tok-alice", "aUnused", "tok-bob", "aUnused"));
  const std::filesystem::path plan = env.root() / "plan.txt";
  env.write_file(plan, "aPhotos\n");
  const std::filesystem::path note =
      env.root() / "bin" / ".log" / "migrate" / "aPhotos" / "creating.json";
  std::filesystem::create_directories(note.parent_path());
  env.write_file(note, R"({"name": "Household photos", "when": "2020-01-01T00:00:00Z"})");

  const ProcessResult r = env.run({"--migrate", plan.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("⚠️ 2 projects named \"Household photos\" were made on the destination"),
            std::string::npos)
      << r.out;
  const json state = sandbox.state();
  std::size_t bobs = 0;
  for (const json& p : state["projects"])
    bobs += p["owner"] == "bob";
  // Bob still owns exactly the two seeded candidates.
  EXPECT_EQ(bobs, 2u) << "a third copy was made";
  const json row =
      json::parse(env.read_file(env.root() / "bin" / ".log" / "migration.json"))["projects"][0];
  EXPECT_EQ(row["state"], "complete") << row;
  // Once the copy is complete, its creation note is removed.
  EXPECT_FALSE(std::filesystem::exists(note));
}

}  // namespace
}  // namespace mirava::testing
