// The attachment cache cannot take a file: the disk is full, or something that is not a folder
// stands where the cache or a submission's folder should be. The run ends with a clear failure,
// no file is left under a final name that was not written whole, and nothing is posted without
// the attachment it should carry.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "fault_support.hpp"

namespace mirava::testing::faults {
namespace {

namespace fs = std::filesystem;

// S1's attachment is far larger than the small disk below.
json seed_with_a_large_attachment() {
  json seed = fault_seed();
  seed["projects"][0]["submissions"][0]["attachments"] = {
      {{"filename", "photo.jpg"}, {"size", 1 << 20}}};
  return seed;
}

int submission_posts(Sandbox& sandbox) {
  int posts = 0;
  for (const json& request : sandbox.requests()) {
    if (request["method"] == "POST" && request["path"] == "/api/v1/submissions")
      ++posts;
  }
  return posts;
}

TEST(FullDisk, ADownloadThatDoesNotFitFailsAndLeavesNoFile) {
  Sandbox sandbox(seed_with_a_large_attachment());
  InProcessRunner runner("fulldisk");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  // A working directory on a disk of 64 KiB. Mounting needs the privilege to mount; without it
  // there is no honest way to fill a disk here.
  if (mount("tmpfs", runner.work().c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    const InProcessRunner& runner;
    ~Unmount() {
      fs::current_path(runner.root());
      umount2(runner.work().c_str(), MNT_DETACH);
    }
  } unmount{runner};
  fs::current_path(runner.work());  // onto the new disk

  run::RunOptions options;
  options.validate = false;
  const RunResult r = runner.run(options);
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Failure)) << r.out;
  EXPECT_NE(r.failure.find("No space left on device"), std::string::npos) << r.failure;
  EXPECT_NE(r.failure.find("photo.jpg"), std::string::npos) << r.failure;
  // Neither the final name nor a temporary one: the folder of the submission is empty.
  const fs::path folder = runner.cache() / "aSrc" / S1;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder)) << fs::directory_iterator(folder)->path();
  EXPECT_EQ(submission_posts(sandbox), 0);
}

struct Obstacle {
  std::string name;
  std::string relative;  // under the working directory: a file where a folder is expected
};

void PrintTo(const Obstacle& row, std::ostream* out) {
  *out << row.name << " (" << row.relative << ")";
}

class CacheObstacle : public ::testing::TestWithParam<Obstacle> {};

TEST_P(CacheObstacle, EndsTheRunBeforeAnyPostAndLeavesTheFileAsItWas) {
  Sandbox sandbox(fault_seed());
  InProcessRunner runner("obstacle");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  const fs::path obstacle = runner.work() / GetParam().relative;
  fs::create_directories(obstacle.parent_path());
  std::ofstream(obstacle, std::ios::binary) << "not a folder";

  run::RunOptions options;
  options.validate = false;
  const RunResult r = runner.run(options);
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Failure)) << r.out;
  EXPECT_NE(r.failure.find(GetParam().relative), std::string::npos) << r.failure;
  EXPECT_EQ(submission_posts(sandbox), 0);
  std::ifstream in(obstacle, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a folder");
}

std::string obstacle_name(const ::testing::TestParamInfo<Obstacle>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(UnwritableCache, CacheObstacle,
                         ::testing::Values(Obstacle{"CacheFolderIsAFile", "attachments"},
                                           Obstacle{"ProjectFolderIsAFile", "attachments/aSrc"},
                                           Obstacle{"SubmissionFolderIsAFile",
                                                    "attachments/aSrc/" + S1}),
                         obstacle_name);

}  // namespace
}  // namespace mirava::testing::faults
