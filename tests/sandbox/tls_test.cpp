// The sandbox over HTTPS: it answers a client that trusts the test authority, every address it
// hands out says "https://", and a client that trusts another authority gets no answer at all.
#include "support/tls.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sandbox_test_util.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mirava::testing {
namespace {

namespace fs = std::filesystem;

// The curl command: a client that shares nothing with the sandbox's HTTP library. The body goes
// to standard output; curl's own message for a failure to standard error.
ProcessResult curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program_path("curl").string(), "--silent", "--show-error",
                                   "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, fs::temp_directory_path());
}

std::vector<std::string> with_token(const std::string& url) {
  return {"--header", "Authorization: Token tok-alice", url};
}

// curl's exit status for a peer certificate it cannot verify.
constexpr int kCurlPeerFailedVerification = 60;

Json seed_with_an_attachment() {
  Json seed = base_seed(2);
  seed["projects"][0]["submissions"][0]["attachments"] = {
      {{"filename", "photo.jpg"}, {"data", "JPEG-BYTES"}}};
  return seed;
}

class TlsSandbox : public ::testing::Test {
 protected:
  TlsSandbox() : sandbox_(seed_with_an_attachment(), certificates_) {}

  // A GET that trusts the test authority; the body as JSON.
  Json get_json(const std::string& url) {
    const ProcessResult r = curl([&] {
      std::vector<std::string> args = {"--fail", "--cacert", certificates_.authority().string()};
      const auto rest = with_token(url);
      args.insert(args.end(), rest.begin(), rest.end());
      return args;
    }());
    EXPECT_EQ(r.status, 0) << url << ": " << r.err;
    return Json::parse(r.out, nullptr, false);
  }

  TestCertificates certificates_;
  Sandbox sandbox_;
};

TEST_F(TlsSandbox, AnswersOverHttpsAndEveryAddressItGivesSaysHttps) {
  const std::string portal = sandbox_.portal_url();
  const std::string intake = sandbox_.intake_url();
  ASSERT_EQ(portal.rfind("https://127.0.0.1:", 0), 0u) << portal;
  ASSERT_EQ(intake.rfind("https://127.0.0.1:", 0), 0u) << intake;

  const Json project = get_json(portal + "/api/v2/assets/" + kSourceUid + "/");
  ASSERT_TRUE(project.is_object()) << project.dump();
  EXPECT_EQ(project["uid"], kSourceUid);
  ASSERT_EQ(project["files"].size(), 1u);
  EXPECT_EQ(project["files"][0]["content"].get<std::string>().rfind(portal + "/", 0), 0u)
      << project["files"][0]["content"];

  const Json page = get_json(portal + "/api/v2/assets/" + kSourceUid + "/data/?limit=1");
  ASSERT_TRUE(page.is_object()) << page.dump();
  const std::string next = page["next"].is_string() ? page["next"].get<std::string>() : "";
  EXPECT_EQ(next.rfind(portal + "/api/v2/assets/" + kSourceUid + "/data/?", 0), 0u) << next;
  const std::string download = page["results"][0]["_attachments"][0]["download_url"];
  EXPECT_EQ(download.rfind(portal + "/", 0), 0u) << download;

  // The addresses it gave are ones it answers at.
  const Json second = get_json(next);
  EXPECT_EQ(second["results"].size(), 1u) << second.dump();
  const ProcessResult file = curl({"--fail", "--cacert", certificates_.authority().string(),
                                   "--header", "Authorization: Token tok-alice", download});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(file.out, "JPEG-BYTES");

  const Json forms = get_json(intake + "/api/v1/forms");
  ASSERT_EQ(forms.size(), 1u) << forms.dump();
  EXPECT_EQ(forms[0]["url"].get<std::string>().rfind(intake + "/", 0), 0u) << forms[0]["url"];

  // A redirect back to the same address keeps the scheme.
  sandbox_.add_fault({{"path", "/api/v2/assets/" + kSourceUid + "/"},
                      {"occurrences", {1}},
                      {"redirect", "."},
                      {"redirect_status", 307}});
  const ProcessResult redirected =
      curl({"--cacert", certificates_.authority().string(), "--output", "/dev/null", "--write-out",
            "%{redirect_url}", "--header", "Authorization: Token tok-alice",
            portal + "/api/v2/assets/" + kSourceUid + "/"});
  EXPECT_EQ(redirected.out, portal + "/api/v2/assets/" + kSourceUid + "/") << redirected.err;
}

TEST_F(TlsSandbox, AnswersUnderTheNameLocalhostAndThroughAHashedAuthorityFolder) {
  const std::string port = sandbox_.portal_url().substr(sandbox_.portal_url().rfind(':') + 1);
  const ProcessResult by_name =
      curl({"--fail", "--cacert", certificates_.authority().string(), "--resolve",
            "localhost:" + port + ":127.0.0.1", "--header", "Authorization: Token tok-alice",
            "https://localhost:" + port + "/api/v2/"});
  EXPECT_EQ(by_name.status, 0) << by_name.err;

  const ProcessResult by_folder =
      curl({"--fail", "--capath", certificates_.authority_folder().string(), "--cacert",
            certificates_.other_authority().string(), "--header", "Authorization: Token tok-alice",
            sandbox_.portal_url() + "/api/v2/"});
  EXPECT_EQ(by_folder.status, 0) << by_folder.err;
}

TEST_F(TlsSandbox, AClientTrustingAnotherAuthorityIsRefusedBeforeAnyRequest) {
  for (const std::string& url :
       {sandbox_.portal_url() + "/api/v2/", sandbox_.intake_url() + "/api/v1/forms"}) {
    const ProcessResult r = curl([&] {
      std::vector<std::string> args = {"--cacert", certificates_.other_authority().string()};
      const auto rest = with_token(url);
      args.insert(args.end(), rest.begin(), rest.end());
      return args;
    }());
    EXPECT_EQ(r.status, kCurlPeerFailedVerification) << url << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // Plain HTTP to a TLS port is no way around it.
  const std::string plain =
      "http://" + sandbox_.portal_url().substr(std::string("https://").size());
  const ProcessResult r = curl(with_token(plain + "/api/v2/"));
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(sandbox_.requests().empty()) << sandbox_.requests().dump();
}

// A certificate and key that do not belong together, files that are missing, or one without the
// other: the sandbox does not start.
TEST(TlsSandboxStart, RefusesFilesItCannotServeWith) {
  const TestCertificates certificates;
  const fs::path dir = make_temp_dir("tls-start");
  const fs::path seed = dir / "seed.json";
  std::ofstream(seed) << base_seed(0).dump();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string cert = certificates.server_certificate().string();
  const std::string key = certificates.server_key().string();
  const Case cases[] = {
      {{"--tls-cert", cert}, "--tls-cert and --tls-key go together"},
      {{"--tls-key", key}, "--tls-cert and --tls-key go together"},
      {{"--tls-cert", certificates.other_authority().string(), "--tls-key", key},
       "cannot use the certificate"},
      {{"--tls-cert", (dir / "missing.pem").string(), "--tls-key", key},
       "cannot use the certificate"},
      {{"--tls-cert", cert, "--tls-key", cert}, "cannot use the certificate"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {MIRAVA_SANDBOX_EXE, "--seed", seed.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_process(argv, dir, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 2) << c.message << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mirava::testing
