// mirava-bench: seeds mirava-sandbox with generated projects, runs the real executables against
// it and prints one table of figures, each beside its target, with the commands that give it.
//
//   mirava-bench [--quick] [--only SECTIONS] [--repeat N] [--work DIR] [--keep]
//                [--rtt MS[,MS...]] [--plain | --h2] [--jobs N[,N...]] [--max-in-flight N]
//                [--figure-rtt MS[,MS...]] [--svg FILE] [--timeline-svg FILE]
//
// Sections (comma-separated for --only): kernels, throughput, scaling, large-file,
// persistent-503 (a few downloads that the server answers 503 at every try, with one job and
// with eight), and two that run only when named, for they take minutes at a distance: latency,
// the transfer over HTTPS through a relay that adds a round-trip time (--rtt, 50 ms by default;
// --plain for HTTP, --h2 for HTTP/2: nghttpx between the relay and a sandbox that speaks plain
// HTTP to it) with each worker count of --jobs (1,4,8 by default), then with 8 workers against
// a sandbox that answers 429 beyond --max-in-flight requests (4 by default; 0 leaves that run
// out); with 8 workers among them also curl --parallel on the same work, with 32 the run against
// that sandbox; the requests in flight over time of each run of several workers are drawn into
// --timeline-svg (latency-timeline.svg by default); and latency-figure, a smaller transfer at each
// round-trip time of --figure-rtt with each worker count, drawn as wall time against round-trip
// time into the SVG file --svg.
// --quick runs every section on a tenth of the data, as a smoke test of the benchmarks.
// --repeat N runs each measurement N times (default: 3, and 7 rounds of the throughput pair).
// Progress goes to standard error; the table, in Markdown, to standard output.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.hpp"
#include "net/http.hpp"
#include "plot.hpp"
#include "processes.hpp"

namespace {

namespace fs = std::filesystem;
using mirava::bench::json;
using mirava::bench::Outcome;
using mirava::bench::RelayProcess;
using mirava::bench::SandboxProcess;
using mirava::bench::shell_line;

constexpr std::uint64_t MIB = 1024 * 1024;

struct Settings {
  bool quick = false;
  std::set<std::string> only;
  int repeat = 3;
  int throughput_rounds = 7;  // paired rounds: the median of their ratios is the figure
  fs::path work;
  bool keep = false;
  std::vector<double> rtts_ms = {50};  // the latency section's round-trip times
  bool plain = false;                  // both latency sections over HTTP instead of HTTPS
  bool h2 = false;                     // over HTTPS that nghttpx answers, HTTP/2 if asked for
  std::vector<int> jobs = {1, 4, 8};   // the worker counts both latency sections run
  std::size_t max_in_flight = 4;       // the throttling sandbox's limit; 0 for no such run
  std::vector<double> figure_rtts_ms = {0, 10, 25, 50, 100};
  fs::path svg = "latency-rtt.svg";  // where the figure goes
  // Where the latency section draws the requests in flight over time of its runs of several jobs.
  fs::path timeline_svg = "latency-timeline.svg";

  // The latency sections run only when named: they take minutes at a distance.
  bool wants(const std::string& section) const {
    return only.contains(section) || (only.empty() && section != "latency" &&
                                      section != "latency-figure" && section != "migrate");
  }
  // The transfer's page size: its default, or a tenth of it for a quick run, so that a quick run
  // still reads several pages.
  std::string page_size() const { return quick ? "500" : "5000"; }
};

struct Row {
  std::string figure;
  std::string measured;
  std::string target;   // empty for a figure without a target
  std::string verdict;  // "met", "not met", "failed", or empty
  std::string how;      // the section that gives it
};

// What the driver found, in table order, and the commands behind it.
struct Report {
  std::vector<Row> rows;
  std::vector<std::pair<std::string, std::string>> commands;  // section, command line
  int missed = 0;
  int met = 0;
  int failed = 0;

  void figure(const std::string& section, std::string name, std::string value) {
    rows.push_back({std::move(name), std::move(value), "", "", section});
  }
  void target(const std::string& section, std::string name, std::string value, std::string limit,
              bool ok) {
    (ok ? met : missed) += 1;
    rows.push_back(
        {std::move(name), std::move(value), std::move(limit), ok ? "met" : "not met", section});
  }
  void failure(const std::string& section, std::string name, const std::string& why) {
    ++failed;
    rows.push_back({std::move(name), why, "", "failed", section});
  }
  void command(const std::string& section, const std::string& line) {
    for (const auto& [s, l] : commands)
      if (s == section && l == line)
        return;
    commands.emplace_back(section, line);
  }
};

// Where the programs are: built beside this one.
struct Programs {
  fs::path sandbox = MIRAVA_SANDBOX_EXE;
  fs::path transfer = MIRAVA_TRANSFER_EXE;
  fs::path baseline = BENCH_BASELINE_EXE;
  fs::path kernels = BENCH_KERNELS_EXE;
  fs::path relay = MIRAVA_LINK_RELAY_EXE;
  fs::path nghttpx;  // found in PATH when --h2 asks for it
};

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0)
      out += ',';
    out += digits[i];
  }
  return out;
}

std::string mib(long kib) {
  return fixed(static_cast<double>(kib) / 1024.0, 1) + " MiB";
}

void progress(const std::string& text) {
  std::cerr << "[bench] " << text << std::endl;
}

// ---------------------------------------------------------------------------------------------
// The machine

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0)
      return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

std::string memory_total() {
  std::ifstream in("/proc/meminfo");
  std::string name;
  long kib = 0;
  while (in >> name >> kib) {
    if (name == "MemTotal:")
      return fixed(static_cast<double>(kib) / 1024.0 / 1024.0, 1) + " GiB";
    in.ignore(256, '\n');
  }
  return "unknown";
}

std::string machine() {
  utsname names{};
  uname(&names);
  return "nproc " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + ", CPU " + cpu_model() +
         ", memory " + memory_total() + ", " + names.sysname + " " + names.release;
}

// ---------------------------------------------------------------------------------------------
// Data on disk

// The files of generated data are written by a child process of this program: building a seed of
// 40,000 submissions takes memory that the allocator keeps, and a child started from a large
// process begins with its size, which would then count in every peak RSS measured after it.
void write_seed(const fs::path& path, std::size_t submissions, std::uint64_t attachment_bytes) {
  mirava::bench::SeedOptions options;
  options.submissions = submissions;
  options.attachment_bytes = attachment_bytes;
  mirava::bench::write_text(path, mirava::bench::make_seed(options).dump());
}

// The bodies the transfer posts for the first `submissions` of the seed, for the baseline.
void write_bodies(const fs::path& path, std::size_t submissions) {
  const json edit = mirava::bench::submission_edit_data();
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < submissions; ++i) {
    const std::string body = mirava::bench::rewritten_body(mirava::bench::submission_xml(i), edit);
    out << mirava::bench::submission_uuid(i) << '\n' << body.size() << '\n' << body;
  }
  if (!out.flush())
    throw std::runtime_error("cannot write " + path.string());
}

void generate(const Settings& settings, const std::vector<std::string>& what) {
  std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string()};
  argv.insert(argv.end(), what.begin(), what.end());
  const Outcome o = mirava::bench::run_process(argv, settings.work, settings.work / "generate");
  if (o.status != 0)
    throw std::runtime_error("cannot generate " + what[1] + ": " + o.err);
}

fs::path seed_file(const Settings& settings, std::size_t submissions,
                   std::uint64_t attachment_bytes = 0) {
  const fs::path path = settings.work / ("seed-" + std::to_string(submissions) +
                                         (attachment_bytes ? "-file" : "") + ".json");
  if (!fs::exists(path)) {
    progress("writing " + path.filename().string());
    generate(settings, {"--write-seed", path.string(), std::to_string(submissions),
                        std::to_string(attachment_bytes)});
  }
  return path;
}

fs::path bodies_file(const Settings& settings, std::size_t submissions) {
  const fs::path path = settings.work / ("bodies-" + std::to_string(submissions) + ".txt");
  if (!fs::exists(path)) {
    progress("writing " + path.filename().string());
    generate(settings, {"--write-bodies", path.string(), std::to_string(submissions)});
  }
  return path;
}

fs::path write_config(const Settings& settings, const SandboxProcess& sandbox) {
  const fs::path path = settings.work / "config.json";
  mirava::bench::write_text(
      path, mirava::bench::run_config(sandbox.portal_url(), sandbox.intake_url()).dump(2));
  return path;
}

// The program's own copy: its folder is the program root, which holds the failures file.
fs::path transfer_copy(const Settings& settings, const Programs& programs) {
  const fs::path bin = settings.work / "bin";
  fs::create_directories(bin);
  const fs::path copy = bin / programs.transfer.filename();
  fs::copy_file(programs.transfer, copy, fs::copy_options::overwrite_existing);
  return copy;
}

mirava::http::Response admin_get(const std::string& url, const std::string& token = {}) {
  mirava::http::Request request;
  request.url = url;
  if (!token.empty())
    request.headers = {{"Authorization", "Token " + token}};
  return mirava::http::checked(request, mirava::http::Limits{});
}

// ---------------------------------------------------------------------------------------------
// Runs of the transfer and of the baseline

struct TransferRun {
  Outcome outcome;
  double sandbox_cpu = 0;
  long sandbox_peak_kib = 0;
  long sandbox_rss_before_kib = 0;
  std::string sandbox_state;  // only when asked for
};

std::string counts_line(std::size_t n) {
  return "🧮 " + std::to_string(n) + "\t✅ " + std::to_string(n) + "\t⚠️ 0\t❌ 0";
}

