#pragma once
// Reading addresses as the server saw them.

#include <string>

namespace mirava::testing {

// Decodes %XX escapes (and nothing else: "+" stays "+").
inline std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace mirava::testing
