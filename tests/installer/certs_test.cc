#include "installer/certs.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "installer/posix/ca_directory_store.h"
#include "installer_test_util.h"

namespace halvoran::installer {
namespace {

namespace fs = std::filesystem;
using testing::FileMode;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;
using Clock = std::chrono::system_clock;

// 2024-02-29T12:34:56Z
const Clock::time_point kLeapDay = Clock::time_point(std::chrono::seconds(1709210096));

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

X509Ptr ParseDer(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}
PKeyPtr ParseKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PKeyPtr k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return k;
}

std::time_t TimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

std::string NameEntry(const X509_NAME* name, int i, int* nid) {
  const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
  *nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

std::vector<uint8_t> Ski(X509* x) {
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
  if (ski == nullptr) return {};
  return std::vector<uint8_t>(ASN1_STRING_get0_data(ski),
                              ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
}

// Every line of `pem` ends in one line feed; the Base64 lines are 64 long
// except the last; one block with the given label.
void ExpectPemLayout(const std::string& pem, const std::string& label) {
  ASSERT_FALSE(pem.empty());
  EXPECT_EQ(pem.back(), '\n');
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < pem.size()) {
    size_t nl = pem.find('\n', start);
    lines.push_back(pem.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN " + label + "-----");
  EXPECT_EQ(lines.back(), "-----END " + label + "-----");
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
    } else {
      EXPECT_LE(lines[i].size(), 64u);
      EXPECT_GT(lines[i].size(), 0u);
    }
    EXPECT_EQ(lines[i].find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
  }
}

std::vector<uint8_t> PemBody(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::vector<uint8_t> out;
  if (PEM_read_bio(b, &name, &header, &data, &len) == 1) out.assign(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(b);
  return out;
}

TEST(GenerateSelfSignedCARootTest, CertificateProfile) {
  Result<CARoot> ca = GenerateSelfSignedCARoot(kLeapDay);
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  X509Ptr x = ParseDer(ca->der);
  ASSERT_TRUE(x);

  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  const X509_NAME* subject = X509_get_subject_name(x.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 2);
  int nid = 0;
  EXPECT_EQ(NameEntry(subject, 0, &nid), "Halvoran");
  EXPECT_EQ(nid, NID_organizationName);
  EXPECT_EQ(NameEntry(subject, 1, &nid), "Halvoran Root CA");
  EXPECT_EQ(nid, NID_commonName);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x.get())), 0);

  // One hour back; ten calendar years on, so 29 February runs into 1 March.
  EXPECT_EQ(TimeOf(X509_get0_notBefore(x.get())), 1709210096 - 3600);  // 2024-02-29T11:34:56Z
  EXPECT_EQ(TimeOf(X509_get0_notAfter(x.get())), 2024829296);          // 2034-03-01T12:34:56Z

  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_TRUE(BN_is_word(e, 65537));
  BN_free(e);

  // Extensions, in order, and nothing else.
  ASSERT_EQ(X509_get_ext_count(x.get()), 4);
  const int want_nids[] = {NID_key_usage, NID_ext_key_usage, NID_basic_constraints,
                           NID_subject_key_identifier};
  const int want_critical[] = {1, 0, 1, 0};
  for (int i = 0; i < 4; i++) {
    X509_EXTENSION* ext = X509_get_ext(x.get(), i);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), want_nids[i]) << i;
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), want_critical[i]) << i;
  }
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()),
            static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(x.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_NE(bc->ca, 0);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_ext_by_NID(x.get(), NID_authority_key_identifier, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(x.get(), NID_subject_alt_name, -1), -1);

  // The key identifier is random, not the SHA-1 of the public key.
  std::vector<uint8_t> ski = Ski(x.get());
  ASSERT_EQ(ski.size(), 20u);
  const ASN1_BIT_STRING* key_bits = X509_get0_pubkey_bitstr(x.get());
  unsigned char sha1[SHA_DIGEST_LENGTH];
  SHA1(ASN1_STRING_get0_data(key_bits), static_cast<size_t>(ASN1_STRING_length(key_bits)), sha1);
  EXPECT_NE(ski, std::vector<uint8_t>(sha1, sha1 + sizeof(sha1)));

  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(x.get(), pub), 1);

  // The PEM texts: the same certificate, and the key as PKCS #1.
  ExpectPemLayout(ca->cert_pem, "CERTIFICATE");
  EXPECT_EQ(PemBody(ca->cert_pem), ca->der);
  ExpectPemLayout(ca->key_pem, "RSA PRIVATE KEY");
  std::vector<uint8_t> key_der = PemBody(ca->key_pem);
  // RSAPrivateKey: SEQUENCE { INTEGER 0, INTEGER modulus, ... }; PKCS #8
  // would have an AlgorithmIdentifier SEQUENCE after the version.
  ASSERT_GT(key_der.size(), 8u);
  EXPECT_EQ(key_der[0], 0x30);
  EXPECT_EQ(std::vector<uint8_t>(key_der.begin() + 4, key_der.begin() + 8),
            (std::vector<uint8_t>{0x02, 0x01, 0x00, 0x02}));
  PKeyPtr key = ParseKey(ca->key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(x.get(), key.get()), 1);
  BIGNUM* p3 = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR3, &p3), 0)
      << "more than two primes";
  BN_free(p3);
}

