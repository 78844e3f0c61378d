#include "server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "json_text.hpp"

namespace mirava::sandbox {
namespace {

constexpr std::size_t kLoggedBodyBytes = 64 * 1024;
constexpr std::size_t kProviderPiece = 256 * 1024;
constexpr std::uint64_t kInlineBodyLimit = 16u << 20;

// Exposes the listening socket, whose backlog the library sets too short for bursts of posts.
template <class Base>
class Listener : public Base {
 public:
  using Base::Base;
  void widen_backlog() {
    const auto sock = this->svr_sock_.load();
    if (sock != INVALID_SOCKET) {
      ::listen(sock, 256);
    }
  }
};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string address_text(const sockaddr_storage& address, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  } else {
    port = -1;
  }
  return text;
}

// Milliseconds since the server started, on a clock that only goes forward.
double milliseconds_since_start() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Drops the connection a request came on without another byte: the library gives handlers no
// socket, so it is found among the process's descriptors by its two addresses.
bool reset_connection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return false;
  }
  bool done = false;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') {
      continue;
    }
    struct stat info {};
    if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) {
      continue;
    }
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      continue;
    }
    int local_port = -1;
    int peer_port = -1;
    const std::string local_ip = address_text(local, local_port);
    const std::string peer_ip = address_text(peer, peer_port);
    if (local_port == req.local_port && peer_port == req.remote_port &&
        peer_ip == req.remote_addr) {
      const linger abortive{1, 0};
      setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      shutdown(static_cast<int>(fd), SHUT_RDWR);
      done = true;
      break;
    }
  }
  closedir(dir);
  return done;
}

Call make_call(const App& app, Service service, const httplib::Request& req) {
  Call call;
  call.service = service;
  call.method = req.method == "HEAD" ? "GET" : req.method;
  call.path = req.path;
  if (const auto mark = req.target.find('?'); mark != std::string::npos) {
    call.raw_query = req.target.substr(mark + 1);
  }
  call.query = QueryString::parse(call.raw_query);
  for (const auto& [key, value] : req.headers) {
    if (key != "REMOTE_ADDR" && key != "REMOTE_PORT" && key != "LOCAL_ADDR" &&
        key != "LOCAL_PORT") {
      call.headers.emplace_back(key, value);
    }
  }
  const std::string host = req.get_header_value("Host");
  std::string scheme = app.scheme;
  if (const std::string forwarded = req.get_header_value("X-Forwarded-Proto");
      app.behind_proxy && (forwarded == "http" || forwarded == "https")) {
    scheme = forwarded;
  }
  call.base_url = !host.empty()                ? scheme + "://" + host
                  : service == Service::Portal ? app.portal_url
                                               : app.intake_url;
  return call;
}

