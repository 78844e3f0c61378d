// Every kind of server call meets every kind of fault: one row per {call, fault}, each run as a
// whole run of the core against the sandbox with the fault injected, and the outcome compared
// with what the failure handling of that call and the retry policy promise. The README's
// "Reliability" table is this table.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fault_support.hpp"

namespace mirava::testing::faults {
namespace {

enum class Mode { Check, Asset, Transfer, Sync, Statuses, Analysis };

enum class Fault {
  Busy503,
  Throttled429,
  Error500,
  Reset,
  Cut,
  Stall,
  Redirect,
  Unparsable,
  MissingField
};

enum class Kind {
  Completes,     // the run ends as it would without the fault
  Retried,       // ... after exactly one retry, announced on standard error
  Resent,        // ... after the request was sent again: by our retry, announced, or by
                 // libcurl itself when a reused connection turns out to be dead
  Fails,         // the run ends with a failure whose text holds `detail`; nothing is re-sent
  Warns,         // the configuration check prints `detail` and ends the run early
  ItemFails,     // the run goes on; each item's failure is reported by a line holding `detail`
  NoAttachment,  // the run goes on; submissions are posted without the attachment file
};

struct Expect {
  Kind kind;
  std::string detail;
};

// A status-200 answer with this body in place of the real one, and the failure it must cause.
struct BadBody {
  std::string body;
  std::string detail;
};

struct Call {
  std::string name;
  Mode mode;
  std::string method;
  std::string path;  // glob of the sandbox's fault rules
  bool repeatable;   // safe to send twice: retried on 429, 502, 503, 504 and transport failures
  Expect on_error;   // the answer to every such request is 500
  std::optional<BadBody> unparsable = std::nullopt;
  std::optional<BadBody> missing_field = std::nullopt;
};

const std::string HTML = "<html><body><h1>Bad gateway</h1></body></html>";
const Expect SERVER_ERROR = {Kind::Fails, "500 Server Error: Internal Server Error for url: "};
const Expect SOMETHING_WRONG = {Kind::Fails, "Something went wrong"};
const BadBody NOT_JSON = {HTML, "is not JSON: it goes wrong at byte 1"};
const Expect CHECK_FAILED = {Kind::Fails,
                             "failed (500 Internal Server Error), so `src` could not be checked"};

const std::vector<Call>& calls() {
  static const std::vector<Call> table = {
      // The configuration check: tested reads; a refusal is a configuration fault, a server
      // that fails tells nothing about the configuration (the check's own table has refusals).
      {"CheckToken", Mode::Check, "GET", "/api/v2", true, CHECK_FAILED},
      {"CheckIntake", Mode::Check, "GET", "/api/v1", true, CHECK_FAILED},
      {"CheckProject", Mode::Check, "GET", "/api/v2/assets/aSrc", true, CHECK_FAILED, NOT_JSON,
       BadBody{R"({"uid": "aSrc"})", "has no `has_deployment`"}},
      // Project duplication: checked calls; only the reads may be repeated.
      {"ProjectRead", Mode::Asset, "GET", "/api/v2/assets/aSrc.json", true, SERVER_ERROR, NOT_JSON,
       BadBody{R"({"name": "Source"})", "has no `settings`"}},
      {"VersionRead", Mode::Asset, "GET", "/api/v2/assets/aSrc/versions/*/", true, SERVER_ERROR,
       NOT_JSON, BadBody{R"({"uid": "vS1"})", "has no `content`"}},
      {"ProjectCreation", Mode::Asset, "POST", "/api/v2/assets/", false, SERVER_ERROR, NOT_JSON,
       BadBody{R"({"name": "Source"})", "has no `uid`"}},
      {"ContentPatch", Mode::Asset, "PATCH", "/api/v2/assets/*/", false, SERVER_ERROR, NOT_JSON,
       BadBody{"{}", "has no `version_id`"}},
      {"DeploymentPost", Mode::Asset, "POST", "/api/v2/assets/*/deployment/", false, SERVER_ERROR},
      {"DeploymentPatch", Mode::Asset, "PATCH", "/api/v2/assets/*/deployment/", false,
       SERVER_ERROR},
      {"MediaDownload", Mode::Asset, "GET", "/api/v2/assets/aSrc/files/*/content/", true,
       SERVER_ERROR},
      {"MediaUpload", Mode::Asset, "POST", "/api/v2/assets/*/files/", false, SERVER_ERROR},
      // The submission edit data: tested reads.
      {"DestProjectRead", Mode::Transfer, "GET", "/api/v2/assets/aDst", true, SOMETHING_WRONG,
       NOT_JSON, BadBody{R"({"uid": "aDst"})", "has no `deployed_versions`"}},
      {"FormList", Mode::Transfer, "GET", "/api/v1/forms", true, SOMETHING_WRONG, NOT_JSON,
       BadBody{"[]", "lists no form for the destination project"}},
      // The attachment step: a refused page or file is reported and skipped, the run goes on.
      {"JsonPage",
       Mode::Transfer,
       "GET",
       "/api/v2/assets/aSrc/data",
       true,
       {Kind::NoAttachment, ""},
       NOT_JSON,
       BadBody{R"({"count": 3})", "has no `results`"}},
      {"AttachmentDownload",
       Mode::Transfer,
       "GET",
       "/api/v2/assets/aSrc/data/*/attachments/*/",
       true,
       {Kind::NoAttachment, ""}},
      // The page loop and the posts.
      {"XmlPage", Mode::Transfer, "GET", "/api/v2/assets/aSrc/data.xml", true, SOMETHING_WRONG,
       BadBody{R"({"results": []})", "is not well-formed XML"},
       BadBody{"<root><results /></root>", "has no `next` element"}},
      {"SubmissionPost",
       Mode::Transfer,
       "POST",
       "/api/v1/submissions",
       true,
       {Kind::ItemFails, "❌ "}},
      // Sync mode's identifier pages: unexamined reads.
      {"IdentifierPage",
       Mode::Sync,
       "GET",
       "/api/v2/assets/aSrc/data",
       true,
       {Kind::Fails, "is not a list of submissions"},
       NOT_JSON,
       BadBody{R"({"count": 3})", "is not a list of submissions"}},
      // The validation status sync.
      {"StatusPage",
       Mode::Statuses,
       "GET",
       "/api/v2/assets/aSrc/data",
       true,
       {Kind::Fails, "is not a list of submissions"},
       NOT_JSON,
       BadBody{R"({"count": 3})", "is not a list of submissions"}},
      {"StatusUpdate", Mode::Statuses, "PATCH",
       "/api/v2/assets/aCopy/data/validation_statuses.json", true, SERVER_ERROR, NOT_JSON,
       BadBody{R"({"count": 2})", "has no `detail`"}},
      // The analysis data sync.
      {"AnalysisFormRead", Mode::Analysis, "GET", "/api/v2/assets/aSrc", true, SERVER_ERROR,
       NOT_JSON, BadBody{R"({"uid": "aSrc"})", "has no `advanced_features`"}},
      {"AnalysisFormPatch", Mode::Analysis, "PATCH", "/api/v2/assets/aCopy.json", false,
       SERVER_ERROR},
      {"AnalysisPage", Mode::Analysis, "GET", "/api/v2/assets/aSrc/data", true, SERVER_ERROR,
       NOT_JSON, BadBody{R"({"results": []})", "is not a list of submissions"}},
      {"AnalysisPost",
       Mode::Analysis,
       "POST",
       "/advanced_submission_post/aCopy",
       true,
       {Kind::ItemFails, "Something went wrong with "}},
  };
  return table;
}

const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::Busy503:
      return "Busy503";
    case Fault::Throttled429:
      return "Throttled429";
    case Fault::Error500:
      return "Error500";
    case Fault::Reset:
      return "Reset";
    case Fault::Cut:
      return "Cut";
    case Fault::Stall:
      return "Stall";
    case Fault::Redirect:
      return "Redirect";
    case Fault::Unparsable:
      return "Unparsable";
    case Fault::MissingField:
      return "MissingField";
  }
  return "?";
}

