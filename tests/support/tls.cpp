/*
 * Builds throw-away certificates by running openssl in a temporary folder: two self-signed
 * elliptic-curve authorities, a server key and request, and a server certificate signed by the
 * first authority with the extensions written to server.ext. The first authority is also copied
 * under its subject hash into authority_folder. Any failing step removes the folder and rethrows.
 */
#include "support/tls.hpp"

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mirava::testing {
namespace {

namespace fs = std::filesystem;

// Elliptic-curve keys: generated in a moment, where RSA keys of a useful size take long enough
// to matter on a busy machine.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};

// Runs the openssl found on PATH in cwd, so the bare file names in args are read and written
// there. A nonzero exit throws with the command line and openssl's standard error; success returns
// its standard output.
std::string openssl(std::vector<std::string> args, const fs::path& cwd) {
  args.insert(args.begin(), program_path("openssl").string());
  const ProcessResult r = run_process(args, cwd, std::chrono::seconds(60));
  if (r.status != 0) {
    std::string command;
    for (const std::string& arg : args)
      command += (command.empty() ? "" : " ") + arg;
    throw std::runtime_error("`" + command + "` failed: " + r.err);
  }
  return r.out;
}

// A self-signed certificate authority: `name`.pem and `name`-key.pem.
void make_authority(const fs::path& dir, const std::string& name, const std::string& common_name) {
  std::vector<std::string> args = {"req", "-x509"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  // The CA extensions let this certificate sign others, and -days 2 gives the two-day life.
  args.insert(args.end(),
              {"-keyout", name + "-key.pem", "-out", name + ".pem", "-days", "2", "-subj",
               "/CN=" + common_name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(args, dir);
}

}  // namespace

TestCertificates::TestCertificates() : dir_(make_temp_dir("tls")) {
  try {
    make_authority(dir_, "authority", "Mirava test authority");
    make_authority(dir_, "other-authority", "Unrelated test authority");

    std::vector<std::string> request = {"req"};
    request.insert(request.end(), kNewKey.begin(), kNewKey.end());
    request.insert(request.end(),
                   {"-keyout", "server-key.pem", "-out", "server.csr", "-subj", "/CN=localhost"});
    openssl(request, dir_);
    std::ofstream(dir_ / "server.ext") << "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
                                       << "basicConstraints = critical, CA:FALSE\n"
                                       << "keyUsage = critical, digitalSignature\n"
                                       << "extendedKeyUsage = serverAuth\n";
    // -CAcreateserial creates authority.srl, which holds the serial number given to the new
    // certificate.
    openssl({"x509", "-req", "-in", "server.csr", "-CA", "authority.pem", "-CAkey",
             "authority-key.pem", "-CAcreateserial", "-CAserial", "authority.srl", "-days", "2",
             "-extfile", "server.ext", "-out", "server.pem"},
            dir_);

    std::string hash = openssl({"x509", "-noout", "-subject_hash", "-in", "authority.pem"}, dir_);
    // openssl ends the hash with a line break, which would otherwise become part of the file name.
    hash.erase(hash.find_last_not_of("\r\n") + 1);
    fs::create_directories(authority_folder());
    fs::copy_file(authority(), authority_folder() / (hash + ".0"));
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw;
  }
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

}  // namespace mirava::testing
