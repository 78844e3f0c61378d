// Throw-away certificates for tests of the HTTPS path, made with the `openssl` command.
#pragma once

#include <filesystem>

namespace mirava::testing {

// In a private temporary folder: a certificate authority, a server certificate that it signed for
// 127.0.0.1 and localhost (both as subjectAltName), that certificate's key, and a second authority
// that signed nothing here, for the "wrong authority" cases. Every key is new, so nothing a test
// trusts outlives it. Valid from now for two days.
class TestCertificates {
 public:
  // Throws std::runtime_error with openssl's words when a step fails.
  TestCertificates();
  // Removes the folder.
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::filesystem::path& folder() const { return dir_; }
  // The authority that signed the server certificate (PEM).
  std::filesystem::path authority() const { return dir_ / "authority.pem"; }
  // A folder holding only that authority, under the name its subject hash gives it ("{hash}.0"),
  // the layout that a certificate folder such as SSL_CERT_DIR is read in.
  std::filesystem::path authority_folder() const { return dir_ / "hashed"; }
  // An unrelated authority (PEM).
  std::filesystem::path other_authority() const { return dir_ / "other-authority.pem"; }
  // The server certificate (PEM) and its private key (PEM, not encrypted).
  std::filesystem::path server_certificate() const { return dir_ / "server.pem"; }
  std::filesystem::path server_key() const { return dir_ / "server-key.pem"; }

 private:
  std::filesystem::path dir_;
};

}  // namespace mirava::testing
