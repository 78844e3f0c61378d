/*
 * Builds and queries the sandbox server's in-memory data. load_seed reads a seed JSON document in
 * a fixed order: server options, then accounts, then projects. Each project goes through
 * load_project, which builds its versions and form media, stores the project, and only then adds
 * its submissions through add_seed_submission. Store hands out identifiers from its own random
 * generator and from counters for attachments, forms and deploy order, so everything loaded
 * through one Store shares those sequences. Each malformed seed part raises a SeedError that names
 * where it sits, such as "projects[0] (p1).versions[1]".
 */
#include "store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "names.hpp"

namespace mirava::sandbox {
namespace {

// The instant is split into whole seconds for the calendar part and a remainder for the fraction.
// For example, 90500000 microseconds give 90 seconds and the suffix ".500000Z". Without the flag,
// only the calendar part is returned.
std::string format_utc(std::chrono::system_clock::time_point when, bool with_micros_and_zone) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm parts{};
  // The conversion is done in UTC, so the text never depends on the host's time zone.
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string out = text;
  if (with_micros_and_zone) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(micros % 1000000));
    out += fraction;
  }
  return out;
}

// An absent or null member gives the fallback, or a SeedError when it is required; any value that
// is not a string is refused. The fallback is an ordinary argument, so an expression like
// store.random_hex(32) is evaluated, and draws from the generator, even when the member is
// present.
std::string text_member(const Json& object, const char* key, const std::string& where,
                        const std::string& fallback, bool required = false) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) {
      throw SeedError(where + ": \"" + key + "\" is missing");
    }
    return fallback;
  }
  if (!it->is_string()) {
    throw SeedError(where + ": \"" + key + "\" must be a text");
  }
  return it->get<std::string>();
}

const Json& list_member(const Json& object, const char* key, const std::string& where) {
  // A single shared empty array lets an absent or null list be returned by reference, just like a
  // real member.
  static const Json kEmpty = Json::array();
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return kEmpty;
  }
  if (!it->is_array()) {
    throw SeedError(where + ": \"" + key + "\" must be a list");
  }
  return *it;
}

// The bytes of a seeded file: "data" (text) or "data_base64".
std::string seed_bytes(const Json& entry, const std::string& where) {
  // "data" is checked first, so an entry holding both keys takes its bytes from "data". A "data"
  // that is present but not a string is refused rather than falling through to "data_base64".
  if (auto it = entry.find("data"); it != entry.end()) {
    if (!it->is_string()) {
      throw SeedError(where + ": \"data\" must be a text");
    }
    return it->get<std::string>();
  }
  if (auto it = entry.find("data_base64"); it != entry.end()) {
    // A value that is not a string is treated like a failed decode, so both give the same error.
    auto decoded = it->is_string() ? base64_decode(it->get<std::string>()) : std::nullopt;
    if (!decoded) {
      throw SeedError(where + ": \"data_base64\" is not valid Base64");
    }
    return *decoded;
  }
  throw SeedError(where + ": needs \"data\" or \"data_base64\"");
}

// Null gives {}, meaning no status. A uid text becomes a full status record credited to owner. An
// object is kept exactly as given.
Json status_from_seed(const Json& value, const std::string& owner, const std::string& where) {
  if (value.is_null()) {
    return Json::object();
  }
  if (value.is_string()) {
    return make_validation_status(value.get<std::string>(), owner);
  }
  if (value.is_object()) {
    return value;
  }
  throw SeedError(where + ": \"validation_status\" must be a status uid or a record");
}

