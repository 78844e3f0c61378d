// `--check` by the real executable: its exit statuses, what it prints and the report it writes,
// and that it leaves the failures file, the attachment cache and the server as they were.

#include <gtest/gtest.h>

#include "support/run_env.hpp"
#include "support/sandbox.hpp"

namespace mirava::testing {
namespace {

using json = nlohmann::ordered_json;

json submission(const std::string& uid, const std::string& uuid, json attachments) {
  return {{"xml", "<" + uid + " id=\"" + uid + "\"><q>a</q><meta><instanceID>uuid:" + uuid +
                      "</instanceID></meta></" + uid + ">"},
          {"attachments", std::move(attachments)},
          {"validation_status", "validation_status_approved"}};
}

json project(const std::string& uid, const std::string& owner, bool with_second,
             const std::string& photo = "jpeg") {
  json submissions =
      json::array({submission(uid, "11111111-1111-4111-8111-111111111111",
                              json::array({{{"filename", "photo.jpg"}, {"data", photo}}}))});
  if (with_second)
    submissions.push_back(submission(uid, "22222222-2222-4222-8222-222222222222", json::array()));
  return {{"uid", uid},
          {"owner", owner},
          {"versions", json::array({{{"uid", "v" + uid}, {"content", json::object()}}})},
          {"files", json::array({{{"filename", "towns.csv"}, {"data", "a,b"}}})},
          {"submissions", std::move(submissions)}};
}

json seed() {
  return {{"accounts", json::array({{{"username", "alice"}, {"token", "tok-alice"}},
                                    {{"username", "bob"}, {"token", "tok-bob"}}})},
          {"projects",
           json::array({project("aSrc", "alice", true), project("aCopy", "bob", true),
                        project("aShort", "bob", false), project("aAltered", "bob", true, "JPEG"),
                        project("aSrcShort", "alice", false)})}};
}

class CheckCommand : public ::testing::Test {
 protected:
  CheckCommand() : sandbox_(seed()), env_("check-cmd") {
    env_.write_file(env_.failures_file(), "33333333-3333-4333-8333-333333333333\n");
  }

  ProcessResult check(const std::string& dest_uid, std::vector<std::string> args = {}) {
    env_.write_config(sandbox_.config_json("tok-alice", "aSrc", "tok-bob", dest_uid));
    args.insert(args.begin(), "--check");
    return env_.run(args);
  }

  // A check changes nothing: no request but reads, the failures list kept, no cache made.
  void expect_nothing_touched() {
    for (const json& r : sandbox_.requests())
      EXPECT_EQ(r["method"], "GET") << r["path"];
    EXPECT_EQ(env_.read_file(env_.failures_file()), "33333333-3333-4333-8333-333333333333\n");
    EXPECT_FALSE(std::filesystem::exists(env_.work() / "attachments"));
  }

  json report() const {
    return json::parse(env_.read_file(env_.root() / "bin" / ".log" / "check.json"));
  }

  Sandbox sandbox_;
  RunEnv env_;
};

TEST_F(CheckCommand, ACompleteCopyEndsWithStatusZero) {
  const ProcessResult r = check("aCopy");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✅ The copy holds everything of the source\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("check.json"), std::string::npos) << r.out;
  EXPECT_EQ(report()["holds_everything"], true);
  EXPECT_EQ(report()["counts"]["submissions_src"], 2);
  expect_nothing_touched();
}

TEST_F(CheckCommand, ACopyThatLacksEndsWithStatusThreeAndSaysWhat) {
  const ProcessResult r = check("aShort");
  ASSERT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("submission_missing: 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("❌ The copy lacks 1 submission of 2\n"), std::string::npos) << r.out;
  const json written = report();
  EXPECT_EQ(written["holds_everything"], false);
  ASSERT_EQ(written["differences"].size(), 1u);
  EXPECT_EQ(written["differences"][0]["_uuid"], "22222222-2222-4222-8222-222222222222");
  expect_nothing_touched();

  // The source named on the command line is the one compared: aShort holds all of a source
  // with one submission.
  const ProcessResult overridden = check("aShort", {"--src-asset-uid", "aSrcShort"});
  EXPECT_EQ(overridden.status, 0) << overridden.out << overridden.err;
  EXPECT_EQ(report()["counts"]["submissions_src"], 1);

  // Without the configuration check, a destination that does not exist is a finding too.
  const ProcessResult missing = check("aNowhere", {"--no-validate"});
  EXPECT_EQ(missing.status, 3) << missing.out << missing.err;
  EXPECT_NE(missing.out.find("❌ The copy lacks the project itself"), std::string::npos)
      << missing.out;
}

TEST_F(CheckCommand, CheckFilesComparesTheBytesOfFilesWithTheSameName) {
  const ProcessResult same = check("aCopy", {"--check-files"});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_EQ(report()["counts"]["files_compared"], 1);

  const ProcessResult by_name = check("aAltered");
  EXPECT_EQ(by_name.status, 0) << by_name.out << by_name.err;

  const ProcessResult altered = check("aAltered", {"--check-files"});
  EXPECT_EQ(altered.status, 3) << altered.out << altered.err;
  EXPECT_NE(altered.out.find("file_differs: 1\n"), std::string::npos) << altered.out;
  EXPECT_EQ(report()["differences"][0]["file"], "photo.jpg");
  expect_nothing_touched();
}

TEST_F(CheckCommand, ACheckThatCannotFinishEndsWithStatusOne) {
  // The configuration check refuses a destination that does not exist: nothing was compared.
  const ProcessResult refused = check("aNowhere");
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;

  sandbox_.add_fault({{"method", "GET"}, {"path", "/api/v2/assets/aCopy/data"}, {"status", 500}});
  const ProcessResult broken = check("aCopy");
  EXPECT_EQ(broken.status, 1) << broken.out << broken.err;
  EXPECT_NE(broken.err.find("500"), std::string::npos) << broken.err;
  EXPECT_FALSE(std::filesystem::exists(env_.root() / "bin" / ".log" / "check.json"));
  expect_nothing_touched();
}

}  // namespace
}  // namespace mirava::testing
