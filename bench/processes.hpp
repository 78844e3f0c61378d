#pragma once
// Child processes of the benchmark driver: one-shot programs timed from start to exit with their
// peak resident memory, and a sandbox that serves while they run.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mirava::bench {

struct Outcome {
  int status = -1;         // exit status, or 128 + signal
  double seconds = 0;      // wall time from start to exit
  double cpu_seconds = 0;  // user and system CPU time of the child
  long peak_rss_kib = 0;   // the child's own peak resident set (ru_maxrss)
  std::string out;         // what it wrote to standard output
  std::string err;         // and to standard error
};

// Runs `argv` (argv[0] a path) in `cwd` and waits for it; its output goes to `log` + ".out" and
// ".err" and is read back. `env` holds "NAME=value" entries added to its environment.
Outcome run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                    const std::filesystem::path& log, const std::vector<std::string>& env = {});

// A mirava-sandbox started from a seed file, with `options` after the seed on its command line;
// stopped when the object goes.
class SandboxProcess {
 public:
  SandboxProcess(const std::filesystem::path& exe, const std::filesystem::path& seed,
                 const std::filesystem::path& log, const std::vector<std::string>& options = {});
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  const std::string& portal_url() const { return portal_url_; }
  const std::string& intake_url() const { return intake_url_; }
  // CPU time (user and system) the sandbox has used so far.
  double cpu_seconds() const;
  // Its peak and current resident set.
  long peak_rss_kib() const;
  long rss_kib() const;
  // Seconds from start until it was ready (seed loaded, ports open).
  double startup_seconds() const { return startup_seconds_; }

 private:
  long status_field(const char* name) const;
  pid_t pid_ = -1;
  std::string portal_url_;
  std::string intake_url_;
  double startup_seconds_ = 0;
};

// A mirava-link-relay forwarding one port to each target port on 127.0.0.1, at `rtt_ms`.
class RelayProcess {
 public:
  RelayProcess(const std::filesystem::path& exe, const std::vector<int>& target_ports,
               double rtt_ms, const std::filesystem::path& log);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // The port that leads to each target, in their order.
  const std::vector<int>& ports() const { return ports_; }

  struct Totals {
    std::uint64_t connections = 0;
    std::uint64_t bytes_to_target = 0;
    std::uint64_t bytes_to_client = 0;
    // The connections that led to each target, in their order.
    std::vector<std::uint64_t> target_connections;
  };
  // Stops it and returns what it relayed.
  Totals stop();

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
  std::vector<int> ports_;
};

// nghttpx in front of a plain-HTTP server on 127.0.0.1:`target_port`: TLS with this certificate
// and key to the client, HTTP/2 when the client offers it, HTTP/1.1 to the server.
class Http2FrontProcess {
 public:
  Http2FrontProcess(const std::filesystem::path& exe, int target_port,
                    const std::filesystem::path& certificate, const std::filesystem::path& key,
                    const std::filesystem::path& log);
  ~Http2FrontProcess();
  Http2FrontProcess(const Http2FrontProcess&) = delete;
  Http2FrontProcess& operator=(const Http2FrontProcess&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path pid_dir_;  // holds nghttpx's pid file
};

// The whole of a small text file.
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// The command line as a shell would take it, for the table's reproduce lines.
std::string shell_line(const std::vector<std::string>& argv);

}  // namespace mirava::bench
