// A certification authority for tests: makes a root (RSA 2048, ECDSA P-256
// or Ed25519) with a subject key identifier, issues server certificates for
// DNS names and IP addresses, and writes PEM files (for SSL_CERT_FILE, curl's
// --cacert, or an agent data directory). Temporary directories: support/temp_dir.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace halvoran::test {

class TestCa {
 public:
  enum class KeyType { kRsa, kEcdsa, kEd25519 };

  struct Issued {
    std::string cert_pem;  // the server certificate, then the CA certificate
    std::string key_pem;
  };

  // Aborts the test binary on failure (it is a test fixture).
  explicit TestCa(std::string common_name = "Halvoran Test Root CA", KeyType type = KeyType::kRsa);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }

  // Writes <dir>/<cert_name> and <dir>/<key_name>; returns the certificate path.
  std::string WriteFiles(const std::string& dir, const std::string& cert_name = "ca-cert.pem",
                         const std::string& key_name = "ca-key.pem") const;

  // A server certificate (ECDSA P-256 key) for `names`; each is an IP
  // address or a DNS name. Valid from an hour ago for `days` days.
  Issued IssueServer(const std::vector<std::string>& names, int days = 30) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
  std::string key_pem_;
};

}  // namespace halvoran::test
