// Whole runs of the real executable against the sandbox: the page loop, the rewrite, the
// multipart posts, the result lines, the failures file and the counts.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include "support/run_env.hpp"
#include "support/sandbox.hpp"
#include "support/url_text.hpp"

namespace mirava::testing {
namespace {

using json = nlohmann::ordered_json;

// There is no kS2, because the second source submission has no meta, and the run generates its
// identifier.
const char* const kS1 = "11111111-1111-4111-8111-111111111111";
const char* const kS3 = "33333333-3333-4333-8333-333333333333";
const char* const kS4 = "44444444-4444-4444-8444-444444444444";
const char* const kS5 = "55555555-5555-4555-8555-555555555555";

std::string submission(const std::string& uuid, const std::string& body) {
  // An empty uuid leaves out the meta block entirely, which the run later reports and appends
  // itself.
  std::string meta = uuid.empty() ? "" : "<meta><instanceID>uuid:" + uuid + "</instanceID></meta>";
  return "<aSrc id=\"aSrc\" version=\"vS1\" xmlns:jr=\"http://openrosa.org/javarosa\">" + body +
         meta + "</aSrc>";
}

// kS3 is already in the destination, so its post is reported with ⚠️. The destination has two
// versions, and vD2 is the later.
json seed() {
  json dest_existing = {{"xml", "<aDst id=\"aDst\"><q>x</q><meta><instanceID>uuid:" +
                                    std::string(kS3) + "</instanceID></meta></aDst>"}};
  return json{
      {"accounts", json::array({{{"username", "alice"}, {"token", "tok-alice"}},
                                {{"username", "bob"}, {"token", "tok-bob"}}})},
      {"projects",
       json::array(
           {{{"uid", "aSrc"},
             {"owner", "alice"},
             {"name", "Source"},
             {"asset_type", "survey"},
             {"settings", json::object()},
             {"versions", json::array({{{"uid", "vS1"},
                                        {"content", {{"survey", json::array()}}},
                                        {"date_deployed", "2024-01-02T03:04:05.000000Z"}}})},
             {"submissions",
              json::array({
                  {{"xml", submission(kS1,
                                      "<town>São Tomé</town><photo>my photo (1).jpg</photo>"
                                      "<__version__>vS1</__version__>")}},
                  {{"xml", submission("", "<q>no meta</q>")}},
                  {{"xml", submission(kS3, "<q>present</q>")}},
                  {{"xml", submission(kS4, "<q>refused</q>")}},
                  {{"xml",
                    submission(kS5,
                               "<g><name>Zoë</name></g><tallybox><uuid>old</uuid></tallybox>")}},
              })}},
            {{"uid", "aDst"},
             {"owner", "bob"},
             {"name", "Destination"},
             {"asset_type", "survey"},
             {"settings", json::object()},
             {"form_uuid", "form-dest-uuid"},
             {"versions", json::array({{{"uid", "vD1"},
                                        {"content", {{"survey", json::array()}}},
                                        {"date_deployed", "2024-05-14T08:03:51.217000Z"}},
                                       {{"uid", "vD2"},
                                        {"content", {{"survey", json::array()}}},
                                        {"date_deployed", "2024-06-01T10:00:00.5Z"}}})},
             {"submissions", json::array({dest_existing})}}})}};
}

std::vector<json> submission_posts(Sandbox& sandbox) {
  std::vector<json> posts;
  for (const json& r : sandbox.requests()) {
    if (r["method"] == "POST" && r["path"] == "/api/v1/submissions")
      posts.push_back(r);
  }
  return posts;
}

class TransferRun : public ::testing::Test {
 protected:
  TransferRun() : sandbox_(seed()), env_("run") {
    env_.write_config(sandbox_.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  }
  Sandbox sandbox_;
  RunEnv env_;
};

TEST_F(TransferRun, GoldenRunOverSeveralPages) {
  // Pages of two; the second page the server sends is empty but has a following address (the
  // same page under another address: one that leads back to itself would be a loop).
  sandbox_.add_fault(
      {{"method", "GET"},
       {"path", "/api/v2/assets/aSrc/data.xml"},
       {"occurrences", {2}},
       {"status", 200},
       {"body", "<root><count>5</count><next>" + sandbox_.portal_url() +
                    "/api/v2/assets/aSrc/data.xml?limit=2&amp;start=2&amp;again=1</next>"
                    "<results /></root>"}});
  // The fourth submission post is refused.
  sandbox_.add_fault(
      {{"method", "POST"}, {"path", "/api/v1/submissions"}, {"occurrences", {4}}, {"status", 500}});
  // This file belongs to the XML value "my photo (1).jpg". unmatched.bin has no such value.
  env_.write_file(env_.cache("aSrc") / kS1 / "my_photo_1.jpg", "JPEGDATA");
  env_.write_file(env_.cache("aSrc") / kS1 / "unmatched.bin", "XX");
  // A download's own temporary file is never sent.
  env_.write_file(env_.cache("aSrc") / kS1 / ".0123456789abcdef0123456789abcdef.part",
                  "never sent");

  // --limit 2 gives pages of two submissions.
  const ProcessResult r = env_.run({"--skip-media", "--limit", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  // This captures the identifier generated for the meta-less submission, which the exact
  // comparison below needs.
  const std::regex generated("✅ ([0-9a-f-]{36}) \\| `instanceID` was missing in submission XML\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(r.out, match, generated)) << r.out;
  const std::string s2 = match[1];
  EXPECT_EQ(r.out,
            "🕵️ Validating config file\n"
            "📨 Transferring submission data\n"
            "✅ " +
                std::string(kS1) +
                "\n"
                "✅ " +
                s2 +
                " | `instanceID` was missing in submission XML\n"
                "⚠️  " +
                std::string(kS3) +
                "\n"
                "❌ " +
                std::string(kS4) +
                "\n"
                "✅ " +
                std::string(kS5) +
                "\n"
                "✨ Done\n"
                "🧮 5\t✅ 3\t⚠️ 1\t❌ 1\n");
  // Only the refused kS4 is written to the failures file.
  EXPECT_EQ(env_.read_file(env_.failures_file()), std::string(kS4) + "\n");

  const std::vector<json> posts = submission_posts(sandbox_);
  ASSERT_EQ(posts.size(), 5u);
  const json& parts = posts[0]["parts"];
  // There are three parts: the XML and the two cached files. The .part file is not among them.
  ASSERT_EQ(parts.size(), 3u) << parts.dump();
  EXPECT_EQ(parts[0]["name"], "xml_submission_file");
  // The XML part uses the submission's identifier as its filename.
  EXPECT_EQ(parts[0]["filename"], kS1);
  const std::string xml = parts[0]["body"];
  // The root's other attributes give way to `id` and `version`; its namespace declaration stays.
  EXPECT_EQ(xml.rfind("<aDst id=\"aDst\" version=\"2 (2024-06-01 10:00:00)\" "
                      "xmlns:jr=\"http://openrosa.org/javarosa\">",
                      0),
            0u)
      << xml;
  // Non-ASCII characters are written as numeric character references: ã is 227 and é is 233.
  EXPECT_NE(xml.find("<town>S&#227;o Tom&#233;</town>"), std::string::npos) << xml;
  // __version__ is set to the uid of the destination's latest version, and the tallybox uuid to
  // its form_uuid.
  EXPECT_NE(xml.find("<__version__>vD2</__version__>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<tallybox><uuid>form-dest-uuid</uuid></tallybox></aDst>"), std::string::npos);
  // The cached file goes under the value the submission holds; an unmatched one under its own name.
  std::map<std::string, std::string> attachment_names;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    attachment_names[parts[i]["name"]] = parts[i]["filename"];
  }
  // Both the part name and the filename come from the value in the XML, not from the cached name
  // my_photo_1.jpg.
  EXPECT_EQ(attachment_names["my photo (1).jpg"], "my photo (1).jpg");
  EXPECT_EQ(attachment_names["unmatched.bin"], "unmatched.bin");
  for (const json& part : parts) {
    EXPECT_TRUE(!part.contains("content_type") || part["content_type"].is_null() ||
                part["content_type"] == "")
        << part.dump();
  }

  // A submission without meta gets one appended with the posted identifier; no attachments.
  const std::string xml2 = submission_posts(sandbox_)[1]["parts"][0]["body"];
  EXPECT_NE(xml2.find("<meta><instanceID>uuid:" + s2 + "</instanceID></meta>"), std::string::npos);
  // The meta-less submission has no cache folder, so only its XML part is sent.
  EXPECT_EQ(submission_posts(sandbox_)[1]["parts"].size(), 1u);
  // An existing tallybox group keeps its place and gets the new text.
  const std::string xml5 = posts[4]["parts"][0]["body"];
  EXPECT_NE(
      xml5.find("<g><name>Zo&#235;</name></g><tallybox><uuid>form-dest-uuid</uuid></tallybox>"),
      std::string::npos)
      << xml5;
}

TEST_F(TransferRun, LastFailedSendsTheFailureListAsAQuery) {
  // Listing kS4 and kS5 here makes the run ask for exactly those two.
  env_.write_file(env_.failures_file(), std::string(kS4) + "\n" + kS5 + "\n");
  const ProcessResult r = env_.run({"-N", "-sm", "-lf", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "📨 Transferring submission data\n✨ Done\n🧮 2\t✅ 2\t⚠️ 0\t❌ 0\n");
  bool seen = false;
  for (const json& req : sandbox_.requests()) {
    // Only the first data.xml request is checked, and the loop breaks after it.
    if (req["path"] != "/api/v2/assets/aSrc/data.xml")
      continue;
    seen = true;
    EXPECT_NE(
        percent_decode(req["query"].get<std::string>())
            .find(std::string("query={\"_uuid\": {\"$in\": [\"") + kS4 + "\", \"" + kS5 + "\"]}}"),
        std::string::npos)
        << req["query"];
    break;
  }
  EXPECT_TRUE(seen);
  // The failures file is removed after a run in which nothing failed.
  EXPECT_FALSE(std::filesystem::exists(env_.failures_file()));
}

TEST_F(TransferRun, LastFailedWithAnEmptyListTransfersEverything) {
  // Without a failures file, the run falls back to all five submissions.
  const ProcessResult r = env_.run({"-N", "-sm", "--last-failed", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("🧮 5\t"), std::string::npos) << r.out;
}

TEST_F(TransferRun, SourceUidOverrideSkipsTheCheckAndMovesEveryAddress) {
  // The config names a wrong source uid. The -sau value must replace it everywhere, and no
  // validation runs.
  env_.write_config(sandbox_.config_json("tok-alice", "aWrong", "tok-bob", "aDst"));
  env_.write_file(env_.cache("aSrc") / kS1 / "my_photo_1.jpg", "JPEGDATA");
  const ProcessResult r = env_.run({"-sau", "aSrc", "-sm", "-q"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Validating"), std::string::npos);
  EXPECT_NE(r.out.find("🧮 5\t✅ 4\t⚠️ 1\t❌ 0"), std::string::npos) << r.out;
  // The first post has two parts, the XML and my_photo_1.jpg, because no unmatched file is cached
  // this time.
  EXPECT_EQ(submission_posts(sandbox_)[0]["parts"].size(), 2u);
}

TEST_F(TransferRun, PageFailuresEndTheRunWithStatusOne) {
  sandbox_.add_fault(
      {{"method", "GET"}, {"path", "/api/v2/assets/aSrc/data.xml"}, {"status", 404}});
  ProcessResult r = env_.run({"-N", "-sm"});
  EXPECT_EQ(r.status, 1);
  // A failed page request ends the run with status 1 before the closing line.
  EXPECT_EQ(r.err, "Something went wrong\n");
  EXPECT_EQ(r.out.find("✨ Done"), std::string::npos);

  sandbox_.clear_faults();
  // This page has a result but no `next` element.
  sandbox_.add_fault({{"method", "GET"},
                      {"path", "/api/v2/assets/aSrc/data.xml"},
                      {"status", 200},
                      {"body", "<root><results><aSrc><q>1</q></aSrc></results></root>"}});
  r = env_.run({"-N", "-sm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no `next`"), std::string::npos) << r.err;
  // The missing `next` fails the run before the submission on that page is posted.
  EXPECT_TRUE(submission_posts(sandbox_).empty());
}

TEST_F(TransferRun, CtrlCDuringASlowAnswerStopsTheRunWithStatusZero) {
  sandbox_.add_fault(
      {{"method", "GET"}, {"path", "/api/v2/assets/aSrc/data.xml"}, {"delay_ms", 20000}});
  auto process = env_.start({"-N", "-sm"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // This waits, for up to 20 s, until the transfer heading shows that the run has started.
  while (process->out_so_far().find("📨 Transferring submission data\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The extra 300 ms lets the page request reach the server before SIGINT is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  process->signal(SIGINT);
  const ProcessResult r = process->wait(std::chrono::seconds(15));
  EXPECT_EQ(r.status, 0) << r.err;
  // An interrupt while waiting for a page prints the stop line, posts nothing and exits with
  // status 0.
  EXPECT_EQ(r.out, "📨 Transferring submission data\n🛑 Stopping run\n");
  EXPECT_TRUE(submission_posts(sandbox_).empty());
}

}  // namespace
}  // namespace mirava::testing