// Reads the request body into the call; false when it is malformed.
// Whether the body of `call`, or one of its parts small enough to be held in memory, holds
// `text`.
bool body_holds(const Call& call, std::string_view text) {
  if (call.body.find(text) != std::string::npos) {
    return true;
  }
  constexpr std::uint64_t kLargestPartLooked = 1 << 20;
  for (const UploadedPart& part : call.parts) {
    if (part.data && part.data->size() <= kLargestPartLooked &&
        part.data->bytes().find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool read_body(const App& app, Call& call, const httplib::Request& req,
               const httplib::ContentReader* reader) {
  if (reader == nullptr) {
    call.body = req.body;
    return true;
  }
  // A request without a declared body has none to read.
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    return true;
  }
  if (req.is_multipart_form_data()) {
    call.multipart = true;
    std::vector<BlobBuilder> builders;
    const bool ok = (*reader)(
        [&](const httplib::MultipartFormData& part) {
          call.parts.push_back({part.name, part.filename, part.content_type, nullptr});
          builders.emplace_back(app.store.spill_dir());
          return true;
        },
        [&](const char* data, std::size_t length) {
          if (!builders.empty()) {
            builders.back().append(data, length);
          }
          return true;
        });
    for (std::size_t i = 0; i < builders.size(); ++i) {
      call.parts[i].data = builders[i].finish();
    }
    return ok;
  }
  return (*reader)([&](const char* data, std::size_t length) {
    call.body.append(data, length);
    return true;
  });
}

Json log_entry(const Call& call) {
  Json headers = Json::object();
  for (const auto& [key, value] : call.headers) {
    auto& slot = headers[key];
    slot = slot.is_null() ? value : slot.get<std::string>() + ", " + value;
  }
  return {{"service", call.service == Service::Portal ? "portal" : "intake"},
          {"method", call.method},
          {"path", call.path},
          {"query", call.raw_query},
          {"headers", std::move(headers)}};
}

void log_body(Json& entry, const Call& call) {
  if (!call.multipart) {
    entry["body"] = call.body.substr(0, kLoggedBodyBytes);
    return;
  }
  Json parts = Json::array();
  for (const auto& part : call.parts) {
    Json logged = {{"name", part.name}, {"filename", part.filename}};
    if (!part.content_type.empty()) {
      logged["content_type"] = part.content_type;
    }
    logged["size"] = part.data->size();
    if (part.name == "xml_submission_file") {
      std::string text;
      part.data->read(
          0, static_cast<std::size_t>(std::min<std::uint64_t>(part.data->size(), kLoggedBodyBytes)),
          text);
      logged["body"] = std::move(text);
    }
    parts.push_back(std::move(logged));
  }
  entry["parts"] = std::move(parts);
}

Reply fault_reply(const FaultRule& rule, const Call& call) {
  if (rule.action == FaultAction::Redirect) {
    const bool absolute =
        starts_with(rule.redirect, "http://") || starts_with(rule.redirect, "https://");
    Reply reply = text_reply(rule.redirect_status, "", "text/plain");
    std::string target = absolute ? rule.redirect : call.base_url + rule.redirect;
    // "." sends the client back to the very address it asked for, query included, so that a
    // rule can redirect requests whose address is not known in advance.
    if (rule.redirect == ".") {
      target = call.base_url + call.path + (call.raw_query.empty() ? "" : "?" + call.raw_query);
    }
    reply.headers.emplace_back("Location", target);
    return reply;
  }
  Reply reply;
  if (rule.body) {
    reply = text_reply(rule.status, *rule.body, rule.content_type);
  } else {
    reply = detail_reply(rule.status, "Fault injected by the sandbox.");
  }
  if (rule.retry_after) {
    reply.headers.emplace_back("Retry-After", *rule.retry_after);
  }
  return reply;
}

// The account whose API token the call carries ("Token KEY"), or nullptr.
const Account* token_account(App& app, const Call& call) {
  const auto authorization = call.header("Authorization");
  if (!authorization) {
    return nullptr;
  }
  std::string_view value = *authorization;
  if (value.size() <= 6 || strncasecmp(value.data(), "token ", 6) != 0) {
    return nullptr;
  }
  std::lock_guard lock(app.store.mutex);
  return app.store.account_by_token(value.substr(6));
}

// Counts the call in against its account's limit of requests in flight; calls without a known
// token are not limited (they are refused anyway).
InFlight::Slot enter_in_flight(App& app, const Call& call) {
  if (app.max_in_flight == 0) {
    return {};
  }
  const Account* account = token_account(app, call);
  return account == nullptr ? InFlight::Slot()
                            : app.in_flight.enter(account->username, app.max_in_flight);
}

Reply route(App& app, Call& call) {
  const Router& router = call.service == Service::Portal ? app.portal : app.intake;
  bool path_known = false;
  const Route* found = router.find(call, path_known);
  if (found == nullptr) {
    return path_known ? detail_reply(405, "Method \"" + call.method + "\" not allowed.")
                      : detail_reply(404, "Not found.");
  }
  if (found->needs_token) {
    const auto authorization = call.header("Authorization");
    if (!authorization || authorization->empty()) {
      Reply reply = detail_reply(401, "Authentication credentials were not provided.");
      reply.headers.emplace_back("WWW-Authenticate", "Token");
      return reply;
    }
    call.account = token_account(app, call);
    if (call.account == nullptr) {
      Reply reply = detail_reply(401, "Invalid token.");
      reply.headers.emplace_back("WWW-Authenticate", "Token");
      return reply;
    }
  }
  try {
    return found->handle(call);
  } catch (const std::exception& e) {
    std::cerr << "mirava-sandbox: " << call.method << " " << call.path << " failed: " << e.what()
              << std::endl;
    return detail_reply(500, std::string("Server error: ") + e.what());
  }
}

// Streams a body in pieces; `limit` bytes at most, then the connection is closed; the first piece
// waits `stall_ms` after the headers have gone out.
void stream_body(const App& app, httplib::Response& res, BlobPtr body,
                 const std::string& content_type, std::uint64_t limit, int stall_ms) {
  auto stalled = std::make_shared<bool>(stall_ms <= 0);
  res.set_content_provider(static_cast<std::size_t>(body->size()), content_type,
                           [&app, body, limit, stall_ms, stalled](
                               std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             if (!*stalled) {
                               *stalled = true;
                               if (!app.pause(stall_ms)) {
                                 return false;
                               }
                             }
                             if (offset >= limit || app.stopping) {
                               return false;
                             }
                             const std::size_t piece = static_cast<std::size_t>(
                                 std::min<std::uint64_t>({length, kProviderPiece, limit - offset}));
                             std::string buffer;
                             buffer.reserve(piece);
                             body->read(offset, piece, buffer);
                             if (!sink.write(buffer.data(), buffer.size())) {
                               return false;
                             }
                             // Past the limit the connection closes although the announced length
                             // is not reached.
                             return offset + piece < limit || limit >= body->size();
                           });
}

// A body followed by `pad` spaces, made as it is read: a JSON or XML answer stays what it was
// (white space may follow either), only longer, and the sandbox holds none of the padding.
class PaddedBlob final : public Blob {
 public:
  PaddedBlob(BlobPtr body, std::uint64_t pad) : body_(std::move(body)), pad_(pad) {}
  std::uint64_t size() const override { return body_->size() + pad_; }
  void read(std::uint64_t offset, std::size_t length, std::string& out) const override {
    const std::uint64_t real = body_->size();
    if (offset < real) {
      const auto from_body =
          static_cast<std::size_t>(std::min<std::uint64_t>(length, real - offset));
      body_->read(offset, from_body, out);
      length -= from_body;
    }
    out.append(length, ' ');
  }

 private:
  BlobPtr body_;
  std::uint64_t pad_;
};

// A whole reply of the two services, handed to the library as a body of known length rather than
// as a text: given a text, the library compresses it for any client that accepts compression,
// with brotli at its slowest setting, which cost more CPU per submission post than everything
// else the sandbox does for it. On the loopback compression gains nothing. (The library stops
// writing such bodies once the server stops, so the test API, whose shutdown must still answer,
// keeps handing over texts.)
void send_uncompressed(httplib::Response& res, BlobPtr body, const std::string& content_type) {
  res.set_content_provider(static_cast<std::size_t>(body->size()), content_type,
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::string buffer;
                             body->read(offset, std::min(length, kProviderPiece), buffer);
                             return sink.write(buffer.data(), buffer.size());
                           });
}

void write_reply(const App& app, const Reply& reply, const std::optional<FaultRule>& fault,
                 bool admin, const httplib::Request& req, httplib::Response& res) {
  // Left unset, the library answers a range request with 206 and the range of the body.
  res.status = reply.status == 200 && !req.ranges.empty() ? -1 : reply.status;
  for (const auto& [key, value] : reply.headers) {
    res.set_header(key, value);
  }
  const BlobPtr body = reply.body ? reply.body : memory_blob("");
  const std::string content_type = reply.content_type.empty() ? "text/plain" : reply.content_type;
  const std::uint64_t size = body->size();
  if (fault && fault->action == FaultAction::Pad) {
    const BlobPtr padded = std::make_shared<PaddedBlob>(body, fault->pad_body_bytes);
    stream_body(app, res, padded, content_type, padded->size(), 0);
  } else if (fault && fault->action == FaultAction::Cut && fault->cut_after_bytes < size) {
    stream_body(app, res, body, content_type, fault->cut_after_bytes, 0);
  } else if (fault && fault->action == FaultAction::Stall) {
    if (size == 0) {
      app.pause(fault->stall_ms);  // nothing to hold back: the whole answer waits
      res.set_content("", content_type);
    } else {
      stream_body(app, res, body, content_type, size, fault->stall_ms);
    }
  } else if (size == 0) {
    res.set_content("", content_type);
  } else if (size <= kInlineBodyLimit && admin) {
    res.set_content(body->bytes(), content_type);
  } else if (size <= kInlineBodyLimit) {
    send_uncompressed(res, body, content_type);
  } else {
    stream_body(app, res, body, content_type, size, 0);
  }
}

void handle(App& app, Service service, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader* reader) {
  Call call = make_call(app, service, req);
  const bool admin = service == Service::Portal && starts_with(call.path, "/__sandbox/");
  Json entry = log_entry(call);
  entry["method"] = req.method;  // a HEAD request is routed as GET but logged as sent
  // The requests of one kept-alive connection share it: a client's connections can be counted.
  entry["client_port"] = req.remote_port;
  // When the request was read and when it was answered, for a timeline of a client's requests.
  entry["received_ms"] = milliseconds_since_start();
  // In flight from here until the answer is handed to the library. A refused request meets no
  // fault rule, and its body is still read, so that the connection can carry the next request.
  const InFlight::Slot in_flight = admin ? InFlight::Slot() : enter_in_flight(app, call);
  std::optional<FaultRule> fault;
  // Notes the rule that fired; a reset that comes before handling ends the request there.
  const auto reset_by_fault = [&]() {
    if (fault) {
      entry["fault"] = fault->id;
    }
    if (fault && fault->action == FaultAction::Reset && !fault->process) {
      reset_connection(req);
      entry["status"] = 0;
      app.log.append(std::move(entry));
      return true;
    }
    return false;
  };
  if (!admin && in_flight.admitted()) {
    fault = app.faults.match(call.method, call.path);
  }
  if (reset_by_fault()) {
    return;
  }

  std::optional<Reply> reply;
  if (!read_body(app, call, req, reader)) {
    reply = detail_reply(400, "Malformed request body.");
  }
  if (!admin) {
    log_body(entry, call);
  }
  // The rules that look at the body, once it is read.
  if (!reply && !fault && !admin && in_flight.admitted()) {
    fault = app.faults.match(call.method, call.path,
                             [&call](std::string_view text) { return body_holds(call, text); });
    if (reset_by_fault()) {
      return;
    }
  }
  if (!reply && !in_flight.admitted()) {
    reply = detail_reply(429, "Request was throttled. Expected available in 1 second.");
    reply->headers.emplace_back("Retry-After", "1");
  }
  if (!reply && fault) {
    if (fault->action == FaultAction::Status || fault->action == FaultAction::Redirect) {
      reply = fault_reply(*fault, call);
    } else if (fault->action == FaultAction::Delay) {
      app.pause(fault->delay_ms);
    }
  }
  if (!reply) {
    reply = route(app, call);
  }
  if (fault && fault->action == FaultAction::Reset) {
    reset_connection(req);
    entry["status"] = 0;
  } else {
    write_reply(app, *reply, fault, admin, req, res);
    entry["status"] = reply->status;
  }
  if (!admin) {
    entry["answered_ms"] = milliseconds_since_start();
    app.log.append(std::move(entry));
  }
}

}  // namespace

