#include "transfer/xml.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/records.hpp"
#include "helpers/work_pool.hpp"
#include "net/http.hpp"
#include "transfer/media.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace mirava::xml {
namespace fs = std::filesystem;

namespace {

// Submissions are trees of a form's groups and repeats; anything deeper than this is not a
// submission and would only exhaust the stack of the recursive walks below.
constexpr int kMaxDepth = 1000;

bool is_text_node(pugi::xml_node node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// An element's text: the character data before its first child element.
std::string leading_text(pugi::xml_node e) {
  std::string text;
  for (pugi::xml_node child = e.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element)
      break;
    if (is_text_node(child))
      text += child.value();
  }
  return text;
}

void set_leading_text(pugi::xml_node e, const std::string& value) {
  for (pugi::xml_node child = e.first_child(); child && child.type() != pugi::node_element;) {
    pugi::xml_node next = child.next_sibling();
    if (is_text_node(child))
      e.remove_child(child);
    child = next;
  }
  if (value.empty())
    return;
  pugi::xml_node text = e.first_child() ? e.insert_child_before(pugi::node_pcdata, e.first_child())
                                        : e.append_child(pugi::node_pcdata);
  text.set_value(value.c_str());
}

pugi::xml_node first_child_element(pugi::xml_node e, const std::string& tag) {
  for (pugi::xml_node child = e.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && tag == child.name())
      return child;
  }
  return {};
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos)
      return parts;
    start = at + 1;
  }
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty())
    return;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

// Whether a byte stands in the posted text as it is: plain ASCII that needs no reference.
bool stands_as_is(uint8_t byte, bool attribute) {
  if (byte >= 0x80 || byte == '&' || byte == '<' || byte == '>')
    return false;
  return !attribute || (byte != '"' && byte != '\t' && byte != '\n' && byte != '\r');
}

void escape_into(std::string& out, const char* text, bool attribute) {
  const std::string_view view(text);
  const auto* s = reinterpret_cast<const uint8_t*>(view.data());
  const auto length = static_cast<int32_t>(view.size());
  int32_t i = 0;
  while (i < length) {
    // Most of a submission's text is plain ASCII: a run of it is copied in one piece.
    int32_t run_end = i;
    while (run_end < length && stands_as_is(s[run_end], attribute))
      ++run_end;
    if (run_end > i) {
      out.append(view.data() + i, static_cast<std::size_t>(run_end - i));
      i = run_end;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0)
      c = 0xFFFD;  // an ill-formed byte becomes the replacement character
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      default:
        break;
    }
    if (attribute) {
      switch (c) {
        case '"':
          out += "&quot;";
          continue;
        case '\t':
          out += "&#09;";
          continue;
        case '\n':
          out += "&#10;";
          continue;
        case '\r':
          out += "&#13;";
          continue;
        default:
          break;
      }
    }
    // Everything else here lies outside ASCII: a decimal character reference.
    std::array<char, 16> digits{};
    char* end = std::to_chars(digits.data(), digits.data() + digits.size(), c).ptr;
    out += "&#";
    out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
    out += ';';
  }
}

void serialize_into(std::string& out, pugi::xml_node e, int depth) {
  if (depth > kMaxDepth)
    throw Failure("Submission XML is nested too deeply");
  out += '<';
  out += e.name();
  for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
    out += ' ';
    out += a.name();
    out += "=\"";
    escape_into(out, a.value(), true);
    out += '"';
  }
  // The start tag is closed at the first child that has content; an element without any is
  // written in its short form.
  bool has_content = false;
  const auto open_content = [&] {
    if (!has_content) {
      out += '>';
      has_content = true;
    }
  };
  for (pugi::xml_node child = e.first_child(); child; child = child.next_sibling()) {
    const pugi::xml_node_type type = child.type();
    if (type == pugi::node_element) {
      open_content();
      serialize_into(out, child, depth + 1);
    } else if (type == pugi::node_pcdata || type == pugi::node_cdata) {
      const char* text = child.value();
      if (*text != '\0') {
        open_content();
        escape_into(out, text, false);
      }
    }
    // Comments and processing instructions are not part of a submission's data.
  }
  if (!has_content) {
    out += " />";
    return;
  }
  out += "</";
  out += e.name();
  out += '>';
}

