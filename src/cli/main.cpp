// mirava-transfer: the command line. Parses the options into RunOptions, runs one transfer
// and maps how the run ended to the process status.

#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "cli/progress_line.hpp"
#include "errors.hpp"
#include "helpers/program_folder.hpp"
#include "run.hpp"
#include "run_migrate.hpp"
#include "utils/paths.hpp"

namespace {

using mirava::run::RunOptions;

constexpr const char* kProgram = "mirava-transfer";
constexpr const char* kDescription =
    "A CLI tool to transfer submissions between projects with identical XLSForms.";
// How to reach a server behind a private certificate authority or a proxy: the first thing a
// user who meets "is not trusted" looks for.
constexpr const char* kEnvironment =
    "environment:\n"
    "  SSL_CERT_FILE         A PEM file of the certificate authorities to trust instead of\n"
    "                        the system's, for a server with a private authority or behind a\n"
    "                        TLS-inspecting proxy (CURL_CA_BUNDLE likewise when it is unset).\n"
    "  SSL_CERT_DIR          A folder of hashed authority certificates, likewise.\n"
    "  https_proxy, http_proxy, all_proxy, no_proxy\n"
    "                        The proxy to go through. A proxy reads the API token sent to a\n"
    "                        plain http:// address, and to any address if it inspects TLS.\n"
    "  MIRAVA_HTTP2          on or off: whether the reads of several jobs share one HTTP/2\n"
    "                        connection to a server that offers it (default: on with libcurl\n"
    "                        8.7 or later; posts always go over HTTP/1.1).\n";

struct Option {
  const char* long_name;
  const char* short_name;  // nullptr for none
  const char* metavar;     // nullptr for a flag
  const char* help;
  std::function<void(RunOptions&, const std::string&)> apply;
};

long long whole_number(const std::string& option, const std::string& text) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size()) {
    throw std::invalid_argument("argument " + option + ": invalid int value: '" + text + "'");
  }
  return value;
}

// Whether a terminal on standard error shows the run's progress line; a setting of this front
// end, not of the run.
bool progress_wanted = true;

const std::vector<Option>& options_table() {
  static const std::vector<Option> table = {
      {"--limit", "-l", "LIMIT",
       "Number of submissions included in each batch for download and upload.",
       [](RunOptions& o, const std::string& v) { o.limit = whole_number("-l/--limit", v); }},
      {"--asset", "-a", nullptr, "Transfer asset, versions and form media.",
       [](RunOptions& o, const std::string&) { o.asset = true; }},
      {"--src-asset-uid", "-sau", "SRC_ASSET_UID", "Override asset_uid value in config file.",
       [](RunOptions& o, const std::string& v) { o.src_asset_uid = v; }},
      {"--last-failed", "-lf", nullptr, "Run transfer again with only last failed submissions.",
       [](RunOptions& o, const std::string&) { o.last_failed = true; }},
      {"--config-file", "-c", "CONFIG_FILE", "Location of config file.",
       [](RunOptions& o, const std::string& v) { o.config_file = v; }},
      {"--regenerate-uuids", "-R", nullptr, "Regenerate submission UUIDs.",
       [](RunOptions& o, const std::string&) { o.regenerate = true; }},
      {"--no-validate", "-N", nullptr, "Skip validation of config file.",
       [](RunOptions& o, const std::string&) { o.validate = false; }},
      {"--keep-media", "-k", nullptr,
       "Keep submission attachments rather than cleaning up after transfer.",
       [](RunOptions& o, const std::string&) { o.keep_media = true; }},
      {"--sync", "-s", nullptr, "Sync src and dest project data",
       [](RunOptions& o, const std::string&) { o.sync = true; }},
      {"--validation-statuses", "-vs", nullptr, "Sync src and dest validation statuses",
       [](RunOptions& o, const std::string&) { o.validation_statuses = true; }},
      {"--analysis-data", "-ad", nullptr,
       "Sync src and dest analysis data (transcript, translations, analysis questions)",
       [](RunOptions& o, const std::string&) { o.analysis_data = true; }},
      {"--chunk-size", "-cs", "CHUNK_SIZE",
       "Number of submissions included in each batch for sync query filters.",
       [](RunOptions& o, const std::string& v) {
         o.chunk_size = whole_number("-cs/--chunk-size", v);
         // Lists cannot be cut into chunks of fewer than one identifier.
         if (o.chunk_size < 1) {
           throw std::invalid_argument("argument -cs/--chunk-size: must be at least 1: '" + v +
                                       "'");
         }
       }},
      {"--skip-media", "-sm", nullptr, "Skip media downloads",
       [](RunOptions& o, const std::string&) { o.skip_media = true; }},
      {"--check", "-ck", nullptr,
       "Compare dest with src and change nothing; exit status 3 when dest lacks anything. "
       "With --analysis-data it compares the analysis data as well.",
       [](RunOptions& o, const std::string&) { o.check = true; }},
      {"--migrate", "-mg", "PLAN",
       "Copy every project of PLAN: 'all' (every project the src token may read) or a file "
       "with one src project UID a line; a project copied before is completed, then each is "
       "checked. Running it again continues where it stopped.",
       [](RunOptions& o, const std::string& v) {
         if (v.empty())
           throw std::invalid_argument("argument -mg/--migrate: expected 'all' or a file");
         o.migrate = v;
       }},
      {"--dry-run", "-dr", nullptr,
       "With --migrate, say what would be done to each project and change nothing.",
       [](RunOptions& o, const std::string&) { o.dry_run = true; }},
      {"--check-files", "-cf", nullptr,
       "With --check, also compare every attachment file both have, byte for byte.",
       [](RunOptions& o, const std::string&) { o.check = o.check_files = true; }},
      {"--quiet", "-q", nullptr, "Suppress stdout",
       [](RunOptions& o, const std::string&) { o.quiet = true; }},
      {"--no-progress", nullptr, nullptr, "Do not draw the progress line on a terminal.",
       [](RunOptions&, const std::string&) { progress_wanted = false; }},
      {"--jobs", "-j", "JOBS",
       "Submissions, files and analysis data sent at once (1 to 32, default 1); more for "
       "large projects on distant servers.",
       [](RunOptions& o, const std::string& v) {
         const long long jobs = whole_number("-j/--jobs", v);
         if (jobs < 1 || jobs > mirava::run::MOST_JOBS) {
           throw std::invalid_argument("argument -j/--jobs: must be from 1 to " +
                                       std::to_string(mirava::run::MOST_JOBS) + ": '" + v + "'");
         }
         o.jobs = static_cast<int>(jobs);
       }},
  };
  return table;
}

