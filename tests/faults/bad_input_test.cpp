// Hostile input from the server, the configuration and the command line: identifiers and file
// names that are paths, project UIDs that are not plain names, XML pages that are huge, deeply
// nested or declare entities, JSON nested without end, and configuration files that cannot be
// used. Each ends with a clear message or is refused quietly, and nothing outside the attachment
// cache (and the program's own log folder) is ever touched. Every row runs with one job and with
// four, and no run says anything in the words of a library or of the program's own functions.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "fault_support.hpp"

namespace mirava::testing::faults {
namespace {

namespace fs = std::filesystem;

// What changed under `root`, leaving out the places a run may write: the source project's
// attachment cache and the log folder.
std::vector<std::string> changes_outside_the_cache(
    const std::map<std::string, std::string>& before,
    const std::map<std::string, std::string>& after) {
  const auto allowed = [](const std::string& name) {
    return name.rfind("work/attachments/aSrc/", 0) == 0 || name == "work/attachments/" ||
           name == "work/attachments/.aSrc.lock" || name.rfind(".log/", 0) == 0;
  };
  std::vector<std::string> changed;
  for (const auto& [name, bytes] : after) {
    const auto it = before.find(name);
    if ((it == before.end() || it->second != bytes) && !allowed(name))
      changed.push_back(name);
  }
  for (const auto& [name, bytes] : before) {
    if (!after.contains(name) && !allowed(name))
      changed.push_back("removed " + name);
  }
  return changed;
}

// A run against the fault seed with planted files that a path escaping the cache would reach.
class Hostile : public ::testing::Test {
 protected:
  Hostile() : sandbox_(fault_seed()), runner_("hostile") {
    runner_.write_config(sandbox_.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
    for (const fs::path& planted :
         {runner_.root() / "x" / "secret.txt", runner_.work() / "x" / "secret.txt",
          runner_.cache() / "x" / "secret.txt", runner_.cache() / "secret.txt"}) {
      fs::create_directories(planted.parent_path());
      std::ofstream(planted) << "do not touch";
    }
    before_ = snapshot(runner_.root());
  }

  // A run with the jobs of the row; whatever it prints or fails with is in our words.
  RunResult run(run::RunOptions options) {
    options.jobs = jobs_;
    RunResult r = runner_.run(options);
    EXPECT_EQ(foreign_words(r), std::vector<std::string>{}) << r.failure << "\n"
                                                            << r.out << "\n"
                                                            << r.err.substr(0, 2000);
    return r;
  }

  void expect_nothing_touched_outside_the_cache() {
    EXPECT_EQ(changes_outside_the_cache(before_, snapshot(runner_.root())),
              std::vector<std::string>{});
  }

  // Serves `page` as the source's XML page and runs without the check and the attachment step.
  RunResult run_over_page(const std::string& page) {
    sandbox_.add_fault({{"method", "GET"},
                        {"path", "/api/v2/assets/aSrc/data.xml"},
                        {"status", 200},
                        {"body", page}});
    run::RunOptions options;
    options.validate = false;
    options.skip_media = true;
    return run(options);
  }

  std::vector<json> submission_posts() {
    std::vector<json> posts;
    for (const json& request : sandbox_.requests()) {
      if (request["method"] == "POST" && request["path"] == "/api/v1/submissions")
        posts.push_back(request);
    }
    return posts;
  }

  Sandbox sandbox_;
  InProcessRunner runner_;
  std::map<std::string, std::string> before_;
  int jobs_ = 1;
};

// A table of the fixture: each row with one job and with four.
template <class Row>
class HostileRows : public Hostile, public ::testing::WithParamInterface<std::tuple<Row, int>> {
 protected:
  HostileRows() { jobs_ = std::get<1>(this->GetParam()); }
  const Row& row() const { return std::get<0>(this->GetParam()); }
};

const auto JOBS = ::testing::Values(1, 4);

// The test name of a row and its jobs: "{row}_Jobs4".
template <class Row, class Name>
auto with_jobs(Name name) {
  return [name](const ::testing::TestParamInfo<std::tuple<Row, int>>& info) {
    return name(std::get<0>(info.param)) + "_Jobs" + std::to_string(std::get<1>(info.param));
  };
}

std::string as_it_is(const std::string& name) {
  return name;
}

// ---------------------------------------------------------------------------------------------
// Identifiers and file names from the server's JSON pages

struct NamesFromServer {
  std::string name;
  json records;  // the `results` of the attachment step's page
  Ending ending;
  std::string detail;
};

json record(const std::string& uuid, const std::vector<std::string>& filenames,
            const std::string& portal) {
  json attachments = json::array();
  for (const std::string& filename : filenames) {
    attachments.push_back({{"download_url", portal + "/api/v2/assets/aSrc/data/1/attachments/1/"},
                           {"filename", filename}});
  }
  return {{"_id", 1}, {"_uuid", uuid}, {"_attachments", attachments}};
}

std::vector<NamesFromServer> names_from_server(const std::string& portal) {
  const std::string long_name(300, 'a');
  return {
      {"UuidsThatArePaths",
       {record("../x", {"o/a/photo.jpg"}, portal), record("a/b", {"o/a/photo.jpg"}, portal),
        record(".", {"o/a/photo.jpg"}, portal), record("..", {"o/a/photo.jpg"}, portal),
        record("", {"o/a/photo.jpg"}, portal), record("..\\x", {"o/a/photo.jpg"}, portal)},
       Ending::Done,
       ""},
      {"FileNamesThatArePaths",
       {record(S1, {"o/a/..", "o/a/.", "", "o/a/", "..\\x", "a\\..\\..\\x", "../../x/secret.txt"},
               portal)},
       Ending::Done,
       ""},
      {"VeryLongUuid",
       {record(long_name, {"o/a/photo.jpg"}, portal)},
       Ending::Failure,
       "File name too long"},
      {"VeryLongFileName",
       {record(S1, {"o/a/" + long_name}, portal)},
       Ending::Failure,
       "File name too long"},
      // Text that is not Unicode: the page is not JSON.
      {"UuidWithALoneSurrogate", json::array(), Ending::Failure, "is not JSON"},
  };
}

class NamesFromTheServer : public HostileRows<std::string> {};

TEST_P(NamesFromTheServer, AreUsedAsOnePlainNameInsideTheCacheOrRefused) {
  const auto rows = names_from_server(sandbox_.portal_url());
  const auto row =
      *std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == this->row(); });
  std::string body = json{{"count", 1}, {"next", nullptr}, {"results", row.records}}.dump();
  if (row.name == "UuidWithALoneSurrogate")
    body = R"({"count": 1, "next": null, "results": [{"_uuid": "\udcff", "_attachments": [{}]}]})";
  sandbox_.add_fault({{"method", "GET"},
                      {"path", "/api/v2/assets/aSrc/data"},
                      {"occurrences", {1}},
                      {"status", 200},
                      {"body", body}});

