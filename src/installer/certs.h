// The device's root certification authority: generation, the PEM files the
// agent loads, and the machine trust store entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/trust_store.h"

namespace halvoran::installer {

// The subject text that finds this product's roots in a trust store.
inline constexpr std::string_view kRootSubjectCN = "Halvoran Root CA";

struct CARoot {
  std::vector<uint8_t> der;  // the certificate
  std::string cert_pem;      // "CERTIFICATE" block
  std::string key_pem;       // PKCS #1 "RSA PRIVATE KEY" block
};

// A new 2048-bit RSA key and its self-signed CA certificate: random 128-bit
// serial, subject and issuer O=Halvoran, CN=Halvoran Root CA, valid from one
// hour before `now` to ten calendar years after it, extensions key usage
// (critical; certificate and CRL signing), extended key usage (server and
// client authentication), basic constraints (critical; CA, no path length),
// subject key identifier (20 random bytes); signed with SHA-256.
Result<CARoot> GenerateSelfSignedCARoot(std::chrono::system_clock::time_point now);
Result<CARoot> GenerateSelfSignedCARoot();

// The same calendar date and time of day `years` later; a day that the target
// month lacks (29 February) carries over into the next month.
std::chrono::system_clock::time_point AddCalendarYears(std::chrono::system_clock::time_point t,
                                                       int years);

struct CertPaths {
  std::filesystem::path cert;  // ca-cert.pem, readable by everyone
  std::filesystem::path key;   // ca-key.pem, owner and administrators only
};

// Writes ca-cert.pem and ca-key.pem into `dir`. Each file is written when
// `overwrite` is set or when it cannot be examined (does not exist);
// otherwise it is kept. Returns both paths either way.
Result<CertPaths> WriteCertFiles(const std::filesystem::path& dir, std::string_view cert_pem,
                                 std::string_view key_pem, bool overwrite);

Status InstallIntoLocalMachineRoot(TrustStoreOpener& opener, const std::vector<uint8_t>& der);
Result<bool> CertificateExistsBySubjectCN(TrustStoreOpener& opener, bool local_machine,
                                          std::string_view subject);
Status DeleteCertificatesBySubjectCN(TrustStoreOpener& opener, bool local_machine,
                                     std::string_view subject);

}  // namespace halvoran::installer
