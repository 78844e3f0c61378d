// The progress line of the real executable on a pseudo-terminal: drawn from the run's events and
// erased before every printed line and at the end, so that the screen reads as without it; never
// drawn when standard error is not the terminal or with --no-progress.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/run_env.hpp"
#include "support/sandbox.hpp"

namespace mirava::testing {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kErase = "\r\x1b[K";
constexpr int kColumns = 60;

// The demo project and an empty deployed copy of its form in bob's account, so that two runs
// against two sandboxes print the same lines.
json seed() {
  std::ifstream in(std::string(MIRAVA_FIXTURES_DIR) + "/demo/seed.json");
  json seed = json::parse(in);
  json copy = seed["projects"][0];
  copy["uid"] = "aProgressCopy";
  copy["owner"] = "bob";
  copy["submissions"] = json::array();
  for (json& version : copy["versions"])
    version.erase("uid");
  seed["projects"].push_back(copy);
  return seed;
}

// One run's own server and program copy. One submission post is answered 503 once (a retry
// line on standard error while submission lines come on standard output) and one download 404
// (an error line in the middle of the attachment dots).
struct World {
  json seed_ = seed();
  Sandbox sandbox{seed_};
  RunEnv env{"progress"};

  World() {
    env.write_config(sandbox.config_json(seed_["accounts"][0]["token"], seed_["projects"][0]["uid"],
                                         seed_["accounts"][1]["token"], "aProgressCopy"));
    sandbox.add_fault({{"method", "POST"},
                       {"path", "/api/v1/submissions"},
                       {"occurrences", {4}},
                       {"status", 503},
                       {"retry_after", "0"}});
    sandbox.add_fault({{"method", "GET"},
                       {"path", "/api/v2/assets/*/data/*/attachments/*/"},
                       {"occurrences", {3}},
                       {"status", 404}});
  }

  // The server's addresses (their ports differ between worlds) and the world's folder as words.
  std::string plain(std::string text) const {
    for (const auto& [address, word] :
         {std::pair{sandbox.portal_url(), "PORTAL"}, std::pair{sandbox.intake_url(), "INTAKE"},
          std::pair{env.root().string(), "ROOT"}}) {
      for (auto at = text.find(address); at != std::string::npos; at = text.find(address, at))
        text.replace(at, address.size(), word);
    }
    return text;
  }

  // Runs the program with a pseudo-terminal of kColumns columns as its standard output and,
  // unless `err_file` is given, its standard error. Returns what the terminal received.
  std::string run_on_terminal(const std::vector<std::string>& args,
                              const std::string& err_file = "") const {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
      throw std::runtime_error("no pseudo-terminal");
    const std::string terminal = ptsname(master);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = kColumns;
    ioctl(master, TIOCSWINSZ, &size);

    std::vector<std::string> argv = {(env.root() / "bin" / "mirava-transfer").string(), "-c",
                                     (env.root() / "config.json").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv)
      pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const std::string work = env.work().string();
    // A terminal that can move its cursor, whatever the tests run in.
    std::vector<std::string> variables = {"TERM=xterm"};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::strncmp(*variable, "TERM=", 5) != 0)
        variables.emplace_back(*variable);
    }
    std::vector<char*> environment;
    for (std::string& variable : variables)
      environment.push_back(variable.data());
    environment.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
      setsid();
      const int slave = open(terminal.c_str(), O_RDWR);
      // Line ends as written: no carriage return added before each of them.
      termios modes{};
      tcgetattr(slave, &modes);
      modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      tcsetattr(slave, TCSANOW, &modes);
      const int err =
          err_file.empty() ? slave : open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int nothing = open("/dev/null", O_RDONLY);
      if (slave < 0 || err < 0 || nothing < 0 || dup2(nothing, 0) < 0 || dup2(slave, 1) < 0 ||
          dup2(err, 2) < 0 || chdir(work.c_str()) != 0)
        _exit(126);
      close(master);
      execve(pointers[0], pointers.data(), environment.data());
      _exit(127);
    }
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{master, POLLIN, 0};
      if (poll(&ready, 1, 1000) <= 0)
        continue;
      char bytes[4096];
      const ssize_t got = read(master, bytes, sizeof bytes);
      if (got <= 0)
        break;  // every end of the terminal's other side is closed: the run is over
      received.append(bytes, static_cast<std::size_t>(got));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << received;
    return plain(received);
  }

  std::string file_text(const std::string& path) const { return plain(env.read_file(path)); }
};

