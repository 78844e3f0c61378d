// Several jobs change how fast a copy goes, never what the user reads or what the destination
// holds: the same work run with one job and with four gives the same standard output, standard
// error, failures file and destination, byte for byte. And a run of eight jobs stopped by Ctrl+C
// leaves nothing partial, lists what it did not post, and one rerun completes the copy.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "fault_support.hpp"

namespace mirava::testing::faults {
namespace {

namespace fs = std::filesystem;

// What a user and the destination's owner can see of one run.
struct Seen {
  std::string ending;
  std::string failure;
  std::string out;
  std::string err;
  std::vector<std::string> failures;
  // `_uuid` -> what the destination holds of it; the server's own numbers and times left out.
  std::map<std::string, json> dest;
};

struct Work {
  const char* name;
  std::function<json()> seed;
  const char* dest_uid;
  std::function<void(run::RunOptions&)> options;
  // Fault rules that depend on what is asked for, never on the order of the requests.
  std::function<std::vector<json>(Sandbox&)> faults;
  // Submissions whose posts and downloads are slow, so that several jobs get the answers of
  // later ones first.
  std::vector<std::string> slow;
};

void PrintTo(const Work& work, std::ostream* out) {
  *out << work.name;
}

// The server's number of a source submission, which its attachment addresses carry.
std::string source_id(Sandbox& sandbox, const std::string& uuid) {
  return submission_in(project_in(sandbox.state(), "aSrc"), uuid)["_id"].dump();
}

Seen run_with_jobs(const Work& work, int jobs) {
  Sandbox sandbox(work.seed());
  for (const json& rule : work.faults(sandbox))
    sandbox.add_fault(rule);
  for (const std::string& uuid : work.slow) {
    sandbox.add_fault(
        {{"method", "POST"}, {"path", "/**"}, {"body_contains", uuid}, {"delay_ms", 300}});
    sandbox.add_fault(
        {{"method", "GET"},
         {"path", "/api/v2/assets/aSrc/data/" + source_id(sandbox, uuid) + "/attachments/*/"},
         {"delay_ms", 300}});
  }
  InProcessRunner runner("jobs");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", work.dest_uid));
  run::RunOptions options;
  options.validate = false;
  options.limit = 3;
  work.options(options);
  options.jobs = jobs;
  const RunResult result = runner.run(options);

  // Each run has a server of its own, on a port of its own, and a folder of its own.
  const auto same_server = [&sandbox, &runner](std::string text) {
    for (const std::string& url :
         {sandbox.portal_url(), sandbox.intake_url(), runner.root().string()}) {
      const std::string word = url == runner.root().string() ? "ROOT" : "SERVER";
      for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at))
        text.replace(at, url.size(), word);
    }
    return text;
  };
  Seen seen{ending_name(result.ending),
            same_server(result.failure),
            same_server(result.out),
            same_server(result.err),
            failures_listed(runner.failures_file()),
            {}};
  const json dest = project_in(sandbox.state(), work.dest_uid);
  for (const json& submission : dest["submissions"]) {
    json status = submission["validation_status"];
    if (status.is_object())
      status.erase("timestamp");  // the server's clock at the update
    seen.dest[submission["_uuid"].get<std::string>()] = {
        {"xml", submission["xml"]},
        {"attachments", attachment_digests(submission)},
        {"validation_status", status},
        {"supplemental_details", submission["supplemental_details"]}};
  }
  return seen;
}

std::vector<json> no_faults(Sandbox&) {
  return {};
}

