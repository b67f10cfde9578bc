/*
 * Gathers what the agent needs from its host at start, on top of the os.h services. DataDir picks
 * the data directory from ProgramData or the platform default, and LoadConfig, getCACert and
 * GetCACert read their files there through JoinPath and ReadFile. The device identity comes from
 * the configuration, the first usable network adapter and the host name, each logged at debug
 * level. The CA material is decoded with OpenSSL: PEM blocks are split first, then certificates
 * and one private key are decoded, and the key is checked against the first certificate's public
 * key. GetConfig and GetCACert end the process on failure; the other functions return errors.
 */
#include "platform/platform.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>

#include "base/log.h"

namespace halvoran::platform {

// A separator is added only when the directory does not already end in this platform's one:
// ("/var/lib", "Halvoran") gives "/var/lib/Halvoran", ("/var/lib/", "x") gives "/var/lib/x", and
// an empty directory gives the name alone.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == PathSeparator()) return dir + name;
  return dir + PathSeparator() + name;
}

std::string DataDir() {
  // An unset variable and an empty one both fall back to DefaultProgramData, so on Linux with
  // neither set the result is "/var/lib/Halvoran".
  std::string base = GetEnv("ProgramData").value_or("");
  if (base.empty()) base = DefaultProgramData();
  return JoinPath(base, "Halvoran");
}

Result<config::Config> LoadConfig() {
  Result<std::string> text = ReadFile(JoinPath(DataDir(), "config.json"));
  // A missing or unreadable file passes ReadFile's error through unchanged; decoding errors come
  // from ParseConfig.
  if (!text) return text.error();
  return config::ParseConfig(*text);
}

config::Config GetConfig() {
  Result<config::Config> c = LoadConfig();
  if (!c) {
    // Written to standard error whatever the log's destination: the agent
    // cannot start and the administrator needs to see why.
    log::Fatal(c.error().message());
  }
  const config::Config& cfg = *c;
  // The level is lowered before the debug line below, so a config with debug on gets its own
  // "Loaded device config" line written.
  if (cfg.IsDebug()) log::SetPlainLevel(log::Level::kDebug);
  log::Debug("Loaded device config", {{"Platform", cfg.GetPlatform()},
                                      {"Region", cfg.Region},
                                      {"UserIdentifier", cfg.UserIdentifier},
                                      {"APIPort", cfg.GetAPIPort()},
                                      {"ProxyPort", cfg.GetProxyPort()},
                                      {"TransparentMode", cfg.IsTransparentMode()},
                                      {"TransparentProxyPortHTTP", cfg.GetTransparentProxyPortHTTP()},
                                      {"TransparentProxyPortHTTPS", cfg.GetTransparentProxyPortHTTPS()},
                                      {"Debug", cfg.Debug},
                                      {"CacheTTLOverride", cfg.GetCacheTTLOverride()}});
  return cfg;
}

std::string GetDeviceID(const config::Config& cfg) {
  std::string id = cfg.GetDeviceIdentifier();
  log::Debug("Got device ID", {{"deviceId", id}});
  return id;
}

std::string FormatMacAddress(const std::vector<uint8_t>& hw) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < hw.size(); i++) {
    if (i > 0) out.push_back(':');
    // The high nibble then the low one, in lower case, joined by colons: bytes {0x0a, 0x1b} give
    // "0a:1b", and an empty address gives an empty string.
    out.push_back(hex[hw[i] >> 4]);
    out.push_back(hex[hw[i] & 15]);
  }
  return out;
}

std::string PickMacAddress(const std::vector<NetworkAdapter>& adapters) {
  for (const NetworkAdapter& a : adapters) {
    // The first adapter in list order that is up, not loopback and has an address wins; later ones
    // are never looked at.
    if (a.up && !a.loopback && !a.hardware_address.empty()) {
      return FormatMacAddress(a.hardware_address);
    }
  }
  // No such adapter yields an empty string, not an error.
  return "";
}

namespace {
std::string getMacAddress() {
  Result<std::vector<NetworkAdapter>> list = ListAdapters();
  // A failed listing gives the same empty string as a list without a usable adapter.
  if (!list) return "";
  return PickMacAddress(*list);
}

std::string getDeviceName() {
  Result<std::string> h = HostName();
  // Both a failed lookup and an empty name become "unknown", so callers always get a non-empty
  // name.
  if (!h || h->empty()) return "unknown";
  return *h;
}
}  // namespace

std::string GetMacAddress() {
  std::string mac = getMacAddress();
  log::Debug("Got MAC address", {{"macAddress", mac}});
  return mac;
}

std::string GetDeviceName() {
  std::string name = getDeviceName();
  log::Debug("Got device name", {{"deviceName", name}});
  return name;
}