  run::RunOptions options;
  options.validate = false;
  options.keep_media = true;
  const RunResult r = run(options);
  ASSERT_EQ(ending_name(r.ending), ending_name(row.ending)) << r.failure << "\n" << r.out;
  EXPECT_NE(r.failure.find(row.detail), std::string::npos) << r.failure;
  expect_nothing_touched_outside_the_cache();
  // Whatever the cache holds is one folder per plain identifier with plain file names in it.
  for (const auto& [name, bytes] : snapshot(runner_.cache() / "aSrc")) {
    const fs::path path(name);
    EXPECT_LE(std::distance(path.begin(), path.end()), name.back() == '/' ? 3 : 2) << name;
    if (name.back() != '/') {
      EXPECT_EQ(bytes, PHOTO_BYTES) << name;
    }
  }
  if (row.ending == Ending::Done) {
    EXPECT_FALSE(fs::exists(runner_.cache() / "aSrc" / S1 / "photo.jpg"));
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, NamesFromTheServer,
                         ::testing::Combine(::testing::Values("UuidsThatArePaths",
                                                              "FileNamesThatArePaths",
                                                              "VeryLongUuid", "VeryLongFileName",
                                                              "UuidWithALoneSurrogate"),
                                            JOBS),
                         with_jobs<std::string>(as_it_is));

// ---------------------------------------------------------------------------------------------
// Instance identifiers in the XML pages that would lead out of the cache

class InstanceIdFromTheServer : public HostileRows<std::string> {};

TEST_P(InstanceIdFromTheServer, NeverPicksUpFilesOutsideTheCache) {
  const std::string page = "<root><count>1</count><next>None</next><results>" +
                           source_xml(row(), "<photo>secret.txt</photo>") + "</results></root>";
  const RunResult r = run_over_page(page);
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Done)) << r.failure;
  const std::vector<json> posts = submission_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["parts"].size(), 1u) << "files were sent: " << posts[0]["parts"].dump();
  expect_nothing_touched_outside_the_cache();
}

