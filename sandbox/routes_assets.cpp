// Project service: the API root, projects, versions, deployments and form media.
#include <algorithm>
#include <array>

#include "app.hpp"
#include "names.hpp"
#include "records.hpp"
#include "route_helpers.hpp"

namespace mirava::sandbox {
namespace {

// A project UID never holds "/" or "."; ".json" and a trailing "/" are accepted after addresses.
const std::string kAsset = "/api/v2/assets/([^/.]+)";
// Matches nothing, "/", ".json" or "/.json" after an address. The group is non-capturing, so
// `captures` hold only the project UID and any sub-resource id.
const std::string kEnd = "(?:/|\\.json|/\\.json)?";

// These are the only values that `create_asset` and `patch_asset` accept for `asset_type`.
constexpr std::array<const char*, 6> kAssetTypes = {"survey",   "block", "question",
                                                    "template", "empty", "collection"};

Reply api_root(const Call& call) {
  // The links are built from `base_url`, so they point at whatever host and port the client used.
  const std::string api = call.base_url + "/api/v2/";
  return json_reply(200, Json{{"assets", api + "assets/"}, {"users", api + "users/"}});
}

// Lists only the projects whose owner is the calling account, all in one page, so `next` and
// `previous` are always null.
Reply list_assets(App& app, const Call& call) {
  std::lock_guard lock(app.store.mutex);
  Json results = Json::array();
  for (const auto& project : app.store.projects) {
    if (project->owner == call.account->username) {
      results.push_back(asset_record(call.base_url, *project));
    }
  }
  return json_reply(200, Json{{"count", results.size()},
                              {"next", nullptr},
                              {"previous", nullptr},
                              {"results", std::move(results)}});
}

// Checks run in this order: the body must be JSON, then an object; `asset_type` must be one of
// `kAssetTypes`; `name` is optional (default "") but must be a string. `settings` is taken as
// given. No version is created, so the project cannot be deployed until a PATCH supplies content.
Reply create_asset(App& app, const Call& call) {
  const auto body = json_body(call);
  if (!body) {
    return not_json_reply();
  }
  if (!body->is_object()) {
    return detail_reply(400, "Invalid data. Expected a dictionary.");
  }
  const Json asset_type = body->value("asset_type", Json());
  if (!asset_type.is_string() || std::find(kAssetTypes.begin(), kAssetTypes.end(),
                                           asset_type.get<std::string>()) == kAssetTypes.end()) {
    // Field errors use the shape { field: [messages] }, the same shape as the other field errors
    // in this file.
    return json_reply(400, Json{{"asset_type", {"A valid asset type is required."}}});
  }
  const Json name = body->value("name", Json(""));
  if (!name.is_string()) {
    return json_reply(400, Json{{"name", {"Not a valid string."}}});
  }
  std::lock_guard lock(app.store.mutex);
  auto project = std::make_unique<Project>();
  project->uid = app.store.random_uid("a", 22);
  project->owner = call.account->username;
  project->name = name.get<std::string>();
  project->asset_type = asset_type.get<std::string>();
  project->settings = body->value("settings", Json::object());
  project->form_uuid = app.store.random_hex(32);
  project->form_id = app.store.next_form_id();
  // Creation and modification times start out as one shared timestamp.
  project->date_created = project->date_modified = now_timestamp();
  // The store takes ownership of the project; the returned reference is what the record is built
  // from.
  Project& stored = app.store.add_project(std::move(project));
  return json_reply(201, asset_record(call.base_url, stored));
}

Reply get_asset(App& app, const Call& call) {
  std::lock_guard lock(app.store.mutex);
  // `owned_project` gives null both for an unknown UID and for a project of another account, so
  // both answer 404.
  Project* project = owned_project(app.store, call, call.captures[0]);
  if (project == nullptr) {
    return not_found_reply();
  }
  return json_reply(200, asset_record(call.base_url, *project));
}

// Every check that can reject the request runs before the first change to the project, so a 400
// leaves the project untouched. A `name` that is not a string is ignored rather than rejected, and
// `settings` and `advanced_features` take any JSON value, including null.
Reply patch_asset(App& app, const Call& call) {
  const auto body = json_body(call);
  if (!body) {
    return not_json_reply();
  }
  if (!body->is_object()) {
    return detail_reply(400, "Invalid data. Expected a dictionary.");
  }
  std::lock_guard lock(app.store.mutex);
  Project* project = owned_project(app.store, call, call.captures[0]);
  if (project == nullptr) {
    return not_found_reply();
  }
  std::optional<Json> content;
  if (auto it = body->find("content"); it != body->end()) {
    // Content arrives as JSON text inside the JSON body; a plain record is taken as well.
    if (it->is_string()) {
      // Parsing with exceptions off yields a discarded value on bad text. For example,
      // "{\"survey\":[]}" is accepted, but "[1]" is valid JSON and still rejected because it is
      // not an object.
      Json parsed = Json::parse(it->get<std::string>(), nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) {
        return json_reply(400, Json{{"content", {"Value must be valid JSON."}}});
      }
      content = std::move(parsed);
    } else if (it->is_object()) {
      content = *it;
    } else {
      return json_reply(400, Json{{"content", {"Value must be valid JSON."}}});
    }
  }
  if (auto it = body->find("asset_type"); it != body->end()) {
    if (!it->is_string() || std::find(kAssetTypes.begin(), kAssetTypes.end(),
                                      it->get<std::string>()) == kAssetTypes.end()) {
      return json_reply(400, Json{{"asset_type", {"A valid asset type is required."}}});
    }
    project->asset_type = it->get<std::string>();
  }
  if (auto it = body->find("name"); it != body->end() && it->is_string()) {
    project->name = it->get<std::string>();
  }
  if (auto it = body->find("settings"); it != body->end()) {
    project->settings = *it;
  }
  if (auto it = body->find("advanced_features"); it != body->end()) {
    project->advanced_features = *it;
  }
  // The modification time is bumped on every successful PATCH, even one whose body changes
  // nothing.
  project->date_modified = now_timestamp();
  // Each PATCH with content appends a new, undeployed version. `versions` therefore runs oldest to
  // newest, and `back()` is the current version.
  if (content) {
    Version version;
    version.uid = app.store.random_uid("v", 22);
    version.content = std::move(*content);
    version.date_modified = project->date_modified;
    project->versions.push_back(std::move(version));
  }
  Json record = asset_record(call.base_url, *project);
  return json_reply(200, record);
}

Reply deployed_versions(App& app, const Call& call) {
  bool bad = false;
  // Both parses share one `bad` flag, so a malformed value in either parameter gives the same 400.
  // The range checks then reject, for example, limit=0 or offset=-1. A missing limit falls back to
  // `kDeployedVersionsPageSize`, and a missing offset to 0.
  const auto limit = whole_number_param(call, "limit", bad);
  const auto offset = whole_number_param(call, "offset", bad);
  if (bad || (limit && *limit < 1) || (offset && *offset < 0)) {
    return detail_reply(400, "limit and offset must be whole numbers.");
  }
  std::lock_guard lock(app.store.mutex);
  Project* project = owned_project(app.store, call, call.captures[0]);
  if (project == nullptr) {
    return not_found_reply();
  }
  return json_reply(200, deployed_versions_page(
                             call.base_url, *project,
                             static_cast<std::size_t>(limit.value_or(kDeployedVersionsPageSize)),
                             static_cast<std::size_t>(offset.value_or(0))));
}

Reply list_versions(App& app, const Call& call) {
  std::lock_guard lock(app.store.mutex);
  Project* project = owned_project(app.store, call, call.captures[0]);
  if (project == nullptr) {
    return not_found_reply();
  }
  Json results = Json::array();
  // Iterates in reverse, so versions are listed newest first. Content is dropped from each list
  // entry; `get_version` returns it in full.
  for (auto it = project->versions.rbegin(); it != project->versions.rend(); ++it) {
    Json record = version_record(call.base_url, *project, *it);
    record.erase("content");
    results.push_back(std::move(record));
  }
  return json_reply(200, Json{{"count", results.size()},
                              {"next", nullptr},
                              {"previous", nullptr},
                              {"results", std::move(results)}});
}

Reply get_version(App& app, const Call& call) {
  std::lock_guard lock(app.store.mutex);
  Project* project = owned_project(app.store, call, call.captures[0]);
  // The version is looked up only inside a project the caller owns; any miss answers 404.
  const Version* version = project ? project->find_version(call.captures[1]) : nullptr;
  if (version == nullptr) {
    return not_found_reply();
  }
  return json_reply(200, version_record(call.base_url, *project, *version));
}

// `version_id` is the uid of the first entry `deployed_versions()` returns, or null when no
// version has been deployed.
Json deployment_record(const std::string& base, const Project& project) {
  const auto deployed = project.deployed_versions();
  return {{"active", project.deployment_active},
          {"version_id", deployed.empty() ? Json() : Json(deployed.front()->uid)},
          {"asset", asset_record(base, project)}};
}

Reply get_deployment(App& app, const Call& call) {
  std::lock_guard lock(app.store.mutex);
  Project* project = owned_project(app.store, call, call.captures[0]);
  // A project that exists but has never been deployed also answers 404.
  if (project == nullptr || !project->has_deployment()) {
    return not_found_reply();
  }
  return json_reply(200, deployment_record(call.base_url, *project));
}

// POST deploys a project for the first time, PATCH redeploys or archives it. Only the project's
// current (latest) version can be deployed.
Reply change_deployment(App& app, const Call& call) {
  // POST is true here; the only other method routed to this handler is PATCH.
  const bool first = call.method == "POST";
  const auto body = json_body(call);
  if (!body) {
    return not_json_reply();
  }
  if (!body->is_object()) {
    return detail_reply(400, "Invalid data. Expected a dictionary.");
  }
  std::lock_guard lock(app.store.mutex);
  Project* project = owned_project(app.store, call, call.captures[0]);
  if (project == nullptr) {
    return not_found_reply();
  }
  if (first && project->has_deployment()) {
    return detail_reply(400, "This project is already deployed.");
  }
  if (!first && !project->has_deployment()) {
    return detail_reply(400, "This project has no deployment to update.");
  }
  const Json active = body->value("active", Json());
  if (!active.is_null() && !active.is_boolean()) {
    return json_reply(400, Json{{"active", {"Must be a valid boolean."}}});
  }
  const Json version_id = body->value("version_id", Json());
  // A first deployment needs `active` set to true exactly; a missing `active` (null) is rejected
  // as well.
  if (first && active != true) {
    return json_reply(400, Json{{"active", {"A new deployment must be active."}}});
  }
  if (!version_id.is_null()) {
    if (!version_id.is_string()) {
      return json_reply(400, Json{{"version_id", {"Not a valid string."}}});
    }
    Version* version = project->find_version(version_id.get<std::string>());
    if (version == nullptr) {
      return json_reply(
          400, Json{{"version_id", {"Unknown version " + version_id.get<std::string>() + "."}}});
    }
    // `find_version` returns a pointer into `versions`, so comparing addresses tells whether this
    // is the current version. For example, with versions [v1, v2], asking for v1 answers 400
    // naming v2.
    if (version != &project->versions.back()) {
      return json_reply(400, Json{{"version_id",
                                   {"Only the current version " + project->versions.back().uid +
                                    " can be deployed."}}});
    }
    // `deploy` is told the HTTP method used, which is what the state dump shows for each
    // deployment.
    app.store.deploy(*project, *version, call.method);
  } else if (first) {
    if (project->versions.empty()) {
      return json_reply(400, Json{{"version_id", {"The project has no version to deploy."}}});
    }
    app.store.deploy(*project, project->versions.back(), call.method);
  }
  // `active` is applied after any deploy, so PATCH with active=false archives the deployment
  // without touching versions.
  if (active.is_boolean()) {
    project->deployment_active = active.get<bool>();
  }
  return json_reply(200, deployment_record(call.base_url, *project));
}

Reply list_files(App& app, const Call& call) {
  std::lock_guard lock(app.store.mutex);
  Project* project = owned_project(app.store, call, call.captures[0]);
  if (project == nullptr) {
    return not_found_reply();
  }
  Json results = Json::array();
  for (const auto& file : project->files) {
    results.push_back(file_record(call.base_url, *project, file));
  }
  return json_reply(200, Json{{"count", results.size()},
                              {"next", nullptr},
                              {"previous", nullptr},
                              {"results", std::move(results)}});
}

// The upload's fields, from a form-encoded body or from multipart parts.
std::optional<std::string> upload_field(const Call& call, const QueryString& form,
                                        const char* name) {
  // Form-encoded fields come from the parsed body. For multipart, the first part with that name
  // whose size is under 64 MiB (67108864 bytes) is used; larger parts are skipped, so the field
  // then counts as missing.
  if (!call.multipart) {
    return form.get(name);
  }
  for (const auto& part : call.parts) {
    if (part.name == name && part.data->size() < (64u << 20)) {
      return part.data->bytes();
    }
  }
  return std::nullopt;
}

Reply upload_file(App& app, const Call& call) {
  // The body is parsed as a form only when it is not multipart; otherwise `form` stays empty and
  // unused.
  const QueryString form = call.multipart ? QueryString() : QueryString::parse(call.body);
  const auto description = upload_field(call, form, "description");
  const auto file_type = upload_field(call, form, "file_type");
  const auto metadata_text = upload_field(call, form, "metadata");
  const auto encoded = upload_field(call, form, "base64Encoded");
  // Errors are gathered across all four fields, so one 400 reports every bad field at once.
  Json errors = Json::object();
  if (!description || description->empty()) {
    errors["description"] = {"This field is required."};
  }
  if (!file_type || (*file_type != "form_media" && *file_type != "map_layer")) {
    // A missing `file_type` is shown as "" in the message.
    errors["file_type"] = {"\"" + file_type.value_or("") + "\" is not a valid choice."};
  }
  // Text that fails to parse becomes a discarded value, which is not an object and so lands in the
  // metadata error. The filename must be a non-empty string.
  Json metadata = metadata_text ? Json::parse(*metadata_text, nullptr, false) : Json();
  if (!metadata.is_object() || !metadata.value("filename", Json()).is_string() ||
      metadata.value("filename", std::string()).empty()) {
    errors["metadata"] = {"A JSON record with a filename is required."};
  }
  std::optional<std::string> bytes;
  std::string data_mimetype;
  if (encoded) {
    // "data:{mimetype};base64,{data}"
    const auto marker = encoded->find(";base64,");
    // The value must start with "data:" and contain ";base64,". For example,
    // "data:image/png;base64,..." gives a mimetype of "image/png", with decoding starting right
    // after the 8-character marker (5 is the length of "data:"). A failed decode leaves `bytes`
    // empty.
    if (encoded->rfind("data:", 0) == 0 && marker != std::string::npos) {
      data_mimetype = encoded->substr(5, marker - 5);
      bytes = base64_decode(std::string_view(*encoded).substr(marker + 8));
    }
  }
  if (!bytes) {
    errors["base64Encoded"] = {"A data URL with Base64 content is required."};
  }
  if (!errors.empty()) {
    return json_reply(400, errors);
  }
  // The project is looked up only after validation, so an invalid upload to an unknown project
  // answers 400, not 404.
  std::lock_guard lock(app.store.mutex);
  Project* project = owned_project(app.store, call, call.captures[0]);
  if (project == nullptr) {
    return not_found_reply();
  }
  MediaFile file;
  file.uid = app.store.random_uid("af", 22);
  file.filename = metadata.at("filename").get<std::string>();
  // The mimetype is chosen in this order: a string `mimetype` in the metadata, then the data URL's
  // mimetype, then a guess from the filename. For example, "data:;base64,..." gives an empty
  // mimetype and falls through to the guess.
  file.mimetype = metadata.value("mimetype", Json()).is_string()
                      ? metadata.at("mimetype").get<std::string>()
                      : (data_mimetype.empty() ? guess_mimetype(file.filename) : data_mimetype);
  file.file_type = *file_type;
  file.description = *description;
  file.date_created = now_timestamp();
  file.data = memory_blob(std::move(*bytes));
  project->files.push_back(std::move(file));
  // `back()` is the file just appended, so the record describes the stored copy.
  return json_reply(201, file_record(call.base_url, *project, project->files.back()));
}

// A linear search by uid that returns null when no file matches.
const MediaFile* find_file(const Project& project, const std::string& uid) {
  for (const auto& file : project.files) {
    if (file.uid == uid) {
      return &file;
    }
  }
  return nullptr;
}

Reply get_file(App& app, const Call& call, bool content) {
  std::lock_guard lock(app.store.mutex);
  Project* project = owned_project(app.store, call, call.captures[0]);
  const MediaFile* file = project ? find_file(*project, call.captures[1]) : nullptr;
  if (file == nullptr) {
    return not_found_reply();
  }
  // `content` picks between the raw bytes, sent with the stored mimetype, and the JSON record.
  if (content) {
    return blob_reply(file->data, file->mimetype);
  }
  return json_reply(200, file_record(call.base_url, *project, *file));
}

}  // namespace

void add_asset_routes(App& app) {
  Router& r = app.portal;
  // Wraps a plain handler function as a router callback that passes `app`, which is captured by
  // reference.
  auto bind = [&app](Reply (*handler)(App&, const Call&)) {
    return [&app, handler](Call& call) { return handler(app, call); };
  };
  r.add("GET", "/api/v2/?", true, [](Call& call) { return api_root(call); });
  // The list and create addresses spell out the suffix inline because `kAsset` always needs a
  // project UID.
  r.add("GET", "/api/v2/assets(?:/|\\.json|/\\.json)?", true, bind(list_assets));
  r.add("POST", "/api/v2/assets(?:/|\\.json|/\\.json)?", true, bind(create_asset));
  r.add("GET", kAsset + kEnd, true, bind(get_asset));
  r.add("PATCH", kAsset + kEnd, true, bind(patch_asset));
  r.add("GET", kAsset + "/deployed-versions" + kEnd, true, bind(deployed_versions));
  r.add("GET", kAsset + "/versions" + kEnd, true, bind(list_versions));
  r.add("GET", kAsset + "/versions/([^/.]+)" + kEnd, true, bind(get_version));
  r.add("GET", kAsset + "/deployment" + kEnd, true, bind(get_deployment));
  r.add("POST", kAsset + "/deployment" + kEnd, true, bind(change_deployment));
  r.add("PATCH", kAsset + "/deployment" + kEnd, true, bind(change_deployment));
  r.add("GET", kAsset + "/files" + kEnd, true, bind(list_files));
  r.add("POST", kAsset + "/files" + kEnd, true, bind(upload_file));
  r.add("GET", kAsset + "/files/([^/.]+)" + kEnd, true,
        [&app](Call& call) { return get_file(app, call, false); });
  // The content address takes an optional trailing slash but not ".json".
  r.add("GET", kAsset + "/files/([^/.]+)/content/?", true,
        [&app](Call& call) { return get_file(app, call, true); });
}

}  // namespace mirava::sandbox
