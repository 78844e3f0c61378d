#pragma once
// Where the program keeps its own files (the log folder with the failures file, the window's
// configuration): the folder of the executable when the user can write there, as with a copy
// unpacked anywhere; otherwise, as with an installed copy, a folder of the user's own.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mirava {

// The name of the per-user folder, below the platform's place for such state.
inline constexpr const char* PER_USER_FOLDER_NAME = "mirava-duplicator";

enum class Platform { windows, macos, other };

// The platform this program was built for.
Platform this_platform();

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::filesystem::path>(const char* name)>;

// The per-user folder on `platform`: "%LOCALAPPDATA%\mirava-duplicator" on Windows,
// "~/Library/Application Support/mirava-duplicator" on macOS, and elsewhere
// "$XDG_STATE_HOME/mirava-duplicator", where an unset, empty or relative XDG_STATE_HOME means
// "~/.local/state". Empty when the platform names no base folder for this user.
std::filesystem::path per_user_folder(Platform platform, const EnvLookup& env,
                                      const std::filesystem::path& home_fallback = {});

// How the per-user folder of this platform is written in the help.
std::string per_user_folder_rule();

// The folder of the running executable, symbolic links resolved.
std::filesystem::path executable_folder();

// Whether this process may create files in `folder`, as the operating system decides for this
// very process: a read-only file system or mount refuses even the superuser, while the superuser
// may write into a folder whose mode forbids it to others. On POSIX systems nothing is written to
// find out; on Windows a hidden probe file is created and gone again when its handle closes.
bool can_create_files_in(const std::filesystem::path& folder);

// The program folder of this process: the executable's folder when files can be created in it,
// else the per-user folder (created by whoever first writes there). Decided at each call.
std::filesystem::path program_folder();

}  // namespace mirava