const Work kWorks[] = {
    {"GoldenTransferWithAttachments",
     convergence_seed,
     "aDst",
     [](run::RunOptions&) {},
     no_faults,
     {submission_uuid(1), submission_uuid(4), submission_uuid(7)}},
    {"SyncOfTheMissingOnes",
     [] {
       return six_submission_seed({1, 4});
     },
     "aDst",
     [](run::RunOptions& o) {
       o.sync = true;
       o.chunk_size = 2;
     },
     no_faults,
     {uuid_number(2), uuid_number(3)}},
    {"SyncWithStatusesAndAnalysisData",
     [] {
       // The copy lacks S3, so that the sync goes on to the statuses and analysis data.
       json seed = fault_seed();
       for (json& project : seed["projects"]) {
         if (project["uid"] == "aCopy")
           project["submissions"].erase(project["submissions"].size() - 1);
       }
       return seed;
     },
     "aCopy",
     [](run::RunOptions& o) {
       o.sync = true;
       o.validation_statuses = true;
       o.analysis_data = true;
     },
     no_faults,
     {S1}},
    {"TwinIdentifiersInTheSource",
     [] {
       // The source holds submission 2 twice, the second with other answers and no files: one
       // job posts the first (created) and then the second (already present).
       json seed = convergence_seed();
       json& submissions = seed["projects"][0]["submissions"];
       submissions.insert(submissions.begin() + 2,
                          json{{"xml", source_xml(submission_uuid(2),
                                                  "<photo>twin.jpg</photo><file>twin.bin</file>")},
                               {"twin", true}});
       return seed;
     },
     "aDst",
     [](run::RunOptions&) {},
     [](Sandbox&) {
       // The first twin's post is the slow one, so that several jobs would see the second's
       // answer first if both were ever in flight together.
       return std::vector<json>{{{"method", "POST"},
                                 {"path", "/api/v1/submissions"},
                                 {"body_contains", "<file>b2.bin</file>"},
                                 {"delay_ms", 400}}};
     },
     {}},
    {"FailedPostsAndFailedDownloads",
     convergence_seed,
     "aDst",
     [](run::RunOptions&) {},
     [](Sandbox& sandbox) {
       std::vector<json> rules;
       // The destination refuses the posts of submissions 2 and 6, every time.
       for (const int n : {2, 6}) {
         rules.push_back({{"method", "POST"},
                          {"path", "/api/v1/submissions"},
                          {"body_contains", "uuid:" + submission_uuid(n)},
                          {"status", 500}});
       }
       // Every file of submissions 3 and 5 is gone at the source.
       for (const int n : {3, 5}) {
         rules.push_back({{"method", "GET"},
                          {"path", "/api/v2/assets/aSrc/data/" +
                                       source_id(sandbox, submission_uuid(n)) + "/attachments/*/"},
                          {"status", 404}});
       }
       return rules;
     },
     {submission_uuid(1), submission_uuid(4)}},
};

class SeveralJobs : public ::testing::TestWithParam<Work> {};

TEST_P(SeveralJobs, ReadAndCopyExactlyWhatOneJobDoes) {
  const Seen one = run_with_jobs(GetParam(), 1);
  const Seen four = run_with_jobs(GetParam(), 4);
  EXPECT_EQ(four.ending, one.ending) << four.failure;
  EXPECT_EQ(four.failure, one.failure);
  EXPECT_EQ(four.out, one.out);
  EXPECT_EQ(four.err, one.err);
  EXPECT_EQ(four.failures, one.failures);
  EXPECT_EQ(json(four.dest).dump(1), json(one.dest).dump(1));
  // The work did something to compare.
  EXPECT_FALSE(one.dest.empty());
}

