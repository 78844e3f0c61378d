// No silent loss in the transfer itself: a file the source does not give is reported and listed
// for a retry that completes the submission; a server whose pages loop ends the run instead of
// posting the same page for ever; a long attachment name is downloaded like any other; and a
// symbolic link planted in the attachment cache is never written or read through.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fault_support.hpp"
#include "net/url.hpp"
#include "transfer/asset.hpp"

namespace mirava::testing::faults {
namespace {

namespace fs = std::filesystem;

// Start of each line the program prints on standard error for an attachment it could not download;
// download_failure_lines keeps, in order, every line that begins with it (rfind at position 0 is a
// starts-with test).
const std::string kDownloadFailed = "❌ Could not download an attachment of ";

std::vector<std::string> download_failure_lines(const std::string& err) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(err)) {
    if (line.rfind(kDownloadFailed, 0) == 0)
      found.push_back(line);
  }
  return found;
}

// Path of the attachment downloads of submission `id`, used as a fault rule's path; the `*`
// segment sits where each attachment's own id goes.
std::string files_of(int id) {
  return "/api/v2/assets/aSrc/data/" + std::to_string(id) + "/attachments/*/";
}

// ---------------------------------------------------------------------------------------------
// A download answered with another status than 200

struct LostFile {
  std::string name;
  // Fault rules added to the sandbox before the first run and cleared before the retry.
  std::vector<json> rules;
  bool second_file_of_2;  // submission 2 has a second attachment "q2.jpg"
  // Submission numbers, in order, that the failures file must list after the first run; the retry
  // must leave it empty.
  std::vector<int> listed;
  std::vector<std::string> statuses;  // of the download failure lines, in order
  // Whether the rules also answer the second POST of submission data with 500, so that submission
  // 2 reaches the destination only on the retry.
  bool post_of_2_refused;
};

void PrintTo(const LostFile& row, std::ostream* out) {
  *out << row.name;
}

// Each row's rules break the downloads of submission 2, and in the last row those of 5 too; the
// 503 row sets retry_after to 0 so the program's retries do not wait.
std::vector<LostFile> lost_files() {
  const json not_found = {{"method", "GET"}, {"path", files_of(2)}, {"status", 404}};
  // In TwoSubmissions the lines are expected as 404 for submission 2, then 410 for submission 5,
  // whatever the order in which the rules are added.
  return {
      {"NotFound", {not_found}, false, {2}, {"404 Not Found"}, false},
      {"UnavailableAfterTheRetries",
       {{{"method", "GET"}, {"path", files_of(2)}, {"status", 503}, {"retry_after", "0"}}},
       false,
       {2},
       {"503 Service Unavailable"},
       false},
      {"TwoFilesOfASubmissionWhosePostFailsToo",
       {not_found,
        {{"method", "POST"},
         {"path", "/api/v1/submissions"},
         {"occurrences", {2}},
         {"status", 500}}},
       true,
       {2},
       {"404 Not Found", "404 Not Found"},
       true},
      {"TwoSubmissions",
       {{{"method", "GET"}, {"path", files_of(5)}, {"status", 410}}, not_found},
       false,
       {2, 5},
       {"404 Not Found", "410 Gone"},
       false},
  };
}

class FailedDownload : public ::testing::TestWithParam<LostFile> {};