void collect_values(pugi::xml_node e, std::vector<std::string>& values, int depth) {
  if (depth > kMaxDepth)
    throw Failure("Submission XML is nested too deeply");
  for (pugi::xml_node child = e.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element)
      collect_values(child, values, depth + 1);
  }
  std::string text = strip_whitespace(leading_text(e));
  if (!text.empty())
    values.push_back(std::move(text));
}

// A tested read of the destination: anything but 200 fails with the words a user of the
// earlier tool knows.
json get_json(const json& set, const std::string& url_key) {
  http::Request request;
  request.url = endpoint(set, url_key);
  request.headers = headers_of(set);
  request.params = params_of(set);
  const http::Response response = Config::instance().send(request);
  if (response.status != 200)
    throw Failure("Something went wrong");
  return parse_json(response);
}

std::string text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

json get_deployed_versions() {
  const json& dest = Config::instance().dest;
  const json project = get_json(dest, "asset_url");
  return required(project, "deployed_versions",
                  "the destination project at " + endpoint(dest, "asset_url"));
}

std::string format_date_string(const std::string& date_str) {
  const std::vector<std::string> parts = split(date_str, 'T');
  if (parts.size() != 2) {
    throw Failure("Unexpected deployment date `" + date_str + "`: expected a date and a time");
  }
  const std::string& time = parts[1];
  return parts[0] + " " + time.substr(0, time.find('.'));
}

std::pair<std::string, std::string> get_info_from_deployed_versions() {
  const json versions = get_deployed_versions();
  const std::string what = "the destination's `deployed_versions`";
  const json& results = required(versions, "results", what);
  if (!results.is_array() || results.empty()) {
    throw Failure("The destination project has no deployed version: deploy its form and try again");
  }
  const json& latest = results.front();
  const std::string latest_what = "the latest of " + what;
  const std::string date =
      format_date_string(text_of(required(latest, "date_deployed", latest_what)));
  const std::string label = text_of(required(versions, "count", what)) + " (" + date + ")";
  return {text_of(required(latest, "uid", latest_what)), label};
}

std::string get_tallybox_uuid() {
  const json& dest = Config::instance().dest;
  const json forms = get_json(dest, "forms_url");
  const std::string asset_uid = endpoint(dest, "asset_uid");
  if (forms.is_array()) {
    for (const json& form : forms) {
      if (form.is_object() && form.value("id_string", json()) == asset_uid) {
        return text_of(required(form, "uuid", "the form list at " + endpoint(dest, "forms_url")));
      }
    }
  }
  throw Failure("The collection service lists no form for the destination project `" + asset_uid +
                "`");
}

json get_submission_edit_data() {
  const auto [latest_version, label] = get_info_from_deployed_versions();
  const std::string tallybox_uuid = get_tallybox_uuid();
  return json{{"asset_uid", endpoint(Config::instance().dest, "asset_uid")},
              {"version", label},
              {"__version__", latest_version},
              {"tallybox_uuid", tallybox_uuid}};
}

