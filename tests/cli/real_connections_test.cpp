// The real executable over real connections, where the environment matters: HTTPS to the
// sandbox with its authority named the ways a user can name it, authorities that are not
// trusted, the base addresses a user may type with what each of them prints, and proxies.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "support/h2_proxy.hpp"
#include "support/ports.hpp"
#include "support/run_env.hpp"
#include "support/sandbox.hpp"
#include "support/tls.hpp"

namespace mirava::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::string kCopyUid = "aHouseholdDemoCopyBob01";
const std::string kPassword = "s3cret-Pw";

// The demo project of alice, and an empty deployed copy of its form that bob owns.
json seed() {
  std::ifstream in(std::string(MIRAVA_FIXTURES_DIR) + "/demo/seed.json");
  json seed = json::parse(in);
  json copy = seed["projects"][0];
  copy["uid"] = kCopyUid;
  copy["owner"] = "bob";
  copy["submissions"] = json::array();
  seed["projects"].push_back(copy);
  return seed;
}

std::string token(const json& seed, int account) {
  return seed["accounts"][account]["token"];
}

// Every variable that decides whom the program trusts or goes through is removed, so that the
// machine's own settings do not leak in; `extra` then sets what a case means.
EnvChanges clean_env(const EnvChanges& extra = {}) {
  EnvChanges env;
  for (const char* name :
       {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR", "http_proxy", "HTTP_PROXY",
        "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.emplace_back(name, std::nullopt);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

json project(Sandbox& sandbox, const std::string& uid) {
  // Held by name: a loop over a member of the temporary reply would read freed memory.
  const json state = sandbox.state();
  for (const json& p : state["projects"])
    if (p["uid"] == uid)
      return p;
  ADD_FAILURE() << "no project " << uid << " in " << state.dump().substr(0, 300);
  return json::object();
}

std::map<std::string, json> by_uuid(const json& project, const char* key) {
  std::map<std::string, json> out;
  for (const json& s : project["submissions"])
    out[s["_uuid"]] = s[key];
  return out;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// ---------------------------------------------------------------------------------------
// HTTPS with the authority named by the environment

struct Trust {
  const char* name;
  const char* variable;
  bool folder;  // the hashed folder of the authority rather than its PEM file
};

class TrustedAuthority : public ::testing::TestWithParam<Trust> {
 protected:
  TrustedAuthority() : seed_(seed()), sandbox_(seed_, certificates_), env_("tls") {}

  EnvChanges env() const {
    const Trust& trust = GetParam();
    return clean_env(
        {{trust.variable,
          (trust.folder ? certificates_.authority_folder() : certificates_.authority()).string()}});
  }
  ProcessResult run(const std::string& dest_uid, const std::vector<std::string>& args) {
    env_.write_config(sandbox_.config_json(token(seed_, 0), src_uid(), token(seed_, 1), dest_uid));
    return env_.run(args, true, env());
  }
  std::string src_uid() const { return seed_["projects"][0]["uid"]; }

  json seed_;
  TestCertificates certificates_;
  Sandbox sandbox_;
  RunEnv env_;
};

TEST_P(TrustedAuthority, TransferDuplicationAndSyncsPassOverHttps) {
  ASSERT_EQ(sandbox_.portal_url().rfind("https://", 0), 0u);

  // A full transfer with attachments into bob's copy.
  ProcessResult r = run(kCopyUid, {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("🧮 30\t✅ 30\t⚠️ 0\t❌ 0"), std::string::npos) << r.out;
  const json source = project(sandbox_, src_uid());
  EXPECT_EQ(attachments_of(project(sandbox_, kCopyUid)), attachments_of(source));

  // A duplication that creates the project.
  r = run("", {"--asset"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const json projects = sandbox_.state()["projects"];
  ASSERT_EQ(projects.size(), 3u);
  EXPECT_EQ(projects[2]["versions"].size(), source["versions"].size());
  EXPECT_EQ(attachments_of(projects[2]), attachments_of(source));

  // The source goes on collecting; a sync brings the copy up to date, then its statuses and
  // analysis data follow.
  const std::string uuid = "d3a0d3a0-0000-4000-8000-000000000001";
  sandbox_.admin("POST", "/__sandbox/projects/" + src_uid() + "/submissions",
                 {{"xml", "<" + src_uid() + " id=\"" + src_uid() + "\"><meta><instanceID>uuid:" +
                              uuid + "</instanceID></meta></" + src_uid() + ">"}});
  r = run(kCopyUid, {"--sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(project(sandbox_, kCopyUid)["submissions"].size(), 31u);

  r = run(kCopyUid, {"--validation-statuses"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  r = run(kCopyUid, {"--analysis-data"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  const json copy = project(sandbox_, kCopyUid);
  const auto source_statuses = by_uuid(source, "validation_status");
  const auto copy_statuses = by_uuid(copy, "validation_status");
  const auto copy_analysis = by_uuid(copy, "supplemental_details");
  std::size_t statuses = 0;
  std::size_t analysed = 0;
  for (const auto& [id, status] : source_statuses) {
    if (!status.empty()) {
      ++statuses;
      EXPECT_EQ(copy_statuses.at(id)["uid"], status["uid"]) << id;
    }
  }
  for (const auto& [id, details] : by_uuid(source, "supplemental_details")) {
    if (!details.empty()) {
      ++analysed;
      EXPECT_FALSE(copy_analysis.at(id).empty()) << id;
    }
  }
  EXPECT_GT(statuses, 0u);
  EXPECT_GT(analysed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Variables, TrustedAuthority,
                         ::testing::Values(Trust{"SslCertFile", "SSL_CERT_FILE", false},
                                           Trust{"CurlCaBundle", "CURL_CA_BUNDLE", false},
                                           Trust{"SslCertDir", "SSL_CERT_DIR", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// A server that speaks HTTP/2

int port_of(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// Several jobs read over one connection to each service, every read a stream of it, and post
// over kept-alive HTTP/1.1 connections; one job speaks HTTP/1.1 as it always has.
TEST(Http2, SeveralJobsReadOverOneConnectionAndPostOverHttp11) {
  const TestCertificates certificates;
  const json the_seed = seed();
  Sandbox sandbox(the_seed, std::vector<std::string>{"--behind-proxy"});
  const Http2Proxy portal(port_of(sandbox.portal_url()), certificates);
  const Http2Proxy intake(port_of(sandbox.intake_url()), certificates);
  json config = sandbox.config_json(token(the_seed, 0), the_seed["projects"][0]["uid"],
                                    token(the_seed, 1), kCopyUid);
  for (const char* side : {"src", "dest"}) {
    config[side]["portal_url"] = portal.url();
    config[side]["intake_url"] = intake.url();
  }
  RunEnv env("h2");
  env.write_config(config);
  EnvChanges trust = clean_env({{"SSL_CERT_FILE", certificates.authority().string()}});
  // The libcurl of the test machine may be one that keeps to HTTP/1.1 unless told.
  trust.emplace_back("MIRAVA_HTTP2", "on");

  ProcessResult r = env.run({"--jobs", "4"}, true, trust);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("🧮 30\t✅ 30\t⚠️ 0\t❌ 0"), std::string::npos) << r.out;
  EXPECT_EQ(attachments_of(project(sandbox, kCopyUid)),
            attachments_of(project(sandbox, the_seed["projects"][0]["uid"])));
  // The addresses the server gave lead back through the proxy.
  std::size_t downloads = 0;
  std::size_t posts = 0;
  for (const Http2Proxy* proxy : {&portal, &intake}) {
    std::set<int> read_connections;
    for (const Http2Proxy::Logged& logged : proxy->requests()) {
      if (logged.request.rfind("POST ", 0) == 0) {
        EXPECT_EQ(logged.protocol, "http/1.1") << logged.request;
        ++posts;
      } else {
        EXPECT_EQ(logged.protocol, "h2") << logged.request;
        read_connections.insert(logged.client_port);
        downloads += logged.request.find("/attachments/") != std::string::npos ? 1 : 0;
      }
    }
    EXPECT_LE(read_connections.size(), 1u) << proxy->url();
  }
  std::size_t files = 0;
  for (const auto& [uuid, attachments] :
       attachments_of(project(sandbox, the_seed["projects"][0]["uid"])))
    files += attachments.size();
  EXPECT_EQ(downloads, files);
  EXPECT_EQ(posts, 30u);

  // One job is the same as before this server, HTTP/1.1 request for request; so are several
  // jobs with HTTP/2 turned off.
  EnvChanges off = trust;
  off.back().second = "off";
  for (const auto& [args, env_changes] :
       {std::pair{std::vector<std::string>{"--sync"}, trust},
        std::pair{std::vector<std::string>{"--sync", "--jobs", "4"}, off}}) {
    const std::size_t before = portal.requests().size();
    r = env.run(args, true, env_changes);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const auto after = portal.requests();
    ASSERT_GT(after.size(), before);
    for (std::size_t i = before; i < after.size(); ++i)
      EXPECT_EQ(after[i].protocol, "http/1.1") << args.size() << " " << after[i].request;
  }
}

// The proxy keeps its files in its own folder: nghttpx writes its pid file by renaming a new
// file over the path it is given, so a pid file "sent to /dev/null" would replace the machine's
// device (for root, who may write to /dev).
TEST(Http2, TheProxyChangesNothingOutsideItsFolder) {
  ASSERT_TRUE(fs::is_character_file("/dev/null"));
  const TestCertificates certificates;
  { const Http2Proxy proxy(free_local_port(), certificates); }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// ---------------------------------------------------------------------------------------
// Authorities that are not trusted

struct Untrusted {
  const char* name;
  // Variables set, as (name, which file of the certificates).
  std::vector<std::pair<const char*, const char*>> variables;
  std::vector<std::string> args;
  std::string message;  // what the one line says
};

TEST(UntrustedAuthority, EndsWithOneClearLineHavingSentNothing) {
  const TestCertificates certificates;
  const json the_seed = seed();
  Sandbox sandbox(the_seed, certificates);
  const std::string port = sandbox.portal_url().substr(sandbox.portal_url().rfind(':') + 1);
  const std::string untrusted = "The certificate of 127.0.0.1:" + port + " is not trusted (";
  const auto file = [&](const std::string& which) {
    return which == "authority" ? certificates.authority().string()
           : which == "other"   ? certificates.other_authority().string()
                                : which;
  };
  const Untrusted cases[] = {
      {"nothing named", {}, {"--asset"}, untrusted},
      {"nothing named, no check", {}, {"--asset", "-N"}, untrusted},
      {"another authority", {{"SSL_CERT_FILE", "other"}}, {}, untrusted},
      {"another authority in CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", "other"}}, {}, untrusted},
      {"SSL_CERT_FILE comes first",
       {{"SSL_CERT_FILE", "other"}, {"CURL_CA_BUNDLE", "authority"}},
       {},
       untrusted},
      {"a file that is not there",
       {{"SSL_CERT_FILE", "/nonexistent/authority.pem"}},
       {},
       "SSL_CERT_FILE=/nonexistent/authority.pem does not name a file of certificate "
       "authorities (PEM)"},
  };
  for (const Untrusted& c : cases) {
    SCOPED_TRACE(c.name);
    RunEnv env("untrusted");
    env.write_config(sandbox.config_json(
        token(the_seed, 0), the_seed["projects"][0]["uid"], token(the_seed, 1),
        std::find(c.args.begin(), c.args.end(), "--asset") != c.args.end() ? "" : kCopyUid));
    EnvChanges extra;
    for (const auto& [name, which] : c.variables)
      extra.emplace_back(name, file(which));
    const ProcessResult r = env.run(c.args, true, clean_env(extra));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    if (c.message == untrusted) {
      EXPECT_NE(r.err.find("SSL_CERT_FILE=/path/to/authority.pem"), std::string::npos) << r.err;
    }
    const bool checked = std::find(c.args.begin(), c.args.end(), "-N") == c.args.end();
    // Without the check the run gets as far as its first request.
    EXPECT_EQ(r.out, checked ? "🕵️ Validating config file\n"
                             : "📋 Transferring asset, versions and form media\n");
    EXPECT_TRUE(sandbox.requests().empty()) << sandbox.requests().dump();
    EXPECT_EQ(sandbox.state()["projects"].size(), 2u);
  }
}

// ---------------------------------------------------------------------------------------
// Base addresses as a user may type them

struct AddressCase {
  const char* name;
  // The configuration, from the plain and the HTTPS sandbox's.
  std::function<json(const json& plain, const json& tls)> config;
  std::vector<std::string> args;
  std::function<void(Sandbox& tls)> faults;
  int status;
  // Standard error, exactly, or (when `err_has` is set) lines it must contain.
  std::function<std::string(const std::string& config_path)> err;
  std::vector<std::string> err_has;
  bool sends;
};

TEST(BaseAddresses, FaultsWarningsAndNoPasswordInAnyLine) {
  const TestCertificates certificates;
  const json the_seed = seed();
  Sandbox plain(the_seed);
  Sandbox tls(the_seed, certificates);
  const auto config_of = [&](Sandbox& sandbox) {
    return sandbox.config_json(token(the_seed, 0), the_seed["projects"][0]["uid"],
                               token(the_seed, 1), "");
  };
  const json plain_config = config_of(plain);
  const json tls_config = config_of(tls);
  const auto port_of = [](const std::string& url) { return url.substr(url.rfind(':') + 1); };
  const std::string tls_port = port_of(tls.portal_url());
  const auto not_an_address = [](const char* member, const char* value, const char* side) {
    return [=](const std::string& path) {
      return std::string("Invalid `") + member + "`: `" + value +
             "` is not an address that begins with https:// (or http://) (`" + side +
             "` of config file " + path + ")\n";
    };
  };
  const auto nothing = [](const std::string&) { return std::string(); };
  const auto no_faults = [](Sandbox&) {};

  const AddressCase cases[] = {
      {"no scheme, checked",
       [](const json&, const json& c) {
         json out = c;
         out["src"]["portal_url"] = "kf.example.org";
         return out;
       },
       {"--asset"},
       no_faults,
       1,
       not_an_address("portal_url", "kf.example.org", "src"),
       {},
       false},
      {"no scheme, unchecked",
       [](const json&, const json& c) {
         json out = c;
         out["dest"]["intake_url"] = "kc.example.org:8000";
         return out;
       },
       {"--asset", "-N"},
       no_faults,
       1,
       not_an_address("intake_url", "kc.example.org:8000", "dest"),
       {},
       false},
      // Linux delivers 0.0.0.0 to this machine, yet nothing in the address says so.
      {"http to another host",
       [](const json& c, const json&) {
         json out = c;
         for (const char* side : {"src", "dest"})
           for (const char* member : {"portal_url", "intake_url"}) {
             std::string url = out[side][member];
             out[side][member] = "http://0.0.0.0" + url.substr(url.rfind(':'));
           }
         return out;
       },
       {"--asset"},
       no_faults,
       0,
       [](const std::string&) {
         return std::string(
             "⚠️ The API token will travel unencrypted to 0.0.0.0: `portal_url` of `src`, "
             "`intake_url` of `src`, `portal_url` of `dest`, `intake_url` of `dest` use plain "
             "http://; write https:// to protect it.\n");
       },
       {},
       true},
      {"http to 127.0.0.1",
       [](const json& c, const json&) { return c; },
       {"--asset"},
       no_faults,
       0,
       nothing,
       {},
       true},
      {"https",
       [](const json&, const json& c) { return c; },
       {"--asset"},
       no_faults,
       0,
       nothing,
       {},
       true},
      {"user information, a retry and a failure",
       [&](const json&, const json& c) {
         json out = c;
         out["src"]["portal_url"] = "https://alice:" + kPassword + "@127.0.0.1:" + tls_port;
         return out;
       },
       {"--asset", "-N"},
       [](Sandbox& sandbox) {
         sandbox.add_fault({{"method", "GET"},
                            {"path", "/api/v2/assets/**"},
                            {"occurrences", {1}},
                            {"status", 503}});
         sandbox.add_fault({{"method", "GET"}, {"path", "/api/v2/assets/**"}, {"status", 500}});
       },
       1,
       nullptr,
       {"↻ Retrying GET https://alice:***@127.0.0.1:" + tls_port + "/api/v2/assets/",
        "500 Server Error: Internal Server Error for url: https://alice:***@127.0.0.1:" + tls_port +
            "/api/v2/assets/"},
       true},
      {"user information, no connection",
       [&](const json&, const json& c) {
         json out = c;
         out["src"]["portal_url"] = "http://" + kPassword + "@127.0.0.1:1";
         return out;
       },
       {"--asset", "-N"},
       no_faults,
       1,
       nullptr,
       {"↻ Retrying GET http://***@127.0.0.1:1/api/v2/assets/", "for url: http://***@127.0.0.1:1/"},
       false},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    plain.clear_requests();
    tls.clear_requests();
    c.faults(tls);
    RunEnv env("address");
    const fs::path path = env.write_config(c.config(plain_config, tls_config));
    const ProcessResult r =
        env.run(c.args, true, clean_env({{"SSL_CERT_FILE", certificates.authority().string()}}));
    tls.clear_faults();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.err) {
      EXPECT_EQ(r.err, c.err(path.string()));
    } else {
      for (const std::string& line : c.err_has)
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
    const bool sent = !plain.requests().empty() || !tls.requests().empty();
    EXPECT_EQ(sent, c.sends);
  }
}

// ---------------------------------------------------------------------------------------
// Proxies

// Refuses every connection, keeping what the first one sent up to the end of its headers.
class OneShotProxy {
 public:
  OneShotProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      // Every retry of the client is refused too; what the first one sent is kept.
      for (bool first = true;; first = false) {
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0)
          return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(client, buffer, sizeof buffer);
          if (n <= 0)
            break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        if (first)
          seen_ = request;
        const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        (void)!write(client, refusal.data(), refusal.size());
        close(client);
      }
    });
  }
  ~OneShotProxy() {
    finish();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Called once the run has ended: stops waiting for a connection that did not come.
  const std::string& seen() {
    finish();
    return seen_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  void finish() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable())
      thread_.join();
  }

  std::string seen_;
  std::thread thread_;
};

TEST(Proxies, TheProxyVariablesAreHonoured) {
  struct Case {
    const char* variable;
    const char* base;   // the configured base address
    std::string first;  // the first line the proxy receives
    bool sees_token;
  };
  const Case cases[] = {
      {"https_proxy", "https://mirava.example", "CONNECT mirava.example:443 HTTP/1.1", false},
      {"HTTPS_PROXY", "https://mirava.example", "CONNECT mirava.example:443 HTTP/1.1", false},
      {"all_proxy", "https://mirava.example", "CONNECT mirava.example:443 HTTP/1.1", false},
      {"http_proxy", "http://mirava.example",
       "GET http://mirava.example/api/v2/assets/aHouseholdDemo2024src1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    OneShotProxy proxy;
    RunEnv env("proxy");
    const json side = {{"intake_url", c.base},
                       {"portal_url", c.base},
                       {"token", "tok-through-proxy"},
                       {"asset_uid", "aHouseholdDemo2024src1"}};
    json dest = side;
    dest["asset_uid"] = "";
    env.write_config({{"src", side}, {"dest", dest}});
    const ProcessResult r =
        env.run({"--asset", "-N"}, true, clean_env({{c.variable, proxy.url()}}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(proxy.seen().rfind(c.first, 0), 0u) << proxy.seen();
    EXPECT_EQ(proxy.seen().find("tok-through-proxy") != std::string::npos, c.sees_token)
        << proxy.seen();
  }
}

}  // namespace
}  // namespace mirava::testing
