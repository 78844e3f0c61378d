// The test API: state dump, request log, fault rules, source data added after seeding, shutdown.
#include "app.hpp"
#include "route_helpers.hpp"

namespace mirava::sandbox {
namespace {

// Attachments up to this size are dumped with their bytes, larger ones by digest only.
constexpr std::uint64_t kInlineAttachmentBytes = 64 * 1024;

// Builds the full JSON picture of one project for the state dump. It reads the project without
// locking, so the caller must hold the store lock, as `state` does.
Json dump_project(const Project& project) {
  Json versions = Json::array();
  for (const auto& version : project.versions) {
    // `date_deployed` is written as null for an undeployed version rather than left out, so every
    // version record carries the same keys.
    versions.push_back(
        {{"uid", version.uid},
         {"content", version.content},
         {"deployed", version.deployed},
         {"date_deployed", version.deployed ? Json(version.date_deployed) : Json()}});
  }
  Json deployments = Json::array();
  for (const auto& deployment : project.deployments) {
    deployments.push_back({{"method", deployment.method}, {"version_id", deployment.version_id}});
  }
  Json files = Json::array();
  // Media files always carry their bytes in Base64, whatever their size. Only submission
  // attachments below are limited by `kInlineAttachmentBytes`.
  for (const auto& file : project.files) {
    files.push_back({{"uid", file.uid},
                     {"filename", file.filename},
                     {"mimetype", file.mimetype},
                     {"file_type", file.file_type},
                     {"description", file.description},
                     {"data_base64", base64_encode(file.data->bytes())}});
  }
  Json submissions = Json::array();
  for (const auto& submission : project.submissions) {
    Json attachments = Json::array();
    for (const auto& attachment : submission.attachments) {
      // Size and digest appear on every attachment entry, so a reader can still identify an
      // attachment whose bytes are left out.
      Json entry = {{"filename", attachment.filename},
                    {"mimetype", attachment.mimetype},
                    {"size", attachment.data->size()},
                    {"sha256", attachment.data->sha256()}};
      // The limit is inclusive. An attachment of exactly 65536 bytes is still inlined, while one
      // of 65537 bytes gets only its size and digest.
      if (attachment.data->size() <= kInlineAttachmentBytes) {
        entry["data_base64"] = base64_encode(attachment.data->bytes());
      }
      attachments.push_back(std::move(entry));
    }
    submissions.push_back({{"_id", submission.id},
                           {"_uuid", submission.uuid},
                           {"xml", submission.xml},
                           {"attachments", std::move(attachments)},
                           {"validation_status", submission.validation_status},
                           {"supplemental_details", submission.supplemental_details}});
  }
  return {{"uid", project.uid},
          {"owner", project.owner},
          {"name", project.name},
          {"settings", project.settings},
          {"asset_type", project.asset_type},
          {"advanced_features", project.advanced_features},
          {"form_uuid", project.form_uuid},
          {"deployment_active", project.deployment_active},
          {"versions", std::move(versions)},
          {"deployments", std::move(deployments)},
          {"files", std::move(files)},
          {"submissions", std::move(submissions)}};
}

// Works in two locked passes with the hashing between them. Because the store can change between
// the passes, an attachment added in that gap has its digest computed during the dump itself,
// while the lock is held.
Reply state(App& app) {
  // Digests of large files take a while the first time: they are computed (and kept) before the
  // store is locked, so that requests in flight are not held up.
  std::vector<BlobPtr> blobs;
  {
    // Only the blob handles are gathered here; the lock is released before the slow hashing
    // starts.
    std::lock_guard lock(app.store.mutex);
    for (const auto& project : app.store.projects) {
      for (const auto& submission : project->submissions) {
        for (const auto& attachment : submission.attachments) {
          blobs.push_back(attachment.data);
        }
      }
    }
  }
  for (const auto& blob : blobs) {
    // The result is thrown away; the call is made only so the digest is computed and kept for the
    // dump below.
    blob->sha256();
  }
  std::lock_guard lock(app.store.mutex);
  Json projects = Json::array();
  for (const auto& project : app.store.projects) {
    projects.push_back(dump_project(*project));
  }
  return json_reply(200, Json{{"projects", std::move(projects)}});
}

// Returns 201 with the id that `app.faults.add` assigns. A `BadFault` thrown while parsing or
// adding the rule becomes a 400 carrying its message, and a body that is not JSON gets the
// not-JSON reply.
Reply add_fault(App& app, const Call& call) {
  const auto body = json_body(call);
  if (!body) {
    return not_json_reply();
  }
  try {
    return json_reply(201, Json{{"id", app.faults.add(parse_fault_rule(*body))}});
  } catch (const BadFault& e) {
    return detail_reply(400, e.what());
  }
}

Reply add_submission(App& app, const Call& call) {
  const auto body = json_body(call);
  if (!body) {
    return not_json_reply();
  }
  std::lock_guard lock(app.store.mutex);
  // The project is looked up by UID alone, with no check of the calling account, unlike the public
  // routes that use `owned_project`.
  Project* project = app.store.find_project(call.captures[0]);
  if (project == nullptr) {
    return not_found_reply();
  }
  try {
    // `added` is a reference into the store, so its id and uuid are read here while the lock is
    // still held.
    const Submission& added = add_seed_submission(app.store, *project, *body);
    return json_reply(201, Json{{"_id", added.id}, {"_uuid", added.uuid}});
  } catch (const SeedError& e) {
    return detail_reply(400, e.what());
  }
}

// Each of the two keys is optional; a key left out of the body leaves that field as it was. The
// reply echoes the stored values.
Reply patch_submission(App& app, const Call& call) {
  const auto body = json_body(call);
  if (!body) {
    return not_json_reply();
  }
  if (!body->is_object()) {
    return detail_reply(400, "Expected a JSON object.");
  }
  std::lock_guard lock(app.store.mutex);
  Project* project = app.store.find_project(call.captures[0]);
  // An unknown project and an unknown submission both end in the same 404.
  Submission* submission = project ? project->find_submission(call.captures[1]) : nullptr;
  if (submission == nullptr) {
    return not_found_reply();
  }
  if (auto it = body->find("validation_status"); it != body->end()) {
    if (it->is_null()) {
      // null clears the status to an empty object, not to JSON null.
      submission->validation_status = Json::object();
    } else if (it->is_string()) {
      // A string is taken as a status uid and expanded into a full record, with the project's
      // owner as the acting user.
      submission->validation_status =
          make_validation_status(it->get<std::string>(), project->owner);
    } else if (it->is_object()) {
      // A record is stored exactly as given; its keys are not checked.
      submission->validation_status = *it;
    } else {
      return detail_reply(400, "validation_status must be a status uid, a record or null.");
    }
  }
  if (auto it = body->find("supplemental_details"); it != body->end()) {
    if (it->is_null()) {
      submission->supplemental_details = Json::object();
    } else if (it->is_object()) {
      submission->supplemental_details = *it;
    } else {
      return detail_reply(400, "supplemental_details must be a record or null.");
    }
  }
  return json_reply(200, Json{{"_id", submission->id},
                              {"_uuid", submission->uuid},
                              {"validation_status", submission->validation_status},
                              {"supplemental_details", submission->supplemental_details}});
}

}  // namespace

// Registers the test API on `app.portal`. Every pattern ends in "/?", so a trailing slash is
// optional. Each callback captures `app` by reference, so `app` must outlive its router.
void add_admin_routes(App& app) {
  Router& r = app.portal;
  r.add("GET", "/__sandbox/state/?", false, [&app](Call&) { return state(app); });
  r.add("GET", "/__sandbox/requests/?", false,
        [&app](Call&) { return json_reply(200, app.log.dump()); });
  r.add("DELETE", "/__sandbox/requests/?", false, [&app](Call&) {
    // Clearing always answers 200 with an empty object, even when the log is already empty.
    app.log.clear();
    return json_reply(200, Json::object());
  });
  r.add("GET", "/__sandbox/faults/?", false,
        [&app](Call&) { return json_reply(200, app.faults.list()); });
  r.add("POST", "/__sandbox/faults/?", false, [&app](Call& call) { return add_fault(app, call); });
  r.add("DELETE", "/__sandbox/faults/?", false, [&app](Call&) {
    app.faults.clear();
    return json_reply(200, Json::object());
  });
  r.add("POST", "/__sandbox/projects/([^/]+)/submissions/?", false,
        [&app](Call& call) { return add_submission(app, call); });
  r.add("PATCH", "/__sandbox/projects/([^/]+)/submissions/([^/]+)/?", false,
        [&app](Call& call) { return patch_submission(app, call); });
  r.add("POST", "/__sandbox/shutdown/?", false, [&app](Call&) {
    // If no shutdown callback is set, the reply is the same but nothing is stopped.
    if (app.request_shutdown) {
      app.request_shutdown();
    }
    return detail_reply(200, "Shutting down.");
  });
}

}  // namespace mirava::sandbox
