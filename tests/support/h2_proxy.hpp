// An HTTP/2 front for a plain-HTTP test server: nghttpx speaking TLS (HTTP/2 by ALPN, HTTP/1.1
// to a client that asks for it) on a free local port and HTTP/1.1 to the server behind it. Its
// access log tells, request by request, the protocol the client spoke and the client port, so
// that a test can see how many connections carried a run.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace mirava::testing {

class Process;
class TestCertificates;

class Http2Proxy {
 public:
  // In front of `backend_port` on 127.0.0.1, serving the server certificate of `certificates`
  // (which must outlive the proxy). Throws std::runtime_error, with nghttpx's words, when it
  // does not come up.
  Http2Proxy(int backend_port, const TestCertificates& certificates);
  // Stops nghttpx and removes its files.
  ~Http2Proxy();
  Http2Proxy(const Http2Proxy&) = delete;
  Http2Proxy& operator=(const Http2Proxy&) = delete;

  // "https://localhost:{port}": the name the server certificate is made for.
  std::string url() const;

  struct Logged {
    std::string protocol;  // the ALPN the connection settled on: "h2" or "http/1.1"
    int client_port = 0;   // one per connection of the client
    int status = 0;
    std::string request;  // "GET /api/v2/..."
  };
  // Every request answered so far, in the order nghttpx logged them.
  std::vector<Logged> requests() const;

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace mirava::testing
