#include "utils/paths.hpp"

namespace mirava {

std::filesystem::path utf8_path(std::string_view text) {
  std::u8string u8(text.size(), u8'\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    u8[i] = static_cast<char8_t>(text[i]);
  return std::filesystem::path(u8);
}

std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace mirava
