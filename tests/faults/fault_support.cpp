/*
 * Builds the seeded server states that the fault tests start from, runs the real core inside the
 * test process, and reads back what a run left behind. fault_seed gives two accounts and three
 * projects. six_submission_seed and convergence_seed start from it and replace the submissions of
 * its first two projects. InProcessRunner moves the process into a fresh temporary root and points
 * Config at it. Its run redirects std::cout and std::cerr into strings and turns each exception of
 * run::main into an Ending. The remaining helpers inspect state dumps by project uid and `_uuid`,
 * the failures file, retry lines, directory contents, and words that must never reach the user.
 */
#include "fault_support.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "support/slowdown.hpp"
#include "support/temp_dir.hpp"

namespace mirava::testing::faults {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string S1 = "11111111-1111-4111-8111-111111111111";
const std::string S2 = "22222222-2222-4222-8222-222222222222";
const std::string S3 = "33333333-3333-4333-8333-333333333333";
// Compared byte for byte against every cached file under a final name, so each attachment seeded
// with these bytes must come back unchanged.
const std::string PHOTO_BYTES = "JPEG-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKLMNOPQRST";

// The root carries version "vS2", the later of the two versions that fault_seed deploys on "aSrc";
// the identifier goes in meta/instanceID with a "uuid:" prefix.
std::string source_xml(const std::string& uuid, const std::string& body) {
  return "<aSrc id=\"aSrc\" version=\"vS2\">" + body + "<meta><instanceID>uuid:" + uuid +
         "</instanceID></meta></aSrc>";
}

namespace {

json account(const std::string& name) {
  return {{"username", name}, {"token", "tok-" + name}};
}

json version(const std::string& uid, const std::string& date) {
  return {{"uid", uid}, {"content", {{"survey", json::array()}}}, {"date_deployed", date}};
}

// A copy holds only its XML, with no validation_status or supplemental_details, which is how
// "aCopy" lacks the source's statuses and analysis data.
json copy_of(const std::string& uuid) {
  return {{"xml", "<aCopy id=\"aCopy\"><q>copy</q><meta><instanceID>uuid:" + uuid +
                      "</instanceID></meta></aCopy>"}};
}

}  // namespace

// The projects stay in the order source, destination, copy, because six_submission_seed and
// convergence_seed reach the first two by index 0 and 1.
json fault_seed() {
  const json transcript_one = {
      {"photo", {{"transcript", {{"value", "one"}, {"languageCode", "en"}}}}}};
  const json transcript_two = {{"q", {{"transcript", {{"value", "two"}, {"languageCode", "en"}}}}}};
  json src = {{"uid", "aSrc"},
              {"owner", "alice"},
              {"name", "Source"},
              {"asset_type", "survey"},
              {"settings", {{"country", "ST"}}},
              {"advanced_features", {{"transcript", {{"languages", {"en"}}}}}},
              {"form_uuid", "form-aSrc"},
              {"versions",
               {version("vS1", "2024-01-02T03:04:05.000000Z"),
                version("vS2", "2024-02-03T04:05:06.000000Z")}},
              {"files", {{{"filename", "logo.png"}, {"data", "PNG-0123456789-media-bytes"}}}},
              {"submissions",
               {{{"xml", source_xml(S1, "<photo>photo.jpg</photo>")},
                 {"attachments", {{{"filename", "photo.jpg"}, {"data", PHOTO_BYTES}}}},
                 {"validation_status", "validation_status_approved"},
                 {"supplemental_details", transcript_one}},
                {{"xml", source_xml(S2, "<q>two</q>")},
                 {"validation_status", "validation_status_approved"},
                 {"supplemental_details", transcript_two}},
                {{"xml", source_xml(S3, "<q>three</q>")},
                 {"validation_status", "validation_status_on_hold"}}}}};
  json dst = {{"uid", "aDst"},
              {"owner", "bob"},
              {"name", "Destination"},
              {"form_uuid", "form-aDst"},
              {"versions", {version("vD1", "2024-05-14T08:03:51.217000Z")}}};
  json copy = {{"uid", "aCopy"},
               {"owner", "bob"},
               {"name", "Copy"},
               {"form_uuid", "form-aCopy"},
               {"versions", {version("vC1", "2024-05-14T08:03:51.217000Z")}},
               {"submissions", {copy_of(S1), copy_of(S2), copy_of(S3)}}};
  return {{"accounts", {account("alice"), account("bob")}}, {"projects", {src, dst, copy}}};
}

std::string uuid_number(int n) {
  char text[40];
  // The number is zero-padded to twelve digits, so 5 gives "00000000-0000-4000-8000-000000000005"
  // (36 characters plus the terminator, within 40); tests read n back with stoi on the last twelve
  // characters.
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

std::vector<std::string> all_uuids() {
  std::vector<std::string> uuids;
  for (int n = 1; n <= kCount; ++n)
    uuids.push_back(uuid_number(n));
  return uuids;
}

// The destination entries use the "aDst" form but the same instance identifier as source
// submission n, so `{2}` seeds "aDst" with one submission whose `_uuid` is uuid_number(2).
json six_submission_seed(const std::vector<int>& dest_has) {
  json seed = fault_seed();
  json& src = seed["projects"][0];
  src["submissions"] = json::array();
  for (int n = 1; n <= kCount; ++n) {
    json submission = {
        {"xml", source_xml(uuid_number(n), "<photo>p" + std::to_string(n) + ".jpg</photo>")}};
    if (n == 2 || n == 5)
      submission["attachments"] = {
          {{"filename", "p" + std::to_string(n) + ".jpg"}, {"data", PHOTO_BYTES}}};
    src["submissions"].push_back(submission);
  }
  json& dst = seed["projects"][1];
  dst["submissions"] = json::array();
  for (int n : dest_has) {
    dst["submissions"].push_back({{"xml", "<aDst id=\"aDst\"><q>old</q><meta><instanceID>uuid:" +
                                              uuid_number(n) + "</instanceID></meta></aDst>"}});
  }
  return seed;
}

std::string ending_name(Ending ending) {
  switch (ending) {
    case Ending::Done:
      return "done";
    case Ending::EarlyExit:
      return "early exit";
    case Ending::Failure:
      return "failure";
    case Ending::Interrupted:
      return "interrupted";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

InProcessRunner::InProcessRunner(const std::string& tag) : root_(make_temp_dir(tag)) {
  // Cleared so that no proxy from the environment stands between the core and the local sandbox.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    unsetenv(name);
  // The work directory must exist before the process switches into it, and the old directory is
  // saved first so the destructor can return.
  fs::create_directories(work());
  saved_cwd_ = fs::current_path();
  fs::current_path(work());
  Config::set_base_dir(root_);
  limits_.connect_timeout = 5000ms;
  limits_.stall_time = 30s;
  // Two retries with a 10 ms first backoff keep the tests that exercise retries fast.
  limits_.retries = 2;
  limits_.first_backoff = 10ms;
}

InProcessRunner::~InProcessRunner() {
  // Error-code overloads keep the destructor from throwing. The directory is switched back before
  // the root is removed, because the working directory lies inside it.
  Config::reset();
  Config::set_base_dir({});
  std::error_code ignored;
  fs::current_path(saved_cwd_, ignored);
  fs::remove_all(root_, ignored);
}

void InProcessRunner::use_short_stall_limit() {
  limits_.stall_time = scaled(1s);
}

void InProcessRunner::write_config(const json& config) const {
  std::ofstream(config_path(), std::ios::binary) << config.dump(2);
}

void InProcessRunner::press_ctrl_c() const {
  // Loaded atomically because run swaps in a fresh token after each run; the token cancelled is
  // the one the current run was given.
  std::atomic_load(&cancel_)->cancel();
}

RunResult InProcessRunner::run(run::RunOptions options) const {
  // The caller's config file, limits and cancel token are always overwritten, so a test can only
  // change these through the runner.
  options.config_file = config_path().string();
  options.limits = limits_;
  options.cancel = std::atomic_load(&cancel_);
  RunResult result;
  std::ostringstream out;
  std::ostringstream err;
  // The redirection is process-wide, so anything other threads print before the streams are
  // restored also lands in the captured text.
  std::streambuf* saved_out = std::cout.rdbuf(out.rdbuf());
  std::streambuf* saved_err = std::cerr.rdbuf(err.rdbuf());
  // A thread of its own: the HTTP layer keeps one connection per thread alive, and it closes
  // with the thread, so that the sandbox is not kept waiting for an idle connection as it stops.
  std::thread([&] {
    try {
      // run::main fills stop_hint through its reference when it stops early.
      run::main(options, result.stop_hint);
      result.ending = Ending::Done;
    } catch (const EarlyExit&) {
      result.ending = Ending::EarlyExit;
    } catch (const Interrupted&) {
      result.ending = Ending::Interrupted;
    } catch (const run::CopyLacks&) {
      // A check that found the copy lacking: status 3 on the command line.
      result.ending = Ending::Failure;
      result.failure = "the copy lacks something of the source";
    } catch (const Failure& e) {
      result.ending = Ending::Failure;
      result.failure = e.what();
      result.kind = e.kind();
    } catch (const std::exception& e) {
      // Any other exception keeps kind at its default, FailureKind::internal.
      result.ending = Ending::Failure;
      result.failure = e.what();
    }
  }).join();
  std::cout.rdbuf(saved_out);
  std::cerr.rdbuf(saved_err);
  // A fresh token, so a press_ctrl_c that came during this run does not leave the next run
  // cancelled from its start.
  std::atomic_store(&cancel_, std::make_shared<CancelToken>());
  result.out = out.str();
  result.err = err.str();
  return result;
}

std::string kind_name(FailureKind kind) {
  return failure_kind_name(kind);
}

std::vector<std::string> foreign_words(const RunResult& result) {
  // The JSON library's and the runtime's own texts, and names of the core's functions that a
  // message must never carry ("required" is one of them: no message of ours uses the word).
  static const std::vector<std::string> words = {
      "json.exception",      "[json.",           "nlohmann",      "std::",
      "basic_string",        "terminate called", "what():",       "left_join",
      "parse_json",          "page_results",     "required_text", "required_list",
      "required_object",     "required",         "to_fields",     "type must be",
      "cannot use operator", "filesystem error"};
  std::vector<std::string> found;
  // Each match is reported as "where: word"; one text can match several entries, e.g.
  // "required_list" in err yields both "err: required_list" and "err: required".
  for (const auto& [where, text] : {std::pair<const char*, const std::string*>{"out", &result.out},
                                    {"err", &result.err},
                                    {"failure", &result.failure}}) {
    for (const std::string& word : words) {
      if (text->find(word) != std::string::npos)
        found.push_back(std::string(where) + ": " + word);
    }
  }
  return found;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::vector<std::string> retry_lines(const std::string& err) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(err)) {
    // rfind from position 0 is a prefix test: only lines that begin with the marker count.
    if (line.rfind("↻ Retrying ", 0) == 0)
      found.push_back(line);
  }
  return found;
}

std::vector<std::string> failures_listed(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A missing file gives an empty list, the same as an empty file.
  if (!in)
    return {};
  std::ostringstream text;
  text << in.rdbuf();
  return lines_of(text.str());
}

json project_in(const json& state, const std::string& uid) {
  for (const json& project : state.at("projects")) {
    // Returns a copy of the project; at throws when the dump has no "projects" key.
    if (project.at("uid") == uid)
      return project;
  }
  return nullptr;
}

std::set<std::string> uuids_of(const json& project) {
  std::set<std::string> uuids;
  // A null project, as project_in returns for an unknown uid, gives an empty set instead of
  // throwing.
  if (project.is_null())
    return uuids;
  for (const json& submission : project.at("submissions"))
    uuids.insert(submission.at("_uuid").get<std::string>());
  return uuids;
}

json submission_in(const json& project, const std::string& uuid) {
  if (project.is_null())
    return nullptr;
  for (const json& submission : project.at("submissions")) {
    if (submission.at("_uuid") == uuid)
      return submission;
  }
  return nullptr;
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // Any iteration error ends the walk quietly, so a missing directory gives an empty map.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto relative = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      // A symlink is recorded by its target and not read through, so its value differs from that
      // of a file with the same bytes.
      files[relative] = "symlink -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      files[relative] = bytes.str();
    } else if (it->is_directory()) {
      // A directory is keyed with a trailing slash and an empty value, which is how callers tell
      // folders apart from files.
      files[relative + "/"] = "";
    }
  }
  return files;
}

void write_failures(const fs::path& file, const std::vector<int>& numbers) {
  if (numbers.empty())
    return;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  for (const int n : numbers)
    out << uuid_number(n) << '\n';
  // Checked once after all lines are written, since a failed stream stays failed.
  if (!out)
    throw std::runtime_error("cannot write " + file.string());
}

std::string submission_uuid(int n) {
  char text[40];
  // The "c" prefix keeps these identifiers distinct from those of uuid_number within the same
  // layout.
  std::snprintf(text, sizeof text, "c0000000-0000-4000-8000-%012d", n);
  return text;
}

json convergence_seed() {
  json seed = fault_seed();
  // Every list the run reads comes in pages of three.
  seed["server"] = {{"max_page_size", 3}};
  json& src = seed["projects"][0];
  src["submissions"] = json::array();
  for (int n = 1; n <= kConvergenceSubmissions; ++n) {
    json submission = {{"xml", source_xml(submission_uuid(n),
                                          "<photo>a" + std::to_string(n) + ".jpg</photo><file>b" +
                                              std::to_string(n) + ".bin</file>")}};
    // Every fourth submission has no attachments, though its XML still names both files. Others
    // get a.jpg of 3000+17n bytes, and odd ones also b.bin of 70000+n: n=3 gives 3051 and 70003,
    // n=2 only 3034.
    if (n % 4 != 0) {
      submission["attachments"] = {
          {{"filename", "a" + std::to_string(n) + ".jpg"}, {"size", 3000 + 17 * n}}};
      if (n % 2 == 1)
        submission["attachments"].push_back(
            {{"filename", "b" + std::to_string(n) + ".bin"}, {"size", 70000 + n}});
    }
    src["submissions"].push_back(submission);
  }
  // The destination of fault_seed has no submissions key; an empty array gives it one.
  seed["projects"][1]["submissions"] = json::array();
  return seed;
}

// file name -> sha256 of each attachment of a project's submission.
std::map<std::string, std::string> attachment_digests(const json& submission) {
  std::map<std::string, std::string> digests;
  // Keyed by file name, so when two attachments share a name only the digest of the later one
  // stays.
  for (const json& attachment : submission["attachments"])
    digests[attachment["filename"].get<std::string>()] = attachment["sha256"].get<std::string>();
  return digests;
}

}  // namespace mirava::testing::faults