// One transfer of `submissions` against a fresh sandbox seeded with them.
TransferRun run_transfer(const Settings& settings, const Programs& programs, Report& report,
                         const std::string& section, std::size_t submissions,
                         std::uint64_t attachment_bytes = 0, bool want_state = false) {
  const fs::path seed = seed_file(settings, submissions, attachment_bytes);
  SandboxProcess sandbox(programs.sandbox, seed, settings.work / "sandbox");
  const fs::path config = write_config(settings, sandbox);
  const fs::path exe = transfer_copy(settings, programs);
  std::vector<std::string> argv = {exe.string(), "-c", config.string(), "-N", "--quiet"};
  if (settings.quick) {
    argv.push_back("-l");
    argv.push_back(settings.page_size());
  }
  if (attachment_bytes == 0)
    argv.push_back("--skip-media");

  report.command(section, shell_line({programs.sandbox.string(), "--seed", seed.string()}));
  report.command(section, "(in " + settings.work.string() + ") " + shell_line(argv));
  progress("transfer of " + thousands(submissions) + " submissions" +
           (attachment_bytes
                ? " with a " + mib(static_cast<long>(attachment_bytes / 1024)) + " file"
                : std::string()));

  TransferRun run;
  run.sandbox_rss_before_kib = sandbox.rss_kib();
  const double cpu_before = sandbox.cpu_seconds();
  run.outcome = mirava::bench::run_process(argv, settings.work, settings.work / "transfer");
  run.sandbox_cpu = sandbox.cpu_seconds() - cpu_before;
  run.sandbox_peak_kib = sandbox.peak_rss_kib();
  const Outcome& o = run.outcome;
  if (o.status != 0 || o.out.find(counts_line(submissions)) == std::string::npos) {
    throw std::runtime_error("the transfer of " + std::to_string(submissions) +
                             " submissions did not post them all (status " +
                             std::to_string(o.status) + "): " + o.out.substr(0, 2000) +
                             o.err.substr(0, 2000));
  }
  if (want_state)
    run.sandbox_state = admin_get(sandbox.portal_url() + "/__sandbox/state").body;
  if (attachment_bytes == 0 && submissions > 0) {
    // The first stored copy must be exactly the body the baseline posts for it.
    const std::string page = admin_get(sandbox.portal_url() + "/api/v2/assets/" +
                                           mirava::bench::DEST_UID + "/data.xml?limit=1",
                                       mirava::bench::DEST_TOKEN)
                                 .body;
    const auto open = page.find("<results>");
    const auto close = page.rfind("</results>");
    const std::string stored =
        open == std::string::npos ? "" : page.substr(open + 9, close - open - 9);
    const std::string expected = mirava::bench::rewritten_body(
        mirava::bench::submission_xml(0), mirava::bench::submission_edit_data());
    if (stored != expected) {
      throw std::runtime_error("the transfer posted another body than the baseline's:\n" + stored +
                               "\n" + expected);
    }
  }
  progress("  " + fixed(o.seconds, 2) + " s, peak RSS " + mib(o.peak_rss_kib) + ", CPU " +
           fixed(o.cpu_seconds, 2) + " s, sandbox CPU " + fixed(run.sandbox_cpu, 2) + " s");
  return run;
}

struct BaselineRun {
  Outcome outcome;
  double loop_seconds = 0;  // as the loop itself measured it
  double sandbox_cpu = 0;
};

BaselineRun run_baseline(const Settings& settings, const Programs& programs, Report& report,
                         const std::string& section, std::size_t submissions) {
  const fs::path seed = seed_file(settings, submissions);
  const fs::path bodies = bodies_file(settings, submissions);
  SandboxProcess sandbox(programs.sandbox, seed, settings.work / "sandbox");
  const std::vector<std::string> argv = {
      programs.baseline.string(),
      sandbox.portal_url() + "/api/v2/assets/" + mirava::bench::SRC_UID + "/data.xml",
      sandbox.intake_url() + "/api/v1/submissions",
      mirava::bench::SRC_TOKEN,
      mirava::bench::DEST_TOKEN,
      bodies.string(),
      settings.page_size()};
  std::vector<std::string> shown = argv;
  shown[1] = "PORTAL_URL/api/v2/assets/" + std::string(mirava::bench::SRC_UID) + "/data.xml";
  shown[2] = "INTAKE_URL/api/v1/submissions";
  report.command(section, shell_line(shown));
  progress("baseline loop over " + thousands(submissions) + " submissions");

  BaselineRun run;
  const double cpu_before = sandbox.cpu_seconds();
  run.outcome = mirava::bench::run_process(argv, settings.work, settings.work / "baseline");
  run.sandbox_cpu = sandbox.cpu_seconds() - cpu_before;
  if (run.outcome.status != 0) {
    throw std::runtime_error("the baseline failed: " + run.outcome.err);
  }
  const json result = json::parse(run.outcome.out);
  if (result.at("created").get<std::size_t>() != submissions) {
    throw std::runtime_error("the baseline did not post every submission: " + run.outcome.out);
  }
  run.loop_seconds = result.at("seconds").get<double>();
  progress("  " + fixed(run.outcome.seconds, 2) + " s, CPU " + fixed(run.outcome.cpu_seconds, 2) +
           " s, sandbox CPU " + fixed(run.sandbox_cpu, 2) + " s");
  return run;
}

// ---------------------------------------------------------------------------------------------
// Sections

void throughput(const Settings& settings, const Programs& programs, Report& report) {
  const std::string section = "throughput";
  const std::size_t n = settings.quick ? 2000 : 20000;
  // Alternated, and compared round by round: a slow spell of the shared machine then falls on
  // both sides of one ratio, and the median ratio stands. The least of each side alone is swayed
  // by one lucky run. The rounds with the least times give the figures shown beside it.
  std::optional<TransferRun> best_transfer;
  std::optional<BaselineRun> best_baseline;
  std::vector<double> ratios;
  for (int round = 0; round < settings.throughput_rounds; ++round) {
    TransferRun t = run_transfer(settings, programs, report, section, n);
    BaselineRun b = run_baseline(settings, programs, report, section, n);
    ratios.push_back(t.outcome.seconds / b.outcome.seconds);
    progress("  round " + std::to_string(round + 1) + ": ratio " + fixed(ratios.back(), 3));
    if (!best_transfer || t.outcome.seconds < best_transfer->outcome.seconds)
      best_transfer = t;
    if (!best_baseline || b.outcome.seconds < best_baseline->outcome.seconds)
      best_baseline = b;
  }
  std::sort(ratios.begin(), ratios.end());
  const std::size_t half = ratios.size() / 2;
  const double median =
      ratios.size() % 2 == 1 ? ratios[half] : (ratios[half - 1] + ratios[half]) / 2.0;
  const double t = best_transfer->outcome.seconds;
  const double b = best_baseline->outcome.seconds;
  const std::string count = thousands(n);
  const auto cpu_text = [n](double client, double sandbox) {
    return "; CPU per submission: client " + fixed(client / static_cast<double>(n) * 1e6, 0) +
           " µs, sandbox " + fixed(sandbox / static_cast<double>(n) * 1e6, 0) + " µs";
  };
  report.figure(section, "Transfer of " + count + " submissions (`--skip-media --quiet -N`)",
                fixed(t, 2) + " s (" + fixed(static_cast<double>(n) / t, 0) + " submissions/s)" +
                    cpu_text(best_transfer->outcome.cpu_seconds, best_transfer->sandbox_cpu));
  report.figure(section, "Minimal libcurl loop, same pages and bodies",
                fixed(b, 2) + " s (" + fixed(static_cast<double>(n) / b, 0) + " posts/s)" +
                    cpu_text(best_baseline->outcome.cpu_seconds, best_baseline->sandbox_cpu));
  report.target(section,
                "1. Throughput: transfer / minimal loop, median of " +
                    std::to_string(ratios.size()) + " alternated rounds",
                fixed(median, 3) + " (rounds " + fixed(ratios.front(), 3) + " to " +
                    fixed(ratios.back(), 3) + ")",
                "≤ 1.10", median <= 1.10);

  // The sandbox's own part while it serves the loop. A delayed acknowledgement (TCP_NODELAY off
  // on either side, or a kept-alive connection waiting) would add some 40 ms to a post.
  const BaselineRun& base = *best_baseline;
  const double rate = static_cast<double>(n) / base.loop_seconds;
  const double cpu_per_post_us = base.sandbox_cpu / static_cast<double>(n) * 1e6;
  const double share = base.sandbox_cpu / base.loop_seconds;
  report.target(section, "6. Sandbox: its share of the minimal loop's wall time",
                fixed(100.0 * share, 0) + " % of one core: " + fixed(cpu_per_post_us, 0) +
                    " µs CPU per post, " + fixed(rate, 0) + " posts/s served, one every " +
                    fixed(1e3 / rate, 2) + " ms (no 40 ms delayed-ACK stalls)",
                "< 100 % (not saturated)", share < 1.0 && 1e3 / rate < 40.0);
}

void scaling(const Settings& settings, const Programs& programs, Report& report) {
  const std::string section = "scaling";
  const std::size_t scale = settings.quick ? 10 : 1;
  const std::vector<std::size_t> sizes = {5000 / scale, 10000 / scale, 40000 / scale};
  std::map<std::size_t, double> seconds;
  std::map<std::size_t, long> rss;
  for (int round = 0; round < settings.repeat; ++round) {
    for (const std::size_t n : sizes) {
      const TransferRun run = run_transfer(settings, programs, report, section, n);
      if (!seconds.contains(n) || run.outcome.seconds < seconds[n])
        seconds[n] = run.outcome.seconds;
      rss[n] = std::max(rss[n], run.outcome.peak_rss_kib);
    }
  }
  const std::size_t small = sizes[0], middle = sizes[1], large = sizes[2];
  auto per = [&](std::size_t n) { return seconds[n] / static_cast<double>(n) * 1e3; };
  for (const std::size_t n : sizes) {
    report.figure(section, "Transfer of " + thousands(n) + " submissions",
                  fixed(seconds[n], 2) + " s, " + fixed(per(n), 3) +
                      " ms per submission, peak RSS " + mib(rss[n]));
  }
  const double ratio = per(large) / per(small);
  report.target(
      section,
      "2. Scaling: time per submission at " + thousands(large) + " / at " + thousands(small),
      fixed(ratio, 3), "≤ 1.15", ratio <= 1.15);
  report.figure(section, "3. Memory: peak RSS of a one-page (" + thousands(small) + ") transfer",
                mib(rss[small]));
  const double memory_ratio = static_cast<double>(rss[large]) / static_cast<double>(rss[middle]);
  report.target(section,
                "3. Memory: peak RSS at " + thousands(large) + " / at " + thousands(middle),
                fixed(memory_ratio, 3) + " (" + mib(rss[large]) + " / " + mib(rss[middle]) + ")",
                "≤ 1.2", memory_ratio <= 1.2);
}