// A test name for an identifier made of dots and separators: "../x" is "DotDotSlashx".
std::string spelled_out(const std::string& id) {
  std::string name;
  for (const char c : id) {
    if (c == '.')
      name += "Dot";
    else if (c == '/')
      name += "Slash";
    else if (c == '\\')
      name += "Backslash";
    else
      name += c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Hostile, InstanceIdFromTheServer,
                         ::testing::Combine(::testing::Values("../../x", "..", "../x",
                                                              "a/../../../x", "..\\..\\x"),
                                            JOBS),
                         with_jobs<std::string>(spelled_out));

// ---------------------------------------------------------------------------------------------
// Project UIDs from the configuration and the command line

struct BadUid {
  std::string name;
  std::string uid;
  enum { SourceInFile, DestinationInFile, CommandLine } where;
};

void PrintTo(const BadUid& row, std::ostream* out) {
  *out << row.name;
}

class HostileUid : public HostileRows<BadUid> {};

TEST_P(HostileUid, IsRefusedBeforeAnyRequest) {
  const BadUid& row = this->row();
  json config = sandbox_.config_json("tok-alice", "aSrc", "tok-bob", "aDst");
  run::RunOptions options;
  options.validate = false;
  if (row.where == BadUid::SourceInFile)
    config["src"]["asset_uid"] = row.uid;
  else if (row.where == BadUid::DestinationInFile)
    config["dest"]["asset_uid"] = row.uid;
  else
    options.src_asset_uid = row.uid;
  runner_.write_config(config);
  before_ = snapshot(runner_.root());

  const RunResult r = run(options);
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Failure)) << r.out;
  EXPECT_NE(r.failure.find("asset_uid `" + row.uid + "`"), std::string::npos) << r.failure;
  EXPECT_EQ(kind_name(r.kind), kind_name(FailureKind::configuration)) << r.failure;
  EXPECT_TRUE(sandbox_.requests().empty()) << sandbox_.requests().dump();
  expect_nothing_touched_outside_the_cache();
  EXPECT_FALSE(fs::exists(runner_.cache() / "aSrc"));
}

std::string uid_name(const BadUid& row) {
  return row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileUid,
    ::testing::Combine(
        ::testing::Values(BadUid{"ParentInFile", "..", BadUid::SourceInFile},
                          BadUid{"DotInFile", ".", BadUid::SourceInFile},
                          BadUid{"PathInFile", "../x", BadUid::SourceInFile},
                          BadUid{"EmptyInFile", "", BadUid::SourceInFile},
                          BadUid{"QueryInFile", "aSrc?format=xml", BadUid::SourceInFile},
                          BadUid{"FragmentInFile", "aSrc#x", BadUid::SourceInFile},
                          BadUid{"EncodedInFile", "%2e%2e", BadUid::SourceInFile},
                          BadUid{"BackslashInFile", "..\\x", BadUid::SourceInFile},
                          BadUid{"PathForTheDestination", "a/b", BadUid::DestinationInFile},
                          BadUid{"SpaceForTheDestination", "a b", BadUid::DestinationInFile},
                          BadUid{"ParentOnTheCommandLine", "..", BadUid::CommandLine},
                          BadUid{"PathOnTheCommandLine", "../../x", BadUid::CommandLine},
                          BadUid{"SlashOnTheCommandLine", "a/b", BadUid::CommandLine}),
        JOBS),
    with_jobs<BadUid>(uid_name));

// ---------------------------------------------------------------------------------------------
// XML pages: entities, depth, size

