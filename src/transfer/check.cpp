/*
 * Checks whether a destination project holds everything of its source. read_side fills one Side
 * per project from the project record and from every page of submissions. read_contents then
 * fetches the content of each listed deployed version. compare matches the two Sides into a Report
 * of Differences with counts, and it hashes paired attachment files when options.files asks for
 * it. The reads of the sides, the version contents and the file hashes run on the Run's executor,
 * and each result is placed by its task index. summary renders a Report as text, to_json as the
 * saved report, and check_copy chains compare, summary and the file write.
 */
#include "transfer/check.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/durable_file.hpp"
#include "helpers/records.hpp"
#include "helpers/run_context.hpp"
#include "net/http.hpp"
#include "transfer/analysis.hpp"
#include "transfer/media.hpp"
#include "utils/text.hpp"

namespace mirava::check {

namespace {

// What one side holds of the compared things.
struct Submission {
  // File name -> its download address.
  std::map<std::string, std::string> files;
  std::string status;  // the status uid; empty when the submission has none
  json analysis;       // `_supplementalDetails` as listed, when analysis data is compared
};

// The uid may be empty; a listed version without one is named by its address in the report.
struct Version {
  std::string uid;
  std::string url;
};

struct Side {
  // False when the destination answered 404 for its project; every other member then keeps its
  // default.
  bool exists = false;
  bool deployed = false;
  // Taken from the record's `count` when it is an integer, else from the number of listed results.
  // Only the listed versions are compared by content.
  long long versions = 0;
  // The deployed versions the project record lists (the ones a copy deploys), and their
  // contents once read, as unordered values: a server may give members in another order.
  std::vector<Version> listed_versions;
  // Index-aligned with listed_versions and filled by read_contents; an entry whose read gave no
  // value stays null.
  std::vector<nlohmann::json> contents;
  // The project record's `advanced_features`, or null when it has none; read only when analysis is
  // compared.
  json analysis_form;
  // Filenames from each form media file's metadata; a name listed twice counts once.
  std::set<std::string> media;
  // In the order the server lists them; an identifier listed twice keeps its first record,
  // which is the one a lookup by `_uuid` finds.
  std::vector<std::string> order;
  std::unordered_map<std::string, Submission> submissions;
  // The attachment count, summed over the records read.
  long long files = 0;
};

http::Request read_of(const std::string& url, const json& side) {
  http::Request request;
  request.url = url;
  request.headers = headers_of(side);
  request.params = params_of(side);
  request.repeatable = true;  // a read changes nothing
  return request;
}

// Whether a project record says it has a deployment: a true, non-zero or non-empty value.
bool deployed(const json& value) {
  // Examples: false, 0, "", [] and {} give false; true, 3, "yes" and [1] give true; null falls
  // through to the final false.
  if (value.is_boolean())
    return value.get<bool>();
  if (value.is_number())
    return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object())
    return !value.empty();
  return false;
}

// The project record of a side; nothing when the destination's answers 404 (the source's is
// always a checked read: without it there is nothing to compare).
std::optional<json> project_of(const Run& run, const json& side, bool missing_is_a_result) {
  const http::Request request = read_of(endpoint(side, "asset_url"), side);
  if (!missing_is_a_result)
    return parse_json(run.checked(request));
  // The destination's read is sent unchecked so that a 404 can be told apart. Any other status of
  // 400 or more becomes a Failure whose kind follows the status.
  const http::Response response = run.send(request);
  if (response.status == 404)
    return std::nullopt;
  if (response.status >= 400) {
    throw Failure(http::status_failure_text(response.status, response.reason,
                                            http::redact_userinfo(request.url)),
                  http::status_failure_kind(response.status));
  }
  return parse_json(response);
}

// Fills the project part of a Side. For example, a record with count 12 and 10 results gives
// versions 12 but only ten listed versions. A missing or null `files` leaves media empty.
void read_project(Side& into, const json& project, const std::string& url, bool analysis) {
  const std::string what = "the project at " + http::redact_userinfo(url);
  into.exists = true;
  into.deployed = deployed(required(project, "has_deployment", what));
  const json& versions = required_object(project, "deployed_versions", what);
  const auto count = versions.find("count");
  if (count != versions.end() && count->is_number_integer())
    into.versions = count->get<long long>();
  else
    into.versions = static_cast<long long>(
        required_list(versions, "results", "the `deployed_versions` of " + what).size());
  for (const json& version :
       required_list(versions, "results", "the `deployed_versions` of " + what)) {
    const std::string where = "a deployed version of " + what;
    // A version with no `uid` member keeps an empty uid; if the member is present, it must be
    // text.
    into.listed_versions.push_back(
        {version.contains("uid") ? required_text(version, "uid", where) : std::string(),
         required_text(version, "url", where)});
  }
  if (analysis)
    into.analysis_form = project.value("advanced_features", json());
  const auto files = project.find("files");
  if (files == project.end() || files->is_null())
    return;
  for (const json& file : *files) {
    const json& metadata = required_object(file, "metadata", "a form media file of " + what);
    into.media.insert(
        required_text(metadata, "filename", "the `metadata` of a form media file of " + what));
  }
}

// Returns empty for a missing or null `_validation_status` or `uid`, so two submissions without a
// status compare equal. A status that is not an object, or a uid that is not text, throws.
std::string status_uid(const json& record, const std::string& what) {
  const auto found = record.find("_validation_status");
  if (found == record.end() || found->is_null())
    return {};
  if (!found->is_object())
    throw Failure("Wrong `_validation_status`: " + what + " has one that is not an object");
  const auto uid = found->find("uid");
  if (uid == found->end() || uid->is_null())
    return {};
  if (!uid->is_string())
    throw Failure("Wrong `uid`: the `_validation_status` of " + what + " is not text");
  return uid->get<std::string>();
}

// Adds one listed submission. Attachments are keyed by media::get_filename of their `filename`, so
// when a second attachment in the same submission has the same key, the first address is kept.
void read_record(Side& into, const json& record, const std::string& address, bool analysis) {
  const std::string what = "a submission listed at " + address;
  std::string uuid = required_text(record, "_uuid", what);
  Submission submission;
  submission.status = status_uid(record, what);
  if (analysis)
    submission.analysis = record.value("_supplementalDetails", json());
  const auto attachments = record.find("_attachments");
  if (attachments != record.end() && !attachments->is_null()) {
    // Some servers hold the list as an object keyed by attachment; its values are the files.
    for (const json& attachment : *attachments) {
      const std::string where = "an attachment of " + what;
      submission.files.emplace(media::get_filename(required_text(attachment, "filename", where)),
                               required_text(attachment, "download_url", where));
    }
  }
  into.files += static_cast<long long>(submission.files.size());
  if (into.submissions.emplace(uuid, std::move(submission)).second)
    into.order.push_back(std::move(uuid));
}

// `fields` narrows each listed record to what the comparison uses, adding `_supplementalDetails`
// only for analysis; `limit` is the page size.
void read_submissions(const Run& run, Side& into, const json& side, const CheckOptions& options) {
  http::Fields params = params_of(side);
  json fields = json::array({"_uuid", "_attachments", "_validation_status"});
  if (options.analysis)
    fields.push_back("_supplementalDetails");
  // The field list travels as JSON text, e.g. ["_uuid","_attachments","_validation_status"].
  params.emplace_back("fields", json_text(fields));
  params.emplace_back("limit", std::to_string(options.limit));

  std::string address = endpoint(side, "data_url");
  PageChain chain("the submission list at " + http::redact_userinfo(address));
  bool first_page = true;
  while (true) {
    run.throw_if_cancelled();
    http::Request request;
    request.url = address;
    request.headers = headers_of(side);
    request.repeatable = true;
    // A `next` address repeats the first request's parameters, `fields` among them.
    if (first_page)
      request.params = params;
    first_page = false;
    // The chain sees each address with the parameters actually sent, which are empty after the
    // first page.
    chain.visit(request.url, request.params);
    json page = parse_json(run.checked(request));
    const std::string shown = http::redact_userinfo(address);
    for (const json& record : page_results(page, shown))
      read_record(into, record, shown, options.analysis);

    const auto next = page.find("next");
    if (next == page.end() || next->is_null())
      break;
    if (!next->is_string())
      throw Failure("The reply from " + shown + " has a `next` that is not an address");
    address = next->get<std::string>();
    // An empty `next` ends the walk just as a null one does.
    if (address.empty())
      break;
  }
}

// For a missing destination, returns a Side with exists false and no submissions. The source's
// record is always a checked read, so it never comes back missing.
Side read_side(const Run& run, const json& side, bool is_dest, const CheckOptions& options) {
  Side result;
  const auto project = project_of(run, side, is_dest);
  if (!project)
    return result;
  read_project(result, *project, endpoint(side, "asset_url"), options.analysis);
  read_submissions(run, result, side, options);
  return result;
}

// The content of one deployed version, as an unordered value.
nlohmann::json content_of(const Run& run, const json& side, const std::string& url) {
  const json version = parse_json(run.checked(read_of(url, side)));
  // Dumped and parsed into nlohmann::json, whose objects ignore member order, so two contents with
  // the same members in another order compare equal.
  return nlohmann::json::parse(
      required(version, "content", "the deployed version at " + http::redact_userinfo(url)).dump());
}

// Whether `have` holds everything of `want`: the same value, where records may hold members
// more (a server keeps what it was sent beside what it had, and may add its own).
bool holds(const json& have, const json& want) {
  if (want.is_object()) {
    if (!have.is_object())
      return false;
    for (const auto& [key, value] : want.items()) {
      const auto found = have.find(key);
      if (found == have.end() || !holds(*found, value))
        return false;
    }
    return true;
  }
  if (want.is_array()) {
    if (!have.is_array() || have.size() != want.size())
      return false;
    for (std::size_t i = 0; i < want.size(); ++i)
      if (!holds(have[i], want[i]))
        return false;
    return true;
  }
  return have == want;
}

// What an analysis data sync writes of a submission's analysis data: nothing when it has none.
json written_analysis(const json& details) {
  if (!details.is_object() || details.empty())
    return json();
  json cleaned = analysis::clean_sup_details(details);
  if (!cleaned.is_object() || cleaned.empty())
    return json();
  return cleaned;
}

// A private folder for the files being hashed, removed with everything in it at the end.
class Scratch {
 public:
  // Tries up to 100 random names. create_directory returns false for a name already taken, so an
  // existing folder is never reused; after 100 failures, the check stops with a local_file
  // Failure.
  Scratch() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto dir = base / ("mirava-check-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(dir, error)) {
        dir_ = dir;
        return;
      }
    }
    throw Failure(
        "Could not make a temporary folder in " + base.string() + " for the files being compared",
        FailureKind::local_file);
  }
  // Removal errors are ignored, so the destructor never throws.
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Not copyable, since a copy would remove the same folder a second time.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // One name per task index, so parallel downloads never share a file.
  std::filesystem::path file(std::size_t n) const { return dir_ / ("file-" + std::to_string(n)); }

 private:
  std::filesystem::path dir_;
};