void large_file(const Settings& settings, const Programs& programs, Report& report) {
  const std::string section = "large-file";
  const std::uint64_t bytes = settings.quick ? 64 * MIB : 1024 * MIB;
  const std::string size_text = settings.quick ? "64 MiB" : "1 GiB";
  // The file lands once in the cache and once in the sandbox's upload folder.
  const auto free_work = fs::space(settings.work).available;
  const auto free_tmp = fs::space(fs::temp_directory_path()).available;
  if (free_work < 2 * bytes + 512 * MIB || free_tmp < 2 * bytes + 512 * MIB) {
    report.failure(section, "4. Large file",
                   "skipped: less than " + mib(static_cast<long>((2 * bytes + 512 * MIB) / 1024)) +
                       " free on disk");
    return;
  }
  const TransferRun run = run_transfer(settings, programs, report, section, 1, bytes, true);
  // The copy must hold the same bytes: the sandbox reports each stored file's digest.
  const json state = json::parse(run.sandbox_state);
  std::string src_digest, dest_digest;
  std::uint64_t dest_size = 0;
  for (const json& project : state.at("projects")) {
    for (const json& submission : project.at("submissions")) {
      for (const json& file : submission.at("attachments")) {
        if (project.at("uid") == mirava::bench::SRC_UID) {
          src_digest = file.at("sha256").get<std::string>();
        } else {
          dest_digest = file.at("sha256").get<std::string>();
          dest_size = file.at("size").get<std::uint64_t>();
        }
      }
    }
  }
  const bool intact = !src_digest.empty() && src_digest == dest_digest && dest_size == bytes;
  if (fs::exists(settings.work / "attachments" / mirava::bench::SRC_UID)) {
    fs::remove_all(settings.work / "attachments");
    report.failure(section, "4. Large file: cache", "the attachment cache was left behind");
  }
  const double seconds = run.outcome.seconds;
  report.figure(section, "Transfer of one submission with a " + size_text + " file",
                fixed(seconds, 2) + " s (download, 0.1 s pause, upload: " +
                    fixed(2.0 * static_cast<double>(bytes) / MIB / seconds, 0) +
                    " MiB/s both ways); copy " + (intact ? "identical (SHA-256)" : "DIFFERS"));
  report.target(section, "4. Large file: client peak RSS", mib(run.outcome.peak_rss_kib),
                "< 64 MiB", intact && run.outcome.peak_rss_kib < 64 * 1024);
  report.figure(section, "4. Large file: sandbox RSS before the run / peak",
                mib(run.sandbox_rss_before_kib) + " / " + mib(run.sandbox_peak_kib));
}

// ---------------------------------------------------------------------------------------------
// Latency: the transfer of a distant server's project, through the link emulator

// The pause the transfer makes after each download.
constexpr double kDownloadPause = 0.1;

fs::path program_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::path(folder) / name;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  throw std::runtime_error(name + " is not installed");
}

// A throw-away certificate authority and a server certificate it signed for 127.0.0.1, in
// `dir`: authority.pem, server.pem, server-key.pem. New keys each run, valid for two days.
void make_certificates(const Settings& settings, const fs::path& dir) {
  fs::create_directories(dir);
  const std::string openssl = program_in_path("openssl").string();
  const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes"};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), openssl);
    const Outcome o = mirava::bench::run_process(args, dir, settings.work / "openssl");
    if (o.status != 0)
      throw std::runtime_error("openssl failed: " + o.err);
  };
  std::vector<std::string> authority = {"req", "-x509"};
  authority.insert(authority.end(), new_key.begin(), new_key.end());
  authority.insert(authority.end(),
                   {"-keyout", "authority-key.pem", "-out", "authority.pem", "-days", "2", "-subj",
                    "/CN=Mirava bench authority", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run(authority);
  std::vector<std::string> request = {"req"};
  request.insert(request.end(), new_key.begin(), new_key.end());
  request.insert(request.end(),
                 {"-keyout", "server-key.pem", "-out", "server.csr", "-subj", "/CN=localhost"});
  run(request);
  mirava::bench::write_text(dir / "server.ext",
                            "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
                            "basicConstraints = critical, CA:FALSE\n"
                            "keyUsage = critical, digitalSignature\n"
                            "extendedKeyUsage = serverAuth\n");
  run({"x509", "-req", "-in", "server.csr", "-CA", "authority.pem", "-CAkey", "authority-key.pem",
       "-CAcreateserial", "-CAserial", "authority.srl", "-days", "2", "-extfile", "server.ext",
       "-out", "server.pem"});
}

std::size_t write_to_string(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A GET of the sandbox's test API, over HTTPS trusting `authority` when it is given. The core's
// client is not used here: what it trusts is not this program's to choose.
std::string fetch(const std::string& url, const fs::path& authority,
                  const std::string& header = {}) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr)
    throw std::runtime_error("cannot start libcurl");
  std::string body;
  curl_slist* headers = header.empty() ? nullptr : curl_slist_append(nullptr, header.c_str());
  struct FreeHeaders {
    curl_slist* list;
    ~FreeHeaders() { curl_slist_free_all(list); }
  } free_headers{headers};
  if (headers != nullptr)
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_to_string);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  if (!authority.empty())
    curl_easy_setopt(handle, CURLOPT_CAINFO, authority.c_str());
  const CURLcode code = curl_easy_perform(handle);
  curl_easy_cleanup(handle);
  if (code != CURLE_OK)
    throw std::runtime_error("GET " + url + ": " + curl_easy_strerror(code));
  return body;
}

// A POST of JSON to the sandbox's test API, as fetch() reads it.
void post_json(const std::string& url, const std::string& body, const fs::path& authority) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr)
    throw std::runtime_error("cannot start libcurl");
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_to_string);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  if (!authority.empty())
    curl_easy_setopt(handle, CURLOPT_CAINFO, authority.c_str());
  const CURLcode code = curl_easy_perform(handle);
  curl_easy_cleanup(handle);
  curl_slist_free_all(headers);
  if (code != CURLE_OK)
    throw std::runtime_error("POST " + url + ": " + curl_easy_strerror(code));
}

int port_of(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// A loopback socket that takes everything sent to it and then answers one byte.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 1) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size))
      throw std::runtime_error("cannot listen on the loopback");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0)
        return;
      std::vector<char> buffer(1 << 20);
      while (::recv(client, buffer.data(), buffer.size(), 0) > 0) {
      }
      [[maybe_unused]] const ssize_t sent = ::send(client, "!", 1, MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Bytes per second one connection carries through the relay at `rtt_ms`: a stream sent one way,
// timed until its receipt comes back, less the round trips of the connection and the receipt.
double link_bandwidth(const Settings& settings, const Programs& programs, double rtt_ms) {
  const std::size_t bytes = (settings.quick ? 16 : 128) * MIB;
  Sink sink;
  RelayProcess relay(programs.relay, {sink.port()}, rtt_ms, settings.work / "relay-probe");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(relay.ports().at(0)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string piece(1 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  for (std::size_t sent = 0; ok && sent < bytes;) {
    const ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), bytes - sent), MSG_NOSIGNAL);
    ok = n > 0;
    sent += ok ? static_cast<std::size_t>(n) : 0;
  }
  char receipt = 0;
  ok = ok && ::shutdown(fd, SHUT_WR) == 0 && ::recv(fd, &receipt, 1, 0) == 1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  if (!ok)
    throw std::runtime_error("the bandwidth probe through the relay failed");
  return static_cast<double>(bytes) / std::max(1e-3, seconds - 2.0 * rtt_ms / 1000.0);
}

std::string megabytes(double bytes) {
  return fixed(bytes / 1e6, 1) + " MB";
}

// The worker count the latency targets hold against one worker.
constexpr int kTargetJobs = 8;

// How long the throttling sandbox takes over each submission post. On the loopback it answers
// in well under a millisecond, so requests would hardly ever overlap there and its limit would
// never be met; a distant server's own work takes tens of milliseconds.
constexpr int kThrottledPostMs = 50;

// The project of a latency run, and how the transfer and the sandbox reach each other.
struct LatencyWork {
  std::size_t submissions = 0;
  std::size_t photos = 0;
  fs::path seed;
  std::string scheme;                    // http or https
  fs::path authority;                    // the throw-away authority; empty over HTTP
  std::vector<std::string> tls_options;  // the sandbox's, over HTTPS
  fs::path certificate, key;             // the server's, for the sandbox or the HTTP/2 front
  std::vector<std::string> env;          // the transfer's, to trust the authority
  fs::path exe;
  std::string text;  // the work, as the table names it
};

// `submissions` of which one in ten carries a 100 KB photo, in a seed of their own, served over
// HTTPS unless --plain says otherwise.
LatencyWork latency_work(const Settings& settings, const Programs& programs,
                         std::size_t submissions) {
  mirava::bench::SeedOptions seed_options;
  seed_options.submissions = submissions;
  seed_options.photo_every = 10;
  seed_options.photo_bytes = 100'000;
  LatencyWork work;
  work.submissions = submissions;
  work.photos = (submissions + seed_options.photo_every - 1) / seed_options.photo_every;
  work.seed = settings.work / ("seed-latency-" + std::to_string(submissions) + ".json");
  if (!fs::exists(work.seed)) {
    progress("writing " + work.seed.filename().string());
    generate(settings,
             {"--write-photo-seed", work.seed.string(), std::to_string(submissions),
              std::to_string(seed_options.photo_every), std::to_string(seed_options.photo_bytes)});
  }
  work.scheme = settings.plain ? "http" : "https";
  if (!settings.plain) {
    // One authority for the whole run of the driver: both latency sections share it.
    const fs::path tls = settings.work / "tls";
    static bool made = false;
    if (!made) {
      make_certificates(settings, tls);
      made = true;
    }
    work.authority = tls / "authority.pem";
    work.certificate = tls / "server.pem";
    work.key = tls / "server-key.pem";
    // Behind the HTTP/2 front the sandbox speaks plain HTTP, and gives the addresses in its
    // answers the scheme the front says the client used.
    work.tls_options = settings.h2
                           ? std::vector<std::string>{"--behind-proxy"}
                           : std::vector<std::string>{"--tls-cert", work.certificate.string(),
                                                      "--tls-key", work.key.string()};
    // The transfer trusts the throw-away authority through the variables that name a
    // certificate file to the TLS library and to libcurl.
    work.env = {"SSL_CERT_FILE=" + work.authority.string(),
                "CURL_CA_BUNDLE=" + work.authority.string()};
    // The reads go as HTTP/2 streams whatever the libcurl, so that --h2 measures that path.
    if (settings.h2)
      work.env.push_back("MIRAVA_HTTP2=on");
  }
  work.exe = transfer_copy(settings, programs);
  work.text = thousands(submissions) + " submissions, " + thousands(work.photos) + " with a " +
              fixed(static_cast<double>(seed_options.photo_bytes) / 1000.0, 0) +
              " KB photo, over " +
              (settings.plain ? "HTTP"
               : settings.h2  ? "TLS, HTTP/2 (nghttpx in front)"
                              : "TLS");
  return work;
}

// One transfer of a latency project through the relay, and what the sandbox saw of it.
struct LatencyRun {
  int jobs = 1;
  double rtt_ms = 0;
  std::size_t max_in_flight = 0;  // the sandbox's limit; 0 for none
  Outcome outcome;
  std::string failure;        // why not every submission was copied; empty when all were
  std::size_t copied = 0;     // submissions in the destination afterwards
  std::size_t requests = 0;   // answered, other than with 429
  std::size_t throttled = 0;  // answered 429
  std::size_t downloads = 0;
  RelayProcess::Totals totals;
  long bare_child_kib = 0;  // peak RSS of a program that does nothing, started the same way
  // (seconds since the first request, requests in flight), as the client saw them: each request
  // from half a round trip before the server read it to half a round trip after it answered.
  std::vector<std::pair<double, double>> timeline;

