#pragma once
// Submission transfer: the destination identity, the per-submission rewrite, serialisation,
// the multipart post, the result lines, the failure list and the counts.

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string>
#include <utility>
#include <vector>

#include "net/request.hpp"

namespace mirava::xml {

using json = nlohmann::ordered_json;
using NameMap = std::map<std::string, std::string>;

json get_submission_edit_data();
std::pair<std::string, std::string> get_info_from_deployed_versions();
json get_deployed_versions();
std::string format_date_string(const std::string& date_str);
std::string get_tallybox_uuid();

// The page's document; its root element is `doc.document_element()`.
pugi::xml_document get_src_submissions_xml(const std::string& xml_url);
// Parses an XML page body; a body that is not well-formed XML fails with the parser's error.
void parse_page(pugi::xml_document& doc, const std::string& body, const std::string& url);

std::vector<int> transfer_submissions(const std::vector<pugi::xml_node>& all_submissions_xml,
                                      const json& asset_data, bool quiet, bool regenerate);

void update_element_value(pugi::xml_node e, const std::string& path, const std::string& value);
// Gives `e` the tag and exactly the attributes `attrib`, in order; the namespace declarations it
// carried (`xmlns`, `xmlns:*`) follow them unchanged.
void update_root_element_tag_and_attrib(
    pugi::xml_node e, const std::string& tag,
    const std::vector<std::pair<std::string, std::string>>& attrib);
std::pair<std::string, std::string> generate_new_instance_id();
std::vector<std::string> get_all_values_from_xml(pugi::xml_node elem);
NameMap get_xml_value_media_mapping(const std::vector<std::string>& values);
// The files of a submission's cache folder as parts of its post, each named by the value the
// name map gives its file name, or by its own name when no value matches. Hidden and temporary
// files (names beginning with ".") and anything but regular files stay out; a symbolic link
// among them ends the run (media::refuse_link).
std::vector<http::Part> attachment_parts(const std::filesystem::path& folder,
                                         const NameMap& xml_value_media_map);
std::string serialize(pugi::xml_node elem);

void log_failure(const std::string& _uuid);
void print_stats(const std::vector<int>& results);

}  // namespace mirava::xml