// The SHA-256 of a file as lowercase hex, read in blocks.
std::string sha256_of(const std::filesystem::path& path) {
  // EVP_MD_CTX_free frees the context on every exit path, including the thrown ones.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw Failure("SHA-256 is not available", FailureKind::internal);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw Failure("Cannot read " + path.string(), FailureKind::local_file);
  // Reads 64 KiB at a time; the last, short read still hashes its gcount bytes.
  std::array<char, 1 << 16> block;
  while (in) {
    in.read(block.data(), block.size());
    if (in.gcount() > 0 &&
        EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(in.gcount())) != 1)
      throw Failure("SHA-256 failed", FailureKind::internal);
  }
  // The loop ends at end of file as well as on error; only badbit marks a failed read.
  if (in.bad())
    throw Failure("Cannot read " + path.string(), FailureKind::local_file);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
    throw Failure("SHA-256 failed", FailureKind::internal);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  // Two hex digits per byte, high nibble first: a 32-byte digest gives 64 characters, and byte
  // 0xA7 gives "a7".
  for (unsigned int i = 0; i < length; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 15];
  }
  return text;
}

// Downloads one attachment of a side into the scratch folder, hashes it and removes it.
std::string hash_of(const Run& run, const json& side, const std::string& url,
                    const std::filesystem::path& file) {
  // The address passes through media::download_address, and the body streams to `file` instead of
  // memory.
  http::Request request;
  request.url = media::download_address(url);
  request.headers = headers_of(side);
  request.download_to = file;
  const http::Response response = run.checked(request);
  // Only 200 is accepted; any other status that comes back throws, naming the redacted address.
  if (response.status != 200) {
    throw Failure(http::status_failure_text(response.status, response.reason,
                                            http::redact_userinfo(request.url)));
  }
  std::string hash = sha256_of(file);
  std::error_code ignored;
  // The file is removed as soon as it is hashed; after a throw, it stays until the Scratch folder
  // is removed.
  std::filesystem::remove(file, ignored);
  return hash;
}

}  // namespace