// The owner must already be an account, so load_seed loads accounts before projects. Versions and
// files are checked before the project is stored; submissions come only after add_project, because
// add_seed_submission needs the stored Project.
void load_project(Store& store, const Json& seed, std::size_t index) {
  std::string where = "projects[" + std::to_string(index) + "]";
  if (!seed.is_object()) {
    throw SeedError(where + " must be an object");
  }
  auto project = std::make_unique<Project>();
  project->uid = text_member(seed, "uid", where, "", true);
  where += " (" + project->uid + ")";
  // Uniqueness is checked against projects already loaded, so of two seed entries sharing a uid,
  // the second fails.
  if (project->uid.empty() || store.find_project(project->uid) != nullptr) {
    throw SeedError(where + ": the uid is empty or not unique");
  }
  project->owner = text_member(seed, "owner", where, "", true);
  if (std::none_of(store.accounts.begin(), store.accounts.end(),
                   [&](const Account& a) { return a.username == project->owner; })) {
    throw SeedError(where + ": owner \"" + project->owner + "\" is not an account");
  }
  project->name = text_member(seed, "name", where, "");
  project->asset_type = text_member(seed, "asset_type", where, "survey");
  project->settings = seed.value("settings", Json::object());
  project->advanced_features = seed.value("advanced_features", Json::object());
  project->form_uuid = text_member(seed, "form_uuid", where, store.random_hex(32));
  // Form ids follow load order: in a fresh store the first project loaded gets 1 and the second
  // gets 2.
  project->form_id = store.next_form_id();
  project->date_created = project->date_modified = now_timestamp();

  const Json& versions = list_member(seed, "versions", where);
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const std::string at = where + ".versions[" + std::to_string(i) + "]";
    const Json& entry = versions[i];
    if (!entry.is_object()) {
      throw SeedError(at + " must be an object");
    }
    Version version;
    // The default uid is "v" plus 21 random characters, 22 in all.
    version.uid = text_member(entry, "uid", at, store.random_uid("v", 22));
    if (project->find_version(version.uid) != nullptr) {
      throw SeedError(at + ": version uid \"" + version.uid + "\" is not unique");
    }
    version.content = entry.value("content", Json::object());
    // A version counts as deployed unless the seed says false. Each deployed version draws the
    // next deploy order in list order, so a later entry sorts as the later deployment.
    version.deployed = entry.value("deployed", true);
    version.date_modified = text_member(entry, "date_modified", at, now_timestamp());
    if (version.deployed) {
      version.date_deployed = text_member(entry, "date_deployed", at, now_timestamp());
      version.deploy_order = store.next_deploy_order();
    }
    project->versions.push_back(std::move(version));
  }
  // Without an explicit flag, a project is active exactly when at least one of its versions is
  // deployed.
  project->deployment_active = seed.value("deployment_active", project->has_deployment());

  const Json& files = list_member(seed, "files", where);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string at = where + ".files[" + std::to_string(i) + "]";
    const Json& entry = files[i];
    if (!entry.is_object()) {
      throw SeedError(at + " must be an object");
    }
    MediaFile file;
    file.uid = text_member(entry, "uid", at, store.random_uid("af", 22));
    file.filename = text_member(entry, "filename", at, "", true);
    // Without a mimetype, one is guessed from the filename.
    file.mimetype = text_member(entry, "mimetype", at, guess_mimetype(file.filename));
    file.file_type = text_member(entry, "file_type", at, "form_media");
    file.description = text_member(entry, "description", at, "default");
    file.date_created = now_timestamp();
    file.data = memory_blob(seed_bytes(entry, at));
    project->files.push_back(std::move(file));
  }

  // From here the project is in the store. A SeedError from a submission is rethrown with its
  // place prefixed, such as "projects[0] (p1).submissions[2]: ...".
  Project& stored = store.add_project(std::move(project));
  const Json& submissions = list_member(seed, "submissions", where);
  for (std::size_t i = 0; i < submissions.size(); ++i) {
    try {
      add_seed_submission(store, stored, submissions[i]);
    } catch (const SeedError& e) {
      throw SeedError(where + ".submissions[" + std::to_string(i) + "]: " + e.what());
    }
  }
}

}  // namespace

bool Project::has_deployment() const {
  // A project with no versions has no deployment.
  return std::any_of(versions.begin(), versions.end(), [](const Version& v) { return v.deployed; });
}

// Searches in creation order and returns the first match. The pointer points into versions, so
// adding a version can invalidate it.
const Version* Project::find_version(std::string_view version_uid) const {
  for (const auto& version : versions) {
    if (version.uid == version_uid) {
      return &version;
    }
  }
  return nullptr;
}

Version* Project::find_version(std::string_view version_uid) {
  // The cast is sound because this overload is only reached on a non-const Project.
  return const_cast<Version*>(std::as_const(*this).find_version(version_uid));
}

// Sorts by descending deploy order: versions deployed with orders 1 and 3 come out as 3, then 1.
std::vector<const Version*> Project::deployed_versions() const {
  std::vector<const Version*> out;
  for (const auto& version : versions) {
    if (version.deployed) {
      out.push_back(&version);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Version* a, const Version* b) { return a->deploy_order > b->deploy_order; });
  return out;
}

Submission* Project::find_submission(std::string_view uuid) {
  // emplace in add_submission keeps an existing entry, so a twin's uuid still finds the earlier
  // submission.
  const auto it = submission_index.find(std::string(uuid));
  return it == submission_index.end() ? nullptr : &submissions[it->second];
}

