// Certificates for intercepted connections and the TLS contexts of both sides.
//
// CertificateAuthority holds the signing CA (its key and every certificate of
// its PEM file, in order) and signs a fresh leaf for each intercepted
// connection. Leaf key pairs are generated once per host and kept in memory
// (bounded), so a connection costs one signature rather than a key generation.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace halvoran::mitm {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Shares ownership of an OpenSSL object by taking a reference on it.
std::shared_ptr<X509> ShareX509(X509* x);
std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* k);

// What the TLS server side presents: the leaf, its key, then the chain.
struct TlsIdentity {
  std::shared_ptr<X509> leaf;
  std::shared_ptr<EVP_PKEY> key;
  std::vector<std::shared_ptr<X509>> chain;
};

// The organisation named in the subject of every leaf.
inline constexpr std::string_view kLeafOrganization = "Halvoran untrusted MITM proxy";

class CertificateAuthority {
 public:
  // `cert_pem` holds the CA certificate first, then any further certificates
  // of the chain; `key_pem` the CA's private key (RSA, ECDSA or Ed25519).
  static Result<std::shared_ptr<CertificateAuthority>> FromPem(std::string_view cert_pem,
                                                               std::string_view key_pem);
  static Result<std::shared_ptr<CertificateAuthority>> FromFiles(const std::string& cert_path,
                                                                 const std::string& key_path);

  // Signs a leaf for `host` (a DNS name or an IP literal without brackets),
  // valid from `now` - 30 days to `now` + 365 days.
  Result<TlsIdentity> SignLeaf(std::string_view host,
                               std::chrono::system_clock::time_point now) const;

  X509* certificate() const { return chain_.front().get(); }
  const std::vector<std::shared_ptr<X509>>& chain() const { return chain_; }
  size_t cached_keys() const;

  // Bound on the per-host key cache; the oldest entries go first.
  static constexpr size_t kMaxCachedKeys = 2048;

 private:
  CertificateAuthority() = default;
  Result<std::shared_ptr<EVP_PKEY>> LeafKey(std::string_view host) const;

  std::vector<std::shared_ptr<X509>> chain_;
  std::shared_ptr<EVP_PKEY> key_;
  std::string key_id_;  // the CA's subject key identifier
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::shared_ptr<EVP_PKEY>> keys_;
  mutable std::vector<std::string> key_order_;
};

// The OpenSSL error queue as text (and cleared), "unknown error" when empty.
std::string OpenSslErrors();

// TLS server settings for intercepted clients: TLS 1.2 and later, no
// application protocols offered, buffers released while idle.
Result<SslCtxPtr> NewServerContext();

// TLS client settings for upstream servers: peer verification against the
// system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR honoured), TLS 1.2
// and later, "http/1.1" offered.
Result<SslCtxPtr> NewClientContext();

}  // namespace halvoran::mitm
