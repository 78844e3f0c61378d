// A full duplication by the real executable, as the desktop window starts it (asset mode, the
// check on, no destination project yet), against the sandbox seeded with the demo project.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "support/run_env.hpp"
#include "support/sandbox.hpp"

namespace mirava::testing {
namespace {

using json = nlohmann::ordered_json;

// nlohmann's parse throws if the fixture file is missing or malformed, so a broken fixture fails
// the test at construction.
json demo_seed() {
  std::ifstream in(std::string(MIRAVA_FIXTURES_DIR) + "/demo/seed.json");
  return json::parse(in);
}

// Returns a copy of the projects array from the sandbox's current state, so later server changes
// do not alter it.
json projects_of(Sandbox& sandbox) {
  return sandbox.state()["projects"];
}

class FullDuplication : public ::testing::Test {
 protected:
  // Members are built in declaration order, so seed_ is parsed before sandbox_ and the sandbox is
  // seeded from it.
  FullDuplication() : seed_(demo_seed()), sandbox_(seed_), env_("full-dup") {}

  json config(const std::string& dest_token) const {
    // The source is the first account's token and first project. The destination UID is left
    // empty, so the run must create a new project.
    return sandbox_.config_json(seed_["accounts"][0]["token"], src_uid(), dest_token, "");
  }
  std::string src_uid() const { return seed_["projects"][0]["uid"]; }
  std::string bob_token() const { return seed_["accounts"][1]["token"]; }

  // seed_ must stay declared before sandbox_, because sandbox_ is constructed from it.
  json seed_;
  Sandbox sandbox_;
  RunEnv env_;
};

TEST_F(FullDuplication, CopiesTheWholeProjectAndPrintsEveryStep) {
  const json written = config(bob_token());
  env_.write_config(written);
  const std::string config_text = env_.read_file(env_.root() / "config.json");

  // --asset is the only flag. The configuration path and working folder come from the run
  // environment.
  const ProcessResult r = env_.run({"--asset"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  const json projects = projects_of(sandbox_);
  // Exactly two projects means the source plus the one new copy, with nothing left over from a
  // retry.
  ASSERT_EQ(projects.size(), 2u);
  const json& source = projects[0];
  const json& copy = projects[1];
  const std::string uid = copy["uid"];
  EXPECT_EQ(copy["owner"], "bob");

  std::size_t attachment_count = 0;
  std::string submission_lines;
  // The expected output is rebuilt from the seed: one "✅ uuid" line per source submission in
  // source order, and one dot per attachment.
  for (const json& s : source["submissions"]) {
    attachment_count += s["attachments"].size();
    submission_lines += "✅ " + s["_uuid"].get<std::string>() + "\n";
  }
  // With no attachments the dots check would pass trivially, so the fixture must have at least
  // one.
  ASSERT_GT(attachment_count, 0u);
  std::string version_lines;
  for (const json& v : copy["versions"])
    version_lines += "✅ " + v["uid"].get<std::string>() + "\n";

  // Standard output is compared whole. The 2 media files, 3 versions and 30 submissions are the
  // demo fixture's counts, and only the new UID and the lists built above vary.
  EXPECT_EQ(r.out,
            "🕵️ Validating config file\n"
            "📋 Transferring asset, versions and form media\n"
            "✨ New asset UID at `dest`: " +
                uid +
                "\n"
                "💼 Transferring all 2 form media files\n"
                "✅ logo.png\n"
                "✅ towns.csv\n"
                "📨 Transferring and deploying all 3 versions\n" +
                version_lines +
                "✨ All 3 versions deployed\n"
                "📸 Getting all submission media " +
                std::string(attachment_count, '.') +
                "\n"
                "📨 Transferring submission data\n" +
                submission_lines +
                "🧹 Cleaning up media (pass `--keep-media` to prevent cleanup).\n"
                "✨ Done\n"
                "🧮 30\t✅ 30\t⚠️ 0\t❌ 0\n");

  EXPECT_EQ(copy["name"], source["name"]);
  EXPECT_EQ(copy["settings"], source["settings"]);
  ASSERT_EQ(copy["versions"].size(), source["versions"].size());
  for (std::size_t i = 0; i < source["versions"].size(); ++i) {
    EXPECT_EQ(copy["versions"][i]["content"], source["versions"][i]["content"]) << "version " << i;
  }
  ASSERT_EQ(copy["files"].size(), source["files"].size());
  for (std::size_t i = 0; i < source["files"].size(); ++i) {
    EXPECT_EQ(copy["files"][i]["filename"], source["files"][i]["filename"]);
    EXPECT_EQ(copy["files"][i]["data_base64"], source["files"][i]["data_base64"]);
  }
  EXPECT_EQ(copy["submissions"].size(), source["submissions"].size());
  EXPECT_EQ(attachments_of(copy), attachments_of(source)) << "every file, byte for byte";

  // The cache is gone, its folder stays; the configuration file is never rewritten.
  EXPECT_FALSE(std::filesystem::exists(env_.cache(src_uid())));
  // The cache for the source UID is removed, but the attachments folder under the working folder
  // remains.
  EXPECT_TRUE(std::filesystem::is_directory(env_.work() / "attachments"));
  EXPECT_EQ(env_.read_file(env_.root() / "config.json"), config_text);
  EXPECT_FALSE(std::filesystem::exists(env_.failures_file()));
}

TEST_F(FullDuplication, ACheckFaultEndsWithStatusZeroBeforeAnythingIsTouched) {
  // Only the destination token is wrong. The failures file is written first so the test can show
  // that the check leaves it untouched.
  env_.write_config(config("not-bobs-token"));
  env_.write_file(env_.failures_file(), "3f2a9c1e-0b7d-4e5a-8c6f-000000000004\n");

  const ProcessResult r = env_.run({"--asset"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "🕵️ Validating config file\n⚠️ Invalid token for `dest`.\n");
  EXPECT_EQ(r.err, "");
  // The failures file still holds exactly the line written before the run.
  EXPECT_EQ(env_.read_file(env_.failures_file()), "3f2a9c1e-0b7d-4e5a-8c6f-000000000004\n");
  EXPECT_EQ(projects_of(sandbox_).size(), 1u) << "no project was created";
  // The check stops the run before even the attachments folder is created.
  EXPECT_FALSE(std::filesystem::exists(env_.work() / "attachments"));
}

}  // namespace
}  // namespace mirava::testing
