/*
 * Loads a signing CA from PEM text and uses it to mint per-host leaf certificates, and builds the
 * OpenSSL contexts for the client-facing and upstream sides. FromFiles reads both files and hands
 * the text to FromPem, which keeps the certificate chain, the private key and the CA's key
 * identifier. SignLeaf takes a key from LeafKey's per-host cache (or generates one of the CA key's
 * type), builds the certificate from OpenSSL structures and signs it with the CA key. The cache is
 * guarded by the mutex, so SignLeaf may run on several threads at once. Errors carry the drained
 * OpenSSL error queue as text.
 */
#include "mitm/tls.h"

// inet_pton and the address families, on every platform.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/detail/socket_types.hpp>
#include <fstream>
#include <sstream>

#include "mitm/http.h"
#ifdef _WIN32
#include "platform/windows/root_store.h"
#endif

namespace halvoran::mitm {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Opened in binary mode so PEM bytes pass unchanged; a stream that opens but fails mid-read is
// reported separately from one that cannot be opened.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error("cannot read " + path);
  return ss.str();
}

// The subject key identifier of `cert`, or the SHA-1 of its public key bits
// (the usual method) when the certificate carries none.
std::string KeyIdentifier(X509* cert) {
  if (const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(cert)) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(skid)),
                       static_cast<size_t>(ASN1_STRING_length(skid)));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // On failure the identifier is empty, and SignLeaf then leaves out the authority key identifier
  // extension.
  if (X509_pubkey_digest(cert, EVP_sha1(), md, &len) != 1) return {};
  return std::string(reinterpret_cast<char*>(md), len);
}

// X509V3_ADD_DEFAULT makes adding fail when the certificate already has this extension. The value
// is encoded into the certificate, so the caller keeps ownership of `value` and frees it.
Status AddExtension(X509* x, int nid, bool critical, void* value) {
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return Error("cannot add certificate extension: " + OpenSslErrors());
  }
  return Status::Ok();
}

}  // namespace

// The extra reference is what the shared_ptr later drops, so the caller's own reference stays
// valid.
std::shared_ptr<X509> ShareX509(X509* x) {
  X509_up_ref(x);
  return std::shared_ptr<X509>(x, X509Free());
}

std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* k) {
  EVP_PKEY_up_ref(k);
  return std::shared_ptr<EVP_PKEY>(k, EvpPkeyFree());
}

// Drains the whole queue, joining entries with "; ", so a later call does not report these errors
// again.
std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out.append("; ");
    out.append(buf);
  }
  return out.empty() ? "unknown error" : out;
}

Result<std::shared_ptr<CertificateAuthority>> CertificateAuthority::FromPem(
    std::string_view cert_pem, std::string_view key_pem) {
  // Clears stale errors so that any message built here names only this call's failures.
  ERR_clear_error();
  std::shared_ptr<CertificateAuthority> ca(new CertificateAuthority());
  BioPtr cbio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  if (!cbio) return Error("out of memory");
  // Reads certificates until the first one that does not parse; the first read becomes
  // certificate(), the rest follow in file order.
  while (X509* x = PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr)) {
    ca->chain_.push_back(std::shared_ptr<X509>(x, X509Free()));
  }
  // The read that ends the loop leaves an end-of-data error on the queue; it is cleared so it does
  // not show up in a later message.
  ERR_clear_error();
  if (ca->chain_.empty()) return Error("no certificate in ca certificate file");
  BioPtr kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!kbio) return Error("out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
  if (!key) return Error("cannot read ca private key: " + OpenSslErrors());
  ca->key_.reset(key, EvpPkeyFree());
  // Rejects a key that does not belong to the first certificate, which would otherwise only
  // surface as leaves that fail verification.
  if (X509_check_private_key(ca->certificate(), key) != 1) {
    return Error("ca private key does not match the ca certificate: " + OpenSslErrors());
  }
  ca->key_id_ = KeyIdentifier(ca->certificate());
  return ca;
}

Result<std::shared_ptr<CertificateAuthority>> CertificateAuthority::FromFiles(
    const std::string& cert_path, const std::string& key_path) {
  auto cert = ReadFile(cert_path);
  if (!cert) return cert.error();
  auto key = ReadFile(key_path);
  if (!key) return key.error();
  return FromPem(*cert, *key);
}

size_t CertificateAuthority::cached_keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keys_.size();
}