struct ServiceServer::Impl {
  Impl(App& a, Service s, const TlsFiles* tls) : app(a), service(s) {
    if (tls == nullptr) {
      auto plain = std::make_unique<Listener<httplib::Server>>();
      widen_backlog = [listener = plain.get()] { listener->widen_backlog(); };
      server = std::move(plain);
      return;
    }
    auto secure =
        std::make_unique<Listener<httplib::SSLServer>>(tls->certificate.c_str(), tls->key.c_str());
    // The library loads both files but does not ask whether the key belongs to the certificate.
    if (!secure->is_valid() || SSL_CTX_check_private_key(secure->ssl_context()) != 1) {
      throw std::runtime_error("cannot use the certificate " + tls->certificate + " with the key " +
                               tls->key);
    }
    widen_backlog = [listener = secure.get()] { listener->widen_backlog(); };
    server = std::move(secure);
  }
  App& app;
  Service service;
  std::unique_ptr<httplib::Server> server;
  std::function<void()> widen_backlog;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;
};

ServiceServer::ServiceServer(App& app, Service service, const TlsFiles* tls)
    : impl_(std::make_unique<Impl>(app, service, tls)) {
  auto& http = *impl_->server;
  // Enough workers that a stalled or delayed answer never holds up the others.
  http.new_task_queue = [] { return new httplib::ThreadPool(32); };
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(1000);
  http.set_keep_alive_timeout(5);
  http.set_read_timeout(60);
  http.set_write_timeout(60);
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    handle(impl_->app, impl_->service, req, res, nullptr);
  };
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    handle(impl_->app, impl_->service, req, res, &reader);
  };
  http.Get(".*", plain);
  http.Options(".*", plain);
  http.Post(".*", with_body);
  http.Put(".*", with_body);
  http.Patch(".*", with_body);
  http.Delete(".*", with_body);
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string what = "unknown error";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::cerr << "mirava-sandbox: request failed: " << what << std::endl;
        res.status = 500;
        res.set_content(to_text(Json{{"detail", "Server error: " + what}}), "application/json");
      });
}

ServiceServer::~ServiceServer() {
  stop();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

int ServiceServer::bind(const std::string& host, int port) {
  auto& http = *impl_->server;
  if (port == 0) {
    port = http.bind_to_any_port(host);
  } else if (!http.bind_to_port(host, port)) {
    port = -1;
  }
  if (port > 0) {
    impl_->widen_backlog();
  }
  return port;
}

void ServiceServer::start() {
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server->listen_after_bind();
    std::lock_guard lock(impl->mutex);
    impl->ended = true;
    impl->ended_signal.notify_all();
  });
}

void ServiceServer::stop() {
  impl_->server->stop();
}

bool ServiceServer::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->ended_signal.wait_for(lock, limit, [this] { return impl_->ended; });
}

}  // namespace mirava::sandbox