std::string usage() {
  std::string text = std::string("usage: ") + kProgram + " [-h]";
  for (const Option& o : options_table()) {
    text += std::string(" [") + (o.short_name ? o.short_name : o.long_name);
    if (o.metavar)
      text += std::string(" ") + o.metavar;
    text += "]";
  }
  return text;
}

std::string help() {
  std::string text = usage() + "\n\n" + kDescription + "\n\noptions:\n";
  text += "  -h, --help            show this help message and exit\n";
  for (const Option& o : options_table()) {
    std::string names = "  ";
    if (o.short_name) {
      names += o.short_name;
      if (o.metavar)
        names += std::string(" ") + o.metavar;
      names += ", ";
    }
    names += o.long_name;
    if (o.metavar)
      names += std::string(" ") + o.metavar;
    if (names.size() < 24) {
      names.resize(24, ' ');
      text += names + o.help + "\n";
    } else {
      text += names + "\n" + std::string(24, ' ') + o.help + "\n";
    }
  }
  // An installed copy cannot keep its files beside itself, so the user is told where they are.
  text += "\nfiles:\n";
  text += "  .log/failures.txt     the submissions that failed in the last run (for -lf)\n";
  text += "  config.json           the desktop window's configuration, also read by -c \"\"\n";
  text += "  attachments/          the attachment cache, in the working directory\n";
  text += "  The first two lie in the program folder: the folder of this executable when it\n";
  text += "  is writable, otherwise\n  " + mirava::per_user_folder_rule() + ".\n";
  text += "  Here the program folder is " + mirava::path_utf8(mirava::program_folder()) + "\n";
  return text + "\n" + kEnvironment;
}

bool looks_like_negative_number(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' &&
         arg.find_first_not_of("0123456789", 1) == std::string::npos;
}

enum class ParseResult { run, help };

