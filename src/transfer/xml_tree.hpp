#pragma once
// What the rewrite, the serialiser and the post of submissions share about element trees.

#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace mirava::xml::tree {

// Submissions are trees of a form's groups and repeats; anything deeper than this is not a
// submission and would only exhaust the stack of the recursive walks.
inline constexpr int kMaxDepth = 1000;

bool is_text_node(pugi::xml_node node);
// An element's text: the character data before its first child element.
std::string leading_text(pugi::xml_node e);
void set_leading_text(pugi::xml_node e, const std::string& value);
pugi::xml_node first_child_element(pugi::xml_node e, const std::string& tag);
// The first child element whose local name is `local`, whatever prefix binds it ("meta" finds
// <meta> and <orx:meta> alike).
pugi::xml_node first_child_by_local_name(pugi::xml_node e, std::string_view local);
// The submission's meta/instanceID element, whatever prefixes its client wrote; none when absent.
pugi::xml_node instance_id_element(pugi::xml_node submission);
std::vector<std::string> split(const std::string& text, char separator);
void replace_all(std::string& text, const std::string& what, const std::string& with);

}  // namespace mirava::xml::tree