  // The least time the work can take with `jobs` workers: one round trip per request (a
  // kept-alive connection needs no more), a pause per download, both shared among the workers,
  // and the bytes that crossed the link at its bandwidth.
  double bound(double bandwidth) const {
    const double rtt = rtt_ms / 1000.0;
    return static_cast<double>(requests) * rtt / jobs +
           static_cast<double>(downloads) * kDownloadPause / jobs + bytes() / bandwidth;
  }
  double bytes() const {
    return static_cast<double>(totals.bytes_to_target + totals.bytes_to_client);
  }
  std::string bound_text(double bandwidth) const {
    return fixed(bound(bandwidth), 1) + " s = " + thousands(requests) + " requests × " +
           fixed(rtt_ms, 0) + " ms / " + std::to_string(jobs) + " + " + thousands(downloads) +
           " downloads × " + fixed(kDownloadPause, 1) + " s / " + std::to_string(jobs) + " + " +
           megabytes(bytes()) + " / " + fixed(bandwidth / 1e6, 0) + " MB/s";
  }
  double throttled_share() const {
    return static_cast<double>(throttled) /
           static_cast<double>(std::max<std::size_t>(1, requests + throttled));
  }
};

// The relay's routes, in the order the latency runs give them.
constexpr const char* kServiceNames[] = {"project service", "collection service"};

std::string connections_text(const RelayProcess::Totals& totals) {
  std::string text;
  for (std::size_t i = 0; i < totals.target_connections.size(); ++i) {
    text += (text.empty() ? "" : ", ") + thousands(totals.target_connections[i]) + " to the " +
            (i < std::size(kServiceNames) ? kServiceNames[i] : "target " + std::to_string(i));
  }
  return text;
}

std::uint64_t most_service_connections(const RelayProcess::Totals& totals) {
  std::uint64_t most = 0;
  for (const std::uint64_t count : totals.target_connections)
    most = std::max(most, count);
  return most;
}

// The requests in flight over time, from the sandbox's log, sampled every 20 ms: each request
// from half a round trip before the server read it to half a round trip after it answered.
std::vector<std::pair<double, double>> requests_in_flight(const json& log, double rtt_ms) {
  std::vector<std::pair<double, int>> changes;  // (ms, +1 or -1)
  for (const json& entry : log) {
    if (!entry.contains("received_ms") || !entry.contains("answered_ms"))
      continue;
    changes.emplace_back(entry["received_ms"].get<double>() - rtt_ms / 2, 1);
    changes.emplace_back(entry["answered_ms"].get<double>() + rtt_ms / 2, -1);
  }
  std::vector<std::pair<double, double>> points;
  if (changes.empty())
    return points;
  std::sort(changes.begin(), changes.end());
  constexpr double kStepMs = 20;
  const double first = changes.front().first;
  int in_flight = 0;
  int most_in_step = 0;
  std::size_t next = 0;
  for (double at = first; next < changes.size(); at += kStepMs) {
    // The most in flight at any moment of the step, so that a short peak is not lost.
    most_in_step = in_flight;
    while (next < changes.size() && changes[next].first < at + kStepMs) {
      in_flight += changes[next++].second;
      most_in_step = std::max(most_in_step, in_flight);
    }
    points.emplace_back((at - first) / 1000.0, most_in_step);
  }
  return points;
}

std::string jobs_text(int jobs) {
  return "--jobs " + std::to_string(jobs);
}

LatencyRun run_latency(const Settings& settings, const Programs& programs, Report& report,
                       const std::string& section, const LatencyWork& work, double rtt_ms, int jobs,
                       std::size_t max_in_flight = 0, bool hold_posts = false) {
  LatencyRun run;
  run.jobs = jobs;
  run.rtt_ms = rtt_ms;
  run.max_in_flight = max_in_flight;
  std::vector<std::string> sandbox_options = work.tls_options;
  if (max_in_flight > 0) {
    sandbox_options.push_back("--max-in-flight");
    sandbox_options.push_back(std::to_string(max_in_flight));
  }
  std::vector<std::string> shown = {programs.sandbox.string(), "--seed", work.seed.string()};
  shown.insert(shown.end(), sandbox_options.begin(), sandbox_options.end());
  report.command(section, shell_line(shown));
  if (settings.h2) {
    for (const char* service : {"PORTAL", "INTAKE"})
      report.command(section, shell_line({programs.nghttpx.string(), "--workers=1", "--no-ocsp",
                                          "--frontend=127.0.0.1," + std::string(service) + "_FRONT",
                                          "--backend=127.0.0.1," + std::string(service) + "_PORT",
                                          work.key.string(), work.certificate.string()}));
  }
  const std::string front = settings.h2 ? "_FRONT" : "_PORT";
  report.command(section,
                 shell_line({programs.relay.string(), "--rtt-ms", fixed(rtt_ms, 0), "--target",
                             "127.0.0.1:PORTAL" + front, "--target", "127.0.0.1:INTAKE" + front}));

  SandboxProcess sandbox(programs.sandbox, work.seed, settings.work / "sandbox", sandbox_options);
  // With --h2 the relay leads to nghttpx, and nghttpx to the sandbox.
  std::optional<mirava::bench::Http2FrontProcess> portal_front;
  std::optional<mirava::bench::Http2FrontProcess> intake_front;
  std::vector<int> targets = {port_of(sandbox.portal_url()), port_of(sandbox.intake_url())};
  if (settings.h2) {
    portal_front.emplace(programs.nghttpx, targets[0], work.certificate, work.key,
                         settings.work / "portal-front");
    intake_front.emplace(programs.nghttpx, targets[1], work.certificate, work.key,
                         settings.work / "intake-front");
    targets = {portal_front->port(), intake_front->port()};
  }
  if (hold_posts) {
    const std::string rule =
        "{\"method\": \"POST\", \"path\": \"/api/v1/submissions\", "
        "\"delay_ms\": " +
        std::to_string(kThrottledPostMs) + "}";
    post_json(sandbox.portal_url() + "/__sandbox/faults", rule, work.authority);
    report.command(section, "POST PORTAL_URL/__sandbox/faults " + rule);
  }
  RelayProcess relay(programs.relay, targets, rtt_ms, settings.work / "relay");
  const auto relayed = [&](int port) {
    return work.scheme + "://127.0.0.1:" + std::to_string(port);
  };
  const fs::path config = settings.work / "config-latency.json";
  mirava::bench::write_text(
      config, mirava::bench::run_config(relayed(relay.ports().at(0)), relayed(relay.ports().at(1)))
                  .dump(2));
  std::vector<std::string> argv = {work.exe.string(), "-c", config.string(), "-N", "--quiet"};
  // One worker is the program as it always ran: its command line stays as it was.
  if (jobs != 1) {
    argv.push_back("--jobs");
    argv.push_back(std::to_string(jobs));
  }
  std::string shown_env;
  for (const std::string& assignment : work.env)
    shown_env += assignment + " ";
  report.command(section, "(in " + settings.work.string() + ") " + shown_env + shell_line(argv));
  progress(
      "transfer of " + work.text + " at " + fixed(rtt_ms, 0) + " ms, " + jobs_text(jobs) +
      (max_in_flight > 0 ? ", 429 beyond " + std::to_string(max_in_flight) + " in flight" : ""));
  std::error_code ignored;
  fs::remove_all(settings.work / "attachments", ignored);

  // A child's peak RSS starts from the size of the process that forked it: a program that does
  // nothing, started the same way just before, shows how much of the figure is the driver's.
  run.bare_child_kib = mirava::bench::run_process({program_in_path("true").string()}, settings.work,
                                                  settings.work / "bare-child")
                           .peak_rss_kib;
  run.outcome =
      mirava::bench::run_process(argv, settings.work, settings.work / "transfer", work.env);
  run.totals = relay.stop();

  // What the work needed, from the sandbox's request log, and what reached the destination.
  {
    const json log =
        json::parse(fetch(sandbox.portal_url() + "/__sandbox/requests", work.authority));
    for (const json& entry : log) {
      const bool refused = entry.value("status", 0) == 429;
      run.throttled += refused ? 1 : 0;
      run.requests += refused ? 0 : 1;
      if (!refused && entry.value("method", "") == "GET" &&
          entry.value("path", "").find("/attachments/") != std::string::npos)
        ++run.downloads;
    }
    run.timeline = requests_in_flight(log, rtt_ms);
    // Kept beside the transfer's output, so that a run that falls short can be looked into.
    mirava::bench::write_text(settings.work / "sandbox-requests.json", log.dump(1));
    const json state =
        json::parse(fetch(sandbox.portal_url() + "/__sandbox/state", work.authority));
    for (const json& project : state.at("projects")) {
      if (project.at("uid") == mirava::bench::DEST_UID)
        run.copied = project.at("submissions").size();
    }
  }
  // The parsed log and state are gone; their memory goes back to the system, so that the next
  // child does not start with it (see bare_child_kib).
  malloc_trim(0);

  const Outcome& o = run.outcome;
  if (o.status != 0 || o.out.find(counts_line(work.submissions)) == std::string::npos) {
    run.failure = "the transfer did not copy every submission (status " + std::to_string(o.status) +
                  "): " + o.err.substr(0, 300);
  } else if (run.copied != work.submissions) {
    run.failure = "the destination holds " + thousands(run.copied) + " submissions, not " +
                  thousands(work.submissions);
  }
  progress("  " + fixed(o.seconds, 2) + " s, peak RSS " + mib(o.peak_rss_kib) +
           " (a child that does nothing: " + mib(run.bare_child_kib) + "), " +
           thousands(run.requests) + " requests, " + thousands(run.throttled) + " answered 429, " +
           thousands(run.copied) + " copied");
  return run;
}

// The practical floor of the latency work: curl itself, `--parallel --parallel-max N`, doing the
// same downloads and the same multipart posts (the bodies the transfer posts, with the same file
// parts) through the same relay. Its request list is built from the source: the attachment list
// read through the relay, the photos fetched once beforehand (outside the time) for the posts
// that carry them. One process, one run; it reads and rewrites nothing, so it is a floor.
struct CurlRun {
  Outcome outcome;
  std::string failure;
  std::size_t posts = 0, downloads = 0;
  RelayProcess::Totals totals;
};

// Text as a double-quoted string of a curl config file.
std::string curl_quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

