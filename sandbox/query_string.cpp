/*
 * Decodes and re-encodes query strings: parse splits raw text into an ordered list of decoded name
 * and value pairs, get and with read and copy that list, and encode_sorted turns it back into text
 * through form_encode.
 */
#include "query_string.hpp"

#include <algorithm>

namespace mirava::sandbox {
namespace {

// The value of one hex digit in either case, or -1 for any other character, which lets
// percent_decode leave a malformed escape as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape needs two hex digits after the "%", otherwise the "%" is copied as it is: "%41"
    // gives "A" while "%4" and "%zz" stay unchanged. Decoded bytes are not checked as UTF-8.
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

QueryString QueryString::parse(std::string_view raw) {
  QueryString query;
  std::size_t start = 0;
  // Using <= lets the piece after the last separator be read. Empty pieces, as in "a=1&&b=2" or an
  // empty string, are skipped, and a piece without "=" gets an empty value.
  while (start <= raw.size()) {
    std::size_t end = raw.find_first_of("&;", start);
    if (end == std::string_view::npos) {
      end = raw.size();
    }
    const std::string_view piece = raw.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      query.items_.emplace_back(percent_decode(name, true), percent_decode(value, true));
    }
    start = end + 1;
  }
  return query;
}

std::optional<std::string> QueryString::get(std::string_view name) const {
  // Searching from the back makes the last repeat win: "limit=5&limit=10" gives "10".
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->first == name) {
      return it->second;
    }
  }
  return std::nullopt;
}

QueryString QueryString::with(std::string_view name, std::optional<std::string> value) const {
  QueryString out;
  bool placed = false;
  // The replacement takes the place of the first matching item and later matches are dropped; a
  // name not yet present is appended at the end.
  for (const auto& item : items_) {
    if (item.first != name) {
      out.items_.push_back(item);
    } else if (!placed && value) {
      out.items_.emplace_back(item.first, *value);
      placed = true;
    }
  }
  if (!placed && value) {
    out.items_.emplace_back(std::string(name), *value);
  }
  return out;
}

std::string QueryString::encode_sorted() const {
  auto items = items_;
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : items) {
    if (!out.empty()) {
      out += '&';
    }
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

}  // namespace mirava::sandbox
