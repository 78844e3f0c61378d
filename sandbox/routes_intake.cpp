// Collection service: the API root, the list of deployed forms and the OpenRosa submission
// endpoint.
#include "app.hpp"
#include "names.hpp"
#include "records.hpp"
#include "route_helpers.hpp"

namespace mirava::sandbox {
namespace {

// Builds the OpenRosa XML envelope around `message`. The `nature` attribute is written only when
// `nature` is non-null, and every reply gets both OpenRosa headers whatever its status.
Reply openrosa_reply(int status, const std::string& message, const char* nature) {
  std::string body =
      "<?xml version='1.0' encoding='UTF-8' ?>\n"
      "<OpenRosaResponse xmlns=\"http://openrosa.org/http/response\"><message";
  if (nature != nullptr) {
    body += " nature=\"";
    body += nature;
    body += "\"";
  }
  body += ">" + message + "</message></OpenRosaResponse>";
  Reply reply = text_reply(status, std::move(body), "text/xml; charset=utf-8");
  reply.headers.emplace_back("X-OpenRosa-Version", "1.0");
  reply.headers.emplace_back("X-OpenRosa-Accept-Content-Length", "10000000000");
  return reply;
}

Reply api_root(const Call& call) {
  const std::string api = call.base_url + "/api/v1/";
  return json_reply(
      200,
      Json{{"forms", api + "forms"}, {"submissions", api + "submissions"}, {"data", api + "data"}});
}

Reply list_forms(App& app, const Call& call) {
  // The store mutex is held for the whole walk over the projects. A caller who owns no deployed
  // project gets an empty array.
  std::lock_guard lock(app.store.mutex);
  Json forms = Json::array();
  for (const auto& project : app.store.projects) {
    // `call.account` is set by routing, since this route is registered as needing a token. Only
    // the caller's own deployed projects are listed.
    if (project->owner == call.account->username && project->has_deployment()) {
      forms.push_back(form_record(call.base_url, *project));
    }
  }
  return json_reply(200, forms);
}

bool has_attachment_named(const std::vector<Attachment>& attachments, const std::string& name) {
  for (const auto& attachment : attachments) {
    if (attachment.filename == name) {
      return true;
    }
  }
  return false;
}

// The stored name of an attachment; a name already taken in the submission gets a random suffix
// before its extension, as the server's file storage does.
std::string free_attachment_name(Store& store, const std::vector<Attachment>& taken,
                                 std::string name) {
  // Renames until the name is unused. For example, "photo.jpg" becomes "photo_" plus a 7-character
  // uid plus ".jpg". A name with no dot, or whose only dot is first (".hidden"), is treated as all
  // stem, so the suffix goes at its end.
  while (has_attachment_named(taken, name)) {
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    name = stem + "_" + store.random_uid("", 7) + extension;
  }
  return name;
}

Attachment new_attachment(Store& store, const UploadedPart& part, std::string stored_name) {
  Attachment attachment;
  attachment.filename = std::move(stored_name);
  // The type is guessed from the stored name only when the part names no type or the generic
  // octet-stream.
  attachment.mimetype = part.content_type.empty() || part.content_type == "application/octet-stream"
                            ? guess_mimetype(attachment.filename)
                            : part.content_type;
  // Ids come from the store, so callers hold the store mutex here.
  attachment.id = store.next_attachment_id();
  attachment.data = part.data;
  return attachment;
}

Reply post_submission(App& app, const Call& call) {
  // The XML is checked before the store is locked, so a malformed post never waits on the mutex.
  if (!call.multipart) {
    return openrosa_reply(400, "Submissions must be multipart/form-data.", nullptr);
  }
  const UploadedPart* xml_part = nullptr;
  for (const auto& part : call.parts) {
    if (part.name == "xml_submission_file") {
      xml_part = &part;
      break;
    }
  }
  if (xml_part == nullptr) {
    return openrosa_reply(400, "No XML submission file.", nullptr);
  }
  std::string error;
  auto parsed = read_submission_xml(xml_part->data->bytes(), error);
  if (!parsed) {
    return openrosa_reply(400, "Improperly formatted XML: " + error, nullptr);
  }
  if (parsed->form_id.empty()) {
    return openrosa_reply(400, "The submission names no form (root `id` attribute).", nullptr);
  }
  const std::string uuid = uuid_from_instance_id(parsed->instance_id);
  if (uuid.empty()) {
    return openrosa_reply(400, "The submission has no meta/instanceID.", nullptr);
  }

  // The lock spans the lookup, the duplicate check and the insertion. Of two posts with the same
  // instance id, the later one finds the first already held.
  std::lock_guard lock(app.store.mutex);
  Project* project = owned_project(app.store, call, parsed->form_id);
  if (project == nullptr || !project->has_deployment()) {
    return openrosa_reply(404, "Form not found.", nullptr);
  }
  if (!project->deployment_active) {
    return openrosa_reply(400, "Form is not active.", nullptr);
  }
  // A submission the project already holds is not stored again, but a file it lacks is added
  // to it: a client whose first post went without a file can complete it by posting again.
  // The files it has, and its XML, stay as they are.
  if (Submission* held = project->find_submission(uuid)) {
    // New files are gathered apart from the held ones, so that a name repeated within this post is
    // also added only once. The reply is 202 even when nothing was added.
    std::vector<Attachment> added;
    for (const auto& part : call.parts) {
      // Skips the XML part and form fields that carry no filename.
      if (&part == xml_part || part.filename.empty()) {
        continue;
      }
      const std::string name = stored_file_name(part.filename);
      // Here a name already present drops the file instead of renaming it.
      if (name.empty() || name == "." || name == ".." ||
          has_attachment_named(held->attachments, name) || has_attachment_named(added, name)) {
        continue;
      }
      added.push_back(new_attachment(app.store, part, name));
    }
    for (auto& attachment : added) {
      held->attachments.push_back(std::move(attachment));
    }
    return openrosa_reply(202, "Duplicate submission", "submit_success");
  }
  std::vector<Attachment> attachments;
  for (const auto& part : call.parts) {
    if (&part == xml_part || part.filename.empty()) {
      continue;
    }
    std::string name = stored_file_name(part.filename);
    if (name.empty() || name == "." || name == "..") {
      continue;
    }
    // In a new submission, a name repeated within the post is kept under a suffixed name via
    // free_attachment_name, checked against the files gathered so far.
    attachments.push_back(
        new_attachment(app.store, part, free_attachment_name(app.store, attachments, name)));
  }
  Submission& submission = app.store.add_submission(*project, std::move(*parsed), uuid);
  submission.attachments = std::move(attachments);
  return openrosa_reply(201, "Successful submission.", "submit_success");
}

}  // namespace

void add_intake_routes(App& app) {
  Router& r = app.intake;
  // Each intake route needs a token. The patterns also accept a trailing slash or a .json or .xml
  // ending.
  r.add("GET", "/api/v1/?", true, [](Call& call) { return api_root(call); });
  r.add("GET", "/api/v1/forms(?:/|\\.json)?", true,
        [&app](Call& call) { return list_forms(app, call); });
  r.add("POST", "/api/v1/submissions(?:/|\\.xml|\\.json)?", true,
        [&app](Call& call) { return post_submission(app, call); });
  // OpenRosa clients ask before they post; the answer carries the protocol headers only.
  r.add("GET", "/api/v1/submissions(?:/|\\.xml|\\.json)?", true, [](Call&) {
    Reply reply = openrosa_reply(204, "", nullptr);
    // Keeps the status and OpenRosa headers but replaces the XML envelope with an empty body, as a
    // 204 carries none.
    reply.body = memory_blob("");
    return reply;
  });
}

}  // namespace mirava::sandbox
