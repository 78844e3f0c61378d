// The HTTP side of one service: listening, reading requests into `Call`s, applying fault rules,
// routing, writing replies and logging.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app.hpp"

namespace mirava::sandbox {

// A certificate (PEM, the chain after it when there is one) and its private key: the service
// speaks HTTPS with them.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

class ServiceServer {
 public:
  // Plain HTTP without `tls`; throws std::runtime_error when the files cannot be used.
  ServiceServer(App& app, Service service, const TlsFiles* tls = nullptr);
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  // Binds to `port` (0 = any free port); returns the bound port, or -1.
  int bind(const std::string& host, int port);
  // Serves on a thread of its own.
  void start();
  // Stops accepting; requests in progress finish on their own.
  void stop();
  // Waits up to `limit` for the serving thread to end; true when it has.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirava::sandbox
