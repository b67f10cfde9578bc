// What the agent learns from its host at start: the data directory, the
// device configuration, the device identity and the CA material.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/result.h"
#include "config/config.h"
#include "platform/os.h"

namespace halvoran::platform {

// $ProgramData/Halvoran; the system default in place of an unset or empty
// "ProgramData".
std::string DataDir();
std::string JoinPath(const std::string& dir, const std::string& name);

// Reads and decodes config.json from the data directory. On failure the
// error text names the path or the decoding fault.
Result<config::Config> LoadConfig();
// LoadConfig, fatal on failure (the error on standard error, status 1);
// lowers the plain-line level to DEBUG when "debug" is true and writes
// "Loaded device config".
config::Config GetConfig();

std::string GetDeviceID(const config::Config& cfg);
std::string GetMacAddress();
std::string GetDeviceName();

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;

struct CAKeyPair {
  std::vector<X509Ptr> chain;  // file order, the CA certificate first
  PKeyPtr key;
  X509Ptr certificate;  // the parsed first certificate
};

// Loads ca-cert.pem and ca-key.pem from `dir`.
Result<CAKeyPair> getCACert(const std::string& dir);
// Parses the two files' contents.
Result<CAKeyPair> ParseCAKeyPair(std::string_view cert_pem, std::string_view key_pem);
// getCACert on the data directory; fatal "Failed to load CA Cert" on failure.
CAKeyPair GetCACert();

// Pure helpers, exposed for tests.
std::string FormatMacAddress(const std::vector<uint8_t>& hw);
std::string PickMacAddress(const std::vector<NetworkAdapter>& adapters);

}  // namespace halvoran::platform