CurlRun run_curl_parallel(const Settings& settings, const Programs& programs, Report& report,
                          const std::string& section, const LatencyWork& work, double rtt_ms,
                          int parallel) {
  namespace data = mirava::bench;
  CurlRun run;
  SandboxProcess sandbox(programs.sandbox, work.seed, settings.work / "sandbox", work.tls_options);
  RelayProcess relay(programs.relay, {port_of(sandbox.portal_url()), port_of(sandbox.intake_url())},
                     rtt_ms, settings.work / "relay");
  const auto relayed = [&](int port) {
    return work.scheme + "://127.0.0.1:" + std::to_string(port);
  };
  const std::string portal = relayed(relay.ports().at(0));
  const std::string intake = relayed(relay.ports().at(1));
  const fs::path dir = settings.work / "curl-parallel";
  fs::remove_all(dir);
  fs::create_directories(dir / "bodies");
  fs::create_directories(dir / "photos");
  fs::create_directories(dir / "downloads");

  // The source's attachments, as the transfer's attachment step lists them (outside the time).
  const std::string src_auth = std::string("Authorization: Token ") + data::SRC_TOKEN;
  std::map<std::size_t, std::string> download_url;  // submission index -> its photo's address
  std::map<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < work.submissions; ++i)
    index_of[data::submission_uuid(i)] = i;
  std::string page = portal + "/api/v2/assets/" + data::SRC_UID + "/data/?format=json&limit=1000";
  while (!page.empty()) {
    const json listing = json::parse(fetch(page, work.authority, src_auth));
    for (const json& record : listing.at("results")) {
      const auto found = record.find("_attachments");
      if (found == record.end() || found->empty())
        continue;
      std::string url = found->at(0).at("download_url").get<std::string>();
      if (url.ends_with("?format=json"))
        url.resize(url.size() - std::string("?format=json").size());
      download_url[index_of.at(record.at("_uuid").get<std::string>())] = url;
    }
    page = listing.value("next", json()).is_string() ? listing.at("next").get<std::string>() : "";
  }

  std::ofstream config(dir / "requests.txt", std::ios::binary);
  // Each transfer of a curl config is an operation of its own, with settings of its own.
  const std::string tls =
      work.authority.empty() ? "" : "cacert = " + curl_quoted(work.authority.string()) + "\n";
  const auto photo_of = [](std::size_t i) { return "house photo " + std::to_string(i) + ".jpg"; };
  for (const auto& [i, url] : download_url) {
    const std::string name = data::stored_name(photo_of(i));
    // The photo the post sends, fetched straight from the sandbox beforehand.
    std::string direct = url;
    direct.replace(0, portal.size(), sandbox.portal_url());
    data::write_text(dir / "photos" / name, fetch(direct, work.authority, src_auth));
    config << (run.downloads > 0 ? "next\n" : "") << tls << "url = " << curl_quoted(url)
           << "\nheader = " << curl_quoted(src_auth)
           << "\noutput = " << curl_quoted((dir / "downloads" / name).string())
           << "\nwrite-out = \"%{http_code}\\n\"\n";
    ++run.downloads;
  }
  const json edit = data::submission_edit_data();
  const std::string dest_auth = std::string("Authorization: Token ") + data::DEST_TOKEN;
  for (std::size_t i = 0; i < work.submissions; ++i) {
    const bool photo = download_url.contains(i);
    const std::string uuid = data::submission_uuid(i);
    const fs::path body = dir / "bodies" / (uuid + ".xml");
    data::write_text(body,
                     data::rewritten_body(data::submission_xml(i, photo ? photo_of(i) : ""), edit));
    config << (run.downloads + run.posts > 0 ? "next\n" : "") << tls
           << "url = " << curl_quoted(intake + "/api/v1/submissions")
           << "\nheader = " << curl_quoted(dest_auth) << "\nform = "
           << curl_quoted("xml_submission_file=@" + body.string() + ";filename=" + uuid);
    if (photo) {
      const std::string value = photo_of(i);
      config << "\nform = "
             << curl_quoted(value + "=@" + (dir / "photos" / data::stored_name(value)).string() +
                            ";filename=\"" + value + "\"");
    }
    config << "\noutput = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\n";
    ++run.posts;
  }
  config.close();

  std::vector<std::string> argv = {program_in_path("curl").string(),
                                   "--silent",
                                   "--show-error",
                                   "--parallel",
                                   "--parallel-max",
                                   std::to_string(parallel),
                                   "--config",
                                   (dir / "requests.txt").string()};
  report.command(section, "(requests.txt: " + thousands(run.downloads) + " downloads, then " +
                              thousands(run.posts) + " multipart posts, built from the source) " +
                              shell_line(argv));
  progress("curl --parallel --parallel-max " + std::to_string(parallel) + ": " + work.text +
           " at " + fixed(rtt_ms, 0) + " ms");
  run.outcome = mirava::bench::run_process(argv, dir, settings.work / "curl");
  run.totals = relay.stop();
  std::size_t ok = 0;
  std::istringstream codes(run.outcome.out);
  for (std::string code; std::getline(codes, code);)
    ok += code == "200" || code == "201" ? 1 : 0;
  if (run.outcome.status != 0 || ok != run.posts + run.downloads) {
    run.failure = "curl answered " + thousands(ok) + " of " + thousands(run.posts + run.downloads) +
                  " transfers well (status " + std::to_string(run.outcome.status) +
                  "): " + run.outcome.err.substr(0, 300);
  }
  progress("  " + fixed(run.outcome.seconds, 2) + " s, " + connections_text(run.totals));
  return run;
}

void latency(const Settings& settings, const Programs& programs, Report& report) {
  const std::string section = "latency";
  const LatencyWork work = latency_work(settings, programs, settings.quick ? 100 : 1000);
  const auto has = [&](int jobs) {
    return std::find(settings.jobs.begin(), settings.jobs.end(), jobs) != settings.jobs.end();
  };

  for (const double rtt_ms : settings.rtts_ms) {
    progress("bandwidth of the link at " + fixed(rtt_ms, 0) + " ms");
    const double bandwidth = link_bandwidth(settings, programs, rtt_ms);
    const std::string at = "at " + fixed(rtt_ms, 0) + " ms";
    report.figure(section, "Link " + at + ": bandwidth of one connection",
                  fixed(bandwidth / 1e6, 0) + " MB/s");

    std::map<int, LatencyRun> runs;
    for (const int jobs : settings.jobs) {
      LatencyRun run = run_latency(settings, programs, report, section, work, rtt_ms, jobs);
      const std::string name = "Latency: " + work.text + ", " + at + ", " + jobs_text(jobs);
      if (!run.failure.empty()) {
        report.failure(section, name, run.failure);
        continue;
      }
      report.figure(section, name,
                    fixed(run.outcome.seconds, 1) + " s; bound " + run.bound_text(bandwidth) +
                        "; wall / bound " + fixed(run.outcome.seconds / run.bound(bandwidth), 2) +
                        "; " + thousands(run.totals.connections) + " connections (" +
                        connections_text(run.totals) + "); peak RSS " +
                        mib(run.outcome.peak_rss_kib));
      // One job posts each submission on a connection of its own, as it always did.
      if (jobs > 1) {
        const std::uint64_t most = most_service_connections(run.totals);
        report.target(section, "Latency 6. Connections per service, " + jobs_text(jobs) + ", " + at,
                      connections_text(run.totals), "≤ " + std::to_string(jobs + 1),
                      most <= static_cast<std::uint64_t>(jobs + 1));
      }
      runs.emplace(jobs, std::move(run));
    }

    // A timeline of each run of several jobs: where requests wait for one another.
    {
      mirava::bench::Plot plot;
      plot.title = "Requests in flight over time";
      plot.subtitle = work.text + ", " + at + " (the most in flight in each 20 ms)";
      plot.x_label = "time since the first request (s)";
      plot.y_label = "requests in flight";
      std::string line;
      for (const auto& [jobs, run] : runs) {
        if (jobs == 1)
          continue;
        plot.series.push_back({jobs_text(jobs), run.timeline});
        std::size_t alone = 0;
        for (const auto& [time, count] : run.timeline)
          alone += count <= 1 ? 1 : 0;
        line += (line.empty() ? "" : "; ") + jobs_text(jobs) + ": " +
                fixed(static_cast<double>(alone) * 0.02, 2) + " s with one request or none";
      }
      if (!plot.series.empty()) {
        const fs::path out = fs::absolute(settings.timeline_svg);
        if (out.has_parent_path())
          fs::create_directories(out.parent_path());
        mirava::bench::write_text(out, mirava::bench::svg_line_chart(plot));
        report.figure(section, "Timeline " + at + " (" + out.string() + ")", line);
      }
    }

    const std::string many = jobs_text(kTargetJobs);
    if (!has(1) || !has(kTargetJobs)) {
      progress("targets 1, 2 and 4 of the latency section need --jobs 1," +
               std::to_string(kTargetJobs) + ": left out");
    } else if (runs.contains(1) && runs.contains(kTargetJobs)) {
      const LatencyRun& one = runs.at(1);
      const LatencyRun& eight = runs.at(kTargetJobs);
      const double speedup = one.outcome.seconds / eight.outcome.seconds;
      report.target(section, "Latency 1. " + many + " against --jobs 1, " + at + ": speed-up",
                    fixed(speedup, 1) + "× (" + fixed(one.outcome.seconds, 1) + " s / " +
                        fixed(eight.outcome.seconds, 1) + " s)",
                    "≥ " + std::to_string(kTargetJobs) + "×", speedup >= kTargetJobs);
      const double bound = eight.bound(bandwidth);
      const double to_bound = eight.outcome.seconds / bound;
      report.target(section, "Latency 2. " + many + ", " + at + ": wall time / bound of its work",
                    fixed(to_bound, 2) + " (" + fixed(eight.outcome.seconds, 1) + " s / " +
                        eight.bound_text(bandwidth) + ")",
                    "≤ 1.5", to_bound <= 1.5);
      const double memory = static_cast<double>(eight.outcome.peak_rss_kib) /
                            static_cast<double>(one.outcome.peak_rss_kib);
      report.target(section, "Latency 4. Peak RSS, " + many + " / --jobs 1, same work",
                    fixed(memory, 2) + " (" + mib(eight.outcome.peak_rss_kib) + " / " +
                        mib(one.outcome.peak_rss_kib) + "; a child that does nothing: " +
                        mib(std::max(one.bare_child_kib, eight.bare_child_kib)) + ")",
                    "≤ 1.5", memory <= 1.5);
    }

    // Behind the HTTP/2 front the sandbox speaks plain HTTP: curl's row is for the other links.
    if (runs.contains(kTargetJobs) && !settings.h2) {
      const CurlRun curl =
          run_curl_parallel(settings, programs, report, section, work, rtt_ms, kTargetJobs);
      const std::string name = "Latency 7. " + many + " / curl --parallel --parallel-max " +
                               std::to_string(kTargetJobs) + ", same posts and downloads, " + at;
      if (!curl.failure.empty()) {
        report.failure(section, name, curl.failure);
      } else {
        const double ratio = runs.at(kTargetJobs).outcome.seconds / curl.outcome.seconds;
        report.target(section, name,
                      fixed(ratio, 2) + " (" + fixed(runs.at(kTargetJobs).outcome.seconds, 1) +
                          " s / " + fixed(curl.outcome.seconds, 1) +
                          " s; curl: " + connections_text(curl.totals) + ")",
                      "≤ 1.15", ratio <= 1.15);
      }
    }
    constexpr int kManyJobs = 32;
    if (runs.contains(kManyJobs)) {
      const LatencyRun& many_jobs = runs.at(kManyJobs);
      const double to_bound = many_jobs.outcome.seconds / many_jobs.bound(bandwidth);
      report.target(
          section,
          "Latency 8. " + jobs_text(kManyJobs) + ", " + at + ": wall time / bound of its work",
          fixed(to_bound, 2) + " (" + fixed(many_jobs.outcome.seconds, 1) + " s / " +
              many_jobs.bound_text(bandwidth) + ")",
          "≤ 1.4", to_bound <= 1.4);
    }

    if (settings.max_in_flight == 0)
      continue;
    if (runs.contains(kManyJobs)) {
      // The server's limit met now and then by a burst: the same run as above, but for the limit.
      const LatencyRun limited = run_latency(settings, programs, report, section, work, rtt_ms,
                                             kManyJobs, settings.max_in_flight);
      const LatencyRun& free = runs.at(kManyJobs);
      const std::string name = "Latency 9. " + jobs_text(kManyJobs) + " against a sandbox " +
                               "answering 429 beyond " + std::to_string(settings.max_in_flight) +
                               " requests of an account in flight / without the limit, " + at;
      if (!limited.failure.empty()) {
        report.failure(section, name, limited.failure);
      } else {
        const double ratio = limited.outcome.seconds / free.outcome.seconds;
        report.target(section, name,
                      fixed(ratio, 2) + " (" + fixed(limited.outcome.seconds, 1) + " s / " +
                          fixed(free.outcome.seconds, 1) + " s; " + thousands(limited.throttled) +
                          " answers 429)",
                      "≤ 1.15", ratio <= 1.15);
      }
    }
    if (!has(kTargetJobs)) {
      progress("target 5 of the latency section needs --jobs " + std::to_string(kTargetJobs) +
               ": left out");
      continue;
    }
    const std::string limit = std::to_string(settings.max_in_flight);
    const LatencyRun throttled = run_latency(settings, programs, report, section, work, rtt_ms,
                                             kTargetJobs, settings.max_in_flight, true);
    const std::string name = "Latency 5. Sandbox answering 429 beyond " + limit +
                             " requests of an account in flight (each submission post held " +
                             std::to_string(kThrottledPostMs) + " ms), " + many + ", " + at +
                             ": copied, and the share of 429";
    const bool every = throttled.copied == work.submissions;
    const double share = throttled.throttled_share();
    report.target(section, name,
                  thousands(throttled.copied) + " of " + thousands(work.submissions) + " copied" +
                      (throttled.failure.empty() ? "" : " (" + throttled.failure + ")") + "; " +
                      thousands(throttled.throttled) + " of " +
                      thousands(throttled.requests + throttled.throttled) + " answers 429 (" +
                      fixed(100.0 * share, 2) + " %); " + fixed(throttled.outcome.seconds, 1) +
                      " s",
                  "all copied, < 5 %", every && throttled.failure.empty() && share < 0.05);
  }
}