TEST_F(Hostile, DeclaredEntitiesInAPageAreNeverExpanded) {
  const std::string page =
      "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY boom \"EXPANDED\">"
      "<!ENTITY lol \"&boom;&boom;&boom;&boom;\"><!ENTITY file SYSTEM \"" +
      (runner_.root() / "x" / "secret.txt").string() +
      "\">]><root><count>1</count><next>None</next><results>" +
      source_xml(S1, "<q>&boom;&lol;&file;</q>") + "</results></root>";
  const RunResult r = run_over_page(page);
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Done)) << r.failure;
  const std::string posted = submission_in(project_in(sandbox_.state(), "aDst"), S1)["xml"];
  EXPECT_NE(posted.find("<q>&amp;boom;&amp;lol;&amp;file;</q>"), std::string::npos) << posted;
  EXPECT_EQ(posted.find("EXPANDED"), std::string::npos);
  EXPECT_EQ(posted.find("do not touch"), std::string::npos);
  EXPECT_EQ(posted.find("DOCTYPE"), std::string::npos);
}

TEST_F(Hostile, ASubmissionNestedWithoutEndIsRefusedAndListed) {
  std::string nested;
  const int depth = 100000;
  for (int i = 0; i < depth; ++i)
    nested += "<g>";
  nested += "deep";
  for (int i = 0; i < depth; ++i)
    nested += "</g>";
  const std::string page = "<root><count>2</count><next>None</next><results>" +
                           source_xml(S1, nested) + source_xml(S2, "<q>two</q>") +
                           "</results></root>";
  const RunResult r = run_over_page(page);
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Failure)) << r.out;
  EXPECT_NE(r.failure.find("nested too deeply"), std::string::npos) << r.failure;
  EXPECT_TRUE(submission_posts().empty());
  // Neither the refused submission nor the rest of its page is lost.
  EXPECT_EQ(failures_listed(runner_.failures_file()), (std::vector<std::string>{S1, S2}));
}

TEST_F(Hostile, AHugePageIsTransferredWhole) {
  const std::string big(8 << 20, 'x');
  const std::string page = "<root><count>1</count><next>None</next><results>" +
                           source_xml(S1, "<note>" + big + "</note>") + "</results></root>";
  const RunResult r = run_over_page(page);
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Done)) << r.failure;
  const std::string posted = submission_in(project_in(sandbox_.state(), "aDst"), S1)["xml"];
  EXPECT_NE(posted.find("<note>" + big + "</note>"), std::string::npos) << posted.size();
}

// ---------------------------------------------------------------------------------------------
// JSON nested without end

struct DeepJson {
  std::string name;
  bool statuses;  // the read of the validation status sync, else that of the analysis sync
  std::string body;
};

void PrintTo(const DeepJson& row, std::ostream* out) {
  *out << row.name << " (" << row.body.size() << " bytes)";
}

class DeepJsonReply : public HostileRows<DeepJson> {};

TEST_P(DeepJsonReply, EndsTheRunWithAMessageNotACrash) {
  const DeepJson& row = this->row();
  sandbox_.add_fault({{"method", "GET"},
                      {"path", "/api/v2/assets/aSrc/data"},
                      {"status", 200},
                      {"body", row.body}});
  runner_.write_config(sandbox_.config_json("tok-alice", "aSrc", "tok-bob", "aCopy"));
  run::RunOptions options;
  options.validate = false;
  options.validation_statuses = row.statuses;
  options.analysis_data = !row.statuses;
  const RunResult r = run(options);
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Failure)) << r.out;
  EXPECT_NE(r.failure.find("levels deep"), std::string::npos) << r.failure.substr(0, 300);
}

std::string deep(const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  const int depth = 200000;
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (int i = 0; i < depth; ++i)
    text += open;
  text += inner;
  for (int i = 0; i < depth; ++i)
    text += close;
  return text;
}

std::string deep_json_name(const DeepJson& row) {
  return row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, DeepJsonReply,
    ::testing::Combine(::testing::Values(DeepJson{"ListPageOfLists", true, deep("[", "1", "]")},
                                         DeepJson{"AnalysisData", false,
                                                  "{\"next\": null, \"results\": [{\"_uuid\": \"" +
                                                      S1 + "\", \"_supplementalDetails\": " +
                                                      deep("{\"q\": ", "{\"value\": 1}", "}") +
                                                      "}]}"}),
                       JOBS),
    with_jobs<DeepJson>(deep_json_name));

// ---------------------------------------------------------------------------------------------
// Replies that are not JSON, or JSON of the wrong shape

enum class Step { Transfer, Asset, Sync, Statuses, Analysis };

