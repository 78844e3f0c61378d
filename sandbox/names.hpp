// File names as the server stores them.
#pragma once

#include <string>
#include <string_view>

namespace mirava::sandbox {

// The name under which an uploaded attachment is stored: white space (as Python's str.isspace
// knows it) trimmed at both ends, spaces turned into "_", and every character dropped that is not
// "-", "." or a word character (letters of categories Lu, Ll, Lt, Lm, Lo, characters with a
// numeric type, "_"). Invalid UTF-8 sequences are dropped too.
std::string stored_file_name(std::string_view name);

// A plausible media type from the name's extension, "application/octet-stream" otherwise.
std::string guess_mimetype(std::string_view filename);

}  // namespace mirava::sandbox
