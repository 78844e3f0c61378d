// The name an attachment is stored under, from arbitrary bytes: valid UTF-8 made only of word
// characters, "-", "." and "_", never a path separator, and sanitising it again changes nothing.

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/text.hpp"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string name = mirava::get_valid_filename(input);

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    require(c >= 0, "the name is not valid UTF-8");
    require(c != '/' && c != '\\' && c != '\0' && c != ' ', "the name holds a separator or space");
  }
  require(mirava::get_valid_filename(name) == name, "sanitising the name again changed it");
  require(mirava::strip_whitespace(name) == name, "the name has white space at an end");
  return 0;
}