void parse_page(pugi::xml_document& doc, const std::string& body, const std::string& url) {
  // No DOCTYPE processing: entities a page might declare are never expanded.
  const unsigned options = (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_doctype;
  const pugi::xml_parse_result result =
      doc.load_buffer(body.data(), body.size(), options, pugi::encoding_auto);
  if (!result || !doc.document_element()) {
    throw Failure("The submission page " + url + " is not well-formed XML: " +
                  (result ? std::string("no root element") : std::string(result.description())) +
                  " at offset " + std::to_string(result.offset));
  }
}

pugi::xml_document get_src_submissions_xml(const std::string& xml_url) {
  http::Request request;
  request.url = xml_url;
  request.headers = headers_of(Config::instance().src);
  const http::Response response = Config::instance().send(request);
  if (response.status != 200)
    throw Failure("Something went wrong");
  pugi::xml_document doc;
  parse_page(doc, response.body, xml_url);
  return doc;
}

void update_element_value(pugi::xml_node e, const std::string& path, const std::string& value) {
  pugi::xml_node node = e;
  for (const std::string& tag : split(path, '/')) {
    pugi::xml_node child = first_child_element(node, tag);
    if (!child)
      child = node.append_child(tag.c_str());
    node = child;
  }
  set_leading_text(node, value);
}

void update_root_element_tag_and_attrib(
    pugi::xml_node e, const std::string& tag,
    const std::vector<std::pair<std::string, std::string>>& attrib) {
  // Namespace declarations are not attributes of the data: the prefixes and the default
  // namespace they bind are used inside the submission, which without them would no longer be
  // well-formed or would mean something else. They stay, after the new attributes.
  std::vector<std::pair<std::string, std::string>> declarations;
  for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    if (name == "xmlns" || name.starts_with("xmlns:"))
      declarations.emplace_back(a.name(), a.value());
  }
  e.set_name(tag.c_str());
  e.remove_attributes();
  for (const auto& [name, value] : attrib)
    e.append_attribute(name.c_str()).set_value(value.c_str());
  for (const auto& [name, value] : declarations) {
    if (!e.attribute(name.c_str()))
      e.append_attribute(name.c_str()).set_value(value.c_str());
  }
}

std::pair<std::string, std::string> generate_new_instance_id() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t r = engine();
    for (std::size_t j = 0; j < 8; ++j)
      bytes[i + j] = static_cast<unsigned char>(r >> (8 * j));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0F];
  }
  return {id, "uuid:" + id};
}

std::vector<std::string> get_all_values_from_xml(pugi::xml_node elem) {
  std::vector<std::string> values;
  collect_values(elem, values, 0);
  return values;
}

NameMap get_xml_value_media_mapping(const std::vector<std::string>& values) {
  NameMap map;
  for (const std::string& value : values)
    map[get_valid_filename(value)] = value;
  return map;
}

std::string serialize(pugi::xml_node elem) {
  std::string out;
  out.reserve(4096);  // room for a typical submission, so that it is built without regrowing
  serialize_into(out, elem, 0);
  return out;
}

std::vector<http::Part> attachment_parts(const fs::path& folder,
                                         const NameMap& xml_value_media_map) {
  std::vector<http::Part> parts;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = path_utf8(entry.path().filename());
    if (name.empty() || name.front() == '.')
      continue;  // temporary and hidden files
    media::refuse_link(entry.path());
    std::error_code kind;
    if (!entry.is_regular_file(kind))
      continue;
    const auto mapped = xml_value_media_map.find(name);
    // A file that matches no value still belongs to the submission: it goes under its own name
    // rather than being dropped.
    const std::string& part_name = mapped != xml_value_media_map.end() ? mapped->second : name;
    parts.push_back(http::Part{part_name, part_name, {}, entry.path()});
  }
  if (ec)
    throw Failure("Cannot list the folder " + path_utf8(folder) + ": " + ec.message());
  return parts;
}

