/*
 * Checks how the program picks its folder. per_user_folder gets the platform, an environment
 * lookup and a home folder from the user database as arguments, so every platform's rule runs here
 * on Linux without touching the real environment. can_create_files_in is compared with what really
 * happens when a file is created, for open, closed, missing and non-folder paths. Last,
 * program_folder must give the executable's own folder when files can be created there.
 */
#include "helpers/program_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "support/temp_dir.hpp"

namespace mirava {
namespace {
namespace fs = std::filesystem;

// env maps variable names to values, and an absent name means unset. home_fallback stands in for
// the user database home. An empty expected path means no folder can be chosen.
struct FolderCase {
  const char* name;
  Platform platform;
  std::map<std::string, std::string> env;
  fs::path home_fallback;
  fs::path expected;
};

// The cases show these rules. Elsewhere, XDG_STATE_HOME is used only when it is set, non-empty and
// absolute; otherwise the state folder comes from HOME, and from the fallback when HOME is missing
// or relative. macOS ignores XDG_STATE_HOME. Windows reads only LOCALAPPDATA, so HOME alone gives
// nothing.
TEST(ProgramFolder, PerUserFolderFollowsEachPlatformsConvention) {
  // Windows paths are written here as POSIX absolute paths, since the test runs on Linux.
  const std::vector<FolderCase> cases = {
      {"xdg set",
       Platform::other,
       {{"XDG_STATE_HOME", "/x/state"}, {"HOME", "/home/u"}},
       {},
       "/x/state/mirava-duplicator"},
      {"xdg unset",
       Platform::other,
       {{"HOME", "/home/u"}},
       {},
       "/home/u/.local/state/mirava-duplicator"},
      {"xdg empty",
       Platform::other,
       {{"XDG_STATE_HOME", ""}, {"HOME", "/home/u"}},
       {},
       "/home/u/.local/state/mirava-duplicator"},
      {"xdg relative",
       Platform::other,
       {{"XDG_STATE_HOME", "state"}, {"HOME", "/home/u"}},
       {},
       "/home/u/.local/state/mirava-duplicator"},
      {"home from the user database",
       Platform::other,
       {},
       "/home/pw",
       "/home/pw/.local/state/mirava-duplicator"},
      {"relative home",
       Platform::other,
       {{"HOME", "u"}},
       "/home/pw",
       "/home/pw/.local/state/mirava-duplicator"},
      {"no home at all", Platform::other, {}, {}, {}},
      {"macos",
       Platform::macos,
       {{"HOME", "/Users/u"}, {"XDG_STATE_HOME", "/x"}},
       {},
       "/Users/u/Library/Application Support/mirava-duplicator"},
      {"windows",
       Platform::windows,
       {{"LOCALAPPDATA", "/c/Users/u/AppData/Local"}},
       {},
       "/c/Users/u/AppData/Local/mirava-duplicator"},
      {"windows without LOCALAPPDATA", Platform::windows, {{"HOME", "/home/u"}}, {}, {}},
  };
  for (const FolderCase& c : cases) {
    // Returning nullopt only for names absent from the map keeps "unset" apart from "set to
    // empty", as the "xdg empty" case needs.
    const EnvLookup env = [&](const char* name) -> std::optional<fs::path> {
      const auto it = c.env.find(name);
      if (it == c.env.end())
        return std::nullopt;
      return fs::path(it->second);
    };
    EXPECT_EQ(per_user_folder(c.platform, env, c.home_fallback), c.expected) << c.name;
  }
}

// The answer must be what actually happens when a file is created there, for whoever runs the
// test: the superuser writes into a folder whose mode forbids it, anyone else does not.
TEST(ProgramFolder, WritabilityIsWhatCreatingAFileFinds) {
  const fs::path root = testing::make_temp_dir("program-folder");
  const fs::path open_folder = root / "open";
  const fs::path closed_folder = root / "closed";
  fs::create_directories(open_folder);
  fs::create_directories(closed_folder);
  // The closed folder may be read and entered but has no write bit for anyone.
  fs::permissions(closed_folder, fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  for (const fs::path& folder : {open_folder, closed_folder}) {
    const bool answer = can_create_files_in(folder);
    const fs::path probe = folder / "probe";
    // With O_CREAT | O_EXCL the call succeeds only when it makes a new file, so fd >= 0 is the
    // reference answer for this user.
    const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd >= 0) {
      ::close(fd);
      // The probe is removed right away, so the folder is left as it was.
      fs::remove(probe);
    }
    EXPECT_EQ(answer, fd >= 0) << folder;
  }
  EXPECT_TRUE(can_create_files_in(open_folder));
  // A path that does not exist, and a regular file, both count as places where no file can be
  // created.
  EXPECT_FALSE(can_create_files_in(root / "missing"));
  std::ofstream(root / "a-file") << "x";
  EXPECT_FALSE(can_create_files_in(root / "a-file"));
  // The owner gets full rights back on the closed folder before the whole temporary tree is
  // removed.
  fs::permissions(closed_folder, fs::perms::owner_all);
  fs::remove_all(root);
}

TEST(ProgramFolder, AWritableExecutableFolderIsTheProgramFolder) {
  // The test executable lies in the build folder, which the build could write into.
  const fs::path own = executable_folder();
  // The check is an ASSERT: if the build folder cannot take files, the choice made by
  // program_folder differs and the next checks would not apply.
  ASSERT_TRUE(can_create_files_in(own));
  EXPECT_EQ(program_folder(), own);
  // The folder found must be the one that holds the unit_tests executable itself.
  EXPECT_TRUE(fs::exists(own / "unit_tests")) << own;
}

}  // namespace
}  // namespace mirava
