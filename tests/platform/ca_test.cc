#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "platform/platform.h"
#include "support/test_ca.h"
#include "support/temp_dir.h"

namespace halvoran::platform {
namespace {

using test::TestCa;

// The key of `pem` rewritten in the traditional form (PKCS #1 for RSA,
// SEC 1 for EC).
std::string Traditional(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  EXPECT_NE(k, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PrivateKey_traditional(out, k, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data;
  long n = BIO_get_mem_data(out, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(out);
  EVP_PKEY_free(k);
  return s;
}

TEST(CACertTest, AcceptedKeyForms) {
  TestCa rsa("RSA CA", TestCa::KeyType::kRsa);
  TestCa ec("EC CA", TestCa::KeyType::kEcdsa);
  TestCa ed("Ed CA", TestCa::KeyType::kEd25519);
  struct Case {
    const char* name;
    const TestCa& ca;
    std::string key;
    const char* label;
  } cases[] = {
      {"RSA PKCS #1", rsa, Traditional(rsa.key_pem()), "-----BEGIN RSA PRIVATE KEY-----"},
      {"RSA PKCS #8", rsa, rsa.key_pem(), "-----BEGIN PRIVATE KEY-----"},
      {"EC SEC 1", ec, Traditional(ec.key_pem()), "-----BEGIN EC PRIVATE KEY-----"},
      {"EC PKCS #8", ec, ec.key_pem(), "-----BEGIN PRIVATE KEY-----"},
      {"Ed25519 PKCS #8", ed, ed.key_pem(), "-----BEGIN PRIVATE KEY-----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.key.find(c.label), std::string::npos) << c.key;
    Result<CAKeyPair> kp = ParseCAKeyPair(c.ca.cert_pem(), c.key);
    ASSERT_TRUE(kp.ok()) << kp.error().message();
    EXPECT_EQ(kp->chain.size(), 1u);
    EXPECT_EQ(kp->certificate, kp->chain.front());
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(kp->certificate.get()), kp->key.get()), 1);
  }
}

TEST(CACertTest, ChainInFileOrderAndOtherBlocksSkipped) {
  TestCa ca("Root", TestCa::KeyType::kRsa);
  TestCa other("Other", TestCa::KeyType::kEcdsa);
  std::string certs = ca.cert_pem() + other.key_pem() + other.cert_pem();
  Result<CAKeyPair> kp = ParseCAKeyPair(certs, other.cert_pem() + ca.key_pem());
  ASSERT_TRUE(kp.ok()) << kp.error().message();
  ASSERT_EQ(kp->chain.size(), 2u);
  EXPECT_EQ(X509_cmp(kp->chain[0].get(), kp->certificate.get()), 0);
  char cn[64];
  X509_NAME_get_text_by_NID(X509_get_subject_name(kp->chain[1].get()), NID_commonName, cn, sizeof(cn));
  EXPECT_STREQ(cn, "Other");
}

TEST(CACertTest, Refusals) {
  TestCa ca("Root", TestCa::KeyType::kRsa);
  TestCa other("Other", TestCa::KeyType::kRsa);
  TestCa ec("EC", TestCa::KeyType::kEcdsa);
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
  } cases[] = {
      {"swapped files", ca.key_pem(), ca.cert_pem()},
      {"key of another CA", ca.cert_pem(), other.key_pem()},
      {"key of another kind", ca.cert_pem(), ec.key_pem()},
      {"CA after another certificate", other.cert_pem() + ca.cert_pem(), ca.key_pem()},
      {"not PEM", "hello", "world"},
      {"empty", "", ""},
      {"broken key body",
       ca.cert_pem(), "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseCAKeyPair(c.cert, c.key).ok()) << c.name;
  }
}

TEST(CACertTest, ReadsBothFilesFromTheDirectory) {
  test::TempDir dir;
  TestCa ca;
  ca.WriteFiles(dir.path().string());
  EXPECT_TRUE(getCACert(dir.path().string()).ok());
  test::TempDir empty;
  EXPECT_FALSE(getCACert(empty.path().string()).ok());
}

}  // namespace
}  // namespace halvoran::platform