// Wall time against round-trip time for each worker count, on a smaller project so that the
// whole figure takes minutes, drawn into an SVG file.
void latency_figure(const Settings& settings, const Programs& programs, Report& report) {
  const std::string section = "latency-figure";
  const LatencyWork work = latency_work(settings, programs, settings.quick ? 20 : 200);
  mirava::bench::Plot plot;
  plot.title = "Transfer wall time against the link's round-trip time";
  plot.subtitle = work.text + ", full transfer with the attachment step";
  plot.x_label = "round-trip time (ms)";
  plot.y_label = "wall time (s)";
  for (const int jobs : settings.jobs)
    plot.series.push_back({jobs_text(jobs), {}});
  for (const double rtt_ms : settings.figure_rtts_ms) {
    std::string line;
    for (std::size_t i = 0; i < settings.jobs.size(); ++i) {
      const int jobs = settings.jobs[i];
      const LatencyRun run = run_latency(settings, programs, report, section, work, rtt_ms, jobs);
      if (!run.failure.empty()) {
        report.failure(section, "Figure point " + fixed(rtt_ms, 0) + " ms, " + jobs_text(jobs),
                       run.failure);
        continue;
      }
      plot.series[i].points.emplace_back(rtt_ms, run.outcome.seconds);
      line +=
          (line.empty() ? "" : ", ") + jobs_text(jobs) + " " + fixed(run.outcome.seconds, 1) + " s";
    }
    report.figure(section, "Figure: " + work.text + ", at " + fixed(rtt_ms, 0) + " ms", line);
  }
  const fs::path out = fs::absolute(settings.svg);
  if (out.has_parent_path())
    fs::create_directories(out.parent_path());
  mirava::bench::write_text(out, mirava::bench::svg_line_chart(plot));
  report.figure(section, "Figure: wall time against round-trip time", "written to " + out.string());
  progress("figure written to " + out.string());
}

// ---------------------------------------------------------------------------------------------
// Check: a comparison of a complete copy with its source

// What a check run printed when the copy holds everything.
constexpr const char* kCheckHoldsEverything = "✅ The copy holds everything of the source";

// A check of a large project through the link emulator, with one job and with several: it must
// cost list pages, not requests per submission (the attachment names come with the records).
void check_latency(const Settings& settings, const Programs& programs, Report& report) {
  const std::string section = "check";
  const std::size_t submissions = settings.quick ? 2'000 : 20'000;
  const double rtt_ms = settings.rtts_ms.front();
  // The link's set-up (scheme, authority, the program's copy) is the latency sections'; the
  // project is this section's own, held whole by both sides.
  LatencyWork work = latency_work(settings, programs, 1);
  work.seed = settings.work / ("seed-check-" + std::to_string(submissions) + ".json");
  if (!fs::exists(work.seed)) {
    progress("writing " + work.seed.filename().string());
    generate(settings, {"--write-check-seed", work.seed.string(), std::to_string(submissions), "10",
                        "1000", "0"});
  }
  const std::string what = thousands(submissions) + " submissions (" +
                           thousands((submissions + 9) / 10) + " with a photo) on each side, " +
                           (settings.plain ? "HTTP" : "TLS") + ", " + fixed(rtt_ms, 0) + " ms";
  for (const int jobs : {1, kTargetJobs}) {
    SandboxProcess sandbox(programs.sandbox, work.seed, settings.work / "sandbox",
                           work.tls_options);
    RelayProcess relay(programs.relay,
                       {port_of(sandbox.portal_url()), port_of(sandbox.intake_url())}, rtt_ms,
                       settings.work / "relay");
    const auto relayed = [&](int port) {
      return work.scheme + "://127.0.0.1:" + std::to_string(port);
    };
    const fs::path config = settings.work / "config-check.json";
    mirava::bench::write_text(config, mirava::bench::run_config(relayed(relay.ports().at(0)),
                                                                relayed(relay.ports().at(1)))
                                          .dump(2));
    std::vector<std::string> argv = {work.exe.string(), "-c", config.string(), "--check"};
    if (jobs != 1) {
      argv.push_back("--jobs");
      argv.push_back(std::to_string(jobs));
    }
    report.command(section, shell_line({programs.sandbox.string(), "--seed", work.seed.string()}));
    report.command(section,
                   "(in " + settings.work.string() + ", through the relay) " + shell_line(argv));
    progress("check of " + what + ", " + jobs_text(jobs));
    const Outcome outcome =
        mirava::bench::run_process(argv, settings.work, settings.work / "check", work.env);
    const RelayProcess::Totals totals = relay.stop();
    const json log =
        json::parse(fetch(sandbox.portal_url() + "/__sandbox/requests", work.authority));
    std::size_t pages = 0;
    for (const json& entry : log) {
      const std::string path = entry.value("path", "");
      pages += path.ends_with("/data") || path.ends_with("/data/") ? 1 : 0;
    }
    const std::string name = "Check of " + what + ", " + jobs_text(jobs);
    if (outcome.status != 0 || outcome.out.find(kCheckHoldsEverything) == std::string::npos) {
      report.failure(section, name,
                     "status " + std::to_string(outcome.status) + ": " +
                         (outcome.out + outcome.err).substr(0, 300));
      continue;
    }
    // The list pages of both sides at the default page size, and a fixed number of other reads
    // whatever the project's size: the configuration check's, both project records and their
    // deployed versions' contents.
    constexpr std::size_t page_size = 5000;
    const std::size_t expected_pages = 2 * ((submissions + page_size - 1) / page_size);
    const std::size_t others = log.size() - pages;
    report.target(section, name + ": wall time; requests",
                  fixed(outcome.seconds, 2) + " s; " + thousands(log.size()) +
                      " requests: " + thousands(pages) + " list pages + " + thousands(others) +
                      " others; " + thousands(totals.connections) + " connections, peak RSS " +
                      mib(outcome.peak_rss_kib),
                  std::to_string(expected_pages) + " pages + ≤ 12 others",
                  pages == expected_pages && others <= 12);
  }
}