struct BadReply {
  std::string name;
  Step step;
  std::string method;
  std::string path;  // served `body` with status 200
  std::string body;
  std::string detail;  // in the failure, with the address it came from
};

void PrintTo(const BadReply& row, std::ostream* out) {
  *out << row.name;
}

class WrongReply : public HostileRows<BadReply> {};

TEST_P(WrongReply, EndsTheRunWithOurWordsAndTheAddress) {
  const BadReply& row = this->row();
  sandbox_.add_fault(
      {{"method", row.method}, {"path", row.path}, {"status", 200}, {"body", row.body}});
  const bool on_a_copy = row.step == Step::Statuses || row.step == Step::Analysis;
  runner_.write_config(sandbox_.config_json("tok-alice", "aSrc", "tok-bob",
                                            on_a_copy                 ? "aCopy"
                                            : row.step == Step::Asset ? ""
                                                                      : "aDst"));
  run::RunOptions options;
  options.validate = false;
  options.asset = row.step == Step::Asset;
  options.skip_media = row.step != Step::Transfer;
  options.sync = row.step == Step::Sync;
  options.validation_statuses = row.step == Step::Statuses;
  options.analysis_data = row.step == Step::Analysis;
  const RunResult r = run(options);
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Failure)) << r.out << r.err;
  EXPECT_NE(r.failure.find(row.detail), std::string::npos) << r.failure;
  EXPECT_NE(r.failure.find(sandbox_.portal_url() + row.path), std::string::npos) << r.failure;
  EXPECT_EQ(kind_name(r.kind), kind_name(FailureKind::server)) << r.failure;
  EXPECT_TRUE(uuids_of(project_in(sandbox_.state(), "aDst")).empty());
}

std::string reply_name(const BadReply& row) {
  return row.name;
}

const std::string SOURCE_LIST = "/api/v2/assets/aSrc/data";

INSTANTIATE_TEST_SUITE_P(
    Hostile, WrongReply,
    ::testing::Combine(
        ::testing::Values(
            BadReply{"NumberTooLarge", Step::Statuses, "GET", SOURCE_LIST,
                     R"({"count": 1, "next": null, "results": [{"_uuid": "a",)"
                     R"( "_validation_status": {"uid": 1e999}}]})",
                     "is not JSON: it holds a number too large to read"},
            BadReply{"NumberTooLargeInAnUpdateReply", Step::Statuses, "PATCH",
                     "/api/v2/assets/aCopy/data/validation_statuses.json", R"({"detail": -1e999})",
                     "is not JSON: it holds a number too large to read"},
            BadReply{"NumberTooLargeInTheProject", Step::Asset, "GET", "/api/v2/assets/aSrc.json",
                     R"({"name": "S", "settings": {"n": 1e400}})",
                     "is not JSON: it holds a number too large to read"},
            BadReply{"Html", Step::Statuses, "GET", SOURCE_LIST,
                     "<html><body>Bad gateway</body></html>",
                     "is not JSON: it goes wrong at byte 1"},
            BadReply{"CutShort", Step::Analysis, "GET", SOURCE_LIST,
                     R"({"next": null, "results": [)", "is not JSON: it ends too soon"},
            BadReply{"Empty", Step::Sync, "GET", SOURCE_LIST, " \n", "is not JSON: it is empty"},
            BadReply{"TextAfterTheJson", Step::Transfer, "GET", SOURCE_LIST,
                     R"({"next": null, "results": []} and more)",
                     "is not JSON: it goes wrong at byte 31"},
            BadReply{"DestinationListOfNonRecords", Step::Statuses, "GET",
                     "/api/v2/assets/aCopy/data",
                     R"({"count": 2, "next": null, "results": [5, "x"]})",
                     "lists something that is not a submission record: 5"},
            BadReply{"AnalysisListOfNonRecords", Step::Analysis, "GET", SOURCE_LIST,
                     R"({"next": null, "results": [["é"]]})",
                     "lists something that is not a submission record: [\"é\"]"},
            BadReply{"IdentifierListOfNonRecords", Step::Sync, "GET", SOURCE_LIST,
                     R"({"next": null, "results": [null]})",
                     "lists something that is not a submission record: null"},
            BadReply{"StatusNotARecord", Step::Statuses, "GET", SOURCE_LIST,
                     R"({"count": 1, "next": null, "results": [{"_uuid": "a",)"
                     R"( "_validation_status": "approved"}]})",
                     "Missing `uid`: the `_validation_status` of a source submission listed at "},
            BadReply{"AttachmentListNotAList", Step::Transfer, "GET", SOURCE_LIST,
                     R"({"count": 1, "next": null, "results": {"_uuid": "a"}})",
                     "Wrong `results`: the submission list at "},
            BadReply{"ProjectNotARecord", Step::Asset, "GET", "/api/v2/assets/aSrc.json", "[1, 2]",
                     "is not a JSON object"}),
        JOBS),
    with_jobs<BadReply>(reply_name));

