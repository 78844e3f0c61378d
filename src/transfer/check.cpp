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
#include "transfer/media.hpp"
#include "utils/text.hpp"

namespace mirava::check {

namespace {

// What one side holds of the compared things.
struct Submission {
  // File name -> its download address.
  std::map<std::string, std::string> files;
  std::string status;  // the status uid; empty when the submission has none
};

struct Side {
  bool exists = false;
  bool deployed = false;
  long long versions = 0;
  std::set<std::string> media;
  // In the order the server lists them; an identifier listed twice keeps its first record,
  // which is the one a lookup by `_uuid` finds.
  std::vector<std::string> order;
  std::unordered_map<std::string, Submission> submissions;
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

void read_project(Side& into, const json& project, const std::string& url) {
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
  const auto files = project.find("files");
  if (files == project.end() || files->is_null())
    return;
  for (const json& file : *files) {
    const json& metadata = required_object(file, "metadata", "a form media file of " + what);
    into.media.insert(
        required_text(metadata, "filename", "the `metadata` of a form media file of " + what));
  }
}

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

void read_record(Side& into, const json& record, const std::string& address) {
  const std::string what = "a submission listed at " + address;
  std::string uuid = required_text(record, "_uuid", what);
  Submission submission;
  submission.status = status_uid(record, what);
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

void read_submissions(const Run& run, Side& into, const json& side, long long limit) {
  http::Fields params = params_of(side);
  params.emplace_back("fields",
                      json_text(json::array({"_uuid", "_attachments", "_validation_status"})));
  params.emplace_back("limit", std::to_string(limit));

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
    chain.visit(request.url, request.params);
    json page = parse_json(run.checked(request));
    const std::string shown = http::redact_userinfo(address);
    for (const json& record : page_results(page, shown))
      read_record(into, record, shown);

    const auto next = page.find("next");
    if (next == page.end() || next->is_null())
      break;
    if (!next->is_string())
      throw Failure("The reply from " + shown + " has a `next` that is not an address");
    address = next->get<std::string>();
    if (address.empty())
      break;
  }
}

Side read_side(const Run& run, const json& side, bool is_dest, long long limit) {
  Side result;
  const auto project = project_of(run, side, is_dest);
  if (!project)
    return result;
  read_project(result, *project, endpoint(side, "asset_url"));
  read_submissions(run, result, side, limit);
  return result;
}

// A private folder for the files being hashed, removed with everything in it at the end.
class Scratch {
 public:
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
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::filesystem::path file() const { return dir_ / "file"; }

 private:
  std::filesystem::path dir_;
};

// The SHA-256 of a file as lowercase hex, read in blocks.
std::string sha256_of(const std::filesystem::path& path) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw Failure("SHA-256 is not available", FailureKind::internal);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw Failure("Cannot read " + path.string(), FailureKind::local_file);
  std::array<char, 1 << 16> block;
  while (in) {
    in.read(block.data(), block.size());
    if (in.gcount() > 0 &&
        EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(in.gcount())) != 1)
      throw Failure("SHA-256 failed", FailureKind::internal);
  }
  if (in.bad())
    throw Failure("Cannot read " + path.string(), FailureKind::local_file);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
    throw Failure("SHA-256 failed", FailureKind::internal);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 15];
  }
  return text;
}

// Downloads one attachment of a side into the scratch folder, hashes it and removes it.
std::string hash_of(const Run& run, const json& side, const std::string& url,
                    const Scratch& scratch) {
  http::Request request;
  request.url = media::download_address(url);
  request.headers = headers_of(side);
  request.download_to = scratch.file();
  const http::Response response = run.checked(request);
  if (response.status != 200) {
    throw Failure(http::status_failure_text(response.status, response.reason,
                                            http::redact_userinfo(request.url)));
  }
  std::string hash = sha256_of(scratch.file());
  std::error_code ignored;
  std::filesystem::remove(scratch.file(), ignored);
  return hash;
}

}  // namespace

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
  }
  return "unknown";
}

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
            {"files_extra", counts.files_extra},
            {"files_compared", counts.files_compared},
            {"files_differing", counts.files_differing},
            {"statuses_differing", counts.statuses_differing},
            {"versions_src", counts.versions_src},
            {"versions_dest", counts.versions_dest},
            {"media_src", counts.media_src},
            {"media_missing", counts.media_missing}}},
          {"differences", std::move(list)}};
}