// Multi-letter short forms ("-sau", "-lf"...) are whole options, never bundles of one-letter
// flags, so every argument is matched as one option name.
ParseResult parse(const std::vector<std::string>& args, RunOptions& options) {
  options.chunk_size = 20;
  options.config_file = "config.json";
  progress_wanted = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help")
      return ParseResult::help;
    if (arg.empty() || arg[0] != '-' || arg == "-" || looks_like_negative_number(arg)) {
      throw std::invalid_argument("unrecognized arguments: " + arg);
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      if (const auto eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }
    const Option* match = nullptr;
    for (const Option& o : options_table()) {
      if (name == o.long_name || (o.short_name && name == o.short_name))
        match = &o;
    }
    if (!match)
      throw std::invalid_argument("unrecognized arguments: " + arg);
    const std::string shown = match->short_name
                                  ? std::string(match->short_name) + "/" + match->long_name
                                  : std::string(match->long_name);
    if (!match->metavar) {
      if (inline_value) {
        throw std::invalid_argument("argument " + shown + ": ignored explicit argument '" +
                                    *inline_value + "'");
      }
      match->apply(options, "");
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-' ||
                                       looks_like_negative_number(args[i + 1]))) {
      value = args[++i];
    } else {
      throw std::invalid_argument("argument " + shown + ": expected one argument");
    }
    match->apply(options, value);
  }
  if (options.dry_run && !options.migrate)
    throw std::invalid_argument("argument -dr/--dry-run: only goes with --migrate");
  if (options.migrate && (options.check || options.sync || options.asset || options.last_failed))
    throw std::invalid_argument(
        "argument -mg/--migrate: not allowed with --check, --sync, --asset or --last-failed "
        "(a migration chooses them for each project)");
  return ParseResult::run;
}

// The handler only sets a flag that transfers and loops check; a second signal of the same kind
// ends the process at once, in case something does not notice the first. A closed terminal
// (SIGHUP) and a shutdown or service manager (SIGTERM) stop a run the way Ctrl+C does, so that
// what it leaves on disk is whole and recorded.
// The token of the run in progress; set before the handlers are installed and kept for the
// process's length.
mirava::CancelToken* stop_token = nullptr;

extern "C" void on_interrupt(int signo) {
  if (stop_token != nullptr)
    stop_token->cancel();
  std::signal(signo, SIG_DFL);
}

void install_stop_handlers() {
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
#if defined(SIGHUP)
  std::signal(SIGHUP, on_interrupt);
#endif
}

}  // namespace

namespace {

// A migration: the table at the end, the reports' places, and a status that says whether every
// project is complete (0), some is not (3), or the migration could not start (1).
int migrate(const mirava::run::RunOptions& options) {
  try {
    const mirava::run::Migration migration =
        mirava::run::migrate(options, *options.migrate, options.dry_run);
    std::cout << "\n" << mirava::run::migration_table(migration);
    if (options.dry_run)
      return 0;
    std::cout << "📄 The table: " << mirava::path_utf8(migration.csv_path) << " and "
              << mirava::path_utf8(migration.json_path) << std::endl;
    return migration.every_project_complete() ? 0 : 3;
  } catch (const mirava::Interrupted&) {
    std::cout << "🛑 Stopping run" << std::endl;
    std::cerr << "Run the same command again to continue the migration where it stopped."
              << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
#endif
  std::ios::sync_with_stdio(true);

  RunOptions options;
  try {
    if (parse(std::vector<std::string>(argv + 1, argv + argc), options) == ParseResult::help) {
      std::cout << help();
      return 0;
    }
  } catch (const std::invalid_argument& e) {
    std::cerr << usage() << "\n" << kProgram << ": error: " << e.what() << std::endl;
    return 2;
  }

  const auto cancel = std::make_shared<mirava::CancelToken>();
  options.cancel = cancel;
  stop_token = cancel.get();
  install_stop_handlers();
  // Made before the run and gone after its last line, so that it is erased before each of them.
  std::optional<mirava::cli::ProgressLine> progress;
  if (progress_wanted && mirava::cli::ProgressLine::terminal_present()) {
    try {
      progress.emplace();
      options.observer = &*progress;
    } catch (const std::exception&) {
      // Without a thread to spare the run goes on as it would without a terminal.
    }
  }
  // Said after the run's own ending: what completes the copy of a run that stopped early.
  std::string stop_hint;
  const auto print_hint = [&] {
    if (!stop_hint.empty())
      std::cerr << stop_hint << std::endl;
  };
  if (options.migrate)
    return migrate(options);
  try {
    mirava::run::main(options, stop_hint);
  } catch (const mirava::Interrupted&) {
    std::cout << "🛑 Stopping run" << std::endl;
    print_hint();
    return 0;
  } catch (const mirava::run::CopyLacks&) {
    return 3;
  } catch (const mirava::EarlyExit&) {
    // A configuration fault leaves a check unfinished.
    return options.check ? 1 : 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << e.what() << std::endl;
    print_hint();
    return 1;
  }
  return 0;
}
