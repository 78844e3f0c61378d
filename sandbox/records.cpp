/*
 * Builds the JSON records the services answer with from the store's projects, versions, files and
 * submissions, joining every address from the given base and asset_path. asset_record embeds each
 * file record and the first page of deployed versions, while submission_record combines the stored
 * answers with fields derived from the project and submission.
 */
#include "records.hpp"

namespace mirava::sandbox {

std::string asset_path(const Project& project) {
  return "/api/v2/assets/" + project.uid;
}

std::string version_url(const std::string& base, const Project& project, const Version& version) {
  return base + asset_path(project) + "/versions/" + version.uid + "/";
}

std::string file_content_url(const std::string& base, const Project& project,
                             const MediaFile& file) {
  return base + asset_path(project) + "/files/" + file.uid + "/content/";
}

std::string attachment_url(const std::string& base, const Project& project,
                           const Submission& submission, const Attachment& attachment) {
  // The server gives some download addresses with a format suffix; clients must cope with both.
  return base + asset_path(project) + "/data/" + std::to_string(submission.id) + "/attachments/" +
         std::to_string(attachment.id) + "/" + (attachment.id % 2 == 0 ? "?format=json" : "");
}

Json deployed_versions_page(const std::string& base, const Project& project, std::size_t limit,
                            std::size_t offset) {
  const auto deployed = project.deployed_versions();
  const std::string list_url = base + asset_path(project) + "/deployed-versions/";
  Json results = Json::array();
  // Only indices from offset up to offset + limit are listed; an offset at or past the end gives
  // an empty results array but still the full count.
  for (std::size_t i = offset; i < deployed.size() && i < offset + limit; ++i) {
    const Version& version = *deployed[i];
    results.push_back({{"uid", version.uid},
                       {"url", version_url(base, project, version)},
                       {"date_deployed", version.date_deployed},
                       {"date_modified", version.date_modified}});
  }
  Json next = nullptr;
  if (offset + limit < deployed.size()) {
    next =
        list_url + "?limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset + limit);
  }
  Json previous = nullptr;
  // With 70 deployed versions and limit 30: offset 30 lists items 30 to 59, next has offset 60,
  // and previous has no offset at all because 30 is not above 30. Offset 60 lists items 60 to 69,
  // has no next, and previous has offset 30.
  if (offset > 0) {
    previous = offset > limit ? list_url + "?limit=" + std::to_string(limit) +
                                    "&offset=" + std::to_string(offset - limit)
                              : list_url + "?limit=" + std::to_string(limit);
  }
  return {{"count", deployed.size()},
          {"next", next},
          {"previous", previous},
          {"results", std::move(results)}};
}

Json asset_record(const std::string& base, const Project& project) {
  const auto deployed = project.deployed_versions();
  Json files = Json::array();
  for (const auto& file : project.files) {
    files.push_back(file_record(base, project, file));
  }
  // The last entry of versions is taken as the current one; with no versions, version_id is null
  // and content is an empty object.
  const Version* latest = project.versions.empty() ? nullptr : &project.versions.back();
  // The deployment fields all read the first entry of deployed_versions(). deployment__active
  // stays false when nothing is deployed, even if the project's flag is set.
  return {
      {"url", base + asset_path(project) + "/"},
      {"owner", base + "/api/v2/users/" + project.owner + "/"},
      {"settings", project.settings},
      {"asset_type", project.asset_type},
      {"files", std::move(files)},
      {"date_created", project.date_created},
      {"date_modified", project.date_modified},
      {"date_deployed", deployed.empty() ? Json() : Json(deployed.front()->date_deployed)},
      {"version_id", latest ? Json(latest->uid) : Json()},
      {"has_deployment", !deployed.empty()},
      {"deployed_version_id", deployed.empty() ? Json() : Json(deployed.front()->uid)},
      {"deployed_versions", deployed_versions_page(base, project, kDeployedVersionsPageSize, 0)},
      {"deployment__active", !deployed.empty() && project.deployment_active},
      {"data", base + asset_path(project) + "/data/"},
      {"advanced_features", project.advanced_features},
      {"content", latest ? latest->content : Json::object()},
      {"uid", project.uid},
      {"name", project.name}};
}

Json version_record(const std::string& base, const Project& project, const Version& version) {
  return {{"uid", version.uid},
          {"url", version_url(base, project, version)},
          {"date_deployed", version.deployed ? Json(version.date_deployed) : Json()},
          {"date_modified", version.date_modified},
          {"content", version.content}};
}

Json file_record(const std::string& base, const Project& project, const MediaFile& file) {
  return {{"uid", file.uid},
          {"url", base + asset_path(project) + "/files/" + file.uid + "/"},
          {"asset", base + asset_path(project) + "/"},
          {"file_type", file.file_type},
          {"description", file.description},
          {"date_created", file.date_created},
          {"content", file_content_url(base, project, file)},
          {"metadata", {{"filename", file.filename}, {"mimetype", file.mimetype}}}};
}

Json submission_record(const std::string& base, const Project& project,
                       const Submission& submission) {
  // _id and tallybox/uuid come from the submission and the project, and answers under those keys
  // are skipped, so stored answers cannot override them.
  Json record = {{"_id", submission.id}, {"tallybox/uuid", project.form_uuid}};
  for (const auto& [key, value] : submission.answers.items()) {
    if (key != "tallybox/uuid" && key != "_id") {
      record[key] = value;
    }
  }
  // Answers without their own instance ID get one from the submission UUID: UUID abc gives
  // "uuid:abc".
  if (!record.contains("meta/instanceID")) {
    record["meta/instanceID"] = "uuid:" + submission.uuid;
  }
  Json attachments = Json::array();
  for (const auto& attachment : submission.attachments) {
    attachments.push_back({{"download_url", attachment_url(base, project, submission, attachment)},
                           {"mimetype", attachment.mimetype},
                           {"filename", project.owner + "/attachments/" + project.form_uuid + "/" +
                                            submission.uuid + "/" + attachment.filename},
                           {"id", attachment.id}});
  }
  // These underscore fields are written after the answers, so they replace any answer of the same
  // name; _supplementalDetails is left out when empty.
  record["_uuid"] = submission.uuid;
  record["_attachments"] = std::move(attachments);
  record["_submission_time"] = submission.submission_time;
  record["_validation_status"] = submission.validation_status;
  if (!submission.supplemental_details.empty()) {
    record["_supplementalDetails"] = submission.supplemental_details;
  }
  return record;
}

Json form_record(const std::string& intake_base, const Project& project) {
  // The project UID serves as id_string, and the name serves as both title and description; unlike
  // the other addresses, this url has no trailing slash.
  return {{"url", intake_base + "/api/v1/forms/" + std::to_string(project.form_id)},
          {"id_string", project.uid},
          {"uuid", project.form_uuid},
          {"title", project.name},
          {"description", project.name},
          {"date_created", project.date_created},
          {"date_modified", project.date_modified}};
}

}  // namespace mirava::sandbox