// The fault rule of a row. Passing faults strike the first matching request only; the others
// every one.
json rule_for(const Call& call, Fault fault) {
  json rule = {{"method", call.method}, {"path", call.path}};
  const json first = json::array({1});
  switch (fault) {
    case Fault::Busy503:
      rule.update({{"occurrences", first}, {"status", 503}, {"retry_after", "0"}});
      break;
    case Fault::Throttled429:
      rule.update({{"occurrences", first}, {"status", 429}, {"retry_after", "1"}});
      break;
    case Fault::Error500:
      rule["status"] = 500;
      break;
    case Fault::Reset:
      rule.update({{"occurrences", first}, {"reset", true}});
      break;
    case Fault::Cut:
      rule.update({{"occurrences", first}, {"cut_after_bytes", 8}});
      break;
    case Fault::Stall:
      // Far beyond the short stall limit that the stall rows run with.
      rule.update({{"occurrences", first}, {"stall_ms", 60000}});
      break;
    case Fault::Redirect:
      rule.update({{"occurrences", first}, {"redirect", "."}, {"redirect_status", 307}});
      break;
    case Fault::Unparsable:
      rule.update({{"status", 200}, {"body", call.unparsable->body}});
      break;
    case Fault::MissingField:
      rule.update({{"status", 200}, {"body", call.missing_field->body}});
      break;
  }
  return rule;
}

