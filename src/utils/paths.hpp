#pragma once
// The one way between UTF-8 text and a file-system path. Names from the server, the user and
// the configuration are UTF-8; the narrow std::filesystem::path(std::string) conversion reads
// them in the system's code page on Windows and garbles every non-ASCII name, so every path
// built from text, and every text shown or compared from a path, goes through these two.

#include <filesystem>
#include <string>
#include <string_view>

namespace mirava {

std::filesystem::path utf8_path(std::string_view text);
std::string path_utf8(const std::filesystem::path& path);

}  // namespace mirava