namespace {

// The submission's folder in the attachment cache, when it has one.
std::optional<fs::path> cache_folder_of(const std::string& original_uuid) {
  if (!is_plain_path_component(original_uuid))
    return std::nullopt;
  const fs::path project_dir = Config::instance().src_cache_dir();
  media::refuse_link(project_dir);
  fs::path folder = media::cache_path(project_dir, original_uuid);
  media::refuse_link(folder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return std::nullopt;
  return folder;
}

// The post of a submission with the files of its cache folder, looked up once by the caller.
http::Request submission_post(const std::string& xml_sub, const std::string& _uuid,
                              const std::optional<fs::path>& cache_folder,
                              const NameMap& xml_value_media_map) {
  Config& config = Config::instance();
  http::Request request;
  request.method = "POST";
  request.url = endpoint(config.dest, "submission_url");
  request.headers = headers_of(config.dest);
  // One request at a time: each post on a connection of its own. Several at once: the posts
  // share kept-alive connections, which saves the round trips of a new one at every post.
  request.own_connection = config.pool == nullptr;
  // The server de-duplicates by instance identifier, so a repeated post is harmless.
  request.repeatable = true;
  request.multipart.push_back(http::Part{"xml_submission_file", _uuid, xml_sub, {}});

  if (cache_folder) {
    for (http::Part& part : attachment_parts(*cache_folder, xml_value_media_map))
      request.multipart.push_back(std::move(part));
  }
  return request;
}

// What one submission of a page says and sends.
struct Prepared {
  std::string original_uuid;
  std::string posted_uuid;
  std::vector<std::string> messages;
  http::Request request;
};

struct EditData {
  std::string asset_uid;
  std::string version;
  std::string latest_version;
  std::string tallybox_uuid;
};

// Rewrites the submission for the destination and builds its post.
Prepared prepare_submission(pugi::xml_node submission, const std::string& original_uuid,
                            const EditData& edit, bool regenerate) {
  Prepared prepared;
  prepared.original_uuid = original_uuid;
  if (original_uuid.empty())
    prepared.messages.emplace_back("`instanceID` was missing in submission XML");

  prepared.posted_uuid = original_uuid;
  if (regenerate || original_uuid.empty()) {
    const auto [new_id, instance_value] = generate_new_instance_id();
    prepared.posted_uuid = new_id;
    update_element_value(submission, "meta/instanceID", instance_value);
  }

  update_root_element_tag_and_attrib(submission, edit.asset_uid,
                                     {{"id", edit.asset_uid}, {"version", edit.version}});
  update_element_value(submission, "__version__", edit.latest_version);
  update_element_value(submission, "tallybox/uuid", edit.tallybox_uuid);

  // Sanitising every value of a submission costs more than the rest of its rewrite, and the map
  // only names cached files: most submissions have none.
  const std::optional<fs::path> cache_folder = cache_folder_of(original_uuid);
  const NameMap name_map =
      cache_folder ? get_xml_value_media_mapping(get_all_values_from_xml(submission)) : NameMap{};
  prepared.request =
      submission_post(serialize(submission), prepared.posted_uuid, cache_folder, name_map);
  return prepared;
}

// The result line of a post, its place in the failures file, and its status in the counts.
void report_post(Prepared& prepared, int status, bool quiet, std::vector<int>& results) {
  std::vector<std::string>& messages = prepared.messages;
  if (status == 201) {
    messages.push_back("✅ " + prepared.posted_uuid);
  } else if (status == 202) {
    messages.push_back("⚠️  " + prepared.posted_uuid);
  } else {
    messages.push_back("❌ " + prepared.posted_uuid);
    // The original identifier is what a retry of the last failures can find on the source.
    log_failure(prepared.original_uuid.empty() ? prepared.posted_uuid : prepared.original_uuid);
  }

  if (!quiet) {
    std::string line;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (!line.empty())
        line += " | ";
      line += *it;
    }
    std::cout << line << std::endl;
  }
  results.push_back(status);
}

// The submission whose post broke off (the server may or may not hold it) goes to the failure
// list, so that a retry of the last failures finds it.
void list_unposted(const std::string& original_uuid) {
  try {
    if (!original_uuid.empty())
      log_failure(original_uuid);
  } catch (const std::exception&) {
    // The failure that ended the run is the one to report.
  }
}

// Several posts at once; the lines, the failures file and the counts keep the page's order.
void post_in_order(WorkPool& pool, const std::vector<pugi::xml_node>& submissions,
                   const std::vector<std::string>& original_uuids, const EditData& edit, bool quiet,
                   bool regenerate, std::vector<int>& results) {
  std::vector<std::optional<Prepared>> prepared(submissions.size());
  const std::function<std::function<int()>(std::size_t)> start = [&](std::size_t i) {
    throw_if_interrupted();
    // The document is edited here, on this thread alone; a worker only sends.
    prepared[i] = prepare_submission(submissions[i], original_uuids[i], edit, regenerate);
    return std::function<int()>([request = std::move(prepared[i]->request)] {
      return static_cast<int>(Config::instance().send(request).status);
    });
  };
  const std::function<void(std::size_t, Outcome<int>&)> deliver = [&](std::size_t i,
                                                                      Outcome<int>& outcome) {
    if (outcome.value)
      report_post(*prepared[i], *outcome.value, quiet, results);
    else
      list_unposted(original_uuids[i]);
    prepared[i].reset();
  };
  run_in_order(pool, submissions.size(), start, deliver);
}

}  // namespace