TEST_P(FailedDownload, IsReportedListedOnceAndCompletedByARetryOfTheLastFailures) {
  const LostFile& row = GetParam();
  json seed = six_submission_seed({});
  if (row.second_file_of_2) {
    // Index 1 is submission 2; it gets a second photo field in its XML and the matching file, so
    // under the 404 rule both of its downloads fail.
    json& second = seed["projects"][0]["submissions"][1];
    second["xml"] = source_xml(uuid_number(2), "<photo>p2.jpg</photo><photo2>q2.jpg</photo2>");
    // Data distinct from the first photo, so the digest check can tell the two files apart.
    second["attachments"].push_back({{"filename", "q2.jpg"}, {"data", PHOTO_BYTES + "-q"}});
  }
  Sandbox sandbox(seed);
  InProcessRunner runner("lostfile");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  for (const json& rule : row.rules)
    sandbox.add_fault(rule);

  run::RunOptions options;
  options.validate = false;
  options.limit = 3;
  const RunResult broken = runner.run(options);
  // Compared by name so that a wrong ending prints readably; a failed download must not end the
  // run.
  ASSERT_EQ(ending_name(broken.ending), ending_name(Ending::Done)) << broken.failure << "\n"
                                                                   << broken.out << broken.err;

  std::vector<std::string> listed;
  for (int n : row.listed)
    listed.push_back(uuid_number(n));
  // Every submission with a lost file is listed once, even when two of its files fail.
  EXPECT_EQ(failures_listed(runner.failures_file()), listed);

  // One line on standard error per failed download, naming the status and the address.
  const std::vector<std::string> lines = download_failure_lines(broken.err);
  ASSERT_EQ(lines.size(), row.statuses.size()) << broken.err;
  // Each line names the HTTP status and the source address of the download, under the portal's
  // URL.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("(HTTP " + row.statuses[i] + ")"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(sandbox.portal_url() + "/api/v2/assets/aSrc/data/"), std::string::npos)
        << lines[i];
    EXPECT_NE(lines[i].find("/attachments/"), std::string::npos) << lines[i];
  }
  // Standard output is as ever: one dot per attempt, and the submissions are posted.
  const std::size_t attempts = row.second_file_of_2 ? 3 : 2;
  EXPECT_EQ(broken.out.rfind("📸 Getting all submission media " + std::string(attempts, '.') +
                                 "\n📨 Transferring submission data\n",
                             0),
            0u)
      << broken.out;
  // The failure text goes only to standard error.
  EXPECT_EQ(broken.out.find("Could not download"), std::string::npos) << broken.out;
  json dest = project_in(sandbox.state(), "aDst");
  // When its post goes through, submission 2 is reported and stored at the destination without any
  // file.
  if (!row.post_of_2_refused) {
    EXPECT_NE(broken.out.find("✅ " + uuid_number(2) + "\n"), std::string::npos) << broken.out;
    EXPECT_TRUE(submission_in(dest, uuid_number(2))["attachments"].empty());
  }

  sandbox.clear_faults();
  // The retry keeps the first run's options and adds last_failed, which retries the submissions
  // the failures file lists.
  run::RunOptions retry = options;
  retry.last_failed = true;
  const RunResult completed = runner.run(retry);
  ASSERT_EQ(ending_name(completed.ending), ending_name(Ending::Done))
      << completed.failure << "\n"
      << completed.out << completed.err;
  EXPECT_TRUE(download_failure_lines(completed.err).empty()) << completed.err;
  EXPECT_TRUE(failures_listed(runner.failures_file()).empty());
  // A submission the destination holds is answered 202, and its missing file is added.
  for (int n : row.listed) {
    // Only submission 2 in the refused row is new to the destination and so gets ✅; every other
    // listed one is already held and gets ⚠️.
    const bool held = !(n == 2 && row.post_of_2_refused);
    EXPECT_NE(completed.out.find((held ? "⚠️  " : "✅ ") + uuid_number(n) + "\n"),
              std::string::npos)
        << completed.out;
  }
  dest = project_in(sandbox.state(), "aDst");
  const std::vector<std::string> everything = all_uuids();
  // All seeded submissions are present, the ones whose files failed included.
  EXPECT_EQ(uuids_of(dest), std::set<std::string>(everything.begin(), everything.end()));
  // Every file is there, byte for byte, and none twice.
  const auto files = [](const json& submission) {
    std::multimap<std::string, std::string> by_name;
    for (const json& attachment : submission["attachments"])
      by_name.emplace(attachment["filename"], attachment["sha256"]);
    return by_name;
  };
  const json source_project = project_in(sandbox.state(), "aSrc");
  for (const auto& source : source_project["submissions"])
    EXPECT_EQ(files(submission_in(dest, source["_uuid"])), files(source)) << source["_uuid"];
}

std::string lost_file_name(const ::testing::TestParamInfo<LostFile>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Attachments, FailedDownload, ::testing::ValuesIn(lost_files()),
                         lost_file_name);

