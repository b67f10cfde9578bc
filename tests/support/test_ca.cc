/*
 * Acts as an in-memory certification authority built with OpenSSL. The constructor generates a key
 * of the chosen type and a self-signed CA certificate, keeping both as PEM text. IssueServer signs
 * server certificates with that key and names the CA as their issuer. Impl holds the CA's X509 and
 * EVP_PKEY for signing, while cert_pem_ and key_pem_ serve WriteFiles and the accessors. Every
 * OpenSSL failure goes through Check to Die, which prints OpenSSL's error queue and aborts instead
 * of returning an error.
 */
#include "support/test_ca.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace halvoran::test {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test CA: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
// before BIO_free.
std::string ToPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(b, x) == 1, "write certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string KeyToPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // A null cipher writes the key unencrypted, so it loads without a passphrase.
  Check(PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// The context names issuer and subject so that values such as "hash" and "keyid:always" can be
// computed from their keys; -1 appends the extension last.
void AddExt(X509* issuer, X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "make extension");
  Check(X509_add_ext(x, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

void RandomSerial(X509* x) {
  uint64_t r = 0;
  Check(RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) == 1, "random");
  BIGNUM* bn = BN_new();
  // Shifting drops one of the 64 random bits, so the serial is below 2^63 and stays positive.
  BN_set_word(bn, r >> 1);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
}

EVP_PKEY* NewKey(TestCa::KeyType type) {
  switch (type) {
    case TestCa::KeyType::kRsa:
      return EVP_RSA_gen(2048);
    case TestCa::KeyType::kEcdsa:
      return EVP_EC_gen("P-256");
    case TestCa::KeyType::kEd25519:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  return nullptr;
}

const EVP_MD* Digest(EVP_PKEY* key) {
  // Ed25519 signs the message itself and takes no separate digest, so X509_sign gets a null digest
  // for it; RSA and ECDSA keys use SHA-256.
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

}  // namespace

struct TestCa::Impl {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(std::string common_name, KeyType type) : impl_(std::make_unique<Impl>()) {
  impl_->key = NewKey(type);
  Check(impl_->key != nullptr, "generate CA key");
  X509* x = X509_new();
  impl_->cert = x;
  // Version value 2 marks an X.509 v3 certificate, which the extensions below require.
  X509_set_version(x, 2);
  RandomSerial(x);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Halvoran Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Issuer equal to subject makes the certificate self-signed.
  X509_set_issuer_name(x, name);
  // Backdating by an hour tolerates small clock differences; the CA lasts 3650 days.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 60L * 60 * 24 * 3650);
  X509_set_pubkey(x, impl_->key);
  AddExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  // The subject key identifier added here is what the issued certificates' keyid:always authority
  // key identifier is taken from.
  AddExt(x, x, NID_subject_key_identifier, "hash");
  Check(X509_sign(x, impl_->key, Digest(impl_->key)) > 0, "sign CA");
  cert_pem_ = ToPem(x);
  key_pem_ = KeyToPem(impl_->key);
}

TestCa::~TestCa() = default;

std::string TestCa::WriteFiles(const std::string& dir, const std::string& cert_name,
                               const std::string& key_name) const {
  std::string cert_path = dir + "/" + cert_name;
  std::ofstream(cert_path, std::ios::binary) << cert_pem_;
  std::ofstream(dir + "/" + key_name, std::ios::binary) << key_pem_;
  return cert_path;
}

TestCa::Issued TestCa::IssueServer(const std::vector<std::string>& names, int days) const {
  // Server keys are P-256 whatever the CA's own key type is.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "generate server key");
  X509* x = X509_new();
  X509_set_version(x, 2);
  RandomSerial(x);
  X509_set_issuer_name(x, X509_get_subject_name(impl_->cert));
  X509_NAME* name = X509_get_subject_name(x);
  // The first name becomes the common name; with no names the subject stays empty and no
  // subjectAltName is added.
  if (!names.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(names[0].c_str()), -1, -1, 0);
  }
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 60L * 60 * 24 * days);
  X509_set_pubkey(x, key);
  std::string san;
  for (const auto& n : names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    if (!san.empty()) san += ",";
    san += (ip ? "IP:" : "DNS:") + n;
  }
  AddExt(impl_->cert, x, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(impl_->cert, x, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(impl_->cert, x, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) AddExt(impl_->cert, x, NID_subject_alt_name, san.c_str());
  AddExt(impl_->cert, x, NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(x, impl_->key, Digest(impl_->key)) > 0, "sign server certificate");
  Issued out;
  // The CA certificate is appended, so a server sending cert_pem presents its whole chain.
  out.cert_pem = ToPem(x) + cert_pem_;
  out.key_pem = KeyToPem(key);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace halvoran::test
