// The rewrite of a submission for the destination: its identity, its version, its instance
// identifier, and the values that name its attachment files.

#include <array>
#include <cstdint>
#include <random>

#include "errors.hpp"
#include "transfer/xml.hpp"
#include "transfer/xml_tree.hpp"
#include "utils/text.hpp"

namespace mirava::xml {

namespace tree {

// CDATA counts as text alongside plain character data, so a value written as CDATA is read by
// leading_text and removed by set_leading_text like any other.
bool is_text_node(pugi::xml_node node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// Joins the text nodes that come before the first child element, skipping comments and processing
// instructions; text after that element is ignored. For example, <a>x<!--c-->y<b/>z</a> gives
// "xy".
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

// Only text nodes ahead of the first child element are removed; comments and child elements stay.
// An empty value leaves the element with no leading text at all.
void set_leading_text(pugi::xml_node e, const std::string& value) {
  for (pugi::xml_node child = e.first_child(); child && child.type() != pugi::node_element;) {
    pugi::xml_node next = child.next_sibling();
    if (is_text_node(child))
      e.remove_child(child);
    child = next;
  }
  if (value.empty())
    return;
  // The new text goes before every remaining child, so leading_text reads it back even when the
  // element also holds comments or child elements.
  pugi::xml_node text = e.first_child() ? e.insert_child_before(pugi::node_pcdata, e.first_child())
                                        : e.append_child(pugi::node_pcdata);
  text.set_value(value.c_str());
}

// The match is on the full name, prefix included, so <orx:meta> is not found under "meta".
pugi::xml_node first_child_element(pugi::xml_node e, const std::string& tag) {
  for (pugi::xml_node child = e.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && tag == child.name())
      return child;
  }
  return {};
}

// Always yields at least one part: "" gives one empty part, and "a//b" gives "a", "", "b".
// format_date_string relies on this count to reject dates with no 'T' or with several.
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

// An empty `what` would match at every position forever, hence the early return.
void replace_all(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty())
    return;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    // Skipping past the replacement keeps text inside `with` from being matched again, for example
    // when replacing "a" with "aa".
    at += with.size();
  }
}

// Compares only the part after the first colon, so "meta" and "orx:meta" both match "meta".
pugi::xml_node first_child_by_local_name(pugi::xml_node e, std::string_view local) {
  for (pugi::xml_node child = e.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element)
      continue;
    const std::string_view name = child.name();
    const auto colon = name.find(':');
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local)
      return child;
  }
  return {};
}

pugi::xml_node instance_id_element(pugi::xml_node submission) {
  // A submission without meta gives a null node here, and pugixml's lookups on a null node give
  // null again, so the result is simply null.
  return first_child_by_local_name(first_child_by_local_name(submission, "meta"), "instanceID");
}

}  // namespace tree

using namespace tree;

namespace {

// Walks depth first and records a parent's text after its children's. Past kMaxDepth it throws
// rather than recursing further.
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

}  // namespace

// Creates each missing step with the exact tag. On a submission with no meta, "meta/instanceID"
// appends <meta><instanceID> and then sets its text.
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
    // A declaration is skipped when one of the new attributes already has the same name, so the
    // element never carries that attribute twice.
    if (!e.attribute(name.c_str()))
      e.append_attribute(name.c_str()).set_value(value.c_str());
  }
}

std::pair<std::string, std::string> generate_new_instance_id() {
  // Each thread has its own engine, so posting threads share no generator state.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  std::array<unsigned char, 16> bytes{};
  // Two 64-bit draws fill the 16 bytes, low byte first.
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
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex layout.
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

// Keys are the file names derived from the values; when two values give the same name, the later
// value wins.
NameMap get_xml_value_media_mapping(const std::vector<std::string>& values) {
  NameMap map;
  for (const std::string& value : values)
    map[get_valid_filename(value)] = value;
  return map;
}

}  // namespace mirava::xml