// These names appear in the report's `kind` members and in the summary's count lines.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::project_missing:
      return "project_missing";
    case Kind::not_deployed:
      return "not_deployed";
    case Kind::versions_missing:
      return "versions_missing";
    case Kind::media_missing:
      return "media_missing";
    case Kind::submission_missing:
      return "submission_missing";
    case Kind::submission_extra:
      return "submission_extra";
    case Kind::file_missing:
      return "file_missing";
    case Kind::file_extra:
      return "file_extra";
    case Kind::file_differs:
      return "file_differs";
    case Kind::status_differs:
      return "status_differs";
    case Kind::analysis_form_differs:
      return "analysis_form_differs";
    case Kind::analysis_missing:
      return "analysis_missing";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

// Extras in the destination are not lacks; every other kind, including differing files and
// statuses, makes holds_everything false.
bool is_lack(Kind kind) {
  return kind != Kind::submission_extra && kind != Kind::file_extra;
}

bool Report::holds_everything() const {
  return std::none_of(differences.begin(), differences.end(),
                      [](const Difference& d) { return is_lack(d.kind); });
}

json Report::to_json() const {
  json list = json::array();
  for (const Difference& d : differences) {
    json item = {{"kind", kind_name(d.kind)}};
    if (!d.uuid.empty())
      item["_uuid"] = d.uuid;
    if (!d.file.empty())
      item["file"] = d.file;
    // For status_differs, both sides are written even when empty, an empty string meaning no
    // status; other kinds write them only when set.
    if (d.kind == Kind::status_differs || !d.src.empty())
      item["src"] = d.src;
    if (d.kind == Kind::status_differs || !d.dest.empty())
      item["dest"] = d.dest;
    list.push_back(std::move(item));
  }
  return {{"holds_everything", holds_everything()},
          {"destination_exists", dest_exists},
          {"destination_deployed", dest_deployed},
          {"counts",
           {{"submissions_src", counts.submissions_src},
            {"submissions_dest", counts.submissions_dest},
            {"submissions_missing", counts.submissions_missing},
            {"submissions_extra", counts.submissions_extra},
            {"files_src", counts.files_src},
            {"files_missing", counts.files_missing},
            {"files_of_missing_submissions", counts.files_of_missing_submissions},
            {"files_extra", counts.files_extra},
            {"files_compared", counts.files_compared},
            {"files_differing", counts.files_differing},
            {"statuses_differing", counts.statuses_differing},
            {"versions_src", counts.versions_src},
            {"versions_dest", counts.versions_dest},
            {"versions_missing", counts.versions_missing},
            {"media_src", counts.media_src},
            {"media_missing", counts.media_missing},
            {"analysis_src", counts.analysis_src},
            {"analysis_missing", counts.analysis_missing}}},
          {"differences", std::move(list)}};
}