// The lock is not held while a key is generated, so slow generation does not block other hosts'
// lookups.
Result<std::shared_ptr<EVP_PKEY>> CertificateAuthority::LeafKey(std::string_view host) const {
  std::string name(host);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = keys_.find(name);
    if (it != keys_.end()) return it->second;
  }
  EVP_PKEY* key = nullptr;
  // The leaf key has the CA key's type: an RSA CA gets 2048-bit RSA leaves, an EC CA P-256 leaves,
  // an Ed25519 CA Ed25519 leaves; any other type is an error.
  switch (EVP_PKEY_get_base_id(key_.get())) {
    case EVP_PKEY_RSA:
      key = EVP_RSA_gen(2048);
      break;
    case EVP_PKEY_EC:
      key = EVP_EC_gen("P-256");
      break;
    case EVP_PKEY_ED25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    default: {
      const char* type = EVP_PKEY_get0_type_name(key_.get());
      return Error(std::string("unsupported key type ") + (type ? type : "unknown"));
    }
  }
  if (!key) return Error("cannot generate leaf key: " + OpenSslErrors());
  std::shared_ptr<EVP_PKEY> shared(key, EvpPkeyFree());
  std::lock_guard<std::mutex> lock(mu_);
  // When another thread stored a key for the same host in the meantime, emplace keeps that one and
  // this fresh key is dropped, so all callers get the same key for a host.
  auto [it, inserted] = keys_.emplace(name, shared);
  if (inserted) {
    key_order_.push_back(name);
    // Eviction follows insertion order: the 2049th distinct host removes the first one inserted,
    // and key_order_ stays in step with keys_.
    if (key_order_.size() > kMaxCachedKeys) {
      keys_.erase(key_order_.front());
      key_order_.erase(key_order_.begin());
    }
  }
  return it->second;
}

Result<TlsIdentity> CertificateAuthority::SignLeaf(
    std::string_view host, std::chrono::system_clock::time_point now) const {
  if (host.empty()) return Error("cannot sign for an empty host");
  ERR_clear_error();
  auto key = LeafKey(host);
  if (!key) return key.error();

  X509Ptr x(X509_new());
  // Version value 2 means an X.509 v3 certificate, which extensions require.
  if (!x || X509_set_version(x.get(), 2) != 1) return Error("out of memory");

  // Serial: a random 64-bit value shifted right by one bit.
  uint64_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
    return Error("cannot draw serial number: " + OpenSslErrors());
  }
  // Clearing the top bit keeps the serial below 2^63, so its ASN.1 INTEGER encoding is always
  // positive and at most 8 bytes.
  r >>= 1;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  if (!bn || BN_set_word(bn.get(), r) != 1 ||
      !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) {
    return Error("cannot set serial number: " + OpenSslErrors());
  }

  X509* ca = certificate();
  if (X509_set_issuer_name(x.get(), X509_get_subject_name(ca)) != 1) {
    return Error("cannot set issuer: " + OpenSslErrors());
  }
  bool ip = IsIpLiteral(host);
  std::string host_str(host);
  X509_NAME* subject = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kLeafOrganization.data()),
                                 static_cast<int>(kLeafOrganization.size()), -1, 0) != 1) {
    return Error("cannot set subject: " + OpenSslErrors());
  }
  // A common name is limited to 64 characters; longer names live in the
  // subject alternative name only, which is what clients check.
  if (!ip && host_str.size() <= 64 &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(host_str.data()),
                                 static_cast<int>(host_str.size()), -1, 0) != 1) {
    return Error("cannot set subject: " + OpenSslErrors());
  }

  time_t t = std::chrono::system_clock::to_time_t(now);
  // Offsets are in days from `t`: notBefore is 30 days earlier, notAfter 365 days later.
  if (!X509_time_adj_ex(X509_getm_notBefore(x.get()), -30, 0, &t) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), 365, 0, &t)) {
    return Error("cannot set validity: " + OpenSslErrors());
  }
  if (X509_set_pubkey(x.get(), key->get()) != 1) return Error("cannot set public key");

  // Extensions: built as structures, never from configuration text, so a
  // host name cannot add names or extensions of its own.
  {
    std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)> bc(
        BASIC_CONSTRAINTS_new(), BASIC_CONSTRAINTS_free);
    if (!bc) return Error("out of memory");
    // ca = 0 marks the leaf as an end-entity certificate, so it cannot sign other certificates.
    bc->ca = 0;
    if (Status s = AddExtension(x.get(), NID_basic_constraints, true, bc.get()); !s) {
      return s.error();
    }
  }
  {
    std::unique_ptr<ASN1_BIT_STRING, decltype(&ASN1_BIT_STRING_free)> ku(ASN1_BIT_STRING_new(),
                                                                         ASN1_BIT_STRING_free);
    // Bits 0 (digitalSignature) and 2 (keyEncipherment).
    if (!ku || ASN1_BIT_STRING_set_bit(ku.get(), 0, 1) != 1 ||
        ASN1_BIT_STRING_set_bit(ku.get(), 2, 1) != 1) {
      return Error("out of memory");
    }
    if (Status s = AddExtension(x.get(), NID_key_usage, true, ku.get()); !s) return s.error();
  }
  {
    std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> eku(
        EXTENDED_KEY_USAGE_new(), EXTENDED_KEY_USAGE_free);
    ASN1_OBJECT* server_auth = OBJ_nid2obj(NID_server_auth);
    // The stack owns the duplicated object and frees it with eku.
    if (!eku || !server_auth || !sk_ASN1_OBJECT_push(eku.get(), OBJ_dup(server_auth))) {
      return Error("out of memory");
    }
    if (Status s = AddExtension(x.get(), NID_ext_key_usage, false, eku.get()); !s) {
      return s.error();
    }
  }
  {
    std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(sk_GENERAL_NAME_new_null(),
                                                                        GENERAL_NAMES_free);
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (!names || !gn) {
      GENERAL_NAME_free(gn);
      return Error("out of memory");
    }
    if (ip) {
      unsigned char addr[16];
      int len = 0;
      // The address is tried as IPv4 first, giving 4 bytes, then as IPv6, giving 16.
      if (inet_pton(AF_INET, host_str.c_str(), addr) == 1) {
        len = 4;
      } else if (inet_pton(AF_INET6, host_str.c_str(), addr) == 1) {
        len = 16;
      }
      ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
      if (!os || ASN1_OCTET_STRING_set(os, addr, len) != 1) {
        ASN1_OCTET_STRING_free(os);
        GENERAL_NAME_free(gn);
        return Error("out of memory");
      }
      // set0 hands `os` to `gn`; after a successful push `names` owns both, which is why only the
      // failure paths free them by hand.
      GENERAL_NAME_set0_value(gn, GEN_IPADD, os);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (!dns || ASN1_STRING_set(dns, host_str.data(), static_cast<int>(host_str.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(gn);
        return Error("out of memory");
      }
      GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    }
    if (!sk_GENERAL_NAME_push(names.get(), gn)) {
      GENERAL_NAME_free(gn);
      return Error("out of memory");
    }
    if (Status s = AddExtension(x.get(), NID_subject_alt_name, false, names.get()); !s) {
      return s.error();
    }
  }
  if (!key_id_.empty()) {
    std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> akid(AUTHORITY_KEYID_new(),
                                                                           AUTHORITY_KEYID_free);
    if (!akid) return Error("out of memory");
    akid->keyid = ASN1_OCTET_STRING_new();
    if (!akid->keyid ||
        ASN1_OCTET_STRING_set(akid->keyid, reinterpret_cast<const unsigned char*>(key_id_.data()),
                              static_cast<int>(key_id_.size())) != 1) {
      // akid->keyid belongs to akid, so the unique_ptr frees it on this path too.
      return Error("out of memory");
    }
    if (Status s = AddExtension(x.get(), NID_authority_key_identifier, false, akid.get()); !s) {
      return s.error();
    }
  }

  // Ed25519 signs the data directly and takes no digest, so a null digest is passed; RSA and EC
  // keys sign with SHA-256.
  const EVP_MD* md = EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(x.get(), key_.get(), md) <= 0) {
    return Error("cannot sign leaf certificate: " + OpenSslErrors());
  }
  TlsIdentity id;
  id.leaf.reset(x.release(), X509Free());
  id.key = *key;
  // The chain is shared by pointer, not copied; it is presented after the leaf, CA certificate
  // first.
  id.chain = chain_;
  return id;
}

