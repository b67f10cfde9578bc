/*
 * Checks the leaf certificates the certificate authority signs for intercepted hosts. Each
 * parameter case signs one leaf and inspects its version, serial, names, validity window, key
 * usages, basic constraints, key type and key identifiers, then verifies it against the CA alone.
 * Verification goes through Verifies, which builds a fresh store holding only the CA certificate
 * and passes the identity's chain in as untrusted intermediates, so a leaf passes only if it
 * chains to that root and names the host. Further tests cover per-host key reuse, long and hostile
 * host text, rejected key material and chain order.
 */
#include "mitm/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>

#include "support/test_ca.h"

namespace halvoran::mitm {
namespace {

using test::TestCa;

std::string NameEntry(X509_NAME* name, int nid) {
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return "<none>";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// Days between `t` and the ASN.1 time.
int DaysFrom(const ASN1_TIME* asn, time_t t) {
  int days = 0, secs = 0;
  ASN1_TIME* ref = ASN1_TIME_set(nullptr, t);
  // ASN1_TIME_diff measures from `ref` to `asn`, so a time in the past gives a negative count: a
  // notBefore 30 days before `t` yields -30. Only whole days are returned; the leftover seconds in
  // `secs` are dropped.
  ASN1_TIME_diff(&days, &secs, ref, asn);
  ASN1_TIME_free(ref);
  return days;
}

// Verifies the leaf as a TLS server certificate for `host` against a store holding only `root`,
// with the identity's chain as untrusted intermediates. Hosts that parse as IPv4 or IPv6 are
// matched against IP address names; all others are matched as DNS names.
bool Verifies(const TlsIdentity& id, X509* root, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const auto& c : id.chain) sk_X509_push(untrusted, c.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, id.leaf.get(), untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  // sk_X509_free releases only the stack; the certificates stay owned by `id`.
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return ok;
}

// One signing case: the CA's key type, the EVP_PKEY id expected for the leaf's key, the host, and
// whether the host is an IP address. That last field decides the subject alternative name type and
// whether a common name is absent.
struct LeafCase {
  TestCa::KeyType ca_type;
  int expected_key;
  const char* host;
  bool ip;
};

class SignLeafTest : public ::testing::TestWithParam<LeafCase> {};

TEST_P(SignLeafTest, LeafHasEveryFieldOfTheTable) {
  const LeafCase& c = GetParam();
  TestCa test_ca("Leaf Test CA", c.ca_type);
  auto ca = CertificateAuthority::FromPem(test_ca.cert_pem(), test_ca.key_pem());
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  auto now = std::chrono::system_clock::now();
  auto id = (*ca)->SignLeaf(c.host, now);
  ASSERT_TRUE(id.ok()) << id.error().message();
  X509* leaf = id->leaf.get();
  X509* root = (*ca)->certificate();

  // X509_get_version counts from zero, so 2 means a version 3 certificate.
  EXPECT_EQ(X509_get_version(leaf), 2);  // v3
  // Serial: non-negative and below 2^63.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf);
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(bn));
  // A non-negative serial of at most 63 bits fits a signed 64-bit integer.
  EXPECT_LE(BN_num_bits(bn), 63);
  BN_free(bn);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(root)), 0);
  EXPECT_EQ(NameEntry(X509_get_subject_name(leaf), NID_organizationName), kLeafOrganization);
  // IP hosts carry no common name; DNS hosts carry the host exactly as given.
  EXPECT_EQ(NameEntry(X509_get_subject_name(leaf), NID_commonName), c.ip ? "<none>" : c.host);

  GENERAL_NAMES* san =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(san, nullptr);
  // There is exactly one subject alternative name: the host, as an IP address or a DNS name.
  ASSERT_EQ(sk_GENERAL_NAME_num(san), 1);
  GENERAL_NAME* gn = sk_GENERAL_NAME_value(san, 0);
  EXPECT_EQ(gn->type, c.ip ? GEN_IPADD : GEN_DNS);
  GENERAL_NAMES_free(san);

  time_t t = std::chrono::system_clock::to_time_t(now);
  // Validity runs from 30 days before the signing time to 365 days after it.
  EXPECT_EQ(DaysFrom(X509_get0_notBefore(leaf), t), -30);
  EXPECT_EQ(DaysFrom(X509_get0_notAfter(leaf), t), 365);

  EXPECT_EQ(X509_get_key_usage(leaf),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_SERVER));
  int crit = -1;
  BASIC_CONSTRAINTS* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(leaf, NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_FALSE(bc->ca);
  BASIC_CONSTRAINTS_free(bc);

  // The leaf key follows the CA's key type; only RSA is also checked for key size and signature
  // hash.
  EXPECT_EQ(EVP_PKEY_get_base_id(id->key.get()), c.expected_key);
  if (c.expected_key == EVP_PKEY_RSA) {
    EXPECT_EQ(EVP_PKEY_get_bits(id->key.get()), 2048);
    EXPECT_EQ(X509_get_signature_nid(leaf), NID_sha256WithRSAEncryption);
  }
  // Authority key identifier = the CA's subject key identifier.
  const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(leaf);
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(root);
  ASSERT_NE(akid, nullptr);
  ASSERT_NE(skid, nullptr);
  // ASN1_OCTET_STRING_cmp returns zero only for identical bytes.
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(akid, skid), 0);

  // Chain: the CA file's certificates after the leaf; it verifies.
  ASSERT_EQ(id->chain.size(), 1u);
  EXPECT_EQ(X509_cmp(id->chain[0].get(), root), 0);
  EXPECT_TRUE(Verifies(*id, root, c.host));
  // Another host must fail, so the success above rests on the name check and not only on the
  // chain.
  EXPECT_FALSE(Verifies(*id, root, "other.example"));
}