namespace {

// Reads the two sides, side by side when the run has several jobs.
std::pair<Side, Side> read_sides(Run& run, const CheckOptions& options) {
  std::pair<Side, Side> sides;
  // Task 0 reads the source and task 1 the destination, the only side where a 404 is a result. A
  // task whose outcome has no value leaves its Side default.
  run_in_order<Side>(
      run.executor(), 2,
      [&](std::size_t index) -> std::function<Side()> {
        const bool is_dest = index == 1;
        const json& side = is_dest ? run.config.dest : run.config.src;
        return [&run, &side, is_dest, &options] { return read_side(run, side, is_dest, options); };
      },
      [&](std::size_t index, Outcome<Side>& outcome) {
        if (outcome.value)
          (index == 0 ? sides.first : sides.second) = std::move(*outcome.value);
      },
      run.fan_out());
  return sides;
}

// Reads the contents of every listed deployed version of both sides, that many at a time.
void read_contents(Run& run, Side& src, Side& dest) {
  struct Read {
    Side* side;
    const json* config;
    std::size_t index;
  };
  std::vector<Read> reads;
  // Both sides' reads go into one flat list. With three source versions and two destination ones,
  // tasks 0 to 2 read the source and tasks 3 and 4 the destination. contents is sized first so
  // that each result can land at its index.
  for (Side* side : {&src, &dest}) {
    side->contents.assign(side->listed_versions.size(), nlohmann::json());
    for (std::size_t i = 0; i < side->listed_versions.size(); ++i)
      reads.push_back({side, side == &src ? &run.config.src : &run.config.dest, i});
  }
  run_in_order<nlohmann::json>(
      run.executor(), reads.size(),
      [&](std::size_t n) -> std::function<nlohmann::json()> {
        const Read read = reads[n];
        // The Read is copied into the task; its Side pointer refers to compare's local Sides.
        return [&run, read] {
          return content_of(run, *read.config, read.side->listed_versions[read.index].url);
        };
      },
      [&](std::size_t n, Outcome<nlohmann::json>& outcome) {
        if (outcome.value)
          reads[n].side->contents[reads[n].index] = std::move(*outcome.value);
      },
      run.fan_out());
}

// One attachment both sides hold, to be compared byte for byte.
struct FilePair {
  std::string uuid;
  std::string file;
  std::string src_url;
  std::string dest_url;
};

// The SHA-256 of every file of `pairs` on both sides, that many at a time: each file streams to
// its own scratch file and is removed once hashed, so that no more than one file per job is on
// disk and none is ever held in memory.
std::vector<std::pair<std::string, std::string>> hash_pairs(Run& run,
                                                            const std::vector<FilePair>& pairs) {
  // One pair of hashes per FilePair, source first. An empty list returns at once, without making a
  // Scratch folder.
  std::vector<std::pair<std::string, std::string>> hashes(pairs.size());
  if (pairs.empty())
    return hashes;
  const Scratch scratch;
  run_in_order<std::string>(
      run.executor(), pairs.size() * 2,
      [&](std::size_t n) -> std::function<std::string()> {
        // Two tasks per pair: task n handles pair n / 2, the source when n is even and the
        // destination when it is odd, so task 5 hashes pair 2's destination file into scratch file
        // 5.
        const FilePair& pair = pairs[n / 2];
        const bool is_dest = n % 2 == 1;
        const json& side = is_dest ? run.config.dest : run.config.src;
        const std::string& url = is_dest ? pair.dest_url : pair.src_url;
        return
            [&run, &side, &url, file = scratch.file(n)] { return hash_of(run, side, url, file); };
      },
      [&](std::size_t n, Outcome<std::string>& outcome) {
        // An outcome with no value leaves its hash empty.
        if (outcome.value)
          (n % 2 == 0 ? hashes[n / 2].first : hashes[n / 2].second) = std::move(*outcome.value);
      },
      run.fan_out());
  return hashes;
}

}  // namespace

