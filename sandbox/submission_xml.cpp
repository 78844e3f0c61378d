/*
 * Parses submission XML with pugixml and turns it into a SubmissionXml. read_submission_xml
 * refuses text that pugixml cannot parse or that has no root element. It then walks the tree with
 * check_namespaces to refuse prefixes that no enclosing element declares. Finally it keeps the
 * original text without declaration and outer white space, reads the root's id attribute and
 * meta/instanceID, and flattens the element tree into answers. Elements are matched by local name
 * throughout, so a namespace prefix never changes what is found.
 */
#include "submission_xml.hpp"

#include <map>
#include <pugixml.hpp>
#include <vector>

namespace mirava::sandbox {
namespace {

bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Tags are compared without their namespace prefix: "orx:meta" is "meta".
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Returns the first matching element child, skipping text nodes. When there is none it returns an
// empty node, which tests false.
pugi::xml_node child_by_local_name(const pugi::xml_node& parent, std::string_view name) {
  for (auto child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && local_name(child) == name) {
      return child;
    }
  }
  return {};
}

bool has_element_children(const pugi::xml_node& node) {
  for (auto child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) {
      return true;
    }
  }
  return false;
}

// Joins the plain text and CDATA children, so <q>a<![CDATA[b]]></q> gives "ab". Text inside nested
// elements is not included.
std::string leaf_text(const pugi::xml_node& node) {
  std::string text;
  for (auto child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

// Groups become path prefixes; a group that occurs more than once among its siblings is a repeat
// and becomes a list of records; empty answers are left out, as the server does.
void flatten(const pugi::xml_node& element, const std::string& prefix, Json& out) {
  // Repeats can only be recognised once all siblings are counted, so this first pass runs before
  // anything is written.
  std::map<std::string_view, int> occurrences;
  for (auto child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) {
      ++occurrences[local_name(child)];
    }
  }
  for (auto child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) {
      continue;
    }
    const std::string path = prefix + std::string(local_name(child));
    if (has_element_children(child)) {
      // Two sibling <rep> groups, each holding <q>x</q>, give "rep": [{"rep/q": "x"}, {"rep/q":
      // "x"}]. Each record keeps the full path prefix. A group that occurs once is merged straight
      // into out.
      if (occurrences[local_name(child)] > 1) {
        Json item = Json::object();
        flatten(child, path + "/", item);
        Json& list = out[path];
        if (!list.is_array()) {
          list = Json::array();
        }
        list.push_back(std::move(item));
      } else {
        flatten(child, path + "/", out);
      }
    } else if (std::string text = leaf_text(child); !text.empty()) {
      // A leaf name that occurs twice among its siblings is assigned twice, so the last text wins.
      // Keys follow document order because Json keeps insertion order.
      out[path] = std::move(text);
    }
  }
}

// The prefix of a qualified name: "" for none. A name with an empty prefix or local part, or with
// more than one colon, is not a qualified name at all.
bool split_qualified_name(std::string_view name, std::string_view& prefix) {
  // For example, "a:b" gives prefix "a" and "b" gives "", both accepted; ":b", "a:" and "a:b:c"
  // are refused.
  const auto colon = name.find(':');
  if (colon == std::string_view::npos) {
    prefix = {};
    return true;
  }
  prefix = name.substr(0, colon);
  return colon != 0 && colon + 1 < name.size() &&
         name.find(':', colon + 1) == std::string_view::npos;
}

