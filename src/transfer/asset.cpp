/*
 * Copies a source project into a new destination project over HTTP. run_asset_step drives it: it
 * reads the source record through get_src_asset_details, creates the destination with
 * create_asset, stores the new UID in the destination config, and then calls transfer_asset, which
 * uploads every form media file and replays every deployed version oldest first. request_to builds
 * each request from one side's config, so reads carry the source's headers and writes the
 * destination's. Every call goes through the shared Run, which sends the requests and is asked
 * about cancellation between files and versions.
 */
#include "transfer/asset.hpp"

#include <array>
#include <cstdint>
#include <iostream>
#include <set>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/records.hpp"
#include "helpers/run_context.hpp"
#include "net/http.hpp"
#include "utils/text.hpp"

namespace mirava::asset {

namespace {

// Sets only the method, the address and the side's headers; callers add params, a body and the
// repeatable flag themselves.
http::Request request_to(const std::string& method, const std::string& url, const json& side) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers = headers_of(side);
  return request;
}

json checked_json(const Run& run, const http::Request& request) {
  return parse_json(run.checked(request));
}

std::string reply_from(const std::string& url) {
  return "the reply from " + url;
}

// The source record lists its deployed versions one page at a time; every page is read so
// that no version is left out of the copy.
json all_deployed_versions(const Run& run, const json& first_page, const json& config_src) {
  // The first page's results come first and later pages are appended after them, so the listing's
  // newest-first order is kept.
  json versions = required_list(first_page, "results", "the source's `deployed_versions`");
  PageChain chain("the source's `deployed_versions`");
  // A page without `next`, or with a null or empty one, is the last.
  const auto next_of = [](const json& page, const std::string& what) -> std::string {
    const auto next = page.find("next");
    if (next == page.end() || next->is_null())
      return {};
    if (!next->is_string())
      throw Failure("Wrong `next`: " + what + " has a `next` that is not text");
    return next->get<std::string>();
  };
  std::string url = next_of(first_page, "the source's `deployed_versions`");
  while (!url.empty()) {
    chain.visit(url);
    const json page = checked_json(run, request_to("GET", url, config_src));
    // Messages about this page name its address only after http::redact_userinfo has been applied.
    const std::string what = reply_from(http::redact_userinfo(url));
    for (const auto& version : required_list(page, "results", what))
      versions.push_back(version);
    url = next_of(page, what);
  }
  return versions;
}

}  // namespace