// Builds the Report in a fixed order: project state, versions, media and the analysis form come
// first. Then come the source submissions in listing order, then the destination's extras, and
// finally the file_differs entries, slotted in.
Report compare(Run& run, const CheckOptions& options) {
  // A page size under 1 is rejected before any request is sent.
  if (options.limit < 1)
    throw Failure("The page size must be at least 1, not " + std::to_string(options.limit),
                  FailureKind::configuration);
  auto [src, dest] = read_sides(run, options);
  read_contents(run, src, dest);

  Report report;
  report.dest_exists = dest.exists;
  report.dest_deployed = dest.deployed;
  Counts& counts = report.counts;
  counts.submissions_src = static_cast<long long>(src.order.size());
  counts.submissions_dest = static_cast<long long>(dest.order.size());
  counts.files_src = src.files;
  counts.versions_src = src.versions;
  counts.versions_dest = dest.versions;
  counts.media_src = static_cast<long long>(src.media.size());
  auto& differences = report.differences;

  // The two asset_uid endpoints fill src and dest, so the report names both projects.
  if (!dest.exists)
    differences.push_back({Kind::project_missing,
                           {},
                           {},
                           endpoint(run.config.src, "asset_uid"),
                           endpoint(run.config.dest, "asset_uid")});
  else if (!dest.deployed)
    differences.push_back({Kind::not_deployed, {}, {}, {}, {}});
  // Versions match by content, not by uid or position: a source version is missing only when no
  // destination content equals it. For example, source contents A, B, C against destination B, A
  // give one versions_missing, for C.
  for (std::size_t i = 0; i < src.listed_versions.size(); ++i) {
    if (std::find(dest.contents.begin(), dest.contents.end(), src.contents[i]) ==
        dest.contents.end()) {
      const Version& version = src.listed_versions[i];
      differences.push_back({Kind::versions_missing,
                             {},
                             {},
                             version.uid.empty() ? http::redact_userinfo(version.url) : version.uid,
                             {}});
      ++counts.versions_missing;
    }
  }
  for (const std::string& name : src.media) {
    if (!dest.media.contains(name)) {
      differences.push_back({Kind::media_missing, {}, name, {}, {}});
      ++counts.media_missing;
    }
  }
  // Compared only when the destination exists, and as unordered values, like the version contents.
  if (options.analysis && dest.exists &&
      nlohmann::json::parse(src.analysis_form.dump()) !=
          nlohmann::json::parse(dest.analysis_form.dump()))
    differences.push_back({Kind::analysis_form_differs, {}, {}, {}, {}});

  // The file comparisons are gathered first and made together, so that they run that many at
  // a time; their differences take the place of each file in the list.
  std::vector<FilePair> pairs;
  std::vector<std::size_t> pair_slots;  // where each pair's difference would go
  for (const std::string& uuid : src.order) {
    const Submission& mine = src.submissions.at(uuid);
    // Counted for each source submission, including those missing from the destination.
    const json wanted = options.analysis ? written_analysis(mine.analysis) : json();
    counts.analysis_src += wanted.is_null() ? 0 : 1;
    const auto theirs = dest.submissions.find(uuid);
    if (theirs == dest.submissions.end()) {
      differences.push_back({Kind::submission_missing, uuid, {}, {}, {}});
      ++counts.submissions_missing;
      // Their attachments are tallied separately, and none of them is compared.
      counts.files_of_missing_submissions += static_cast<long long>(mine.files.size());
      continue;
    }
    for (const auto& [file, src_url] : mine.files) {
      const auto dest_file = theirs->second.files.find(file);
      if (dest_file == theirs->second.files.end()) {
        differences.push_back({Kind::file_missing, uuid, file, {}, {}});
        ++counts.files_missing;
      } else if (options.files) {
        pairs.push_back({uuid, file, src_url, dest_file->second});
        // The slot is the list's size at this moment, so a differing file later appears where the
        // file would have been listed.
        pair_slots.push_back(differences.size());
      }
    }
    for (const auto& [file, url] : theirs->second.files) {
      if (!mine.files.contains(file)) {
        differences.push_back({Kind::file_extra, uuid, file, {}, {}});
        ++counts.files_extra;
      }
    }
    // A submission that has no status on either side counts as equal.
    if (mine.status != theirs->second.status) {
      differences.push_back({Kind::status_differs, uuid, {}, mine.status, theirs->second.status});
      ++counts.statuses_differing;
    }
    // The destination may hold more than was written; only what the sync writes must be there, as
    // judged by holds.
    if (!wanted.is_null() && !holds(theirs->second.analysis, wanted)) {
      differences.push_back({Kind::analysis_missing, uuid, {}, {}, {}});
      ++counts.analysis_missing;
    }
  }
  // Extras follow all source-driven entries, in the destination's own order.
  for (const std::string& uuid : dest.order) {
    if (!src.submissions.contains(uuid)) {
      differences.push_back({Kind::submission_extra, uuid, {}, {}, {}});
      ++counts.submissions_extra;
    }
  }

  // Hashing starts only once every other difference is listed, so all pairs run together.
  const auto hashes = hash_pairs(run, pairs);
  std::vector<Difference> differing;
  std::vector<std::size_t> differing_slots;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    ++counts.files_compared;
    if (hashes[i].first != hashes[i].second) {
      differing.push_back(
          {Kind::file_differs, pairs[i].uuid, pairs[i].file, hashes[i].first, hashes[i].second});
      differing_slots.push_back(pair_slots[i]);
      ++counts.files_differing;
    }
  }
  // Inserted from the last so that the earlier slots stay where they were.
  for (std::size_t i = differing.size(); i-- > 0;)
    differences.insert(differences.begin() + static_cast<std::ptrdiff_t>(differing_slots[i]),
                       std::move(differing[i]));
  return report;
}