// A namespace-aware parser refuses a document that uses a prefix no enclosing element declares:
// its elements and attributes belong to no namespace that can be named. `in_scope` holds the
// prefixes declared on the element's ancestors ("xml" is bound everywhere).
bool check_namespaces(const pugi::xml_node& element, std::vector<std::string_view>& in_scope,
                      std::string& error) {
  // in_scope works as a stack. Declarations on this element are pushed before its own name and
  // attributes are checked, so an element may use a prefix it declares itself.
  const std::size_t outer = in_scope.size();
  for (auto a = element.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    if (name.substr(0, 6) != "xmlns:") {
      continue;
    }
    const std::string_view declared = name.substr(6);
    if (declared.empty() || declared.find(':') != std::string_view::npos) {
      error = "malformed namespace declaration `" + std::string(name) + "`";
      return false;
    }
    // An empty value is refused only for a prefixed declaration; a plain xmlns attribute is not
    // examined here.
    if (*a.value() == '\0') {
      error = "the prefix `" + std::string(declared) + "` is declared with an empty namespace";
      return false;
    }
    in_scope.push_back(declared);
  }
  const auto bound = [&in_scope](std::string_view prefix) {
    if (prefix.empty() || prefix == "xml") {
      return true;
    }
    for (const auto& p : in_scope) {
      if (p == prefix) {
        return true;
      }
    }
    return false;
  };
  std::string_view prefix;
  if (!split_qualified_name(element.name(), prefix) || !bound(prefix)) {
    error = "the element `" + std::string(element.name()) + "` has an unbound or malformed prefix";
    return false;
  }
  for (auto a = element.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    // Declarations are skipped here because they were handled in the first loop, and they bind
    // prefixes rather than use them.
    if (name == "xmlns" || name.substr(0, 6) == "xmlns:") {
      continue;
    }
    if (!split_qualified_name(name, prefix) || !bound(prefix)) {
      error = "the attribute `" + std::string(name) + "` of `" + std::string(element.name()) +
              "` has an unbound or malformed prefix";
      return false;
    }
  }
  for (auto child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && !check_namespaces(child, in_scope, error)) {
      return false;
    }
  }
  // Popping back to the outer size keeps this element's declarations from reaching its siblings.
  in_scope.resize(outer);
  return true;
}

}  // namespace

std::string_view strip_xml_declaration(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    text.remove_prefix(3);
  }
  while (!text.empty() && is_xml_space(text.front())) {
    text.remove_prefix(1);
  }
  // Requiring white space or '?' after "<?xml" keeps processing instructions such as
  // "<?xml-stylesheet" in the text.
  if (text.substr(0, 5) == "<?xml" && text.size() > 5 &&
      (is_xml_space(text[5]) || text[5] == '?')) {
    const auto end = text.find("?>");
    // A declaration with no closing "?>" removes the rest of the text, leaving it empty.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
  }
  while (!text.empty() && is_xml_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_xml_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<SubmissionXml> read_submission_xml(std::string_view text, std::string& error) {
  pugi::xml_document doc;
  const auto result = doc.load_buffer(text.data(), text.size(), pugi::parse_default);
  if (!result) {
    // The error names pugixml's description and the byte offset where parsing stopped.
    error = std::string(result.description()) + " at offset " + std::to_string(result.offset);
    return std::nullopt;
  }
  const pugi::xml_node root = doc.document_element();
  if (!root) {
    error = "no root element";
    return std::nullopt;
  }
  std::vector<std::string_view> in_scope;
  if (!check_namespaces(root, in_scope, error)) {
    return std::nullopt;
  }
  SubmissionXml out;
  // The stored text comes from the input itself, not from the parsed tree.
  out.xml = std::string(strip_xml_declaration(text));
  out.form_id = root.attribute("id").value();
  // meta is looked up only among the root's direct children.
  if (const auto meta = child_by_local_name(root, "meta")) {
    if (const auto instance = child_by_local_name(meta, "instanceID")) {
      out.instance_id = leaf_text(instance);
    }
  }
  out.answers = Json::object();
  flatten(root, "", out.answers);
  return out;
}

std::string uuid_from_instance_id(std::string_view instance_id) {
  // Only the exact lowercase prefix "uuid:" is removed.
  if (instance_id.substr(0, 5) == "uuid:") {
    instance_id.remove_prefix(5);
  }
  return std::string(instance_id);
}

}  // namespace mirava::sandbox
