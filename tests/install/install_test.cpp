// The installed programs, as a package or `cmake --install` lays them out: every file in its
// place, and a mirava-transfer in a folder it cannot write to keeps its failures file in the
// user's own folder, where --last-failed finds it again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"

namespace mirava::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::string kFailing = "00000000-0000-4000-8000-000000000002";

std::string submission_xml(int n) {
  return "<aSrc id=\"aSrc\" version=\"vS1\"><q>answer " + std::to_string(n) +
         "</q><meta><instanceID>uuid:00000000-0000-4000-8000-00000000000" + std::to_string(n) +
         "</instanceID></meta></aSrc>";
}

json seed() {
  const json version = {{"uid", "vS1"},
                        {"content", {{"survey", json::array()}}},
                        {"date_deployed", "2024-01-02T03:04:05.000000Z"}};
  json src = {{"uid", "aSrc"},    {"owner", "alice"},      {"name", "Source"},
              {"form_uuid", "f"}, {"versions", {version}}, {"submissions", json::array()}};
  for (int n = 1; n <= 3; ++n)
    src["submissions"].push_back({{"xml", submission_xml(n)}});
  json dst = {{"uid", "aDst"},
              {"owner", "bob"},
              {"name", "Destination"},
              {"form_uuid", "g"},
              {"versions",
               {{{"uid", "vD1"},
                 {"content", {{"survey", json::array()}}},
                 {"date_deployed", "2024-05-14T08:03:51.217000Z"}}}}};
  return {{"accounts",
           {{{"username", "alice"}, {"token", "tok-alice"}},
            {{"username", "bob"}, {"token", "tok-bob"}}}},
          {"projects", {src, dst}}};
}

