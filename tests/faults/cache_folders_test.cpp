// A full transfer that removes the attachment cache at its end lets each submission's folder go as
// soon as the last post that sends its files is accepted: a refused post keeps its files for the
// rerun, a twin keeps them for the other twin, and the run prints what it always printed.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fault_support.hpp"

namespace mirava::testing::faults {
namespace {

namespace fs = std::filesystem;

// The submission folders of the source's cache as each post is reported.
class FolderWatch : public RunObserver {
 public:
  explicit FolderWatch(fs::path project_dir) : project_dir_(std::move(project_dir)) {}
  void on_event(const RunEvent& event) override {
    if (event.kind != RunEvent::Kind::submission_posted)
      return;
    std::set<std::string> folders;
    std::error_code ec;
    for (fs::directory_iterator it(project_dir_, ec), end; !ec && it != end; it.increment(ec))
      folders.insert(it->path().filename().string());
    seen.push_back({event.uuid, folders});
  }
  struct Seen {
    std::string posted;
    std::set<std::string> folders;
  };
  std::vector<Seen> seen;

 private:
  fs::path project_dir_;
};

// Submissions 1..8 in pages of three, those not a multiple of four with files; 2's post is
// refused; a twin of 5 (no files of its own, the same identifier) comes last, on a page of its own.
json seed_with_a_twin() {
  json seed = convergence_seed();
  json& submissions = seed["projects"][0]["submissions"];
  submissions.push_back(
      {{"xml", source_xml(submission_uuid(5), "<photo>twin.jpg</photo>")}, {"twin", true}});
  return seed;
}

std::set<std::string> folders_of(std::initializer_list<int> numbers) {
  std::set<std::string> folders;
  for (const int n : numbers)
    folders.insert(submission_uuid(n));
  return folders;
}

TEST(CacheFolders, EachGoesOnceTheLastPostThatSendsItsFilesIsAccepted) {
  std::string output_of_one_job;
  for (const int jobs : {1, 4}) {
    SCOPED_TRACE("--jobs " + std::to_string(jobs));
    Sandbox sandbox(seed_with_a_twin());
    sandbox.add_fault({{"method", "POST"},
                       {"path", "/api/v1/submissions"},
                       {"body_contains", "uuid:" + submission_uuid(2)},
                       {"status", 500}});
    InProcessRunner runner("cache-folders");
    runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
    FolderWatch watch(runner.cache() / "aSrc");
    run::RunOptions options;
    options.validate = false;
    options.limit = 3;
    options.jobs = jobs;
    options.observer = &watch;
    const RunResult result = runner.run(options);
    ASSERT_EQ(ending_name(result.ending), ending_name(Ending::Done)) << result.failure;

    // As each post is reported its own folder is still there (its files were just sent); the
    // folders of the accepted posts before it are gone, but for 2 (refused) and 5 (its twin is
    // still to come).
    const std::vector<std::set<std::string>> expected = {
        folders_of({1, 2, 3, 5, 6, 7}),  // posting 1
        folders_of({2, 3, 5, 6, 7}),     // 2
        folders_of({2, 3, 5, 6, 7}),     // 3
        folders_of({2, 5, 6, 7}),        // 4, which has no files
        folders_of({2, 5, 6, 7}),        // 5
        folders_of({2, 5, 6, 7}),        // 6
        folders_of({2, 5, 7}),           // 7
        folders_of({2, 5}),              // 8
        folders_of({2, 5}),              // the twin of 5, sent with 5's files
    };
    ASSERT_EQ(watch.seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(watch.seen[i].folders, expected[i])
          << "when " << watch.seen[i].posted << " was posted";
    }
    // The twin's post still carried 5's two files.
    json twin_post;
    for (const json& request : sandbox.requests()) {
      if (request["method"] == "POST" && request.contains("parts") &&
          request["parts"][0]["body"].get<std::string>().find("twin.jpg") != std::string::npos)
        twin_post = request;
    }
    ASSERT_TRUE(twin_post.contains("parts"));
    EXPECT_EQ(twin_post["parts"].size(), 3u) << twin_post.dump();
    // The cleanup at the end still finds the source's folder, says so and removes it.
    EXPECT_NE(result.out.find("🧹 Cleaning up media"), std::string::npos) << result.out;
    EXPECT_FALSE(fs::exists(runner.cache() / "aSrc"));
    if (jobs == 1)
      output_of_one_job = result.out;
    else
      EXPECT_EQ(result.out, output_of_one_job);
  }
}

// With --keep-media nothing is removed while posting, nor at the end.
TEST(CacheFolders, KeepMediaKeepsEveryFolder) {
  Sandbox sandbox(convergence_seed());
  InProcessRunner runner("cache-folders-kept");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  FolderWatch watch(runner.cache() / "aSrc");
  run::RunOptions options;
  options.validate = false;
  options.limit = 3;
  options.keep_media = true;
  options.jobs = 4;
  options.observer = &watch;
  const RunResult result = runner.run(options);
  ASSERT_EQ(ending_name(result.ending), ending_name(Ending::Done)) << result.failure;
  ASSERT_FALSE(watch.seen.empty());
  for (const auto& seen : watch.seen)
    EXPECT_EQ(seen.folders, folders_of({1, 2, 3, 5, 6, 7})) << seen.posted;
  EXPECT_EQ(result.out.find("🧹"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace mirava::testing::faults