std::vector<int> transfer_submissions(const std::vector<pugi::xml_node>& all_submissions_xml,
                                      const json& asset_data, bool quiet, bool regenerate) {
  std::vector<int> results;
  results.reserve(all_submissions_xml.size());
  const std::string edit_data = "the submission edit data";
  const EditData edit{required_text(asset_data, "asset_uid", edit_data),
                      required_text(asset_data, "version", edit_data),
                      required_text(asset_data, "__version__", edit_data),
                      required_text(asset_data, "tallybox_uuid", edit_data)};

  // Read before any rewrite: the identifiers that a retry of the last failures selects.
  std::vector<std::string> original_uuids;
  for (pugi::xml_node submission : all_submissions_xml) {
    std::string uuid;
    pugi::xml_node instance_id =
        first_child_element(first_child_element(submission, "meta"), "instanceID");
    if (instance_id)
      uuid = leading_text(instance_id);
    replace_all(uuid, "uuid:", "");
    original_uuids.push_back(std::move(uuid));
  }

  if (WorkPool* pool = Config::instance().pool) {
    post_in_order(*pool, all_submissions_xml, original_uuids, edit, quiet, regenerate, results);
    return results;
  }

  std::size_t index = 0;
  try {
    for (; index < all_submissions_xml.size(); ++index) {
      throw_if_interrupted();
      Prepared prepared =
          prepare_submission(all_submissions_xml[index], original_uuids[index], edit, regenerate);
      const int status = static_cast<int>(Config::instance().send(prepared.request).status);
      report_post(prepared, status, quiet, results);
    }
  } catch (...) {
    // The run ends here. The submission whose post broke off and the rest of the page go to the
    // failure list.
    for (; index < original_uuids.size(); ++index)
      list_unposted(original_uuids[index]);
    throw;
  }
  return results;
}

void log_failure(const std::string& _uuid) {
  if (!Config::instance().listed_failures.insert(_uuid).second)
    return;
  const fs::path location = Config::FAILURES_LOCATION();
  std::ofstream out(location, std::ios::app | std::ios::binary);
  out << _uuid << '\n';
  out.close();
  if (!out)
    throw Failure("Could not record a failed submission in " + path_utf8(location));
}

void print_stats(const std::vector<int>& results) {
  const auto success = std::count(results.begin(), results.end(), 201);
  const auto skip = std::count(results.begin(), results.end(), 202);
  const auto total = static_cast<long>(results.size());
  const auto fail = total - success - skip;
  std::cout << "🧮 " << total << "\t✅ " << success << "\t⚠️ " << skip << "\t❌ " << fail
            << std::endl;
}

}  // namespace mirava::xml
