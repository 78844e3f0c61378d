// The server's data: accounts, projects with their versions, deployments, form media and
// submissions. Everything lives in memory behind one mutex; large attachment bodies live in blobs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blob.hpp"
#include "submission_xml.hpp"

namespace mirava::sandbox {

using Json = nlohmann::ordered_json;

struct SeedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Account {
  std::string username;
  std::string token;
};

struct Version {
  std::string uid;
  Json content;
  std::string date_modified;
  bool deployed = false;
  std::string date_deployed;
  std::uint64_t deploy_order = 0;  // larger = deployed later; orders the deployed list
};

struct Deployment {
  std::string method;  // "POST" or "PATCH"
  std::string version_id;
};

struct MediaFile {
  std::string uid;
  std::string filename;
  std::string mimetype;
  std::string file_type;
  std::string description;
  std::string date_created;
  BlobPtr data;
};

struct Attachment {
  std::int64_t id = 0;
  std::string filename;  // the stored name, without the owner/attachments/... path
  std::string mimetype;
  BlobPtr data;
};

struct Submission {
  std::int64_t id = 0;
  std::string uuid;
  std::string xml;  // exactly as received, without XML declaration
  Json answers;     // flattened answers of the XML
  std::vector<Attachment> attachments;
  Json validation_status = Json::object();     // {} or {uid, label, timestamp, by_whom}
  Json supplemental_details = Json::object();  // {} when none
  std::string submission_time;
};

struct Project {
  std::string uid;
  std::string owner;
  std::string name;
  std::string asset_type;
  Json settings = Json::object();
  Json advanced_features = Json::object();
  std::string form_uuid;
  std::int64_t form_id = 0;  // the form's number on the collection service
  std::string date_created;
  std::string date_modified;
  std::vector<Version> versions;  // creation order
  std::vector<Deployment> deployments;
  bool deployment_active = false;
  std::vector<MediaFile> files;
  std::vector<Submission> submissions;  // `_id` order; `_id` n is at index n - 1
  std::unordered_map<std::string, std::size_t> submission_index;  // `_uuid` -> index

  bool has_deployment() const;
  const Version* find_version(std::string_view version_uid) const;
  Version* find_version(std::string_view version_uid);
  // Deployed versions, the latest deployment first.
  std::vector<const Version*> deployed_versions() const;
  Submission* find_submission(std::string_view uuid);
};

struct ServerOptions {
  // The most records one submission page holds, whatever `limit` asks for; also the page size
  // when no `limit` is given.
  std::size_t max_page_size = 30000;
};

class Store {
 public:
  explicit Store(std::filesystem::path spill_dir) : spill_dir_(std::move(spill_dir)) {}

  // Every read and change of the data happens under this lock.
  std::mutex mutex;

  const std::filesystem::path& spill_dir() const { return spill_dir_; }
  ServerOptions options;
  std::vector<Account> accounts;
  std::vector<std::unique_ptr<Project>> projects;

  const Account* account_by_token(std::string_view token) const;
  Project* find_project(std::string_view uid);

  // New identifiers: "{prefix}" + random letters and digits up to `length` characters in all.
  std::string random_uid(std::string_view prefix, std::size_t length);
  std::string random_uuid4();
  std::string random_hex(std::size_t length);
  std::int64_t next_attachment_id() { return next_attachment_id_++; }
  std::int64_t next_form_id() { return next_form_id_++; }
  std::uint64_t next_deploy_order() { return next_deploy_order_++; }

  Project& add_project(std::unique_ptr<Project> project);

  // Adds a parsed submission to a project with the next `_id`; the caller has checked that its
  // `_uuid` is new there.
  Submission& add_submission(Project& project, SubmissionXml parsed, std::string uuid);

  // Deploys a version now: POST for a first deployment, PATCH for a redeployment.
  void deploy(Project& project, Version& version, const std::string& method);

 private:
  std::filesystem::path spill_dir_;
  std::mt19937_64 random_{std::random_device{}()};
  std::int64_t next_attachment_id_ = 1;
  std::int64_t next_form_id_ = 1;
  std::uint64_t next_deploy_order_ = 1;
};

// "2024-05-14T08:03:51.217000Z" for now.
std::string now_timestamp();
// "2024-05-14T08:03:51" for now, as submission times are written.
std::string now_submission_time();
std::int64_t now_unix_seconds();

// The status record the server keeps: {uid, label, timestamp, by_whom}.
Json make_validation_status(const std::string& uid, const std::string& by_whom);

// Builds the store from a seed document (format in sandbox/README.md); throws SeedError.
void load_seed(Store& store, const Json& seed);

// Builds one submission from its seed form ({"xml", "attachments", "validation_status",
// "supplemental_details"}) and adds it; throws SeedError for a malformed one or a `_uuid` the
// project already holds.
Submission& add_seed_submission(Store& store, Project& project, const Json& seed_submission);

}  // namespace mirava::sandbox