TEST(FailedDownload, ThePrintedAddressHidesItsPassword) {
  Sandbox sandbox(fault_seed());
  InProcessRunner runner("redacted");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  std::string address = sandbox.portal_url() + "/api/v2/assets/aSrc/data/1/attachments/999/";
  // Inserts user info right after the scheme's //, so the address carries a user name and password
  // that must never be printed.
  address.insert(address.find("//") + 2, "someone:hunter2@");
  // Served in place of the first JSON data page: one submission, S1, whose only attachment uses
  // that address.
  const json page = {
      {"count", 1},
      {"next", nullptr},
      {"results",
       {{{"_id", 1},
         {"_uuid", S1},
         {"_attachments", {{{"download_url", address}, {"filename", "o/photo.jpg"}}}}}}}};
  // Only the first GET of the data path gets this body.
  sandbox.add_fault({{"method", "GET"},
                     {"path", "/api/v2/assets/aSrc/data"},
                     {"occurrences", {1}},
                     {"status", 200},
                     {"body", page.dump()}});
  run::RunOptions options;
  options.validate = false;
  const RunResult r = runner.run(options);
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Done)) << r.failure << r.err;
  const std::vector<std::string> lines = download_failure_lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  // The line shows the address as redact_userinfo renders it, and neither output stream contains
  // the password.
  EXPECT_NE(lines[0].find(http::redact_userinfo(address)), std::string::npos) << lines[0];
  EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos) << r.err;
  // The failed download still lists S1 for a retry.
  EXPECT_EQ(failures_listed(runner.failures_file()), std::vector<std::string>{S1});
}

// ---------------------------------------------------------------------------------------------
// Page chains whose `next` leads back to a page already read

enum class Chain { XmlPages, AttachmentLists, IdentifierPages, StatusPages, AnalysisPages };

struct Loop {
  std::string name;
  Chain chain;
};

void PrintTo(const Loop& row, std::ostream* out) {
  *out << row.name;
}

class PageLoop : public ::testing::TestWithParam<Loop> {};

TEST_P(PageLoop, EndsTheRunNamingTheAddress) {
  const Loop& row = GetParam();
  Sandbox sandbox(fault_seed());
  InProcessRunner runner("loop");
  // The XML chain is the submission pages; every other chain reads JSON pages of the data path.
  const bool xml = row.chain == Chain::XmlPages;
  const bool to_copy = row.chain == Chain::StatusPages || row.chain == Chain::AnalysisPages;
  runner.write_config(
      sandbox.config_json("tok-alice", "aSrc", "tok-bob", to_copy ? "aCopy" : "aDst"));

  // Every page served here leads to the same address, which is served the same page: a loop.
  // After a few rounds the real page follows, so that a run that does not notice ends anyway.
  const std::string path = xml ? "/api/v2/assets/aSrc/data.xml" : "/api/v2/assets/aSrc/data";
  // The query makes this address differ from the first page's; the sandbox logs the path without
  // it, so both reads count below.
  const std::string loop_address = sandbox.portal_url() + path + "?again=1";
  const std::string body =
      xml ? "<root><count>1</count><next>" + loop_address +
                "</next><previous>None</previous><results>" + source_xml(S3, "<q>three</q>") +
                "</results></root>"
          : json{{"count", 1},
                 {"next", loop_address},
                 {"previous", nullptr},
                 {"results", {{{"_id", 3}, {"_uuid", S3}, {"_validation_status", json::object()}}}}}
                .dump();
  // The first four reads of the path get the looping body; a fifth would get the real page, so a
  // run that missed the loop still ends rather than hanging.
  sandbox.add_fault({{"method", "GET"},
                     {"path", path},
                     {"occurrences", {1, 2, 3, 4}},
                     {"status", 200},
                     {"body", body}});

  run::RunOptions options;
  options.validate = false;
  // Each chain is reached by its own option: media are fetched only for AttachmentLists, while
  // sync, validation statuses or analysis data turn on the other JSON chains.
  options.skip_media = row.chain != Chain::AttachmentLists;
  options.sync = row.chain == Chain::IdentifierPages;
  options.validation_statuses = row.chain == Chain::StatusPages;
  options.analysis_data = row.chain == Chain::AnalysisPages;
  const RunResult r = runner.run(options);
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Failure)) << r.out << r.err;
  // The failure names the address that led back, the one with ?again=1.
  EXPECT_NE(r.failure.find("lead back to " + loop_address + ", a page already read"),
            std::string::npos)
      << r.failure;
  // Two addresses were read, each once, and the run ended before the third read: the
  // submission was posted once per page read, never again.
  int reads = 0;
  int posts = 0;
  for (const json& request : sandbox.requests()) {
    reads += request["path"] == path ? 1 : 0;
    posts += request["method"] == "POST" ? 1 : 0;
  }
  EXPECT_EQ(reads, 2);
  // Only the XML chain posts: one post for each of its two page reads.
  EXPECT_EQ(posts, xml ? 2 : 0);
}