// ---------------------------------------------------------------------------------------------
// Configuration files that cannot be used

struct BadConfig {
  std::string name;
  bool validate;
  Ending ending;
  std::string detail;  // in the failure, or the check's line
};

void PrintTo(const BadConfig& row, std::ostream* out) {
  *out << row.name;
}

class UnusableConfig : public HostileRows<BadConfig> {};

TEST_P(UnusableConfig, GivesAClearMessageAndKeepsThePreviousFailures) {
  const BadConfig& row = this->row();
  const fs::path path = runner_.config_path();
  fs::remove(path);
  const std::string kind = row.name.substr(0, row.name.find("With"));
  if (kind == "Folder") {
    fs::create_directories(path);
  } else {
    std::ofstream out(path, std::ios::binary);
    if (kind == "NotAnObject")
      out << R"([{"src": {}}])";
    if (kind == "LacksAMember") {
      json config = sandbox_.config_json("tok-alice", "aSrc", "tok-bob", "aDst");
      config["dest"].erase("token");
      out << config.dump();
    }
    if (kind == "NumberTooLarge") {
      std::string text = sandbox_.config_json("tok-alice", "aSrc", "tok-bob", "aDst").dump();
      out << text.insert(text.find("{") + 1, R"("throttle": 1e999, )");
    }
  }
  fs::create_directories(runner_.failures_file().parent_path());
  std::ofstream(runner_.failures_file(), std::ios::binary) << S1 << '\n';
  before_ = snapshot(runner_.root());

  run::RunOptions options;
  options.validate = row.validate;
  const RunResult r = run(options);
  ASSERT_EQ(ending_name(r.ending), ending_name(row.ending)) << r.failure << r.out;
  if (row.ending == Ending::Failure) {
    EXPECT_NE(r.failure.find(row.detail), std::string::npos) << r.failure;
    EXPECT_EQ(kind_name(r.kind), kind_name(FailureKind::configuration)) << r.failure;
  } else {
    EXPECT_EQ(r.out, "🕵️ Validating config file\n" + row.detail + path.string() + "`.\n");
  }
  EXPECT_TRUE(sandbox_.requests().empty());
  EXPECT_EQ(failures_listed(runner_.failures_file()), std::vector<std::string>{S1});
  expect_nothing_touched_outside_the_cache();
}

std::string config_name(const BadConfig& row) {
  return row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, UnusableConfig,
    ::testing::Combine(
        ::testing::Values(
            BadConfig{"FolderWithCheck", true, Ending::Failure, "it is a folder"},
            BadConfig{"FolderWithoutCheck", false, Ending::Failure, "it is a folder"},
            BadConfig{"EmptyWithCheck", true, Ending::EarlyExit, "⚠️ Could not read `"},
            BadConfig{"EmptyWithoutCheck", false, Ending::Failure, "is not valid JSON"},
            BadConfig{"NotAnObjectWithCheck", true, Ending::Failure, "is not a JSON object"},
            BadConfig{"NotAnObjectWithoutCheck", false, Ending::Failure, "is not a JSON object"},
            BadConfig{"LacksAMemberWithCheck", true, Ending::Failure, "Missing `token`"},
            BadConfig{"LacksAMemberWithoutCheck", false, Ending::Failure, "Missing `token`"},
            BadConfig{"NumberTooLargeWithCheck", true, Ending::EarlyExit,
                      "⚠️ Could not read `"},
            BadConfig{"NumberTooLargeWithoutCheck", false, Ending::Failure,
                      "is not valid JSON: it holds a number too large to read"}),
        JOBS),
    with_jobs<BadConfig>(config_name));

}  // namespace
}  // namespace mirava::testing::faults