TEST(GenerateSelfSignedCARootTest, EachRootIsNew) {
  Result<CARoot> a = GenerateSelfSignedCARoot();
  Result<CARoot> b = GenerateSelfSignedCARoot();
  ASSERT_TRUE(a.ok() && b.ok());
  X509Ptr xa = ParseDer(a->der), xb = ParseDer(b->der);
  ASSERT_TRUE(xa && xb);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa.get()), X509_get0_serialNumber(xb.get())),
            0);
  EXPECT_NE(Ski(xa.get()), Ski(xb.get()));
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(xa.get()), X509_get0_pubkey(xb.get())), 1);
  EXPECT_NE(a->key_pem, b->key_pem);
}

TEST(GenerateSelfSignedCARootTest, SignedServerCertificateVerifies) {
  const Clock::time_point now = Clock::now();
  Result<CARoot> ca = GenerateSelfSignedCARoot(now);
  ASSERT_TRUE(ca.ok());
  X509Ptr root = ParseDer(ca->der);
  PKeyPtr ca_key = ParseKey(ca->key_pem);
  ASSERT_TRUE(root && ca_key);

  // A leaf for a host, as the proxy makes them: signed by the root's key.
  PKeyPtr leaf_key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(leaf_key);
  X509Ptr leaf(X509_new());
  X509_set_version(leaf.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(leaf.get()), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(leaf.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("chat.example.test"), -1, -1,
                             0);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(root.get()));
  X509_gmtime_adj(X509_getm_notBefore(leaf.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(leaf.get()), 86400);
  X509_set_pubkey(leaf.get(), leaf_key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, root.get(), leaf.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:chat.example.test"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_key_usage, "critical,digitalSignature"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(leaf.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  ASSERT_GT(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()), 0);

  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.get());
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(vctx, store, leaf.get(), nullptr), 1);
  X509_STORE_CTX_set_purpose(vctx, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(vctx), "chat.example.test", 0);
  int ok = X509_verify_cert(vctx);
  EXPECT_EQ(ok, 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx));
  EXPECT_EQ(X509_STORE_CTX_get0_chain(vctx) ? sk_X509_num(X509_STORE_CTX_get0_chain(vctx)) : 0, 2);
  X509_STORE_CTX_free(vctx);
  X509_STORE_free(store);
}

TEST(AddCalendarYearsTest, KeepsDateAndTime) {
  using namespace std::chrono;
  auto at = [](int y, unsigned m, unsigned d, int h) {
    return Clock::time_point(sys_days(year{y} / month{m} / day{d})) + hours(h);
  };
  struct Case {
    Clock::time_point from;
    int years;
    Clock::time_point want;
  };
  const Case cases[] = {
      {at(2024, 2, 29, 12), 10, at(2034, 3, 1, 12)},
      {at(2024, 2, 29, 12), 4, at(2028, 2, 29, 12)},
      {at(2026, 12, 15, 7), 10, at(2036, 12, 15, 7)},
      {at(2023, 1, 31, 23), 10, at(2033, 1, 31, 23)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddCalendarYears(c.from, c.years), c.want);
  }
}

class WriteCertFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(077); }
  void TearDown() override { ::umask(old_umask_); }
  ScratchDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(WriteCertFilesTest, WritesWithTheirPermissions) {
  Result<CertPaths> p = WriteCertFiles(dir_.path(), "CERT\n", "KEY\n", true);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->cert, dir_.path() / "ca-cert.pem");
  EXPECT_EQ(p->key, dir_.path() / "ca-key.pem");
  EXPECT_EQ(ReadFile(p->cert), "CERT\n");
  EXPECT_EQ(ReadFile(p->key), "KEY\n");
  // Exactly these, whatever the umask.
  EXPECT_EQ(FileMode(p->cert), 0644);
  EXPECT_EQ(FileMode(p->key), 0600);
  // No temporary files left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
}

TEST_F(WriteCertFilesTest, KeepsExistingFilesWithoutOverwrite) {
  WriteFile(dir_.path() / "ca-cert.pem", "OLD CERT");
  Result<CertPaths> p = WriteCertFiles(dir_.path(), "CERT\n", "KEY\n", false);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(ReadFile(p->cert), "OLD CERT");
  EXPECT_EQ(ReadFile(p->key), "KEY\n");
  Result<CertPaths> again = WriteCertFiles(dir_.path(), "CERT2\n", "KEY2\n", false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ReadFile(again->key), "KEY\n");
}

TEST_F(WriteCertFilesTest, ReplacesLinksAndLoosePermissionsInsteadOfWritingThrough) {
  fs::path victim = dir_.path() / "victim";
  WriteFile(victim, "untouched");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink(victim, dir_.path() / "ca-key.pem");
  WriteFile(dir_.path() / "ca-cert.pem", "old");
  fs::permissions(dir_.path() / "ca-cert.pem", fs::perms::owner_read | fs::perms::owner_write);
  Result<CertPaths> p = WriteCertFiles(dir_.path(), "CERT\n", "SECRET KEY\n", true);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(p->key));
  EXPECT_EQ(ReadFile(p->key), "SECRET KEY\n");
  EXPECT_EQ(FileMode(p->key), 0600);
  EXPECT_EQ(FileMode(p->cert), 0644);
}

TEST_F(WriteCertFilesTest, ReportsWhichFileFailed) {
  fs::path missing = dir_.path() / "missing";
  Result<CertPaths> p = WriteCertFiles(missing, "C", "K", true);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "write ca-cert.pem: open " + (missing / "ca-cert.pem").string() +
                                     ": No such file or directory");
  ASSERT_NE(p.error().Cause(), nullptr);

  // The certificate may be written and the key not: a directory in its way.
  fs::create_directories(dir_.path() / "ca-key.pem" / "x");
  Result<CertPaths> q = WriteCertFiles(dir_.path(), "C", "K", true);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message().rfind("write ca-key.pem: rename ", 0), 0u) << q.error().message();
  EXPECT_EQ(ReadFile(dir_.path() / "ca-cert.pem"), "C");
}