std::string loop_name(const ::testing::TestParamInfo<Loop>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(ServerFault, PageLoop,
                         ::testing::Values(Loop{"XmlPages", Chain::XmlPages},
                                           Loop{"AttachmentLists", Chain::AttachmentLists},
                                           Loop{"IdentifierPages", Chain::IdentifierPages},
                                           Loop{"StatusPages", Chain::StatusPages},
                                           Loop{"AnalysisPages", Chain::AnalysisPages}),
                         loop_name);

// ---------------------------------------------------------------------------------------------
// Attachment names as long as a file name may be

TEST(LongAttachmentName, OfTheLongestLegalLengthIsDownloadedAndPosted) {
  // 251 letters and ".jpg" make 255 bytes, a common limit on the length of one file name.
  const std::string name = std::string(251, 'a') + ".jpg";
  ASSERT_EQ(name.size(), 255u);
  json seed = fault_seed();
  json& first = seed["projects"][0]["submissions"][0];
  first["xml"] = source_xml(S1, "<photo>" + name + "</photo>");
  // Both the XML field and the stored file take the long name.
  first["attachments"][0]["filename"] = name;
  Sandbox sandbox(seed);
  InProcessRunner runner("longname");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  run::RunOptions options;
  options.validate = false;
  // keep_media leaves the downloaded file in the cache for the snapshot below.
  options.keep_media = true;
  const RunResult r = runner.run(options);
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Done)) << r.failure;
  const json copied = submission_in(project_in(sandbox.state(), "aDst"), S1);
  ASSERT_EQ(copied["attachments"].size(), 1u) << copied.dump();
  EXPECT_EQ(copied["attachments"][0]["filename"], name);
  // The posted copy is the photo's bytes, base64 encoded.
  EXPECT_EQ(copied["attachments"][0]["data_base64"], asset::base64_encode(PHOTO_BYTES));
  // Nothing but the file itself stays in its folder.
  EXPECT_EQ(snapshot(runner.cache() / "aSrc" / S1),
            (std::map<std::string, std::string>{{name, PHOTO_BYTES}}));
}

// ---------------------------------------------------------------------------------------------
// Symbolic links planted in the attachment cache

enum class Place { ProjectFolder, SubmissionFolder, FilePlace, CacheLock, FailuresFile, LogLock };

struct Planted {
  std::string name;
  Place place;
  bool skip_media;  // the post alone reads the cache
};

void PrintTo(const Planted& row, std::ostream* out) {
  *out << row.name;
}

// Two submissions that a copy once lost without a word: one whose file's stored name begins with
// "." (a name the server allows), and one whose client wrote its meta block under a prefix. Each
// is copied once, with its own identifier, its own meta block and its file, and a sync that
// follows finds nothing missing.
TEST(NothingLeftOut, ADottedFileNameAndAPrefixedMetaBlockAreCopiedWhole) {
  // Instance id of the added submission, written under the orx prefix instead of in a plain meta
  // block.
  const std::string prefixed = "d0000000-0000-4000-8000-00000000000a";
  json seed = fault_seed();
  json& submissions = seed["projects"][0]["submissions"];
  // S1's file gets a dotted name, in both the attachment list and the XML.
  submissions[0]["attachments"][0]["filename"] = ".photo.jpg";
  submissions[0]["xml"] = source_xml(S1, "<photo>.photo.jpg</photo>");
  submissions.push_back(
      {{"xml",
        "<aSrc xmlns:orx=\"http://example.invalid/meta-ext\" id=\"aSrc\" version=\"vS2\">"
        "<photo>p.jpg</photo><orx:meta><orx:instanceID>uuid:" +
            prefixed + "</orx:instanceID></orx:meta></aSrc>"},
       {"attachments", {{{"filename", "p.jpg"}, {"data", "prefixed photo"}}}}});
  Sandbox sandbox(seed);
  InProcessRunner runner("left-out");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  run::RunOptions options;
  options.validate = false;

  const RunResult copied = runner.run(options);
  ASSERT_EQ(ending_name(copied.ending), ending_name(Ending::Done)) << copied.failure;
  const json state = sandbox.state();
  const json source = project_in(state, "aSrc");
  const json dest = project_in(state, "aDst");
  EXPECT_EQ(uuids_of(dest), uuids_of(source));
  for (const std::string& uuid : {S1, prefixed}) {
    EXPECT_EQ(attachment_digests(submission_in(dest, uuid)),
              attachment_digests(submission_in(source, uuid)))
        << uuid;
    // Non-empty, so the equality above cannot pass with both sides missing their files.
    EXPECT_FALSE(attachment_digests(submission_in(dest, uuid)).empty()) << uuid;
  }
  const std::string xml = submission_in(dest, prefixed)["xml"].get<std::string>();
  EXPECT_NE(xml.find("<orx:meta><orx:instanceID>uuid:" + prefixed + "</orx:instanceID>"),
            std::string::npos)
      << xml;
  // The copy keeps the prefixed block and gains no plain <meta> block of its own.
  EXPECT_EQ(xml.find("<meta>"), std::string::npos) << "a second, plain block: " << xml;
  EXPECT_TRUE(failures_listed(runner.failures_file()).empty());

  // Same runner and options, now as a sync: it must end early with nothing to post, and the
  // destination count stays equal to the source's.
  options.sync = true;
  const RunResult synced = runner.run(options);
  EXPECT_EQ(ending_name(synced.ending), ending_name(Ending::EarlyExit)) << synced.failure;
  EXPECT_NE(synced.out.find("👌 Projects are in-sync"), std::string::npos) << synced.out;
  EXPECT_EQ(project_in(sandbox.state(), "aDst")["submissions"].size(),
            source["submissions"].size());
}

