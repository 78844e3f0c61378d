// Runs a mirava-sandbox process for one test: a local Mirava server with both services, started
// from a seed on free ports and stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mirava::testing {

class TestCertificates;

class Sandbox {
 public:
  // Writes the seed to a private temporary file, starts the sandbox and waits for its ready
  // line; throws std::runtime_error (failing the test) when it does not come.
  explicit Sandbox(const nlohmann::ordered_json& seed);
  // The same, serving HTTPS with the server certificate of `certificates`; its addresses begin
  // with "https://", and the test API is called trusting the authority that signed it. The
  // certificates must outlive the sandbox.
  Sandbox(const nlohmann::ordered_json& seed, const TestCertificates& certificates);
  // The same, plain HTTP, with these options after the seed on its command line.
  Sandbox(const nlohmann::ordered_json& seed, const std::vector<std::string>& options);
  // Stops it (SIGTERM, then waits) and removes the temporary files.
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& portal_url() const { return portal_url_; }
  const std::string& intake_url() const { return intake_url_; }

  // GET /__sandbox/state: every project with versions, deployments, files and submissions.
  nlohmann::ordered_json state();
  // GET /__sandbox/requests: the request log of both services, in order.
  nlohmann::ordered_json requests();
  void clear_requests();
  // POST /__sandbox/faults; returns the rule's id.
  int add_fault(const nlohmann::ordered_json& rule);
  void clear_faults();
  // Any call of the test API; the body is sent as JSON unless null. Throws std::runtime_error
  // for a transport failure or a status of 400 and above.
  nlohmann::ordered_json admin(const std::string& method, const std::string& path,
                               const nlohmann::ordered_json& body = nullptr);

  // A run configuration for this sandbox: {"src": {intake_url, portal_url, token, asset_uid},
  // "dest": {...}}.
  nlohmann::ordered_json config_json(const std::string& src_token, const std::string& src_uid,
                                     const std::string& dest_token,
                                     const std::string& dest_uid) const;

 private:
  void start(const nlohmann::ordered_json& seed, const std::vector<std::string>& extra_args);
  void stop();

  std::filesystem::path dir_;
  std::filesystem::path authority_;  // trusted by the test API's client; empty for plain HTTP
  pid_t pid_ = -1;
  std::string portal_url_;
  std::string intake_url_;
};

// Per submission identifier of a project in a state dump, its attachments as (file name,
// SHA-256), in a stable order: what "the same files" means when two projects are compared.
std::map<std::string, std::set<std::pair<std::string, std::string>>> attachments_of(
    const nlohmann::ordered_json& project);

}  // namespace mirava::testing