INSTANTIATE_TEST_SUITE_P(Works, SeveralJobs, ::testing::ValuesIn(kWorks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SeveralJobs, TheFailedPostsAndDownloadsAreReportedAndListedInSourceOrder) {
  const Seen seen = run_with_jobs(kWorks[4], 4);
  EXPECT_EQ(seen.ending, ending_name(Ending::Done)) << seen.failure;
  // Submission 3's files, then its post is fine; 5 likewise; 2 and 6 are refused.
  EXPECT_EQ(seen.failures, (std::vector<std::string>{submission_uuid(3), submission_uuid(5),
                                                     submission_uuid(2), submission_uuid(6)}));
  std::vector<std::string> err = lines_of(seen.err);
  // Two files of 3, then two of 5; after the counts, how to add the files they were posted without.
  ASSERT_EQ(err.size(), 5u) << seen.err;
  EXPECT_EQ(err.back(),
            "⚠️ 2 submissions were posted without all of their files; they are listed: run "
            "mirava-transfer --last-failed -c 'ROOT/config.json' --no-validate to add the files");
  err.pop_back();
  for (std::size_t i = 0; i < err.size(); ++i) {
    EXPECT_NE(err[i].find(submission_uuid(i < 2 ? 3 : 5)), std::string::npos) << err[i];
    EXPECT_NE(err[i].find("(HTTP 404 Not Found)"), std::string::npos) << err[i];
  }
  EXPECT_NE(seen.out.find("❌ " + submission_uuid(2)), std::string::npos) << seen.out;
}

// The workers keep their connections through the pause after each download: neither service
// sees more connections than the workers and one more (the first of each service), however many
// files and posts the run has. The sandbox logs each request's client port, which the requests
// of one connection share.
TEST(SeveralJobs, EachServiceSeesNoMoreConnectionsThanTheWorkersAndOne) {
  constexpr int kJobs = 8;
  json seed = fault_seed();
  json& src = seed["projects"][0];
  src["submissions"] = json::array();
  for (int n = 1; n <= 48; ++n) {
    const std::string name = "p" + std::to_string(n) + ".jpg";
    src["submissions"].push_back(
        {{"xml", source_xml(submission_uuid(n), "<photo>" + name + "</photo>")},
         {"attachments", {{{"filename", name}, {"size", 2000 + n}}}}});
  }
  seed["projects"][1]["submissions"] = json::array();
  Sandbox sandbox(seed);
  // Answers that take a while, as a distant server's do, so that the workers' transfers overlap
  // and their pauses fall between them.
  sandbox.add_fault({{"method", "GET"}, {"path", "/api/v2/assets/aSrc/data/**"}, {"delay_ms", 40}});
  sandbox.add_fault({{"method", "POST"}, {"path", "/api/v1/submissions"}, {"delay_ms", 20}});
  InProcessRunner runner("jobs-connections");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  run::RunOptions options;
  options.validate = false;
  options.limit = 20;
  options.quiet = true;
  options.jobs = kJobs;
  const RunResult result = runner.run(options);
  ASSERT_EQ(ending_name(result.ending), ending_name(Ending::Done)) << result.failure << result.err;
  EXPECT_EQ(project_in(sandbox.state(), "aDst")["submissions"].size(), 48u);

  std::map<std::string, std::set<int>> ports;
  std::map<std::string, int> requests;
  for (const json& request : sandbox.requests()) {
    ports[request["service"].get<std::string>()].insert(request["client_port"].get<int>());
    ++requests[request["service"].get<std::string>()];
  }
  // The run did enough on each service for a cache that closes idle connections to show.
  ASSERT_GE(requests["portal"], 48);
  ASSERT_GE(requests["intake"], 48);
  for (const auto& [service, seen] : ports)
    EXPECT_LE(seen.size(), static_cast<std::size_t>(kJobs + 1)) << service;
}

// The posts of several jobs overlap the attachment step, but a submission is posted only once
// every file of its own is in the cache: each post carries all of its files, and the server
// answered every download of a submission before it saw the submission's post (the sandbox logs
// a request once it has answered it). The downloads of one submission are slow, so that the
// posts of the others go while they are fetched.
TEST(SeveralJobs, ASubmissionIsPostedOnlyOnceAllOfItsFilesAreInTheCache) {
  Sandbox sandbox(convergence_seed());
  const std::string slow = submission_uuid(5);
  sandbox.add_fault(
      {{"method", "GET"},
       {"path", "/api/v2/assets/aSrc/data/" + source_id(sandbox, slow) + "/attachments/*/"},
       {"delay_ms", 1500}});
  InProcessRunner runner("jobs-overlap");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  run::RunOptions options;
  options.validate = false;
  options.limit = 3;
  options.jobs = 4;
  const RunResult result = runner.run(options);
  ASSERT_EQ(ending_name(result.ending), ending_name(Ending::Done)) << result.failure;

  const json source = project_in(sandbox.state(), "aSrc");
  std::map<std::string, std::size_t> files_of;  // `_id` -> `_uuid`, through the attachments
  std::map<std::string, std::string> uuid_of_id;
  for (const json& submission : source["submissions"]) {
    const std::string uuid = submission["_uuid"].get<std::string>();
    files_of[uuid] = submission["attachments"].size();
    uuid_of_id[submission["_id"].dump()] = uuid;
  }
  std::map<std::string, std::size_t> downloaded;  // answered downloads so far, by `_uuid`
  bool posted_while_fetching = false;
  for (const json& request : sandbox.requests()) {
    const std::string path = request["path"].get<std::string>();
    if (request["method"] == "GET" && path.find("/attachments/") != std::string::npos) {
      const std::string id = path.substr(std::string("/api/v2/assets/aSrc/data/").size());
      ++downloaded[uuid_of_id.at(id.substr(0, id.find('/')))];
      continue;
    }
    if (request["method"] != "POST")
      continue;
    const std::string body = request["parts"][0]["body"].get<std::string>();
    for (const auto& [uuid, count] : files_of) {
      if (body.find("uuid:" + uuid) == std::string::npos)
        continue;
      EXPECT_EQ(downloaded[uuid], count) << uuid << " was posted before its files were fetched";
      EXPECT_EQ(request["parts"].size(), count + 1) << uuid;
      posted_while_fetching = posted_while_fetching || downloaded[slow] < files_of[slow];
    }
  }
  // The steps did overlap: some submission was posted while the slow files were on their way.
  EXPECT_TRUE(posted_while_fetching);
  EXPECT_EQ(uuids_of(project_in(sandbox.state(), "aDst")), uuids_of(source));
}

// Ctrl+C, or a download that breaks off, while the attachment step and the posts overlap: the
// outcomes already known are printed, each printed result is one the destination holds, nothing
// partial is left, and the rerun the program names completes the copy, files included.
TEST(SeveralJobs, AStopDuringTheAttachmentStepLosesNothing) {
  for (const bool ctrl_c : {true, false}) {
    SCOPED_TRACE(ctrl_c ? "Ctrl+C" : "a download broken off");
    Sandbox sandbox(convergence_seed());
    // Submission 7's files do not come while the posts before it go.
    json stall = {{"method", "GET"},
                  {"path", "/api/v2/assets/aSrc/data/" + source_id(sandbox, submission_uuid(7)) +
                               "/attachments/*/"}};
    if (ctrl_c)
      stall["delay_ms"] = 15000;
    else
      stall["reset"] = true;
    sandbox.add_fault(stall);
    // The broken download waits for a post before it breaks, so that the steps overlap.
    if (!ctrl_c) {
      sandbox.add_fault({{"method", "GET"},
                         {"path", "/api/v2/assets/aSrc/data/" +
                                      source_id(sandbox, submission_uuid(6)) + "/attachments/*/"},
                         {"delay_ms", 1500}});
    }
    InProcessRunner runner("jobs-overlap-stop");
    runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
    run::RunOptions options;
    options.validate = false;
    options.limit = 3;
    options.jobs = 8;

    std::thread press([&sandbox, &runner, ctrl_c] {
      if (!ctrl_c)
        return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < until) {
        bool posted = false;
        for (const json& request : sandbox.requests())
          posted = posted || request["method"] == "POST";
        if (posted)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      runner.press_ctrl_c();
    });
    const RunResult stopped = runner.run(options);
    press.join();

    ASSERT_EQ(ending_name(stopped.ending),
              ending_name(ctrl_c ? Ending::Interrupted : Ending::Failure))
        << stopped.failure << stopped.out;
    EXPECT_TRUE(stopped.out.starts_with("📸 Getting all submission media ")) << stopped.out;
    const json dest_after_stop = project_in(sandbox.state(), "aDst");
    const std::vector<std::string> listed = failures_listed(runner.failures_file());
    std::size_t printed_count = 0;
    for (int n = 1; n <= kConvergenceSubmissions; ++n) {
      const std::string uuid = submission_uuid(n);
      const bool held = !submission_in(dest_after_stop, uuid).is_null();
      const bool in_list = std::find(listed.begin(), listed.end(), uuid) != listed.end();
      const bool printed = stopped.out.find("✅ " + uuid) != std::string::npos;
      printed_count += printed ? 1 : 0;
      if (printed) {
        EXPECT_TRUE(held && !in_list) << uuid;
      }
      // A held submission was posted once its files were all in the cache.
      if (held) {
        EXPECT_EQ(attachment_digests(submission_in(dest_after_stop, uuid)),
                  attachment_digests(submission_in(project_in(sandbox.state(), "aSrc"), uuid)))
            << uuid;
      }
    }
    // 7 was never posted: its files never came.
    EXPECT_TRUE(submission_in(dest_after_stop, submission_uuid(7)).is_null());
    EXPECT_GT(printed_count, 0u) << stopped.out;
    EXPECT_NE(stopped.out.find("\n📨 Transferring submission data\n"), std::string::npos)
        << stopped.out;
    EXPECT_NE(stopped.stop_hint.find("mirava-transfer --last-failed"), std::string::npos)
        << stopped.out << stopped.err;
    for (const auto& [name, bytes] : snapshot(runner.root())) {
      const std::string file = fs::path(name).filename().string();
      EXPECT_FALSE(file.starts_with(".") && name.find("attachments") != std::string::npos &&
                   !file.ends_with(".lock"))
          << "left behind: " << name;
    }

    sandbox.clear_faults();
    options.last_failed = true;
    const RunResult rerun = runner.run(options);
    ASSERT_EQ(ending_name(rerun.ending), ending_name(Ending::Done)) << rerun.failure << rerun.err;
    const json state = sandbox.state();
    const json source = project_in(state, "aSrc");
    const json dest = project_in(state, "aDst");
    EXPECT_EQ(uuids_of(dest), uuids_of(source));
    for (const json& original : source["submissions"]) {
      const std::string uuid = original["_uuid"].get<std::string>();
      EXPECT_EQ(attachment_digests(submission_in(dest, uuid)), attachment_digests(original))
          << uuid;
    }
    EXPECT_TRUE(failures_listed(runner.failures_file()).empty());
  }
}

// Ctrl+C while eight posts are on their way: every result already known is printed, what was
// not posted is listed, no partial file is left, and the rerun the program names completes the
// copy.
TEST(SeveralJobs, CtrlCDuringATransferOfEightJobsLosesNothing) {
  json seed = convergence_seed();
  Sandbox sandbox(seed);
  // Each post takes a while, so that Ctrl+C finds several on their way.
  sandbox.add_fault({{"method", "POST"}, {"path", "/api/v1/submissions"}, {"delay_ms", 300}});
  InProcessRunner runner("jobs-interrupt");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  run::RunOptions options;
  options.validate = false;
  options.limit = 3;
  options.jobs = 8;

  std::thread ctrl_c([&sandbox, &runner] {
    // As soon as the first post has reached the server.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      bool posting = false;
      for (const json& request : sandbox.requests())
        posting = posting || request["method"] == "POST";
      if (posting)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    runner.press_ctrl_c();
  });
  const RunResult stopped = runner.run(options);
  ctrl_c.join();

  ASSERT_EQ(ending_name(stopped.ending), ending_name(Ending::Interrupted)) << stopped.failure;
  const json dest_after_stop = project_in(sandbox.state(), "aDst");
  const std::vector<std::string> listed = failures_listed(runner.failures_file());
  // Each printed result is one the destination holds; a submission of a page the run had begun
  // that neither printed a result nor reached the destination is listed.
  std::size_t printed_count = 0;
  for (int n = 1; n <= kConvergenceSubmissions; ++n) {
    const std::string uuid = submission_uuid(n);
    const bool held = !submission_in(dest_after_stop, uuid).is_null();
    const bool in_list = std::find(listed.begin(), listed.end(), uuid) != listed.end();
    const bool printed = stopped.out.find("✅ " + uuid) != std::string::npos;
    printed_count += printed ? 1 : 0;
    if (printed) {
      EXPECT_TRUE(held && !in_list) << uuid;
    }
    if (n <= 3 && !printed) {
      EXPECT_TRUE(in_list) << uuid << "\n" << stopped.out;
    }
  }
  EXPECT_LT(printed_count, static_cast<std::size_t>(kConvergenceSubmissions)) << stopped.out;
  EXPECT_TRUE(fs::exists(runner.root() / ".log" / "stopped_early.json"));
  EXPECT_NE(stopped.stop_hint.find("mirava-transfer --last-failed"), std::string::npos)
      << stopped.out << stopped.err;
  for (const auto& [name, bytes] : snapshot(runner.root())) {
    const std::string file = fs::path(name).filename().string();
    EXPECT_EQ(file.find(".part"), std::string::npos) << name;
  }

  options.last_failed = true;
  const RunResult rerun = runner.run(options);
  ASSERT_EQ(ending_name(rerun.ending), ending_name(Ending::Done)) << rerun.failure << rerun.err;
  const json state = sandbox.state();
  const json source = project_in(state, "aSrc");
  const json dest = project_in(state, "aDst");
  EXPECT_EQ(uuids_of(dest), uuids_of(source));
  EXPECT_EQ(dest["submissions"].size(), source["submissions"].size());
  for (const json& original : source["submissions"]) {
    const std::string uuid = original["_uuid"].get<std::string>();
    EXPECT_EQ(attachment_digests(submission_in(dest, uuid)), attachment_digests(original)) << uuid;
  }
  EXPECT_TRUE(failures_listed(runner.failures_file()).empty());
}

// A post that fails for good while seven others are held by a slow server: the run ends at
// once rather than when the held ones are answered, and those are listed for the rerun as an
// interrupted run lists them. With a thread that cannot start, nothing is taken from the list.
TEST(SeveralJobs, AFailureEndsTheRunWithoutWaitingForThePostsHeldByTheServer) {
  json seed = convergence_seed();
  seed["server"] = {{"max_page_size", 20}};
  Sandbox sandbox(seed);
  sandbox.add_fault({{"method", "POST"},
                     {"path", "/api/v1/submissions"},
                     {"body_contains", "uuid:" + submission_uuid(1)},
                     {"reset", true}});
  // Every other post is held (the rule of submission 1 comes first and wins for it).
  sandbox.add_fault({{"method", "POST"},
                     {"path", "/api/v1/submissions"},
                     {"body_contains", "uuid:c0000000"},
                     {"delay_ms", 15000}});
  InProcessRunner runner("jobs-failure");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  run::RunOptions options;
  options.validate = false;
  options.limit = 20;
  options.jobs = 8;
  options.skip_media = true;

  const auto began = std::chrono::steady_clock::now();
  const RunResult failed = runner.run(options);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(ending_name(failed.ending), ending_name(Ending::Failure)) << failed.out << failed.err;
  EXPECT_NE(failed.failure.find("/api/v1/submissions"), std::string::npos) << failed.failure;
  // Not a timing target: the held posts are answered only after 15 s.
  EXPECT_LT(took, std::chrono::seconds(10));
  std::vector<std::string> every;
  for (int n = 1; n <= kConvergenceSubmissions; ++n)
    every.push_back(submission_uuid(n));
  EXPECT_EQ(failures_listed(runner.failures_file()), every);
  EXPECT_TRUE(fs::exists(runner.root() / ".log" / "stopped_early.json"));

  // The same list survives a run whose workers cannot start.
  options.thread_factory = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const RunResult no_threads = runner.run(options);
  EXPECT_EQ(ending_name(no_threads.ending), ending_name(Ending::Failure));
  EXPECT_NE(no_threads.failure.find("Could not start 8 transfer threads"), std::string::npos)
      << no_threads.failure;
  EXPECT_EQ(failures_listed(runner.failures_file()), every);
}

}  // namespace
}  // namespace mirava::testing::faults