// Covers an RSA CA with a DNS host and with an IPv4 host, an ECDSA CA with an IPv6 host, and an
// Ed25519 CA with a DNS host.
INSTANTIATE_TEST_SUITE_P(
    KeyTypesAndHosts, SignLeafTest,
    ::testing::Values(LeafCase{TestCa::KeyType::kRsa, EVP_PKEY_RSA, "chat.example.com", false},
                      LeafCase{TestCa::KeyType::kRsa, EVP_PKEY_RSA, "192.0.2.7", true},
                      LeafCase{TestCa::KeyType::kEcdsa, EVP_PKEY_EC, "2001:db8::5", true},
                      LeafCase{TestCa::KeyType::kEd25519, EVP_PKEY_ED25519, "api.example", false}));

// Signing the same host twice shares one key object, while a second host gets its own. Every call
// still makes a new certificate with a distinct serial, and cached_keys counts the two hosts.
TEST(CertificateAuthority, OneKeyPerHostFreshCertificateEachTime) {
  TestCa test_ca("Cache CA", TestCa::KeyType::kEcdsa);
  auto ca = CertificateAuthority::FromPem(test_ca.cert_pem(), test_ca.key_pem());
  ASSERT_TRUE(ca.ok());
  auto now = std::chrono::system_clock::now();
  auto a1 = (*ca)->SignLeaf("a.example", now);
  auto a2 = (*ca)->SignLeaf("a.example", now);
  auto b = (*ca)->SignLeaf("b.example", now);
  ASSERT_TRUE(a1.ok() && a2.ok() && b.ok());
  EXPECT_EQ(a1->key.get(), a2->key.get());
  EXPECT_NE(a1->key.get(), b->key.get());
  EXPECT_NE(a1->leaf.get(), a2->leaf.get());
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a1->leaf.get()),
                             X509_get0_serialNumber(a2->leaf.get())),
            0);
  EXPECT_EQ((*ca)->cached_keys(), 2u);
}

TEST(CertificateAuthority, LongHostGetsNoCommonNameButVerifies) {
  TestCa test_ca("Long CA", TestCa::KeyType::kEcdsa);
  auto ca = CertificateAuthority::FromPem(test_ca.cert_pem(), test_ca.key_pem());
  ASSERT_TRUE(ca.ok());
  // 70 letters plus ".example" make 78 characters, more than the 64 a common name may hold, so the
  // name lives only in the subject alternative name.
  std::string host(70, 'a');
  host += ".example";
  auto id = (*ca)->SignLeaf(host, std::chrono::system_clock::now());
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(NameEntry(X509_get_subject_name(id->leaf.get()), NID_commonName), "<none>");
  EXPECT_TRUE(Verifies(*id, (*ca)->certificate(), host));
}

TEST(CertificateAuthority, HostTextCannotAddNames) {
  TestCa test_ca("Injection CA", TestCa::KeyType::kEcdsa);
  auto ca = CertificateAuthority::FromPem(test_ca.cert_pem(), test_ca.key_pem());
  ASSERT_TRUE(ca.ok());
  // The comma and the "DNS:" text must stay part of one literal name; if they were read as a
  // second entry, the leaf would also verify for bank.example.
  auto id = (*ca)->SignLeaf("a.example,DNS:bank.example", std::chrono::system_clock::now());
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE(Verifies(*id, (*ca)->certificate(), "bank.example"));
}

TEST(CertificateAuthority, RejectsBadMaterial) {
  TestCa one("One", TestCa::KeyType::kEcdsa);
  TestCa two("Two", TestCa::KeyType::kEcdsa);
  // Each call fails for one reason: a key that does not match the certificate, an empty
  // certificate, unparseable key text, or files that do not exist.
  EXPECT_FALSE(CertificateAuthority::FromPem(one.cert_pem(), two.key_pem()).ok());
  EXPECT_FALSE(CertificateAuthority::FromPem("", one.key_pem()).ok());
  EXPECT_FALSE(CertificateAuthority::FromPem(one.cert_pem(), "junk").ok());
  EXPECT_FALSE(CertificateAuthority::FromFiles("/nonexistent/c.pem", "/nonexistent/k.pem").ok());
}

TEST(CertificateAuthority, ChainKeepsEveryCertificateOfTheFileInOrder) {
  TestCa root("Root", TestCa::KeyType::kEcdsa);
  TestCa extra("Extra", TestCa::KeyType::kEcdsa);
  // The certificate text holds two certificates, and the key matches the first.
  auto ca = CertificateAuthority::FromPem(root.cert_pem() + extra.cert_pem(), root.key_pem());
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  auto id = (*ca)->SignLeaf("x.example", std::chrono::system_clock::now());
  ASSERT_TRUE(id.ok());
  // The chain keeps both certificates in file order, even though the second did not sign the leaf.
  ASSERT_EQ(id->chain.size(), 2u);
  EXPECT_EQ(NameEntry(X509_get_subject_name(id->chain[0].get()), NID_commonName), "Root");
  EXPECT_EQ(NameEntry(X509_get_subject_name(id->chain[1].get()), NID_commonName), "Extra");
}

}  // namespace
}  // namespace halvoran::mitm