Report compare(Run& run, const CheckOptions& options) {
  if (options.limit < 1)
    throw Failure("The page size must be at least 1, not " + std::to_string(options.limit),
                  FailureKind::configuration);
  const Side src = read_side(run, run.config.src, false, options.limit);
  const Side dest = read_side(run, run.config.dest, true, options.limit);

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
  std::optional<Scratch> scratch;
  if (options.files)
    scratch.emplace();

  if (!dest.exists)
    differences.push_back({Kind::project_missing,
                           {},
                           {},
                           endpoint(run.config.src, "asset_uid"),
                           endpoint(run.config.dest, "asset_uid")});
  else if (!dest.deployed)
    differences.push_back({Kind::not_deployed, {}, {}, {}, {}});
  if (dest.versions < src.versions)
    differences.push_back({Kind::versions_missing,
                           {},
                           {},
                           std::to_string(src.versions),
                           std::to_string(dest.versions)});
  for (const std::string& name : src.media) {
    if (!dest.media.contains(name)) {
      differences.push_back({Kind::media_missing, {}, name, {}, {}});
      ++counts.media_missing;
    }
  }

  for (const std::string& uuid : src.order) {
    const Submission& mine = src.submissions.at(uuid);
    const auto theirs = dest.submissions.find(uuid);
    if (theirs == dest.submissions.end()) {
      differences.push_back({Kind::submission_missing, uuid, {}, {}, {}});
      ++counts.submissions_missing;
      continue;
    }
    for (const auto& [file, src_url] : mine.files) {
      const auto dest_file = theirs->second.files.find(file);
      if (dest_file == theirs->second.files.end()) {
        differences.push_back({Kind::file_missing, uuid, file, {}, {}});
        ++counts.files_missing;
      } else if (options.files) {
        run.throw_if_cancelled();
        const std::string src_hash = hash_of(run, run.config.src, src_url, *scratch);
        const std::string dest_hash = hash_of(run, run.config.dest, dest_file->second, *scratch);
        ++counts.files_compared;
        if (src_hash != dest_hash) {
          differences.push_back({Kind::file_differs, uuid, file, src_hash, dest_hash});
          ++counts.files_differing;
        }
      }
    }
    for (const auto& [file, url] : theirs->second.files) {
      if (!mine.files.contains(file)) {
        differences.push_back({Kind::file_extra, uuid, file, {}, {}});
        ++counts.files_extra;
      }
    }
    if (mine.status != theirs->second.status) {
      differences.push_back({Kind::status_differs, uuid, {}, mine.status, theirs->second.status});
      ++counts.statuses_differing;
    }
  }
  for (const std::string& uuid : dest.order) {
    if (!src.submissions.contains(uuid)) {
      differences.push_back({Kind::submission_extra, uuid, {}, {}, {}});
      ++counts.submissions_extra;
    }
  }
  return report;
}

namespace {

std::string counted(long long n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string summary(const Report& report) {
  static constexpr Kind KINDS[] = {
      Kind::project_missing,    Kind::not_deployed,     Kind::versions_missing, Kind::media_missing,
      Kind::submission_missing, Kind::submission_extra, Kind::file_missing,     Kind::file_extra,
      Kind::file_differs,       Kind::status_differs};
  std::string text;
  for (const Kind kind : KINDS) {
    const auto n = std::count_if(report.differences.begin(), report.differences.end(),
                                 [&](const Difference& d) { return d.kind == kind; });
    if (n > 0)
      text += std::string(kind_name(kind)) + ": " + std::to_string(n) + "\n";
  }
  if (report.holds_everything())
    return text + "✅ The copy holds everything of the source\n";

  const Counts& c = report.counts;
  std::vector<std::string> lacks;
  if (!report.dest_exists)
    lacks.push_back("the project itself");
  else if (!report.dest_deployed)
    lacks.push_back("a deployment");
  if (c.versions_dest < c.versions_src)
    lacks.push_back(
        counted(c.versions_src - c.versions_dest, "deployed version", "deployed versions"));
  if (c.media_missing > 0)
    lacks.push_back(counted(c.media_missing, "form media file", "form media files"));
  if (c.submissions_missing > 0)
    lacks.push_back(counted(c.submissions_missing, "submission", "submissions") + " of " +
                    std::to_string(c.submissions_src));
  if (c.files_missing > 0)
    lacks.push_back(counted(c.files_missing, "attachment file", "attachment files"));
  std::vector<std::string> differs;
  if (c.files_differing > 0)
    differs.push_back(
        counted(c.files_differing, "attachment file differs", "attachment files differ"));
  if (c.statuses_differing > 0)
    differs.push_back(
        counted(c.statuses_differing, "validation status differs", "validation statuses differ"));
  const auto joined = [](const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
      text += (i == 0 ? "" : ", ") + parts[i];
    return text;
  };
  std::string verdict = "❌ The copy lacks " + (lacks.empty() ? "nothing" : joined(lacks));
  if (!differs.empty())
    verdict += (lacks.empty() ? ", but " : "; ") + joined(differs);
  return text + verdict + "\n";
}

bool check_copy(Run& run, const CheckOptions& options, const std::filesystem::path& report_path,
                Report* result) {
  std::cout << "🔍 Comparing the destination project with the source" << std::endl;
  const Report report = compare(run, options);
  std::cout << summary(report);
  durable::write_whole(report_path, report.to_json().dump(2) + "\n");
  std::cout << "📄 The full report: " << report_path.string() << std::endl;
  const bool holds = report.holds_everything();
  if (result)
    *result = report;
  return holds;
}

}  // namespace mirava::check