std::set<std::string> dest_uuids(const json& state) {
  std::set<std::string> uuids;
  for (const json& project : state.at("projects")) {
    if (project.at("uid") == "aDst") {
      for (const json& submission : project.at("submissions"))
        uuids.insert(submission.at("_uuid").get<std::string>());
    }
  }
  return uuids;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool can_create_a_file(const fs::path& folder) {
  const fs::path probe = folder / "probe";
  const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (fd < 0)
    return false;
  ::close(fd);
  fs::remove(probe);
  return true;
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("install");
    prefix_ = root_ / "prefix";
    const ProcessResult install = run_process(
        {MIRAVA_CMAKE, "--install", MIRAVA_BUILD_DIR, "--prefix", prefix_.string()}, root_);
    ASSERT_EQ(install.status, 0) << install.out << install.err;
  }
  void TearDown() override {
    if (bound_)
      umount2((prefix_ / "bin").c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::permissions(prefix_ / "bin", fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }

  // Makes the installed bin folder one that this user cannot write to, as /usr/bin is to a
  // user. The superuser ignores a folder's mode, so for it the folder becomes a read-only bind
  // mount in a mount namespace of this test's own (gone when the test process ends).
  void make_bin_unwritable() {
    const fs::path bin = prefix_ / "bin";
    if (geteuid() != 0) {
      fs::permissions(bin,
                      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
      return;
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "cannot make a mount namespace here: " << std::strerror(errno);
    if (mount(bin.c_str(), bin.c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
    bound_ = true;
    if (mount(nullptr, bin.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      GTEST_SKIP() << "cannot make a bind mount read-only here: " << std::strerror(errno);
  }

  fs::path root_;
  fs::path prefix_;
  bool bound_ = false;
};

TEST_F(Installed, EveryFileIsInItsPlace) {
  std::vector<std::string> expected = {
      "bin/mirava-transfer",
      "bin/mirava-sandbox",
      "share/man/man1/mirava-transfer.1.gz",
      "share/doc/mirava-duplicator/README.md",
      "share/doc/mirava-duplicator/copyright",
      "share/doc/mirava-duplicator/changelog.Debian.gz",
      "share/mirava-sandbox/demo-seed.json",
      "share/doc/mirava-sandbox/README",
      "share/doc/mirava-sandbox/copyright",
      "share/doc/mirava-sandbox/changelog.Debian.gz",
  };
#ifdef MIRAVA_WITH_GUI
  for (const char* path : {"bin/mirava-duplicator", "share/applications/mirava-duplicator.desktop",
                           "share/man/man1/mirava-duplicator.1.gz",
                           "share/icons/hicolor/scalable/apps/mirava-duplicator.svg"})
    expected.push_back(path);
  for (const char* size : {"16", "32", "48", "64", "128", "256"}) {
    expected.push_back(std::string("share/icons/hicolor/") + size + "x" + size +
                       "/apps/mirava-duplicator.png");
  }
  // A PNG of the size its folder names (IHDR: width and height, big-endian).
  const std::string png =
      read_text(prefix_ / "share/icons/hicolor/48x48/apps/mirava-duplicator.png");
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x30\0\0\0\x30", 8));
#endif
  for (const std::string& path : expected)
    EXPECT_TRUE(fs::is_regular_file(prefix_ / path)) << path;
  for (const char* exe : {"bin/mirava-transfer", "bin/mirava-sandbox"})
    EXPECT_EQ(access((prefix_ / exe).c_str(), X_OK), 0) << exe;
}

TEST_F(Installed, TheManualPageDescribesEveryOptionOfTheHelp) {
  const ProcessResult help = run_process({(prefix_ / "bin/mirava-transfer").string(), "-h"}, root_);
  ASSERT_EQ(help.status, 0);
  const ProcessResult man = run_process(
      {"/bin/gzip", "-dc", (prefix_ / "share/man/man1/mirava-transfer.1.gz").string()}, root_);
  ASSERT_EQ(man.status, 0) << man.err;
  // roff writes a dash as "\-".
  std::string page;
  for (std::size_t i = 0; i < man.out.size(); ++i) {
    if (man.out.compare(i, 2, "\\-") == 0)
      ++i;
    page.push_back(man.out[i]);
  }
  std::istringstream lines(help.out);
  int options = 0;
  for (std::string line; std::getline(lines, line);) {
    // "  -l LIMIT, --limit LIMIT": the short and the long form.
    if (line.rfind("  -", 0) != 0)
      continue;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (word.back() == ',')
        word.pop_back();
      if (word.rfind("-", 0) == 0) {
        EXPECT_NE(page.find("fB" + word + "\\fR"), std::string::npos) << word;
        ++options;
      }
    }
  }
  // Nineteen options and -h, each in a short and a long form, --no-progress, long only, and the
  // options that other options' help names on their own line: --check (in --check-files'),
  // --analysis-data (in --check's) and --migrate (in --dry-run's).
  EXPECT_EQ(options, 44);
  EXPECT_NE(page.find("mirava-duplicator"), std::string::npos);
  EXPECT_NE(page.find(".SH FILES"), std::string::npos);
}

// The copyright file in Debian's machine-readable format and a changelog whose latest entry is
// this version, compressed without a name or a time, in the documentation folder of each package.
TEST_F(Installed, EachPackageCarriesTheCopyrightAndTheChangelogOfThisVersion) {
  for (const char* package : {"mirava-duplicator", "mirava-sandbox"}) {
    const fs::path doc = prefix_ / "share/doc" / package;
    const std::string copyright = read_text(doc / "copyright");
    EXPECT_EQ(
        copyright.rfind(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
        0u)
        << package;
    EXPECT_NE(copyright.find("\nFiles: *\nCopyright: 2026 Mirava Project Duplicator developers\n"
                             "License: MIT\n"),
              std::string::npos)
        << copyright;
    EXPECT_NE(copyright.find("\nLicense: MIT\n Permission is hereby granted"), std::string::npos)
        << copyright;

    const std::string gz = read_text(doc / "changelog.Debian.gz");
    ASSERT_GE(gz.size(), 10u) << package;
    // Header: no file name (FLG bit 3) and a zero time, as gzip -n writes it.
    EXPECT_EQ(gz[3] & 0x08, 0) << package;
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << package;
    const ProcessResult changelog =
        run_process({"/bin/gzip", "-dc", (doc / "changelog.Debian.gz").string()}, root_);
    ASSERT_EQ(changelog.status, 0) << changelog.err;
    EXPECT_EQ(changelog.out.rfind("mirava-duplicator (" + std::string(MIRAVA_VERSION) + ") ", 0),
              0u)
        << changelog.out;
  }
}

// The sandbox package says what its demo seed holds: every account's username and API token and
// every project's UID and name, in --help and in its README, with a config.json whose source is a
// project of the account whose token it gives, on the ports of the command shown.
TEST_F(Installed, TheSandboxHelpAndReadmeNameWhatTheDemoSeedHolds) {
  const fs::path seed_path = prefix_ / "share/mirava-sandbox/demo-seed.json";
  const json seed = json::parse(read_text(seed_path));
  ASSERT_FALSE(seed.at("accounts").empty());
  ASSERT_FALSE(seed.at("projects").empty());
  const ProcessResult help =
      run_process({(prefix_ / "bin/mirava-sandbox").string(), "--help"}, root_);
  ASSERT_EQ(help.status, 0) << help.err;
  // The installed copy names the seed installed beside it.
  EXPECT_NE(help.out.find(fs::canonical(seed_path).string()), std::string::npos) << help.out;

  const std::string readme = read_text(prefix_ / "share/doc/mirava-sandbox/README");
  for (const auto& [where, text] : {std::pair{"--help", help.out}, std::pair{"README", readme}}) {
    for (const json& account : seed.at("accounts")) {
      EXPECT_NE(text.find(account.at("username").get<std::string>()), std::string::npos) << where;
      EXPECT_NE(text.find(account.at("token").get<std::string>()), std::string::npos) << where;
    }
    for (const json& project : seed.at("projects")) {
      EXPECT_NE(text.find(project.at("uid").get<std::string>()), std::string::npos) << where;
      EXPECT_NE(text.find(project.at("name").get<std::string>()), std::string::npos) << where;
    }

    // The config.json shown: "  {" to "  }" on lines of their own.
    const std::size_t begin = text.find("\n  {\n");
    const std::size_t end = text.find("\n  }\n", begin);
    ASSERT_NE(end, std::string::npos) << where << ": no config.json\n" << text;
    const json config = json::parse(text.substr(begin, end + 4 - begin));
    const auto token_of = [&seed](const std::string& username) {
      for (const json& account : seed.at("accounts")) {
        if (account.at("username") == username)
          return account.at("token").get<std::string>();
      }
      return std::string();
    };
    std::string src_owner;
    for (const json& project : seed.at("projects")) {
      if (project.at("uid") == config.at("src").at("asset_uid"))
        src_owner = project.at("owner").get<std::string>();
    }
    ASSERT_FALSE(src_owner.empty()) << where << ": the source is no project of the seed";
    EXPECT_EQ(config.at("src").at("token"), token_of(src_owner)) << where;
    EXPECT_EQ(config.at("dest").at("asset_uid"), "") << where;
    bool dest_token_known = false;
    for (const json& account : seed.at("accounts"))
      dest_token_known = dest_token_known || account.at("token") == config.at("dest").at("token");
    EXPECT_TRUE(dest_token_known) << where;
    EXPECT_NE(config.at("dest").at("token"), config.at("src").at("token")) << where;
    for (const char* side : {"src", "dest"}) {
      for (const auto& [member, option] :
           {std::pair{"portal_url", "--portal-port "}, std::pair{"intake_url", "--intake-port "}}) {
        const std::string url = config.at(side).at(member);
        EXPECT_NE(text.find(option + url.substr(url.rfind(':') + 1)), std::string::npos)
            << where << " " << side << " " << member;
      }
    }
  }
}

TEST_F(Installed, AReadOnlyBinKeepsTheFailuresInThePerUserFolderForLastFailed) {
  make_bin_unwritable();
  if (IsSkipped())
    return;
  const fs::path bin = prefix_ / "bin";
  ASSERT_FALSE(can_create_a_file(bin)) << "the test could not make " << bin << " unwritable";

  const fs::path state = root_ / "state";
  const fs::path home = root_ / "home";
  const fs::path work = root_ / "work";
  fs::create_directories(home);
  fs::create_directories(work);
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  const fs::path folder = state / "mirava-duplicator";
  const fs::path failures = folder / ".log" / "failures.txt";

  Sandbox sandbox(seed());
  std::ofstream(work / "config.json")
      << sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst").dump(2);
  const std::string transfer = (bin / "mirava-transfer").string();

  const ProcessResult help = run_process({transfer, "-h"}, work);
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Here the program folder is " + folder.string() + "\n"),
            std::string::npos)
      << help.out;

  // The second post is refused.
  sandbox.add_fault(
      {{"method", "POST"}, {"path", "/api/v1/submissions"}, {"occurrences", {2}}, {"status", 500}});
  const ProcessResult first = run_process({transfer, "-c", "config.json"}, work);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("❌ " + kFailing), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("🧮 3\t✅ 2\t⚠️ 0\t❌ 1\n"), std::string::npos) << first.out;
  EXPECT_EQ(read_text(failures), kFailing + "\n");
  EXPECT_FALSE(fs::exists(bin / ".log"));
  EXPECT_EQ(dest_uuids(sandbox.state()).size(), 2u);

  sandbox.clear_faults();
  sandbox.clear_requests();
  const ProcessResult retry = run_process({transfer, "--last-failed", "-c", "config.json"}, work);
  ASSERT_EQ(retry.status, 0) << retry.out << retry.err;
  EXPECT_NE(retry.out.find("✅ " + kFailing), std::string::npos) << retry.out;
  EXPECT_NE(retry.out.find("🧮 1\t✅ 1\t⚠️ 0\t❌ 0\n"), std::string::npos) << retry.out;
  // Only the listed submission was asked for and posted.
  int posts = 0;
  for (const json& request : sandbox.requests()) {
    if (request.value("method", "") == "POST" &&
        request.value("path", "").find("/api/v1/submissions") == 0)
      ++posts;
  }
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(dest_uuids(sandbox.state()).size(), 3u);
  EXPECT_FALSE(fs::exists(failures));
  // Nothing of the runs landed anywhere but the per-user folder and the working directory.
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_FALSE(fs::exists(work / ".log"));
}

}  // namespace
}  // namespace mirava::testing