Result<SslCtxPtr> NewServerContext() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Error("cannot create tls server context: " + OpenSslErrors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Partial writes let a write return once part of the data is sent, and a moving buffer lets a
  // retried write come from a new address, which asynchronous callers need; buffers are freed
  // while a connection is idle.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Records are read as many as the socket holds at once, not header and
  // body apart: one receive call per read instead of two or more.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  // No ALPN selection callback: the handshake never agrees on a protocol, so
  // clients speak HTTP/1.1.
  return ctx;
}

Result<SslCtxPtr> NewClientContext() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Error("cannot create tls client context: " + OpenSslErrors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Records are read as many as the socket holds at once, not header and
  // body apart: one receive call per read instead of two or more.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  // Reads SSL_CERT_FILE and SSL_CERT_DIR when set, else the system store.
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return Error("cannot load trusted roots: " + OpenSslErrors());
  }
#ifdef _WIN32
  // On Windows upstream servers are trusted as the system trusts them: the
  // certificates of the ROOT stores.
  if (Result<int> added = platform::AddWindowsRootCerts(SSL_CTX_get_cert_store(ctx.get()));
      !added.ok()) {
    return Error("cannot load trusted roots: " + added.error().message());
  }
#endif
  // With no callback a failed chain check aborts the handshake, so an unverified upstream is never
  // used.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // ALPN wire format: each protocol is preceded by its length, 8 being the length of "http/1.1".
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
  // No sessions are kept, so each upstream connection does a full handshake.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

}  // namespace halvoran::mitm
