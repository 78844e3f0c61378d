/*
 * Creates the folder under the system temporary directory with mkdtemp, which replaces the
 * trailing XXXXXX with unique characters; a failure reports errno's text.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mirava::testing {

std::filesystem::path make_temp_dir(const std::string& tag) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("mirava-" + tag + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder " + pattern + ": " +
                             std::strerror(errno));
  }
  return pattern;
}

}  // namespace mirava::testing
