#include "utils/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>

namespace mirava {
namespace {

// White space as the server's own string trimming sees it: space separators and the
// characters whose bidirectional class is a separator or white space (tabs, line breaks...).
bool is_space(UChar32 c) {
  if (u_charType(c) == U_SPACE_SEPARATOR)
    return true;
  const auto bidi = u_charDirection(c);
  return bidi == U_WHITE_SPACE_NEUTRAL || bidi == U_BLOCK_SEPARATOR || bidi == U_SEGMENT_SEPARATOR;
}

bool is_word_char(UChar32 c) {
  if (c == '_')
    return true;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      break;
  }
  return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

struct CodePoint {
  UChar32 value;  // negative for an ill-formed sequence
  std::size_t begin;
  std::size_t end;
};

template <class Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    visit(CodePoint{c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i)});
  }
}

void append_utf8(std::string& out, UChar32 c) {
  uint8_t buffer[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buffer, n, U8_MAX_LENGTH, c, error);
  if (!error)
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

void write_json_text(const nlohmann::ordered_json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first)
        out += ", ";
      first = false;
      out += nlohmann::ordered_json(it.key()).dump(-1, ' ', true);
      out += ": ";
      write_json_text(it.value(), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first)
        out += ", ";
      first = false;
      write_json_text(element, out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  }
}

}  // namespace

std::string strip_whitespace(std::string_view text) {
  std::size_t first = text.size();
  std::size_t last = 0;
  for_each_code_point(text, [&](const CodePoint& cp) {
    if (cp.value >= 0 && is_space(cp.value))
      return;
    if (first == text.size())
      first = cp.begin;
    last = cp.end;
  });
  if (first == text.size())
    return {};
  return std::string(text.substr(first, last - first));
}

std::string get_valid_filename(std::string_view name) {
  const std::string trimmed = strip_whitespace(name);
  std::string out;
  out.reserve(trimmed.size());
  for_each_code_point(trimmed, [&](const CodePoint& cp) {
    const UChar32 c = cp.value;
    if (c < 0)
      return;  // bytes that are not UTF-8 are no characters at all
    if (c == ' ') {
      out += '_';
    } else if (c == '-' || c == '.' || is_word_char(c)) {
      append_utf8(out, c);
    }
  });
  return out;
}

std::string json_text(const nlohmann::ordered_json& value) {
  std::string out;
  write_json_text(value, out);
  return out;
}

bool is_plain_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0')
      return false;
  }
  return true;
}

std::string grouped(long long n) {
  const std::string digits = std::to_string(n < 0 ? -n : n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0)
      text += ',';
    text += digits[i];
  }
  return n < 0 ? "-" + text : text;
}

std::string time_left_text(double seconds) {
  if (!(seconds >= 60))
    return "less than a minute left";
  const long long minutes = std::llround(seconds / 60);
  if (minutes < 60)
    return "about " + std::to_string(minutes) + " min left";
  return "about " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) +
         " min left";
}

}  // namespace mirava
