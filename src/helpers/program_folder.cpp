#include "helpers/program_folder.hpp"

#include <cstdlib>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <vector>
#endif
#endif

namespace mirava {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> environment(const char* name) {
#if defined(_WIN32)
  // The wide form, so that a user name outside the ANSI code page survives.
  std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wide.c_str());
#else
  const char* value = std::getenv(name);
#endif
  if (!value)
    return std::nullopt;
  return fs::path(value);
}

fs::path home_from_user_database() {
#if defined(_WIN32)
  return {};
#else
  const passwd* entry = getpwuid(getuid());
  if (!entry || !entry->pw_dir)
    return {};
  return fs::path(entry->pw_dir);
#endif
}

}  // namespace

Platform this_platform() {
#if defined(_WIN32)
  return Platform::windows;
#elif defined(__APPLE__)
  return Platform::macos;
#else
  return Platform::other;
#endif
}

fs::path per_user_folder(Platform platform, const EnvLookup& env, const fs::path& home_fallback) {
  // Only an absolute base is trusted: a relative one would move with the working directory.
  const auto absolute_value = [&](const char* name) -> fs::path {
    const std::optional<fs::path> value = env(name);
    if (!value || value->empty() || !value->is_absolute())
      return {};
    return *value;
  };
  if (platform == Platform::windows) {
    const fs::path base = absolute_value("LOCALAPPDATA");
    return base.empty() ? fs::path() : base / PER_USER_FOLDER_NAME;
  }
  fs::path home = absolute_value("HOME");
  if (home.empty())
    home = home_fallback;
  if (platform == Platform::macos) {
    if (home.empty())
      return {};
    return home / "Library" / "Application Support" / PER_USER_FOLDER_NAME;
  }
  fs::path base = absolute_value("XDG_STATE_HOME");
  if (base.empty()) {
    if (home.empty())
      return {};
    base = home / ".local" / "state";
  }
  return base / PER_USER_FOLDER_NAME;
}

std::string per_user_folder_rule() {
  switch (this_platform()) {
    case Platform::windows:
      return std::string("%LOCALAPPDATA%\\") + PER_USER_FOLDER_NAME;
    case Platform::macos:
      return std::string("~/Library/Application Support/") + PER_USER_FOLDER_NAME;
    case Platform::other:
      break;
  }
  return std::string("$XDG_STATE_HOME/") + PER_USER_FOLDER_NAME + " (default ~/.local/state/" +
         PER_USER_FOLDER_NAME + ")";
}

fs::path executable_folder() {
  std::error_code ec;
#if defined(_WIN32)
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0)
      break;
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::weakly_canonical(fs::path(buffer), ec).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
  return fs::current_path();
#elif defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0)
    return fs::current_path();
  return fs::weakly_canonical(fs::path(buffer.data()), ec).parent_path();
#else
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return fs::current_path();
  return fs::weakly_canonical(exe, ec).parent_path();
#endif
}

bool can_create_files_in(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return false;
#if defined(_WIN32)
  // A folder's read-only attribute means nothing on Windows and its access rules are hard to
  // evaluate by hand, so the one dependable answer is to try.
  const fs::path probe = folder / ".mirava-write-probe.tmp";
  HANDLE handle = CreateFileW(
      probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_EXISTS;
  CloseHandle(handle);
  return true;
#else
  // Creating an entry needs both write and search permission on the folder.
  return access(folder.c_str(), W_OK | X_OK) == 0;
#endif
}

fs::path program_folder() {
  const fs::path own = executable_folder();
  if (can_create_files_in(own))
    return own;
  const fs::path per_user =
      per_user_folder(this_platform(), environment, home_from_user_database());
  // Without a per-user folder the executable's folder stays the answer, and creating the log
  // folder there fails with a message that names it.
  return per_user.empty() ? own : per_user;
}

}  // namespace mirava
