/*
 * Case-insensitive comparison, whitespace trimming and header lookup, all on string views over the
 * caller's text.
 */
#pragma once
// Small text helpers for header lines, shared by the exchange and the request policy.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "net/request.hpp"

namespace mirava::http::detail {

// Bytes are cast to unsigned char before tolower because a negative char, such as a UTF-8 byte, is
// undefined input to it. Strings of different lengths are unequal at once.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The view returned points into the caller's text, so it must not outlive it.
inline std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

// Returns the first header whose name matches in any case, or nullptr. Later headers of the same
// name are never seen.
inline const std::string* find_header(const Fields& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals(key, name))
      return &value;
  return nullptr;
}

}  // namespace mirava::http::detail