// Standard base64 with padding: every 3 input bytes become 4 characters. For example, "Man" (77,
// 97, 110) packs to 0x4D616E, whose 6-bit groups 19, 22, 5 and 46 give "TWFu".
std::string base64_encode(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of 4 characters: 4 input bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte is cast through unsigned char first, so values above 127 are not sign-extended
    // into the high bits.
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += ALPHABET[n >> 6 & 63];
    out += ALPHABET[n & 63];
  }
  // Here 0, 1 or 2 bytes remain. One byte gives two characters and "==", and two bytes give three
  // characters and "=": "M" becomes "TQ==" and "Ma" becomes "TWE=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2)
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += rest == 2 ? ALPHABET[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Of the source record, only the three setup keys are kept for creating the copy. Each file keeps
// its `content` address as `url` beside its `metadata`, which is the shape transfer_asset_media
// reads.
SrcAssetDetails get_src_asset_details(const Run& run, const json& config_src) {
  const auto url = endpoint(config_src, "asset_url_json");
  const json record = checked_json(run, request_to("GET", url, config_src));
  const std::string what = "the source project at " + url;

  SrcAssetDetails details;
  details.asset_setup_content = json::object();
  for (const char* key : {"name", "settings", "asset_type"}) {
    details.asset_setup_content[key] = required(record, key, what);
  }
  details.deployed_versions =
      all_deployed_versions(run, required(record, "deployed_versions", what), config_src);

  details.files = json::array();
  for (const auto& file : required_list(record, "files", what)) {
    json entry = json::object();
    entry["url"] = required(file, "content", "a file of " + what);
    entry["metadata"] = required(file, "metadata", "a file of " + what);
    details.files.push_back(std::move(entry));
  }
  return details;
}

std::string create_asset(const Run& run, const json& config_dest, const json& asset_setup_content) {
  // The trailing slash is appended to the `assets_url` endpoint, and the destination's params are
  // attached as well.
  auto request = request_to("POST", endpoint(config_dest, "assets_url") + "/", config_dest);
  request.params = params_of(config_dest);
  request.json_body = asset_setup_content.dump();
  // Marked not repeatable: unlike a read, this POST creates a project.
  request.repeatable = false;
  const json reply = checked_json(run, request);
  auto uid = required_text(reply, "uid", "the new project at " + request.url);
  // The UID becomes part of every destination address from here on.
  if (!is_plain_path_component(uid)) {
    throw Failure("The new project " + request.url + " has an unusable `uid`: " + uid);
  }
  return uid;
}

void transfer_asset_media(const Run& run, const json& config_src, const json& config_dest,
                          const json& files) {
  // With no files, the `files_url` endpoint is never looked up.
  if (files.empty())
    return;

  http::Fields upload_headers = headers_of(config_dest);
  upload_headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  const auto files_url = endpoint(config_dest, "files_url");

  // Files are sent one at a time in the source's order, with a cancellation check before each one.
  for (const auto& entry : files) {
    run.throw_if_cancelled();
    const auto url = required_text(entry, "url", "a form media file of the source project");
    const json& metadata = required(entry, "metadata", "the form media file " + url);
    const auto mimetype = required_text(metadata, "mimetype", "the form media file " + url);
    const auto filename = required_text(metadata, "filename", "the form media file " + url);

    // Form media are small: read whole, as the upload carries them inline in one field.
    const auto bytes = run.checked(request_to("GET", url, config_src)).body;

    http::Request upload;
    upload.method = "POST";
    upload.url = files_url;
    upload.headers = upload_headers;
    upload.form = http::Fields{
        {"description", "default"},
        {"file_type", "form_media"},
        {"metadata", json_text(metadata)},
        {"base64Encoded", "data:" + mimetype + ";base64," + base64_encode(bytes)},
    };
    upload.repeatable = false;
    // Only the success of the upload matters; its reply is not read.
    run.checked(upload);
    std::cout << "✅ " << filename << std::endl;
  }
}

void deploy_all_versions(const Run& run, const json& config_src, const json& config_dest,
                         const json& deployed_versions) {
  const auto content_url = endpoint(config_dest, "asset_url") + "/";
  const auto deployment_url = endpoint(config_dest, "deployment_url");

  // The list is newest first; deploying oldest first leaves the latest form active.
  std::size_t number = 0;
  // For example, a listing [v3, v2, v1] is walked v1, v2, v3. v1 goes out with the POST that makes
  // the deployment, and v2 and v3 go out with PATCH, so v3 ends active.
  for (auto version = deployed_versions.rbegin(); version != deployed_versions.rend();
       ++version, ++number) {
    run.throw_if_cancelled();
    const auto version_url =
        required_text(*version, "url", "a deployed version of the source project");
    const json source_version = checked_json(run, request_to("GET", version_url, config_src));
    const json& content = required(source_version, "content", reply_from(version_url));

    // Each version takes two steps: this PATCH sets the project's content, and its reply names the
    // version_id that the deploy request then makes active.
    auto set_content = request_to("PATCH", content_url, config_dest);
    set_content.params = params_of(config_dest);
    json content_body = json::object();
    // The content is sent as JSON text inside the `content` member, not as a nested object.
    content_body["content"] = json_text(content);
    set_content.json_body = content_body.dump();
    set_content.repeatable = false;
    const json reply = checked_json(run, set_content);
    const json& version_id = required(reply, "version_id", reply_from(content_url));

    auto deploy = request_to(number == 0 ? "POST" : "PATCH", deployment_url, config_dest);
    json deploy_body = json::object();
    deploy_body["active"] = true;
    deploy_body["version_id"] = version_id;
    deploy.json_body = deploy_body.dump();
    deploy.repeatable = false;
    run.checked(deploy);

    // A text id prints as it is; any other JSON value prints in its serialized form.
    std::cout << "✅ "
              << (version_id.is_string() ? version_id.get<std::string>() : version_id.dump())
              << std::endl;
  }
}

void transfer_asset(const Run& run) {
  // These are copies of the current configs; when called from run_asset_step, `dest` already holds
  // the new asset_uid.
  const json src = run.config.src;
  const json dest = run.config.dest;
  const auto details = get_src_asset_details(run, src);

  std::cout << "💼 Transferring all " << details.files.size() << " form media files" << std::endl;
  transfer_asset_media(run, src, dest, details.files);

  const auto count = details.deployed_versions.size();
  std::cout << "📨 Transferring and deploying all " << count << " versions" << std::endl;
  deploy_all_versions(run, src, dest, details.deployed_versions);
  std::cout << "✨ All " << count << " versions deployed" << std::endl;
}

void run_asset_step(Run& run) {
  Config& config = run.config;
  std::cout << "📋 Transferring asset, versions and form media" << std::endl;
  // Only the setup content is used from this read; transfer_asset reads the record again for its
  // files and versions.
  const auto setup_content = get_src_asset_details(run, config.src).asset_setup_content;
  const auto uid = create_asset(run, config.dest, setup_content);
  std::cout << "✨ New asset UID at `dest`: " << uid << std::endl;
  json new_data = json::object();
  new_data["asset_uid"] = uid;
  // This must come before transfer_asset, because the copies address the destination through
  // run.config.dest, which only now holds the new UID.
  config.update_config("dest", new_data);
  RunEvent created{RunEvent::Kind::project_created};
  created.uuid = uid;
  // The name is reported only when the source gave it as text; otherwise the event carries just
  // the UID.
  if (const auto name = setup_content.find("name");
      name != setup_content.end() && name->is_string())
    created.text = name->get<std::string>();
  run.report(created);
  transfer_asset(run);
}

}  // namespace mirava::asset
