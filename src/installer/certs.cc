#include "installer/certs.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <memory>

#include "base/uuid.h"
#include "installer/system.h"

namespace halvoran::installer {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using OctetPtr =
    std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The message plus the text of OpenSSL's oldest queued error, if any.
Error SslError(std::string_view message) {
  unsigned long code = ERR_get_error();
  std::string text(message);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error(std::move(text));
}

Result<std::string> BioContents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n < 0 || (n > 0 && data == nullptr)) return Error("failed to read PEM buffer");
  return std::string(data, static_cast<size_t>(n));
}

Status AddExtension(X509* cert, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
  if (!ext) return SslError("failed to build certificate extension");
  if (X509_add_ext(cert, ext.get(), -1) != 1) return SslError("failed to add extension");
  return Status::Ok();
}

}  // namespace

std::chrono::system_clock::time_point AddCalendarYears(std::chrono::system_clock::time_point t,
                                                       int years) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  auto time_of_day = t - day;
  year_month_day ymd{day};
  year_month_day target = ymd + std::chrono::years(years);
  // Day d of the target month, counted from its first day, so that a day the
  // month does not have runs on into the next one.
  sys_days first = sys_days(target.year() / target.month() / 1);
  sys_days moved = first + days(static_cast<unsigned>(target.day()) - 1);
  return time_point_cast<system_clock::duration>(moved) + time_of_day;
}

Result<CARoot> GenerateSelfSignedCARoot() {
  return GenerateSelfSignedCARoot(std::chrono::system_clock::now());
}

Result<CARoot> GenerateSelfSignedCARoot(std::chrono::system_clock::time_point now) {
  ERR_clear_error();
  // 1. The key: 2048-bit RSA, two primes, exponent 65537.
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) return SslError("failed to generate RSA key");

  // 2. Serial number: uniform in [0, 2^128).
  std::array<unsigned char, 16> serial_bytes{};
  if (Status s = RandomBytes(serial_bytes.data(), serial_bytes.size()); !s) {
    return Error::Wrap("failed to generate serial number", s.error());
  }
  BNPtr serial(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
  if (!serial) return SslError("failed to generate serial number");

  // 3. Validity from one clock reading.
  using namespace std::chrono;
  auto not_before = floor<seconds>(now - hours(1));
  auto not_after = floor<seconds>(AddCalendarYears(now, 10));

  // 4. Subject key identifier: random, not derived from the key.
  std::array<unsigned char, 20> ski{};
  if (Status s = RandomBytes(ski.data(), ski.size()); !s) {
    return Error::Wrap("failed to generate subject key identifier", s.error());
  }

  // 5. The certificate.
  X509Ptr cert(X509_new());
  if (!cert) return SslError("failed to create certificate");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return SslError("failed to set version");
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return SslError("failed to set serial number");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* o = reinterpret_cast<const unsigned char*>("Halvoran");
  const auto* cn = reinterpret_cast<const unsigned char*>("Halvoran Root CA");
  if (X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_ASC, o, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC, cn, -1, -1, 0) != 1) {
    return SslError("failed to set subject");
  }
  if (X509_set_issuer_name(cert.get(), name) != 1) return SslError("failed to set issuer");
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()),
                    static_cast<time_t>(not_before.time_since_epoch().count())) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                    static_cast<time_t>(not_after.time_since_epoch().count())) == nullptr) {
    return SslError("failed to set validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return SslError("failed to set public key");

  if (Status s = AddExtension(cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign"); !s) {
    return s.error();
  }
  if (Status s = AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth"); !s) {
    return s.error();
  }
  if (Status s = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE"); !s) {
    return s.error();
  }
  OctetPtr ski_octets(ASN1_OCTET_STRING_new());
  if (!ski_octets ||
      ASN1_OCTET_STRING_set(ski_octets.get(), ski.data(), static_cast<int>(ski.size())) != 1 ||
      X509_add1_ext_i2d(cert.get(), NID_subject_key_identifier, ski_octets.get(), 0,
                        X509V3_ADD_APPEND) != 1) {
    return SslError("failed to add subject key identifier");
  }

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return SslError("failed to sign certificate");
  }

  // 6. Encodings.
  CARoot out;
  int der_len = i2d_X509(cert.get(), nullptr);
  if (der_len <= 0) return SslError("failed to encode certificate");
  out.der.resize(static_cast<size_t>(der_len));
  unsigned char* p = out.der.data();
  if (i2d_X509(cert.get(), &p) != der_len) return SslError("failed to encode certificate");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return SslError("failed to encode certificate PEM");
  }
  Result<std::string> cert_pem = BioContents(cert_bio.get());
  if (!cert_pem) return cert_pem.error();
  out.cert_pem = std::move(*cert_pem);

  // The traditional form of an RSA key is the PKCS #1 RSAPrivateKey.
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr,
                                                       0, nullptr, nullptr) != 1) {
    return SslError("failed to encode private key PEM");
  }
  Result<std::string> key_pem = BioContents(key_bio.get());
  if (!key_pem) return key_pem.error();
  out.key_pem = std::move(*key_pem);
  return out;
}

Result<CertPaths> WriteCertFiles(const std::filesystem::path& dir, std::string_view cert_pem,
                                 std::string_view key_pem, bool overwrite) {
  CertPaths paths{dir / "ca-cert.pem", dir / "ca-key.pem"};
  // "Cannot be examined": the file (or what a link at its place names) is
  // not there or cannot be looked at.
  auto missing = [](const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    return ec || !std::filesystem::exists(st);
  };
  if (overwrite || missing(paths.cert)) {
    if (Status s = ReplaceFile(paths.cert, cert_pem, FileAccess::kPublic); !s) {
      return Error::Wrap("write ca-cert.pem", s.error());
    }
  }
  if (overwrite || missing(paths.key)) {
    if (Status s = ReplaceFile(paths.key, key_pem, FileAccess::kPrivate); !s) {
      return Error::Wrap("write ca-key.pem", s.error());
    }
  }
  return paths;
}

Status InstallIntoLocalMachineRoot(TrustStoreOpener& opener, const std::vector<uint8_t>& der) {
  Result<std::unique_ptr<TrustStore>> store = opener.OpenRoot(true);
  if (!store) return store.error();
  return (*store)->Add(der);
}

Result<bool> CertificateExistsBySubjectCN(TrustStoreOpener& opener, bool local_machine,
                                          std::string_view subject) {
  Result<std::unique_ptr<TrustStore>> store = opener.OpenRoot(local_machine);
  if (!store) return store.error();
  return (*store)->Contains(subject);
}

Status DeleteCertificatesBySubjectCN(TrustStoreOpener& opener, bool local_machine,
                                     std::string_view subject) {
  Result<std::unique_ptr<TrustStore>> store = opener.OpenRoot(local_machine);
  if (!store) return store.error();
  return (*store)->DeleteAll(subject);
}

Result<std::string> SubjectSimpleName(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return SslError("failed to parse certificate");
  const X509_NAME* name = X509_get_subject_name(cert.get());
  std::string out;
  int prev_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); i++) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int set = X509_NAME_ENTRY_set(e);
    if (i > 0) out += (set == prev_set) ? " + " : ", ";
    prev_set = set;
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (n < 0) {
      ERR_clear_error();
      continue;
    }
    out.append(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); i++) {
    size_t k = 0;
    while (k < needle.size() && lower(haystack[i + k]) == lower(needle[k])) k++;
    if (k == needle.size()) return true;
  }
  return false;
}

}  // namespace halvoran::installer