// A copy at the destination that lacks two of its three files: a sync posts it again with those
// two alone (downloading nothing else), and the destination then holds all three.
TEST(NothingLeftOut, ASyncCompletesACopyThatLacksSomeOfItsFiles) {
  json seed = fault_seed();
  json& source = seed["projects"][0]["submissions"][0];
  // S1 at the source gets three files: the photo and two text files.
  source["xml"] = source_xml(S1, "<photo>photo.jpg</photo><a>a.txt</a><b>b.txt</b>");
  source["attachments"] = {{{"filename", "photo.jpg"}, {"data", PHOTO_BYTES}},
                           {{"filename", "a.txt"}, {"data", "file a"}},
                           {{"filename", "b.txt"}, {"data", "file b"}}};
  // aCopy holds S1..S3; its S1 has only the photo.
  for (json& project : seed["projects"]) {
    // Only aCopy's first submission is replaced, by S1 with just the photo; aCopy's own XML is
    // kept and the validation_status and supplemental_details fields are dropped.
    if (project["uid"] != "aCopy")
      continue;
    json copy = source;
    copy["xml"] = project["submissions"][0]["xml"];
    copy["attachments"] = {{{"filename", "photo.jpg"}, {"data", PHOTO_BYTES}}};
    copy.erase("validation_status");
    copy.erase("supplemental_details");
    project["submissions"][0] = copy;
  }
  Sandbox sandbox(seed);
  InProcessRunner runner("completes");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aCopy"));
  run::RunOptions options;
  options.validate = false;
  options.sync = true;

  const RunResult synced = runner.run(options);
  // The sync counts one incomplete submission and reports S1 with ⚠️; S1's digests at the copy
  // then match the source.
  ASSERT_EQ(ending_name(synced.ending), ending_name(Ending::Done)) << synced.failure << synced.out;
  EXPECT_NE(synced.out.find("🧩 1 submissions at dest lack attachment files"), std::string::npos)
      << synced.out;
  EXPECT_NE(synced.out.find("⚠️  " + S1), std::string::npos) << synced.out;
  const json state = sandbox.state();
  EXPECT_EQ(attachment_digests(submission_in(project_in(state, "aCopy"), S1)),
            attachment_digests(submission_in(project_in(state, "aSrc"), S1)));
  // Counts GETs on an attachment path across the run; the photo the copy already holds is not
  // downloaded again.
  int downloads = 0;
  for (const json& request : sandbox.requests()) {
    const std::string path = request["path"].get<std::string>();
    if (request["method"] == "GET" && path.find("/attachments/") != std::string::npos)
      ++downloads;
  }
  EXPECT_EQ(downloads, 2) << "only the two missing files";

  // Nothing is left to complete.
  const RunResult again = runner.run(options);
  EXPECT_NE(again.out.find("👌 Projects are in-sync"), std::string::npos) << again.out;
}

class LinkInTheCache : public ::testing::TestWithParam<Planted> {};