namespace {

std::string OpenSSLError() {
  // Takes the oldest queued error and clears the rest, so the text names the first fault and later
  // OpenSSL calls start from an empty queue.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

struct PemBlock {
  std::string label;
  std::string der;
};

// Every PEM block of the text, in order.
std::vector<PemBlock> ReadPemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Reading stops at the first block PEM_read_bio cannot return, which includes the end of the
    // text; text without any PEM gives an empty vector.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    // The label and decoded bytes are copied into std::string before the three OpenSSL buffers are
    // freed.
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running off the end of the data leaves an error on the queue; clearing it keeps that expected
  // end from showing up in a later OpenSSLError.
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// PKCS #1 RSA, PKCS #8 (RSA, ECDSA, Ed25519) or SEC 1 EC.
Result<PKeyPtr> ParsePrivateKey(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  long n = static_cast<long>(der.size());
  // PKCS #1 RSA.
  {
    // Each attempt starts again from p because d2i functions advance the pointer they are given; q
    // == p + n requires the whole input to be consumed, so a structure that decodes from only a
    // prefix is rejected.
    const unsigned char* q = p;
    if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &q, n); k != nullptr && q == p + n) {
      return PKeyPtr(k, PKeyDeleter());
    } else if (k != nullptr) {
      EVP_PKEY_free(k);
    }
  }
  // PKCS #8.
  {
    const unsigned char* q = p;
    if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, n)) {
      EVP_PKEY* k = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
      if (k != nullptr) {
        int id = EVP_PKEY_get_base_id(k);
        // A PKCS #8 wrapper that decodes to another key type ends the search with its own error
        // instead of trying SEC 1.
        if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519) {
          ERR_clear_error();
          return PKeyPtr(k, PKeyDeleter());
        }
        EVP_PKEY_free(k);
        ERR_clear_error();
        return Error("tls: found unknown private key type in PKCS#8 wrapping");
      }
    }
  }
  // SEC 1 EC.
  {
    // Reached when the bytes are not PKCS #1 and either are not PKCS #8 or their PKCS #8 contents
    // could not be turned into a key.
    const unsigned char* q = p;
    if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &q, n); k != nullptr && q == p + n) {
      ERR_clear_error();
      return PKeyPtr(k, PKeyDeleter());
    } else if (k != nullptr) {
      EVP_PKEY_free(k);
    }
  }
  ERR_clear_error();
  return Error("tls: failed to parse private key");
}

}  // namespace

Result<CAKeyPair> ParseCAKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  CAKeyPair kp;
  for (const PemBlock& b : ReadPemBlocks(cert_pem)) {
    // Blocks with other labels are skipped, but any CERTIFICATE block that fails to decode fails
    // the whole pair.
    if (b.label != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
    if (x == nullptr) return Error("x509: malformed certificate: " + OpenSSLError());
    kp.chain.emplace_back(x, X509Deleter());
  }
  if (kp.chain.empty()) return Error("tls: failed to find any PEM data in certificate input");

  const PemBlock* key_block = nullptr;
  std::vector<PemBlock> key_blocks = ReadPemBlocks(key_pem);
  for (const PemBlock& b : key_blocks) {
    // Matches "PRIVATE KEY" and any label ending in " PRIVATE KEY", such as "RSA PRIVATE KEY" or
    // "EC PRIVATE KEY"; only the first match is used, and key_block points into key_blocks, which
    // lives until the function returns.
    if (EndsWith(b.label, " PRIVATE KEY") || b.label == "PRIVATE KEY") {
      key_block = &b;
      break;
    }
  }
  if (key_block == nullptr) return Error("tls: failed to find any PEM data in key input");
  Result<PKeyPtr> key = ParsePrivateKey(key_block->der);
  if (!key) return key.error();
  kp.key = *key;

  // certificate shares ownership of the same X509 as the chain's first entry.
  kp.certificate = kp.chain.front();
  EVP_PKEY* pub = X509_get0_pubkey(kp.certificate.get());
  if (pub == nullptr) return Error("tls: failed to parse certificate public key");
  // Comparing base types first gives a distinct error for, say, an EC key against an RSA
  // certificate; EVP_PKEY_eq then compares the keys themselves.
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(kp.key.get())) {
    return Error("tls: private key type does not match public key type");
  }
  if (EVP_PKEY_eq(pub, kp.key.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return kp;
}

Result<CAKeyPair> getCACert(const std::string& dir) {
  // The certificate file is read before the key file, so a missing certificate is reported even
  // when the key is missing too.
  Result<std::string> cert = ReadFile(JoinPath(dir, "ca-cert.pem"));
  if (!cert) return cert.error();
  Result<std::string> key = ReadFile(JoinPath(dir, "ca-key.pem"));
  if (!key) return key.error();
  return ParseCAKeyPair(*cert, *key);
}

CAKeyPair GetCACert() {
  log::Debug("Loading CACert...");
  Result<CAKeyPair> kp = getCACert(DataDir());
  // The underlying error text is not part of the fatal message.
  if (!kp) log::Fatal("Failed to load CA Cert");
  return std::move(*kp);
}

}  // namespace halvoran::platform
