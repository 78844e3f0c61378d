#include "names.hpp"

#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace mirava::sandbox {
namespace {

// The server's rule, written as the character classes it is made of rather than as a function
// per character, so that it does not share the client's reading of the rule.

icu::UnicodeSet frozen_set(const char16_t* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(pattern), status);
  if (U_FAILURE(status)) {
    throw std::logic_error(std::string("bad character class: ") + u_errorName(status));
  }
  set.freeze();
  return set;
}

// What Python's str.strip() removes: category Zs, or a bidirectional class of white space,
// paragraph separator or segment separator.
const icu::UnicodeSet& python_space() {
  static const icu::UnicodeSet set = frozen_set(
      u"[\\p{General_Category=Space_Separator}"
      u"\\p{Bidi_Class=White_Space}"
      u"\\p{Bidi_Class=Paragraph_Separator}"
      u"\\p{Bidi_Class=Segment_Separator}]");
  return set;
}

// What survives `[^-\w.]` (Python's \w: letters, characters with a numeric type, "_"), plus the
// space, which becomes "_" afterwards.
const icu::UnicodeSet& kept() {
  static const icu::UnicodeSet set = frozen_set(
      u"[\\- . _ \\u0020"
      u"\\p{General_Category=Uppercase_Letter}"
      u"\\p{General_Category=Lowercase_Letter}"
      u"\\p{General_Category=Titlecase_Letter}"
      u"\\p{General_Category=Modifier_Letter}"
      u"\\p{General_Category=Other_Letter}"
      u"\\p{Numeric_Type=Decimal}"
      u"\\p{Numeric_Type=Digit}"
      u"\\p{Numeric_Type=Numeric}]");
  return set;
}

}  // namespace

// Both classes leave out U+FFFD, so a span treats a byte sequence that is not UTF-8 as a
// character that is neither white space nor kept.
std::string stored_file_name(std::string_view name) {
  const char* text = name.data();
  auto length = static_cast<int32_t>(name.size());
  const int32_t lead = python_space().spanUTF8(text, length, USET_SPAN_CONTAINED);
  text += lead;
  length -= lead;
  length = python_space().spanBackUTF8(text, length, USET_SPAN_CONTAINED);

  std::string out;
  while (length > 0) {
    const int32_t run = kept().spanUTF8(text, length, USET_SPAN_CONTAINED);
    out.append(text, static_cast<std::size_t>(run));
    const int32_t dropped = kept().spanUTF8(text + run, length - run, USET_SPAN_NOT_CONTAINED);
    text += run + dropped;
    length -= run + dropped;
  }
  std::replace(out.begin(), out.end(), ' ', '_');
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