// An empty token never matches, whatever the accounts hold.
const Account* Store::account_by_token(std::string_view token) const {
  for (const auto& account : accounts) {
    if (!token.empty() && account.token == token) {
      return &account;
    }
  }
  return nullptr;
}

// Projects are held by unique_ptr, so the returned pointer stays valid while more projects are
// added.
Project* Store::find_project(std::string_view uid) {
  for (const auto& project : projects) {
    if (project->uid == uid) {
      return project.get();
    }
  }
  return nullptr;
}

std::string Store::random_uid(std::string_view prefix, std::size_t length) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // sizeof counts the terminating NUL: 63 bytes, so picks 0..61 cover exactly the 62 letters and
  // digits. A prefix already as long as length is returned unchanged.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string out(prefix);
  while (out.size() < length) {
    out += kChars[pick(random_)];
  }
  return out;
}

std::string Store::random_hex(std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uniform_int_distribution<int> pick(0, 15);
  std::string out;
  while (out.size() < length) {
    out += kHex[pick(random_)];
  }
  return out;
}

// Gives the version-4 layout: the 13th hex digit is 4 and the 17th is one of 8, 9, a or b. Hyphens
// then split the 32 digits 8-4-4-4-12, giving 36 characters.
std::string Store::random_uuid4() {
  std::string hex = random_hex(32);
  hex[12] = '4';
  hex[16] = "89ab"[std::uniform_int_distribution<int>(0, 3)(random_)];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

Project& Store::add_project(std::unique_ptr<Project> project) {
  // The Project lives on the heap, so the returned reference survives later additions that grow
  // projects.
  projects.push_back(std::move(project));
  return *projects.back();
}

Submission& Store::add_submission(Project& project, SubmissionXml parsed, std::string uuid) {
  Submission submission;
  // With id set to count plus one, _id n always sits at index n - 1. The index entry records the
  // size before push_back, which is exactly where the new submission lands.
  submission.id = static_cast<std::int64_t>(project.submissions.size()) + 1;
  submission.uuid = std::move(uuid);
  submission.xml = std::move(parsed.xml);
  submission.answers = std::move(parsed.answers);
  submission.submission_time = now_submission_time();
  project.submission_index.emplace(submission.uuid, project.submissions.size());
  project.submissions.push_back(std::move(submission));
  // This reference points into the submissions vector, so the next add_submission to the same
  // project may move it.
  return project.submissions.back();
}

void Store::deploy(Project& project, Version& version, const std::string& method) {
  version.deployed = true;
  version.date_deployed = now_timestamp();
  // A fresh order is larger than every order handed out so far, so this version heads
  // deployed_versions.
  version.deploy_order = next_deploy_order();
  project.deployments.push_back({method, version.uid});
  project.deployment_active = true;
  // The project's modification time becomes the very text stored as the deployment time.
  project.date_modified = version.date_deployed;
}

std::string now_timestamp() {
  return format_utc(std::chrono::system_clock::now(), true);
}

std::string now_submission_time() {
  return format_utc(std::chrono::system_clock::now(), false);
}

std::int64_t now_unix_seconds() {
  // Truncated to whole seconds since the epoch.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json make_validation_status(const std::string& uid, const std::string& by_whom) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"validation_status_on_hold", "On Hold"},
      {"validation_status_not_approved", "Not Approved"},
      {"validation_status_approved", "Approved"}};
  // A known uid is replaced by its label; any other uid serves as its own label.
  std::string label = uid;
  for (const auto& [known, text] : kLabels) {
    if (uid == known) {
      label = text;
    }
  }
  return Json{
      {"timestamp", now_unix_seconds()}, {"uid", uid}, {"by_whom", by_whom}, {"label", label}};
}