namespace {

// counted(1, "submission", "submissions") gives "1 submission"; 0 and 2 take the plural.
std::string counted(long long n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string summary(const Report& report) {
  // One line per kind present, in this fixed order, whatever the order of the differences.
  static constexpr Kind KINDS[] = {Kind::project_missing,       Kind::not_deployed,
                                   Kind::versions_missing,      Kind::media_missing,
                                   Kind::submission_missing,    Kind::submission_extra,
                                   Kind::file_missing,          Kind::file_extra,
                                   Kind::file_differs,          Kind::status_differs,
                                   Kind::analysis_form_differs, Kind::analysis_missing};
  std::string text;
  for (const Kind kind : KINDS) {
    const auto n = std::count_if(report.differences.begin(), report.differences.end(),
                                 [&](const Difference& d) { return d.kind == kind; });
    if (n > 0)
      text += std::string(kind_name(kind)) + ": " + std::to_string(n) + "\n";
  }
  // Extras do not stop the check mark: a report with only submission_extra and file_extra entries
  // still ends with it, after its count lines.
  if (report.holds_everything())
    return text + "✅ The copy holds everything of the source\n";

  const Counts& c = report.counts;
  std::vector<std::string> lacks;
  // compare adds at most one of project_missing and not_deployed, so at most one of these two
  // phrases is shown.
  if (!report.dest_exists)
    lacks.push_back("the project itself");
  else if (!report.dest_deployed)
    lacks.push_back("a deployment");
  if (c.versions_missing > 0)
    lacks.push_back(counted(c.versions_missing, "deployed version", "deployed versions"));
  if (c.media_missing > 0)
    lacks.push_back(counted(c.media_missing, "form media file", "form media files"));
  if (c.submissions_missing > 0)
    lacks.push_back(counted(c.submissions_missing, "submission", "submissions") + " of " +
                    std::to_string(c.submissions_src));
  if (c.files_missing > 0)
    lacks.push_back(counted(c.files_missing, "attachment file", "attachment files"));
  if (c.analysis_missing > 0)
    lacks.push_back("the analysis data of " +
                    counted(c.analysis_missing, "submission", "submissions"));
  std::vector<std::string> differs;
  if (c.files_differing > 0)
    differs.push_back(
        counted(c.files_differing, "attachment file differs", "attachment files differ"));
  if (std::any_of(report.differences.begin(), report.differences.end(),
                  [](const Difference& d) { return d.kind == Kind::analysis_form_differs; }))
    differs.push_back("the analysis form differs");
  if (c.statuses_differing > 0)
    differs.push_back(
        counted(c.statuses_differing, "validation status differs", "validation statuses differ"));
  const auto joined = [](const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
      text += (i == 0 ? "" : ", ") + parts[i];
    return text;
  };
  // A lack kind without a lacks entry still fails. With only a file_differs, the verdict reads "❌
  // The copy lacks nothing, but 1 attachment file differs".
  std::string verdict = "❌ The copy lacks " + (lacks.empty() ? "nothing" : joined(lacks));
  if (!differs.empty())
    verdict += (lacks.empty() ? ", but " : "; ") + joined(differs);
  return text + verdict + "\n";
}

// Prints the summary, writes the full JSON report to report_path through durable::write_whole, and
// copies the report into `result` when one is given. It returns holds_everything.
bool check_copy(Run& run, const CheckOptions& options, const std::filesystem::path& report_path,
                Report* result) {
  std::cout << "🔍 Comparing the destination project with the source" << std::endl;
  const Report report = compare(run, options);
  std::cout << summary(report);
  // The report is written whatever the verdict, before the result is returned.
  durable::write_whole(report_path, report.to_json().dump(2) + "\n");
  std::cout << "📄 The full report: " << report_path.string() << std::endl;
  const bool holds = report.holds_everything();
  if (result)
    *result = report;
  return holds;
}

}  // namespace mirava::check