// A check that compares a 1 GiB attachment byte for byte on both sides with several jobs: each
// side's file is streamed through SHA-256, so memory stays that of a transfer of such a file.
void check_large_file(const Settings& settings, const Programs& programs, Report& report) {
  const std::string section = "check-large-file";
  const std::uint64_t bytes = settings.quick ? 64 * MIB : 1024 * MIB;
  const std::string size_text = settings.quick ? "64 MiB" : "1 GiB";
  // Both sides' files are on disk at once while they are hashed.
  if (fs::space(fs::temp_directory_path()).available < 2 * bytes + 512 * MIB) {
    report.failure(section, "Check of a large file", "skipped: too little free temporary space");
    return;
  }
  const fs::path seed = settings.work / "seed-check-file.json";
  if (!fs::exists(seed)) {
    progress("writing " + seed.filename().string());
    generate(settings, {"--write-check-seed", seed.string(), "1", "0", "0", std::to_string(bytes)});
  }
  SandboxProcess sandbox(programs.sandbox, seed, settings.work / "sandbox");
  const fs::path config = write_config(settings, sandbox);
  const fs::path exe = transfer_copy(settings, programs);
  const std::vector<std::string> argv = {exe.string(),
                                         "-c",
                                         config.string(),
                                         "--check",
                                         "--check-files",
                                         "--jobs",
                                         std::to_string(kTargetJobs)};
  report.command(section, shell_line({programs.sandbox.string(), "--seed", seed.string()}));
  report.command(section, "(in " + settings.work.string() + ") " + shell_line(argv));
  progress("check of one submission with a " + size_text + " file on each side");
  const Outcome outcome = mirava::bench::run_process(argv, settings.work, settings.work / "check");
  const bool holds =
      outcome.status == 0 && outcome.out.find(kCheckHoldsEverything) != std::string::npos;
  const std::string name = "4. Large file: `--check --check-files --jobs 8` of a " + size_text +
                           " file on each side, client peak RSS";
  report.target(section, name,
                mib(outcome.peak_rss_kib) + " (" + fixed(outcome.seconds, 1) + " s, " +
                    fixed(2.0 * static_cast<double>(bytes) / MIB / outcome.seconds, 0) +
                    " MiB/s hashed; " + (holds ? "the same bytes" : "NOT COMPARED") + ")",
                "< 64 MiB", holds && outcome.peak_rss_kib < 64 * 1024);
}

// ---------------------------------------------------------------------------------------------
// Migration: a whole account of small projects through the link emulator

void migrate_latency(const Settings& settings, const Programs& programs, Report& report) {
  const std::string section = "migrate";
  const std::size_t projects = settings.quick ? 5 : 50;
  constexpr std::size_t submissions_each = 10;
  const double rtt_ms = settings.rtts_ms.front();
  LatencyWork work = latency_work(settings, programs, 1);
  work.seed = settings.work / ("seed-migrate-" + std::to_string(projects) + ".json");
  if (!fs::exists(work.seed)) {
    progress("writing " + work.seed.filename().string());
    generate(settings, {"--write-account-seed", work.seed.string(), std::to_string(projects),
                        std::to_string(submissions_each)});
  }
  const std::string what = thousands(projects) + " projects of " +
                           std::to_string(submissions_each) + " submissions (one with a 10 KB " +
                           "photo), " + (settings.plain ? "HTTP" : "TLS") + ", " +
                           fixed(rtt_ms, 0) + " ms, " + jobs_text(kTargetJobs);
  // One sandbox and relay per measurement: the two start from the same empty destination.
  const auto measure = [&](const std::function<double(const fs::path&)>& runs) {
    SandboxProcess sandbox(programs.sandbox, work.seed, settings.work / "sandbox",
                           work.tls_options);
    RelayProcess relay(programs.relay,
                       {port_of(sandbox.portal_url()), port_of(sandbox.intake_url())}, rtt_ms,
                       settings.work / "relay");
    const auto relayed = [&](int port) {
      return work.scheme + "://127.0.0.1:" + std::to_string(port);
    };
    json config =
        mirava::bench::run_config(relayed(relay.ports().at(0)), relayed(relay.ports().at(1)));
    const fs::path path = settings.work / "config-migrate.json";
    mirava::bench::write_text(path, config.dump(2));
    // A fresh program folder: no record of earlier copies.
    std::error_code ignored;
    fs::remove_all(work.exe.parent_path() / ".log", ignored);
    const double seconds = runs(path);
    relay.stop();
    return seconds;
  };

  const double migration = measure([&](const fs::path& config) {
    const std::vector<std::string> argv = {
        work.exe.string(),          "-c", config.string(), "--migrate", "all", "--jobs",
        std::to_string(kTargetJobs)};
    report.command(section,
                   "(in " + settings.work.string() + ", through the relay) " + shell_line(argv));
    progress("migration of " + what);
    const Outcome o =
        mirava::bench::run_process(argv, settings.work, settings.work / "migrate", work.env);
    if (o.status != 0)
      throw std::runtime_error("the migration ended with status " + std::to_string(o.status) +
                               ": " + (o.out + o.err).substr(0, 300));
    return o.seconds;
  });
  const double singles = measure([&](const fs::path& config) {
    double total = 0;
    json base = json::parse(std::ifstream(config));
    for (std::size_t p = 0; p < projects; ++p) {
      char uid[32];
      std::snprintf(uid, sizeof uid, "aMigrate%04zu", p + 1);
      json one = base;
      one["src"]["asset_uid"] = uid;
      one["dest"]["asset_uid"] = "";
      const fs::path path = settings.work / "config-single.json";
      mirava::bench::write_text(path, one.dump(2));
      const std::vector<std::string> argv = {
          work.exe.string(), "-c", path.string(), "--asset", "--jobs", std::to_string(kTargetJobs)};
      if (p == 0)
        report.command(section, "(for each project, through the relay) " + shell_line(argv));
      const Outcome o =
          mirava::bench::run_process(argv, settings.work, settings.work / "single", work.env);
      if (o.status != 0)
        throw std::runtime_error("the copy of " + std::string(uid) + " ended with status " +
                                 std::to_string(o.status) + ": " + (o.out + o.err).substr(0, 300));
      total += o.seconds;
    }
    progress("  " + thousands(projects) + " single-project runs: " + fixed(total, 1) + " s");
    return total;
  });
  report.figure(section, "Migration of " + what + " / the sum of one `--asset` run per project",
                fixed(migration, 1) + " s / " + fixed(singles, 1) +
                    " s = " + fixed(migration / singles, 2) +
                    " (the migration also reads the project lists and checks each copy)");
}