bool passing(Fault fault) {
  return fault == Fault::Busy503 || fault == Fault::Throttled429 || fault == Fault::Reset ||
         fault == Fault::Cut || fault == Fault::Stall;
}

// What the failure handling and the retry policy promise for this call and fault.
Expect expected(const Call& call, Fault fault) {
  switch (fault) {
    case Fault::Error500:
      return call.on_error;
    case Fault::Redirect:
      return {Kind::Completes, ""};
    case Fault::Unparsable:
      return {Kind::Fails, call.unparsable->detail};
    case Fault::MissingField:
      return {Kind::Fails, call.missing_field->detail};
    default:
      break;
  }
  if (call.repeatable)
    return {fault == Fault::Reset ? Kind::Resent : Kind::Retried, ""};
  switch (fault) {
    case Fault::Busy503:
      return {Kind::Fails, "503 Server Error: Service Unavailable for url: "};
    case Fault::Throttled429:
      return {Kind::Fails, "429 Client Error: Too Many Requests for url: "};
    default:
      // A transport failure: libcurl's words and the address, never a status.
      return {Kind::Fails, " for url: http://127.0.0.1:"};
  }
}

struct Row {
  const Call* call;
  Fault fault;
};

std::vector<Row> rows() {
  std::vector<Row> out;
  for (const Call& call : calls()) {
    for (Fault fault : {Fault::Busy503, Fault::Throttled429, Fault::Error500, Fault::Reset,
                        Fault::Cut, Fault::Stall, Fault::Redirect}) {
      out.push_back({&call, fault});
    }
    if (call.unparsable)
      out.push_back({&call, Fault::Unparsable});
    if (call.missing_field)
      out.push_back({&call, Fault::MissingField});
  }
  return out;
}

run::RunOptions options_for(Mode mode) {
  run::RunOptions options;
  options.validate = mode == Mode::Check;
  options.asset = mode == Mode::Asset;
  options.skip_media = mode == Mode::Check || mode == Mode::Asset;
  options.sync = mode == Mode::Sync;
  options.validation_statuses = mode == Mode::Statuses;
  options.analysis_data = mode == Mode::Analysis;
  options.chunk_size = 20;
  return options;
}

std::string dest_uid_for(Mode mode) {
  switch (mode) {
    case Mode::Asset:
      return "";
    case Mode::Statuses:
    case Mode::Analysis:
      return "aCopy";
    default:
      return "aDst";
  }
}

// The project the run was to fill: the configured destination, or the one the run created.
json target_project(const json& state, Mode mode) {
  if (mode != Mode::Asset)
    return project_in(state, dest_uid_for(mode));
  json created = nullptr;
  for (const json& project : state.at("projects")) {
    const auto uid = project.at("uid").get<std::string>();
    if (uid != "aSrc" && uid != "aDst" && uid != "aCopy") {
      EXPECT_TRUE(created.is_null()) << "more than one project was created";
      created = project;
    }
  }
  return created;
}

int projects_created(const json& state) {
  return static_cast<int>(state.at("projects").size()) - 3;
}