// All parsing and checks finish before store.add_submission, so a SeedError leaves the project's
// submissions untouched. Attachment ids already drawn stay used.
Submission& add_seed_submission(Store& store, Project& project, const Json& seed) {
  if (!seed.is_object()) {
    throw SeedError("a submission must be an object");
  }
  const std::string xml = text_member(seed, "xml", "submission", "", true);
  std::string error;
  auto parsed = read_submission_xml(xml, error);
  if (!parsed) {
    throw SeedError("the XML is not well-formed: " + error);
  }
  // The uuid comes from meta/instanceID with a leading "uuid:" removed, or is a random version-4
  // uuid when the XML has none.
  std::string uuid = parsed->instance_id.empty() ? store.random_uuid4()
                                                 : uuid_from_instance_id(parsed->instance_id);
  // A real server can end up holding two submissions of one identifier (twins); a seed asks for
  // one by name, so that a mistake in a seed is still refused.
  const Json twin = seed.contains("twin") ? seed.at("twin") : Json(false);
  // An absent "twin" means false. Any value that is not a boolean is refused, even null.
  if (!twin.is_boolean())
    throw SeedError("submission " + uuid + ": \"twin\" must be true or false");
  if (project.find_submission(uuid) != nullptr && !twin.get<bool>()) {
    throw SeedError("the project already holds a submission with _uuid " + uuid);
  }

  std::vector<Attachment> attachments;
  const Json& seeded = list_member(seed, "attachments", "submission " + uuid);
  for (std::size_t i = 0; i < seeded.size(); ++i) {
    const std::string at = "attachments[" + std::to_string(i) + "]";
    const Json& entry = seeded[i];
    if (!entry.is_object()) {
      throw SeedError(at + " must be an object");
    }
    Attachment attachment;
    attachment.filename = text_member(entry, "filename", at, "", true);
    attachment.mimetype = text_member(entry, "mimetype", at, guess_mimetype(attachment.filename));
    // Explicit bytes take precedence. Otherwise a non-negative integer "size" has pattern_blob
    // build the content, seeded from the submission's uuid and the attachment's filename.
    if (entry.contains("data") || entry.contains("data_base64")) {
      attachment.data = memory_blob(seed_bytes(entry, at));
    } else if (auto size = entry.find("size");
               size != entry.end() && size->is_number_integer() && size->get<std::int64_t>() >= 0) {
      attachment.data =
          pattern_blob(size->get<std::uint64_t>(), pattern_seed(uuid, attachment.filename));
    } else {
      throw SeedError(at + ": needs \"data\", \"data_base64\" or a whole \"size\"");
    }
    attachment.id = store.next_attachment_id();
    attachments.push_back(std::move(attachment));
  }

  Json status = status_from_seed(seed.value("validation_status", Json()), project.owner,
                                 "submission " + uuid);
  // value() returns the stored null when the key is present with null, so that case is mapped to
  // {} explicitly.
  Json details = seed.value("supplemental_details", Json::object());
  if (details.is_null()) {
    details = Json::object();
  }
  if (!details.is_object()) {
    throw SeedError("\"supplemental_details\" must be an object");
  }
  // An absent or empty submission_time keeps the time that add_submission set.
  const std::string submission_time = text_member(seed, "submission_time", "submission", "");

  Submission& submission = store.add_submission(project, std::move(*parsed), uuid);
  submission.attachments = std::move(attachments);
  submission.validation_status = std::move(status);
  submission.supplemental_details = std::move(details);
  if (!submission_time.empty()) {
    submission.submission_time = submission_time;
  }
  return submission;
}

// The order matters: server options first, then accounts, then projects, because load_project
// checks each owner against the accounts already loaded.
void load_seed(Store& store, const Json& seed) {
  if (!seed.is_object()) {
    throw SeedError("the seed must be a JSON object");
  }
  if (auto server = seed.find("server"); server != seed.end()) {
    const auto size = server->value("max_page_size", Json());
    if (!size.is_null()) {
      // Only an integer of at least 1 is accepted; null leaves the default page size in place.
      if (!size.is_number_integer() || size.get<std::int64_t>() < 1) {
        throw SeedError("server.max_page_size must be a whole number of at least 1");
      }
      store.options.max_page_size = size.get<std::size_t>();
    }
  }
  const Json& accounts = list_member(seed, "accounts", "seed");
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const std::string at = "accounts[" + std::to_string(i) + "]";
    if (!accounts[i].is_object()) {
      throw SeedError(at + " must be an object");
    }
    // Both username and token are required, must not be empty, and must differ from every earlier
    // account's, so a token identifies at most one account.
    Account account{text_member(accounts[i], "username", at, "", true),
                    text_member(accounts[i], "token", at, "", true)};
    if (account.username.empty() || account.token.empty()) {
      throw SeedError(at + ": username and token must not be empty");
    }
    for (const auto& other : store.accounts) {
      if (other.username == account.username || other.token == account.token) {
        throw SeedError(at + ": username and token must be unique");
      }
    }
    store.accounts.push_back(std::move(account));
  }
  const Json& projects = list_member(seed, "projects", "seed");
  for (std::size_t i = 0; i < projects.size(); ++i) {
    load_project(store, projects[i], i);
  }
}

}  // namespace mirava::sandbox