// A server that keeps answering 503 to some requests (here the attachment downloads of a few
// submissions, each retried until its retries run out): what they cost the run with one job and
// with eight. Their retries and pauses must not hold the other workers, so eight jobs are never
// slower than one on the same faults.
void persistent_503(const Settings& settings, const Programs& programs, Report& report) {
  const std::string section = "persistent-503";
  const std::size_t failing = settings.quick ? 2 : 4;
  constexpr std::size_t photo_every = 10;
  const std::size_t submissions = failing * photo_every;
  const fs::path seed = settings.work / ("seed-503-" + std::to_string(submissions) + ".json");
  if (!fs::exists(seed)) {
    progress("writing " + seed.filename().string());
    generate(settings, {"--write-photo-seed", seed.string(), std::to_string(submissions),
                        std::to_string(photo_every), "1000"});
  }
  const std::string rule =
      R"({"method": "GET", "path": "/api/v2/assets/*/data/*/attachments/**", "status": 503})";
  const fs::path exe = transfer_copy(settings, programs);
  const fs::path config = settings.work / "config-503.json";
  std::map<int, double> seconds;
  for (const int jobs : {1, kTargetJobs}) {
    SandboxProcess sandbox(programs.sandbox, seed, settings.work / "sandbox");
    post_json(sandbox.portal_url() + "/__sandbox/faults", rule, {});
    mirava::bench::write_text(
        config, mirava::bench::run_config(sandbox.portal_url(), sandbox.intake_url()).dump(2));
    std::vector<std::string> argv = {exe.string(), "-c", config.string(), "-N", "--quiet"};
    if (jobs != 1) {
      argv.push_back("--jobs");
      argv.push_back(std::to_string(jobs));
    }
    report.command(section, shell_line({programs.sandbox.string(), "--seed", seed.string()}));
    report.command(section, "POST PORTAL_URL/__sandbox/faults " + rule);
    report.command(section, "(in " + settings.work.string() + ") " + shell_line(argv));
    progress("transfer of " + thousands(submissions) + " submissions, " + thousands(failing) +
             " downloads answered 503 each time, " + jobs_text(jobs));
    std::error_code ignored;
    fs::remove_all(settings.work / "attachments", ignored);
    const Outcome o =
        mirava::bench::run_process(argv, settings.work, settings.work / "transfer-503");
    // Each failing download must have been tried and retried until its retries ran out, or the
    // time says nothing of them.
    std::size_t refused = 0;
    for (const json& entry : json::parse(fetch(sandbox.portal_url() + "/__sandbox/requests", {})))
      refused += entry.value("status", 0) == 503 ? 1 : 0;
    progress("  " + fixed(o.seconds, 2) + " s, status " + std::to_string(o.status) + ", " +
             thousands(refused) + " answers 503");
    if (refused < failing * 2) {
      report.failure(section, "Persistent 503, " + jobs_text(jobs),
                     "the downloads were not retried (" + thousands(refused) +
                         " answers 503): " + o.err.substr(0, 300));
      return;
    }
    seconds[jobs] = o.seconds;
    report.figure(section,
                  "Persistent 503: " + thousands(submissions) + " submissions, " +
                      thousands(failing) + " downloads answered 503 at every try, " +
                      jobs_text(jobs),
                  fixed(o.seconds, 1) + " s (" + thousands(refused) + " answers 503)");
  }
  const double one = seconds[1];
  const double many = seconds[kTargetJobs];
  report.target(section, "Persistent 503: " + jobs_text(kTargetJobs) + " / " + jobs_text(1),
                fixed(many / one, 2) + " (" + fixed(many, 1) + " s / " + fixed(one, 1) + " s)",
                "≤ 1", many <= one);
}

// Google Benchmark's figures, by benchmark name: CPU time in the benchmark's unit.
struct KernelTime {
  double value = 0;
  std::string unit;
  std::string text() const {
    return fixed(value, value < 10 ? 2 : 1) + " " + (unit == "us" ? "µs" : unit);
  }
};

void kernels(const Settings& settings, const Programs& programs, Report& report) {
  const std::string section = "kernels";
  const fs::path out = settings.work / "kernels.json";
  std::vector<std::string> argv = {programs.kernels.string(), "--benchmark_out=" + out.string(),
                                   "--benchmark_out_format=json"};
  // The least CPU time of three repetitions: the machine may be shared, and interference only
  // ever adds time. A quick run keeps the repetitions and shortens each.
  argv.push_back("--benchmark_repetitions=3");
  if (settings.quick)
    argv.push_back("--benchmark_min_time=0.02");
  report.command(section, shell_line({programs.kernels.string()}));
  progress("in-process kernels");
  const Outcome o = mirava::bench::run_process(argv, settings.work, settings.work / "kernels");
  if (o.status != 0)
    throw std::runtime_error("bench_kernels failed: " + o.err);
  std::map<std::string, KernelTime> times;
  const json figures = json::parse(mirava::bench::read_text(out));
  for (const json& b : figures.at("benchmarks")) {
    if (b.value("run_type", "iteration") != "iteration")
      continue;
    const std::string name = b.at("run_name").get<std::string>();
    const KernelTime time{b.at("cpu_time").get<double>(), b.at("time_unit").get<std::string>()};
    if (!times.contains(name) || time.value < times[name].value)
      times[name] = time;
  }
  auto show = [&](const std::string& name, const std::string& label) {
    if (times.contains(name))
      report.figure(section, label, times[name].text());
  };
  show("BM_SubmissionPipeline", "One submission: parse, rewrite, name map, serialise");
  show("BM_ParsePage/1", "parse_page, one submission");
  show("BM_ParsePage/5000", "parse_page, a page of 5,000 submissions");
  show("BM_RewriteSubmission", "update_root_element_tag_and_attrib + 2 × update_element_value");
  show("BM_SerializeSubmission", "serialize, one submission");
  show("BM_NameMap", "get_xml_value_media_mapping(get_all_values_from_xml), one submission");
  show("BM_GetValidFilename", "get_valid_filename, one name");
  show("BM_CleanSupDetails", "clean_sup_details, one record of analysis data");

  // Growth from 100,000 to 400,000: the paired benchmarks time both sizes in turn and report the
  // median ratio; across repetitions, the median of those stands.
  std::map<std::string, std::vector<json>> growth;
  for (const json& b : figures.at("benchmarks")) {
    const std::string name = b.at("run_name").get<std::string>();
    if (b.value("run_type", "iteration") == "iteration" && b.contains("ratio"))
      growth[name.substr(0, name.find('/'))].push_back(b);
  }
  for (const auto& [kernel, label] : std::vector<std::pair<std::string, std::string>>{
           {"BM_DiffUuids", "sync difference"}, {"BM_LeftJoin", "left_join of statuses"}}) {
    report.figure(section, "5. " + label + " over 100,000 / 400,000, each size timed alone",
                  times[kernel + "/100000"].text() + " / " + times[kernel + "/400000"].text());
    std::vector<json> runs = growth[kernel + "Growth"];
    if (runs.empty()) {
      report.failure(section, "5. " + label, "no figures from " + kernel + "Growth");
      continue;
    }
    std::sort(runs.begin(), runs.end(), [](const json& a, const json& b) {
      return a.at("ratio").get<double>() < b.at("ratio").get<double>();
    });
    const json& middle = runs[runs.size() / 2];
    const double ratio = middle.at("ratio").get<double>();
    const double large_ms = middle.at("large_ms").get<double>();
    report.target(section,
                  "5. " + label + ": time at 400,000 / at 100,000 (timed in turn), and at 400,000",
                  fixed(ratio, 2) + " (" + fixed(large_ms, 1) + " ms / " +
                      fixed(middle.at("small_ms").get<double>(), 1) + " ms)",
                  "≤ 5, < 1000 ms", ratio <= 5.0 && large_ms < 1000.0);
  }
}

// ---------------------------------------------------------------------------------------------

// Text fit for one cell of a Markdown table.
std::string cell(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n' || c == '\r')
      out += ' ';
    else if (c == '|')
      out += "\\|";
    else
      out += c;
  }
  return out;
}

void print_table(const Report& report, const std::string& host, const Settings& settings) {
  const bool quick = settings.quick;
  std::cout << "\n## Benchmark figures"
            << (quick ? " (--quick: a tenth of the data, smoke run only)" : "")
            << "\n\nMachine: " << host << "\n\n";
  std::cout << "| Figure | Measured | Target | Verdict | Section |\n|---|---|---|---|---|\n";
  for (const Row& row : report.rows) {
    std::cout << "| " << cell(row.figure) << " | " << cell(row.measured) << " | " << row.target
              << " | " << row.verdict << " | " << row.how << " |\n";
  }
  std::cout << "\nTargets met: " << report.met << ", missed: " << report.missed
            << ", failed to run: " << report.failed << "\n\n";
  std::cout << "Reproduce a section with `scripts/bench --only SECTION` (add `--quick` for a "
               "small run); it runs these commands"
            << (settings.keep ? "" : " (the work folder goes at the end: `--keep` keeps it)")
            << ":\n\n";
  std::string current;
  for (const auto& [section, line] : report.commands) {
    if (section != current) {
      std::cout << "- " << section << ":\n";
      current = section;
    }
    std::cout << "  - `" << line << "`\n";
  }
  std::cout << std::flush;
}

Settings parse_arguments(int argc, char** argv) {
  Settings settings;
  bool repeat_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--quick") {
      settings.quick = true;
    } else if (arg == "--only") {
      std::stringstream list(value());
      for (std::string name; std::getline(list, name, ',');)
        settings.only.insert(name);
    } else if (arg == "--repeat") {
      settings.repeat = std::max(1, std::stoi(value()));
      repeat_given = true;
    } else if (arg == "--work") {
      settings.work = value();
    } else if (arg == "--keep") {
      settings.keep = true;
    } else if (arg == "--rtt" || arg == "--figure-rtt") {
      std::vector<double>& rtts = arg == "--rtt" ? settings.rtts_ms : settings.figure_rtts_ms;
      rtts.clear();
      std::stringstream list(value());
      for (std::string ms; std::getline(list, ms, ',');) {
        rtts.push_back(std::stod(ms));
        if (rtts.back() < 0)
          throw std::invalid_argument(arg + " needs round-trip times of 0 ms or more");
      }
      if (rtts.empty())
        throw std::invalid_argument(arg + " needs round-trip times in milliseconds");
    } else if (arg == "--plain") {
      settings.plain = true;
    } else if (arg == "--h2") {
      settings.h2 = true;
    } else if (arg == "--jobs") {
      settings.jobs.clear();
      std::stringstream list(value());
      for (std::string n; std::getline(list, n, ',');) {
        settings.jobs.push_back(std::stoi(n));
        if (settings.jobs.back() < 1 || settings.jobs.back() > 32)
          throw std::invalid_argument("--jobs takes worker counts from 1 to 32, not " + n);
      }
      if (settings.jobs.empty())
        throw std::invalid_argument("--jobs needs worker counts");
    } else if (arg == "--max-in-flight") {
      settings.max_in_flight = std::stoul(value());
    } else if (arg == "--svg") {
      settings.svg = value();
    } else if (arg == "--timeline-svg") {
      settings.timeline_svg = value();
    } else if (arg == "-h" || arg == "--help") {
      std::cout << "usage: mirava-bench [--quick] [--only kernels,throughput,scaling,large-file,"
                   "persistent-503,latency,latency-figure,check,check-large-file,migrate]\n"
                   "                   [--repeat N] [--work DIR] [--keep] [--rtt MS[,MS...]] "
                   "[--plain | --h2]\n"
                   "                   [--jobs N[,N...]] [--max-in-flight N] [--figure-rtt "
                   "MS[,MS...]] [--svg FILE]\n"
                   "                   [--timeline-svg FILE]\n";
      std::exit(0);
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  for (const auto& name : settings.only) {
    if (name != "kernels" && name != "throughput" && name != "scaling" && name != "large-file" &&
        name != "persistent-503" && name != "latency" && name != "latency-figure" &&
        name != "check" && name != "check-large-file" && name != "migrate")
      throw std::invalid_argument("unknown section " + name);
  }
  if (settings.plain && settings.h2)
    throw std::invalid_argument("--plain and --h2 go separately: HTTP/2 is spoken over TLS here");
  if (repeat_given)
    settings.throughput_rounds = settings.repeat;
  else if (settings.quick) {
    settings.repeat = 1;
    settings.throughput_rounds = 3;
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  // The driver's own children that write generated data (see write_seed).
  if (argc == 5 && std::string(argv[1]) == "--write-seed") {
    write_seed(argv[2], std::stoull(argv[3]), std::stoull(argv[4]));
    return 0;
  }
  if (argc == 6 && std::string(argv[1]) == "--write-photo-seed") {
    mirava::bench::SeedOptions options;
    options.submissions = std::stoull(argv[3]);
    options.photo_every = std::stoull(argv[4]);
    options.photo_bytes = std::stoull(argv[5]);
    mirava::bench::write_text(argv[2], mirava::bench::make_seed(options).dump());
    return 0;
  }
  if (argc == 7 && std::string(argv[1]) == "--write-check-seed") {
    mirava::bench::SeedOptions options;
    options.submissions = std::stoull(argv[3]);
    options.photo_every = std::stoull(argv[4]);
    options.photo_bytes = std::stoull(argv[5]);
    options.attachment_bytes = std::stoull(argv[6]);
    options.dest_holds_copies = true;
    mirava::bench::write_text(argv[2], mirava::bench::make_seed(options).dump());
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "--write-account-seed") {
    mirava::bench::write_text(
        argv[2],
        mirava::bench::make_account_seed(std::stoull(argv[3]), std::stoull(argv[4])).dump());
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--write-bodies") {
    write_bodies(argv[2], std::stoull(argv[3]));
    return 0;
  }
  Settings settings;
  try {
    settings = parse_arguments(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "mirava-bench: " << e.what() << "\n";
    return 2;
  }
  bool made_work = false;
  if (settings.work.empty()) {
    std::string pattern = (fs::temp_directory_path() / "mirava-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::cerr << "mirava-bench: cannot create a work folder\n";
      return 1;
    }
    settings.work = pattern;
    made_work = true;
  } else {
    fs::create_directories(settings.work);
    settings.work = fs::canonical(settings.work);
  }

  Programs programs;
  if (settings.h2)
    // An administrator's program: /usr/sbin is not in every user's PATH.
    programs.nghttpx = fs::exists("/usr/sbin/nghttpx") ? fs::path("/usr/sbin/nghttpx")
                                                       : program_in_path("nghttpx");
  Report report;
  const std::string host = machine();
  progress(host);
  progress("work folder " + settings.work.string());
  const std::vector<std::pair<std::string, void (*)(const Settings&, const Programs&, Report&)>>
      sections = {{"kernels", kernels},
                  {"throughput", throughput},
                  {"scaling", scaling},
                  {"large-file", large_file},
                  {"persistent-503", persistent_503},
                  {"latency", latency},
                  {"latency-figure", latency_figure},
                  {"check", check_latency},
                  {"check-large-file", check_large_file},
                  {"migrate", migrate_latency}};
  for (const auto& [name, run] : sections) {
    if (!settings.wants(name))
      continue;
    try {
      run(settings, programs, report);
    } catch (const std::exception& e) {
      progress(name + " failed: " + e.what());
      report.failure(name, name, std::string(e.what()).substr(0, 300));
    }
  }
  print_table(report, host, settings);

  if (!settings.keep) {
    std::error_code ignored;
    if (made_work) {
      fs::remove_all(settings.work, ignored);
    } else {
      fs::remove_all(settings.work / "attachments", ignored);
    }
  } else {
    progress("kept " + settings.work.string());
  }
  return report.failed > 0 ? 1 : 0;
}