// The whole effect of the run's mode is on the server.
void expect_mode_complete(Mode mode, const RunResult& r, const json& state, bool with_attachment) {
  const bool standalone_sync = mode == Mode::Statuses || mode == Mode::Analysis;
  ASSERT_EQ(ending_name(r.ending), ending_name(standalone_sync ? Ending::EarlyExit : Ending::Done))
      << r.failure << "\n"
      << r.out << r.err;
  const json target = target_project(state, mode);
  ASSERT_FALSE(target.is_null());
  switch (mode) {
    case Mode::Statuses: {
      EXPECT_NE(r.out.find("validation_status_approved: 2\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("validation_status_on_hold: 1\n"), std::string::npos) << r.out;
      for (const auto& [uuid, status] : {std::pair{S1, "validation_status_approved"},
                                         {S2, "validation_status_approved"},
                                         {S3, "validation_status_on_hold"}}) {
        EXPECT_EQ(submission_in(target, uuid)["validation_status"].value("uid", ""), status)
            << uuid;
      }
      return;
    }
    case Mode::Analysis: {
      EXPECT_EQ(target["advanced_features"], project_in(state, "aSrc")["advanced_features"]);
      for (const std::string& uuid : {S1, S2}) {
        EXPECT_NE(r.out.find("✅ " + uuid + " (Analysis data)\n"), std::string::npos) << r.out;
        EXPECT_FALSE(submission_in(target, uuid)["supplemental_details"].empty()) << uuid;
      }
      return;
    }
    default:
      break;
  }
  EXPECT_EQ(uuids_of(target), (std::set<std::string>{S1, S2, S3})) << r.out;
  EXPECT_NE(r.out.find("✨ Done\n🧮 3\t"), std::string::npos) << r.out;
  if (mode == Mode::Transfer || mode == Mode::Sync) {
    const json attachments = submission_in(target, S1)["attachments"];
    ASSERT_EQ(attachments.size(), with_attachment ? 1u : 0u) << attachments.dump();
    if (with_attachment) {
      EXPECT_EQ(attachments[0]["filename"], "photo.jpg");
      EXPECT_EQ(attachments[0]["size"], PHOTO_BYTES.size());
    }
  }
  if (mode == Mode::Asset) {
    EXPECT_EQ(projects_created(state), 1);
    ASSERT_EQ(target["deployments"].size(), 2u) << target["deployments"].dump();
    EXPECT_EQ(target["deployments"][0]["method"], "POST");
    EXPECT_EQ(target["deployments"][1]["method"], "PATCH");
    ASSERT_EQ(target["files"].size(), 1u);
    EXPECT_EQ(target["files"][0]["filename"], "logo.png");
  }
}

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.call->name << " / " << fault_name(row.fault);
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, OutcomeFollowsTheFailureHandlingAndTheRetryPolicy) {
  const Call& call = *GetParam().call;
  const Fault fault = GetParam().fault;
  const Expect expect = expected(call, fault);

  Sandbox sandbox(fault_seed());
  InProcessRunner runner("matrix");
  if (fault == Fault::Stall)
    runner.use_short_stall_limit();
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", dest_uid_for(call.mode)));
  const int rule = sandbox.add_fault(rule_for(call, fault));

  const RunResult r = runner.run(options_for(call.mode));
  EXPECT_EQ(foreign_words(r), std::vector<std::string>{}) << r.failure << "\n" << r.out;
  const json state = sandbox.state();
  const std::vector<std::string> retries = retry_lines(r.err);
  const int seen = sandbox.admin("GET", "/__sandbox/faults").at(0).at("seen").get<int>();
  ASSERT_EQ(sandbox.admin("GET", "/__sandbox/faults").at(0).at("id"), rule);
  ASSERT_GE(seen, 1) << "the fault never struck: the row does not exercise its call";

  switch (expect.kind) {
    case Kind::Completes:
      EXPECT_TRUE(retries.empty()) << r.err;
      expect_mode_complete(call.mode, r, state, true);
      break;
    case Kind::Retried:
      ASSERT_EQ(retries.size(), 1u) << r.failure << "\n" << r.err;
      EXPECT_EQ(retries[0].rfind("↻ Retrying " + call.method + " http://127.0.0.1:", 0), 0u)
          << retries[0];
      if (fault == Fault::Throttled429) {
        EXPECT_NE(retries[0].find(" in 1 s (429 Too Many Requests)"), std::string::npos)
            << retries[0];
      }
      EXPECT_GE(seen, 2);
      expect_mode_complete(call.mode, r, state, true);
      break;
    case Kind::Resent:
      EXPECT_LE(retries.size(), 1u) << r.err;
      EXPECT_GE(seen, 2);
      expect_mode_complete(call.mode, r, state, true);
      break;
    case Kind::Fails:
      ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Failure)) << r.out << r.err;
      EXPECT_NE(r.failure.find(expect.detail), std::string::npos) << r.failure;
      EXPECT_TRUE(retries.empty()) << r.err;
      // A request that must not be sent twice went out exactly once.
      if (passing(fault)) {
        EXPECT_EQ(seen, 1);
      }
      EXPECT_EQ(r.out.find("✨ Done"), std::string::npos) << r.out;
      break;
    case Kind::Warns:
      ASSERT_EQ(ending_name(r.ending), ending_name(Ending::EarlyExit)) << r.failure << r.out;
      EXPECT_EQ(r.out, "🕵️ Validating config file\n" + expect.detail + "\n");
      EXPECT_TRUE(uuids_of(project_in(state, "aDst")).empty());
      EXPECT_FALSE(std::filesystem::exists(runner.root() / ".log"));
      break;
    case Kind::ItemFails: {
      const bool analysis = call.mode == Mode::Analysis;
      ASSERT_EQ(ending_name(r.ending), ending_name(analysis ? Ending::EarlyExit : Ending::Done))
          << r.failure << r.out << r.err;
      const std::vector<std::string> failed =
          analysis ? std::vector<std::string>{S1, S2} : std::vector<std::string>{S1, S2, S3};
      for (const std::string& uuid : failed)
        EXPECT_NE(r.out.find(expect.detail + uuid + "\n"), std::string::npos) << r.out;
      if (!analysis) {
        EXPECT_NE(r.out.find("🧮 3\t✅ 0\t⚠️ 0\t❌ 3\n"), std::string::npos) << r.out;
        EXPECT_EQ(failures_listed(runner.failures_file()), failed);
      }
      break;
    }
    case Kind::NoAttachment:
      EXPECT_TRUE(retries.empty()) << r.err;
      expect_mode_complete(call.mode, r, state, false);
      // A file the source refused is reported, and its submission listed for a retry.
      if (call.name == "AttachmentDownload") {
        EXPECT_EQ(failures_listed(runner.failures_file()), std::vector<std::string>{S1});
        EXPECT_NE(r.err.find("❌ Could not download an attachment of " + S1 + " (HTTP 500"),
                  std::string::npos)
            << r.err;
      }
      // So is a page of the list that names the files, with what completes the copy.
      if (call.name == "JsonPage") {
        EXPECT_EQ(r.err.rfind("❌ Could not read the attachment list at ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("(HTTP 500"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("run the same command again"), std::string::npos) << r.err;
      }
      break;
  }
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  return info.param.call->name + "_" + fault_name(info.param.fault);
}

INSTANTIATE_TEST_SUITE_P(EveryCall, FaultMatrix, ::testing::ValuesIn(rows()), row_name);

// A reply that cannot be read, or lacks what the call reads, ends a run of four jobs as it ends a
// run of one: with our words, never the JSON library's.
class BadReplyWithJobs : public ::testing::TestWithParam<Row> {};

TEST_P(BadReplyWithJobs, FailsInOurWords) {
  const Call& call = *GetParam().call;
  const Fault fault = GetParam().fault;
  Sandbox sandbox(fault_seed());
  InProcessRunner runner("matrix-jobs");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", dest_uid_for(call.mode)));
  sandbox.add_fault(rule_for(call, fault));
  run::RunOptions options = options_for(call.mode);
  options.jobs = 4;
  const RunResult r = runner.run(options);
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Failure)) << r.out << r.err;
  EXPECT_NE(r.failure.find(expected(call, fault).detail), std::string::npos) << r.failure;
  EXPECT_EQ(kind_name(r.kind), kind_name(FailureKind::server)) << r.failure;
  EXPECT_EQ(foreign_words(r), std::vector<std::string>{}) << r.failure << "\n" << r.out;
}