// A self-signed certificate with the given subject attributes.
std::vector<uint8_t> MakeCert(const std::vector<std::pair<std::string, std::string>>& subject) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  for (const auto& [field, value] : subject) {
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_sign(x.get(), key.get(), EVP_sha256());
  int n = i2d_X509(x.get(), nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

std::string ToPem(const std::vector<uint8_t>& der) {
  X509Ptr x = ParseDer(der);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

TEST(SubjectSimpleNameTest, ValuesInOrder) {
  Result<std::string> s =
      SubjectSimpleName(MakeCert({{"C", "DE"}, {"O", "Halvoran"}, {"CN", "Halvoran Root CA"}}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "DE, Halvoran, Halvoran Root CA");
  EXPECT_FALSE(SubjectSimpleName({1, 2, 3}).ok());
  EXPECT_TRUE(ContainsFold("Halvoran, HALVORAN ROOT CA 2", "Halvoran Root CA"));
  EXPECT_FALSE(ContainsFold("Halvoran, Halvoran Root", "Halvoran Root CA"));
}

class CaDirectoryStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<TrustStoreOpener> Opener(std::vector<std::string> refresh = {}) {
    if (refresh.empty()) refresh = {"/usr/bin/touch", marker().string()};
    return NewCaDirectoryTrustStoreOpener({store(), refresh});
  }
  fs::path store() const { return dir_.path(); }
  fs::path marker() const { return marker_dir_.path() / "refreshed"; }
  std::vector<fs::path> Files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(store())) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  ScratchDir dir_;
  ScratchDir marker_dir_;
};

TEST_F(CaDirectoryStoreTest, AddFindAndDelete) {
  auto opener = Opener();
  Result<CARoot> ca = GenerateSelfSignedCARoot();
  ASSERT_TRUE(ca.ok());
  EXPECT_FALSE(*CertificateExistsBySubjectCN(*opener, true, kRootSubjectCN));

  ASSERT_TRUE(InstallIntoLocalMachineRoot(*opener, ca->der).ok());
  ASSERT_EQ(Files().size(), 1u);
  EXPECT_EQ(ReadFile(Files()[0]), ca->cert_pem);
  EXPECT_EQ(FileMode(Files()[0]), 0644);
  EXPECT_TRUE(fs::exists(marker()));
  // Adding the same certificate again replaces it.
  ASSERT_TRUE(InstallIntoLocalMachineRoot(*opener, ca->der).ok());
  EXPECT_EQ(Files().size(), 1u);

  // Matches without regard to case, and longer names containing the text.
  fs::create_directories(store() / "sub");
  WriteFile(store() / "sub" / "lower.crt", ToPem(MakeCert({{"CN", "halvoran root ca"}})));
  WriteFile(store() / "numbered.crt", ToPem(MakeCert({{"CN", "Halvoran Root CA 2"}})));
  // Not a match: other subject, or not a .crt file.
  WriteFile(store() / "other.crt", ToPem(MakeCert({{"O", "Halvoran"}, {"CN", "Other CA"}})));
  WriteFile(store() / "not-a-crt.pem", ToPem(MakeCert({{"CN", "Halvoran Root CA"}})));
  WriteFile(store() / "garbage.crt", "not a certificate");
  for (const char* text :
       {"Halvoran Root CA", "HALVORAN ROOT CA", "root ca 2", "Halvoran, Other"}) {
    Result<bool> found = CertificateExistsBySubjectCN(*opener, true, text);
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(*found) << text;
  }
  EXPECT_FALSE(*CertificateExistsBySubjectCN(*opener, true, "Halvoran Root CA 3"));

  fs::remove(marker());
  ASSERT_TRUE(DeleteCertificatesBySubjectCN(*opener, true, kRootSubjectCN).ok());
  EXPECT_EQ(Files(), (std::vector<fs::path>{store() / "garbage.crt", store() / "not-a-crt.pem",
                                            store() / "other.crt"}));
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_FALSE(*CertificateExistsBySubjectCN(*opener, true, kRootSubjectCN));

  // Nothing left to delete: success, and no refresh.
  fs::remove(marker());
  EXPECT_TRUE(DeleteCertificatesBySubjectCN(*opener, true, kRootSubjectCN).ok());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(CaDirectoryStoreTest, FailuresAreReported) {
  Result<CARoot> ca = GenerateSelfSignedCARoot();
  ASSERT_TRUE(ca.ok());
  auto failing = Opener({"/bin/sh", "-c", "echo refresh broke >&2; exit 3"});
  Status s = InstallIntoLocalMachineRoot(*failing, ca->der);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "failed to update trust store: /bin/sh exited with status 3: "
            "refresh broke");
  EXPECT_TRUE(Files().empty()) << "a certificate not in effect was left in the store";

  auto opener = Opener();
  Status bad = InstallIntoLocalMachineRoot(*opener, {0x30, 0x00});
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(opener->OpenRoot(false).ok());
  auto missing = NewCaDirectoryTrustStoreOpener({store() / "absent", {}});
  Result<bool> r = CertificateExistsBySubjectCN(*missing, true, kRootSubjectCN);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to open trust store: " + (store() / "absent").string() +
                                     ": No such file or directory");
  EXPECT_FALSE(DeleteCertificatesBySubjectCN(*missing, true, kRootSubjectCN).ok());
}

}  // namespace
}  // namespace halvoran::installer
