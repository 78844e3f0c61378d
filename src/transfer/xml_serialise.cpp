// Serialising a submission as the collection service reads it: US-ASCII without a declaration,
// everything outside ASCII as decimal character references, ill-formed UTF-8 as U+FFFD.

#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "errors.hpp"
#include "transfer/xml.hpp"
#include "transfer/xml_tree.hpp"

namespace mirava::xml {

namespace {

using tree::kMaxDepth;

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

}  // namespace

std::string serialize(pugi::xml_node elem) {
  std::string out;
  out.reserve(4096);  // room for a typical submission, so that it is built without regrowing
  serialize_into(out, elem, 0);
  return out;
}

}  // namespace mirava::xml
