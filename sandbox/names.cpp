#include "names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace mirava::sandbox {
namespace {

// The server trims with Python's notion of white space: general category Zs or a bidirectional
// class of white space, paragraph or segment separator.
bool is_python_space(UChar32 c) {
  if (u_charType(c) == U_SPACE_SEPARATOR) {
    return true;
  }
  const auto direction = u_charDirection(c);
  return direction == U_WHITE_SPACE_NEUTRAL || direction == U_BLOCK_SEPARATOR ||
         direction == U_SEGMENT_SEPARATOR;
}

bool is_word_char(UChar32 c) {
  if (c == '_') {
    return true;
  }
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

std::vector<UChar32> decode_utf8(std::string_view text) {
  std::vector<UChar32> out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0) {
      out.push_back(c);
    }
  }
  return out;
}

void append_utf8(std::string& out, UChar32 c) {
  std::array<uint8_t, U8_MAX_LENGTH> buffer{};
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer.data(), length, U8_MAX_LENGTH, c, error);
  if (!error) {
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
  }
}

}  // namespace

std::string stored_file_name(std::string_view name) {
  const std::vector<UChar32> chars = decode_utf8(name);
  auto first = chars.begin();
  auto last = chars.end();
  while (first != last && is_python_space(*first)) {
    ++first;
  }
  while (last != first && is_python_space(*(last - 1))) {
    --last;
  }
  std::string out;
  for (auto it = first; it != last; ++it) {
    const UChar32 c = *it == ' ' ? '_' : *it;
    if (c == '-' || c == '.' || is_word_char(c)) {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string guess_mimetype(std::string_view filename) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"wav", "audio/x-wav"},
      {"ogg", "audio/ogg"},
      {"amr", "audio/amr"},
      {"3gp", "video/3gpp"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"pdf", "application/pdf"},
      {"csv", "text/csv"},
      {"txt", "text/plain"},
      {"xml", "application/xml"},
      {"json", "application/json"},
      {"geojson", "application/geo+json"},
      {"zip", "application/zip"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xls", "application/vnd.ms-excel"}};
  const auto dot = filename.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension(filename.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [ext, type] : kTypes) {
      if (ext == extension) {
        return std::string(type);
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace mirava::sandbox
