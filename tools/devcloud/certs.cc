/*
 * Creates a throw-away P-256 certificate authority in memory and signs server certificates with
 * it, handing everything back as PEM text. New makes a key and a self-issued certificate, adds the
 * CA extensions, self-signs it, and keeps the key and certificate in Impl along with a PEM copy.
 * Issue makes a fresh key for each call and builds a certificate that names the CA as issuer. It
 * adds a subjectAltName built from the given names, signs with the CA key, and appends the CA PEM
 * after the leaf. Issue reads impl_, which only New fills in.
 */
#include "devcloud/certs.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace halvoran::devcloud {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The text carries only the step that failed; nothing from the OpenSSL error queue is added.
Error OpenSslError(std::string_view what) { return Error(std::string(what) + ": openssl failure"); }

// EVP_EC_gen returns null on failure, so every caller checks the pointer before using it.
KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// A memory BIO's data is not NUL-terminated, so the string is built from the reported length.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// The value is parsed as an OpenSSL config string; the issuer in the context is what
// "keyid:always" reads its key identifier from.
Status AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return OpenSslError("certificate extension " + value);
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the local extension must be freed here on both outcomes.
  X509_EXTENSION_free(ext);
  if (ok != 1) return OpenSslError("certificate extension");
  return Status::Ok();
}

// Builds an unsigned certificate; a null issuer makes it self-issued, with the issuer name equal
// to its own subject.
Result<CertPtr> NewCert(EVP_PKEY* key, std::string_view cn, X509* issuer) {
  CertPtr cert(X509_new());
  if (!cert) return OpenSslError("new certificate");
  // Version numbers are zero-based, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpenSslError("serial");
  // DER integers are signed, so clearing the top bit keeps the 16-byte serial positive (at most
  // 127 random bits).
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Backdating by one hour lets clients whose clocks run up to an hour behind still accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // 30 days is 2,592,000 seconds after the current time.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Halvoran development cloud"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(std::string(cn).c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

// Keeps the OpenSSL key and certificate out of the header; the CA key signs every issued
// certificate.
struct CertAuthority::Impl {
  KeyPtr key;
  CertPtr cert;
};

CertAuthority::~CertAuthority() = default;

Result<std::unique_ptr<CertAuthority>> CertAuthority::New(std::string_view common_name) {
  KeyPtr key = NewKey();
  if (!key) return OpenSslError("CA key");
  auto cert = NewCert(key.get(), common_name, nullptr);
  if (!cert) return cert.error();
  X509* c = cert->get();
  // pathlen:0 lets this CA sign only leaf certificates; the subject key identifier is what
  // "keyid:always" in Issue copies into each leaf.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    // The certificate is its own issuer here, so it is passed in both positions.
    if (Status s = AddExtension(c, c, nid, value); !s) return s.error();
  }
  if (X509_sign(c, key.get(), EVP_sha256()) <= 0) return OpenSslError("sign CA");
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), c) != 1) return OpenSslError("CA PEM");

  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<CertAuthority> ca(new CertAuthority());
  ca->impl_ = std::make_unique<Impl>(Impl{std::move(key), std::move(*cert)});
  ca->cert_pem_ = BioText(bio.get());
  return ca;
}

Result<IssuedCert> CertAuthority::Issue(const std::vector<std::string>& names) const {
  if (names.empty()) return Error("a server certificate needs a name");
  KeyPtr key = NewKey();
  if (!key) return OpenSslError("server key");
  // The first name also becomes the subject CN.
  auto cert = NewCert(key.get(), names.front(), impl_->cert.get());
  if (!cert) return cert.error();
  X509* c = cert->get();
  std::string san;
  for (const std::string& n : names) {
    in6_addr a6{};
    in_addr a4{};
    bool ip = inet_pton(AF_INET, n.c_str(), &a4) == 1 || inet_pton(AF_INET6, n.c_str(), &a6) == 1;
    if (!san.empty()) san += ",";
    san += (ip ? "IP:" : "DNS:") + n;
  }
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature")},
                            std::pair{NID_ext_key_usage, std::string("serverAuth")},
                            std::pair{NID_authority_key_identifier, std::string("keyid:always")},
                            std::pair{NID_subject_alt_name, san}}) {
    // The CA certificate is the issuer so the authority key identifier can take its subject key
    // identifier.
    if (Status s = AddExtension(c, impl_->cert.get(), nid, value); !s) return s.error();
  }
  if (X509_sign(c, impl_->key.get(), EVP_sha256()) <= 0) return OpenSslError("sign server");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // The private key is written with no cipher, so it is plain PEM.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), c) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return OpenSslError("server PEM");
  }
  // Leaf first, then the CA, so a listener can serve the whole chain.
  return IssuedCert{BioText(cert_bio.get()) + cert_pem_, BioText(key_bio.get())};
}

}  // namespace halvoran::devcloud
