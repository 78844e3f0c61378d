#include "support/h2_proxy.hpp"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tls.hpp"

namespace mirava::testing {

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Http2Proxy::Http2Proxy(int backend_port, const TestCertificates& certificates)
    : dir_(make_temp_dir("h2-proxy")) {
  // An administrator's program: /usr/sbin is not in every user's PATH.
  const std::filesystem::path nghttpx = std::filesystem::exists("/usr/sbin/nghttpx")
                                            ? std::filesystem::path("/usr/sbin/nghttpx")
                                            : program_path("nghttpx");
  // Nothing from a configuration file of this machine.
  std::ofstream(dir_ / "empty.conf").flush();
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_local_port();
    std::filesystem::remove(dir_ / "error.log");
    process_ = std::make_unique<Process>(
        std::vector<std::string>{
            nghttpx.string(), "--conf=" + (dir_ / "empty.conf").string(), "--workers=1",
            "--no-ocsp", "--frontend=127.0.0.1," + std::to_string(port_),
            "--backend=127.0.0.1," + std::to_string(backend_port),
            "--accesslog-file=" + (dir_ / "access.log").string(),
            "--accesslog-format=$alpn $remote_port $status $method $path",
            "--errorlog-file=" + (dir_ / "error.log").string(),
            // nghttpx writes its pid file as a new file renamed over the path: given a device
            // such as /dev/null, it would replace that device for the whole machine.
            "--pid-file=" + (dir_ / "nghttpx.pid").string(), certificates.server_key().string(),
            certificates.server_certificate().string()},
        dir_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (accepts_connections(port_))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    failure = process_->out_so_far() + read_text(dir_ / "error.log");
    process_.reset();
  }
  std::filesystem::remove_all(dir_);
  throw std::runtime_error("nghttpx did not come up: " + failure);
}

Http2Proxy::~Http2Proxy() {
  // Asked rather than killed, so that its worker process ends with it.
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(10));
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Http2Proxy::url() const {
  return "https://localhost:" + std::to_string(port_);
}

std::vector<Http2Proxy::Logged> Http2Proxy::requests() const {
  std::vector<Logged> out;
  std::istringstream lines(read_text(dir_ / "access.log"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Logged logged;
    std::string method;
    std::string path;
    fields >> logged.protocol >> logged.client_port >> logged.status >> method >> path;
    logged.request = method + " " + path;
    out.push_back(logged);
  }
  return out;
}

}  // namespace mirava::testing