std::vector<Row> bad_reply_rows() {
  std::vector<Row> out;
  for (const Row& row : rows()) {
    if (row.fault == Fault::Unparsable || row.fault == Fault::MissingField)
      out.push_back(row);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryCall, BadReplyWithJobs, ::testing::ValuesIn(bad_reply_rows()),
                         row_name);

// The redirect rows rely on the sandbox sending a client back to the address it asked for.
TEST(SandboxFaults, RedirectToDotKeepsTheAddressAndItsQuery) {
  Sandbox sandbox(fault_seed());
  sandbox.add_fault({{"method", "GET"},
                     {"path", "/api/v2/assets/aSrc/data"},
                     {"occurrences", {1}},
                     {"redirect", "."},
                     {"redirect_status", 307}});
  InProcessRunner runner("redirect");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aCopy"));
  run::RunOptions options = options_for(Mode::Statuses);
  options.limit = 2;
  const RunResult r = runner.run(options);
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::EarlyExit)) << r.failure;
  std::vector<json> reads;
  for (const json& request : sandbox.requests()) {
    if (request["path"] == "/api/v2/assets/aSrc/data")
      reads.push_back(request);
  }
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0]["status"], 307);
  EXPECT_EQ(reads[1]["query"], reads[0]["query"]);
  EXPECT_NE(reads[1]["query"].get<std::string>().find("limit=2"), std::string::npos);
}

}  // namespace
}  // namespace mirava::testing::faults
