// Private temporary folders for tests that run side by side.
#pragma once

#include <filesystem>
#include <string>

namespace mirava::testing {

// Creates a new, empty folder of its own under the system's temporary folder (/tmp), its name
// beginning with "mirava-{tag}-". The caller removes it.
std::filesystem::path make_temp_dir(const std::string& tag);

}  // namespace mirava::testing
