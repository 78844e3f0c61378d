// Reading submission XML: the form it names, its instance identifier and its answers as the
// flattened fields of the JSON record. The stored text itself is never re-serialised.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mirava::sandbox {

using Json = nlohmann::ordered_json;

struct SubmissionXml {
  std::string xml;          // the text as received, without XML declaration or outer white space
  std::string form_id;      // the root element's `id` attribute ("" when absent)
  std::string instance_id;  // text of meta/instanceID ("" when absent)
  Json answers;             // "group/question": "text", repeats as lists of such records
};

// The text without byte-order mark, XML declaration and leading or trailing white space.
std::string_view strip_xml_declaration(std::string_view text);

// Parses a submission; nullopt with `error` set when the text is not well-formed XML.
std::optional<SubmissionXml> read_submission_xml(std::string_view text, std::string& error);

// "uuid:abc" -> "abc"; any other text unchanged.
std::string uuid_from_instance_id(std::string_view instance_id);

}  // namespace mirava::sandbox