TEST_P(LinkInTheCache, EndsTheRunNamingItAndNothingOutsideIsWrittenOrSent) {
  const Planted& row = GetParam();
  Sandbox sandbox(fault_seed());
  InProcessRunner runner("links");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  // A folder outside the cache holding files a followed link would reach; its snapshot must not
  // change.
  const fs::path outside = runner.root() / "outside";
  fs::create_directories(outside / S1);
  std::ofstream(outside / "photo.jpg") << "outside bytes";
  std::ofstream(outside / "other.txt") << "outside bytes";
  std::ofstream(outside / S1 / "photo.jpg") << "outside bytes";
  const auto before = snapshot(outside);

  const fs::path project = runner.cache() / "aSrc";
  fs::path link;
  // Each place gets a symbolic link into outside: a directory link for the two folders, a file
  // link for the photo, the failures file and the two locks.
  switch (row.place) {
    case Place::ProjectFolder:
      fs::create_directories(runner.cache());
      link = project;
      fs::create_directory_symlink(outside, link);
      break;
    case Place::SubmissionFolder:
      fs::create_directories(project);
      link = project / S1;
      fs::create_directory_symlink(outside, link);
      break;
    case Place::FilePlace:
      fs::create_directories(project / S1);
      link = project / S1 / "photo.jpg";
      fs::create_symlink(outside / "photo.jpg", link);
      break;
    case Place::CacheLock:
      fs::create_directories(runner.cache());
      link = runner.cache() / ".aSrc.lock";
      // The lock link points at planted.lock, which does not exist, so a run that followed it
      // would create that file outside.
      fs::create_symlink(outside / "planted.lock", link);
      break;
    case Place::FailuresFile:
      fs::create_directories(runner.root() / ".log");
      link = runner.failures_file();
      fs::create_symlink(outside / "other.txt", link);
      break;
    case Place::LogLock:
      fs::create_directories(runner.root() / ".log");
      link = runner.root() / ".log" / ".lock";
      fs::create_symlink(outside / "planted.lock", link);
      break;
  }
  // Whether the link lies under the working directory, tested as a string prefix.
  const bool in_cache = link.string().rfind(runner.work().string(), 0) == 0;

  run::RunOptions options;
  options.validate = false;
  options.skip_media = row.skip_media;
  const RunResult r = runner.run(options);
  // Each planted link ends the run as a failure, with media skipped or not.
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Failure)) << r.out << r.err;
  // The cache is named as the working directory sees it, the log folder by its whole path.
  const std::string shown =
      in_cache ? link.lexically_relative(runner.work()).string() : link.string();
  EXPECT_NE(r.failure.find("symbolic link at " + shown), std::string::npos) << r.failure;
  // "Too many levels" begins the C library's text for ELOOP; the message must be the program's
  // own, not that error's.
  EXPECT_EQ(r.failure.find("Too many levels"), std::string::npos) << r.failure;
  EXPECT_EQ(snapshot(outside), before);
  // Every post of submission data carries a single part, so no file bytes were read through a link
  // and sent.
  for (const json& request : sandbox.requests()) {
    if (request["path"] != "/api/v1/submissions")
      continue;
    EXPECT_EQ(request["parts"].size(), 1u) << request["parts"].dump();
  }
  // The link itself is left in place, neither removed nor replaced.
  EXPECT_TRUE(fs::is_symlink(link));
}

std::string planted_name(const ::testing::TestParamInfo<Planted>& info) {
  return info.param.name;
}

// The ReadByThePost rows skip media, so the cache is read only when the post gathers its files.
INSTANTIATE_TEST_SUITE_P(
    Hostile, LinkInTheCache,
    ::testing::Values(Planted{"ProjectFolder", Place::ProjectFolder, false},
                      Planted{"SubmissionFolder", Place::SubmissionFolder, false},
                      Planted{"FilePlace", Place::FilePlace, false},
                      Planted{"ProjectFolderReadByThePost", Place::ProjectFolder, true},
                      Planted{"SubmissionFolderReadByThePost", Place::SubmissionFolder, true},
                      Planted{"FilePlaceReadByThePost", Place::FilePlace, true},
                      Planted{"CacheLock", Place::CacheLock, false},
                      Planted{"FailuresFile", Place::FailuresFile, false},
                      Planted{"LogLock", Place::LogLock, false}),
    planted_name);

}  // namespace
}  // namespace mirava::testing::faults
