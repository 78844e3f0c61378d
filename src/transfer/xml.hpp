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

namespace mirava {
class Run;
}

namespace mirava::xml {

using json = nlohmann::ordered_json;
using NameMap = std::map<std::string, std::string>;

json get_submission_edit_data(const Run& run);
std::pair<std::string, std::string> get_info_from_deployed_versions(const Run& run);
json get_deployed_versions(const Run& run);
std::string format_date_string(const std::string& date_str);
std::string get_tallybox_uuid(const Run& run);

// The page's document; its root element is `doc.document_element()`.
pugi::xml_document get_src_submissions_xml(const Run& run, const std::string& xml_url);
// Parses an XML page body; a body that is not well-formed XML fails with the parser's error.
void parse_page(pugi::xml_document& doc, const std::string& body, const std::string& url);

// Posts a page's submissions: one status per submission, in the page's order. Failed posts, and
// those a stop or a failure leaves unposted, go to the run's failures file.
std::vector<int> transfer_submissions(Run& run, const std::vector<pugi::xml_node>& submissions,
                                      const json& asset_data, bool quiet, bool regenerate);
// The submission's instance identifier without its "uuid:" prefix; empty when it has none.
std::string instance_id_of(pugi::xml_node submission);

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
// name map gives its file name, or by its own name when no value matches. The downloads' own
// temporary files and anything but regular files stay out; a symbolic link
// among them ends the run (media::refuse_link).
std::vector<http::Part> attachment_parts(const std::filesystem::path& folder,
                                         const NameMap& xml_value_media_map);
std::string serialize(pugi::xml_node elem);

void print_stats(const std::vector<int>& results);

}  // namespace mirava::xml