// What a terminal shows of `bytes`: a carriage return goes back to the start of the row and the
// erase sequence clears the row from there. Each character is one column wide here.
std::string screen(const std::string& bytes) {
  std::vector<std::string> rows(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string& row = rows.back();
    if (bytes.compare(i, 3, "\x1b[K") == 0) {
      row.resize(std::min(row.size(), column));
      i += 2;
    } else if (bytes[i] == '\r') {
      column = 0;
    } else if (bytes[i] == '\n') {
      rows.emplace_back();
      column = 0;
    } else {
      if (column < row.size())
        row[column] = bytes[i];
      else
        row += bytes[i];
      ++column;
    }
  }
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i)
    text += rows[i] + (i + 1 < rows.size() ? "\n" : "");
  return text;
}

// The texts drawn as the progress line: what follows an erase up to the next erase, when no
// printed line is among it.
std::vector<std::string> drawn_lines(const std::string& bytes) {
  std::vector<std::string> drawn;
  std::size_t at = bytes.find(kErase);
  while (at != std::string::npos) {
    const std::size_t begin = at + std::char_traits<char>::length(kErase);
    at = bytes.find(kErase, begin);
    const std::string piece = bytes.substr(begin, at == std::string::npos ? at : at - begin);
    if (!piece.empty() && piece.find('\n') == std::string::npos)
      drawn.push_back(piece);
  }
  return drawn;
}

std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text)
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

TEST(ProgressLine, OnATerminalItIsDrawnFromTheEventsAndLeavesTheScreenAsWithout) {
  const std::string without = World().run_on_terminal({"--no-progress"});
  EXPECT_EQ(without.find('\x1b'), std::string::npos) << without;
  EXPECT_EQ(without.find('\r'), std::string::npos) << without;
  // Both streams reach the terminal, with and without the line.
  for (const char* line : {"📸 Getting all submission media ", "❌ Could not download",
                           "↻ Retrying POST INTAKE", "✨ Done\n🧮 30\t✅ 30"}) {
    ASSERT_NE(without.find(line), std::string::npos) << line << "\n" << without;
  }

  const std::string with = World().run_on_terminal({});
  EXPECT_EQ(screen(with), without) << with;

  const std::vector<std::string> drawn = drawn_lines(with);
  bool counted = false;
  for (const std::string& text : drawn) {
    EXPECT_LT(characters(text), static_cast<std::size_t>(kColumns)) << text;
    counted =
        counted || (text.rfind("submissions ", 0) == 0 && text.find(" of 30") != std::string::npos);
  }
  EXPECT_TRUE(counted) << with;
  // Erased at the end: the last bytes are the run's own.
  EXPECT_TRUE(!with.empty() && with.back() == '\n') << with;
}

TEST(ProgressLine, WithStandardErrorInAFileBothStreamsAreThoseOfARunWithoutIt) {
  World with;
  const std::string with_err = with.env.root().string() + "/err.txt";
  const std::string with_out = with.run_on_terminal({}, with_err);
  World without;
  const std::string without_err = without.env.root().string() + "/err.txt";
  const std::string without_out = without.run_on_terminal({"--no-progress"}, without_err);

  const std::string err = with.file_text(with_err);
  EXPECT_NE(err.find("↻ Retrying POST INTAKE"), std::string::npos) << err;
  EXPECT_EQ(err, without.file_text(without_err));
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(with_out, without_out);
  EXPECT_EQ(with_out.find('\x1b'), std::string::npos) << with_out;
}

}  // namespace
}  // namespace mirava::testing
