// A small proxy built from the engine, driven by curl and openssl against
// fake upstreams on loopback: interception with the device CA's leaves,
// tunnels, the non-proxy answer, the HTTP/2 refusal, untrusted upstreams and
// the proxy environment variables.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <regex>
#include <set>

#include "mitm/proxy.h"
#include "subprocess.h"
#include "support/fake_upstream.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvoran::mitm {
namespace {

using test::FakeUpstream;
using test::TestCa;
using testing::RunProcess;

// Collects every line the engine logs into one string; the proxy logs from its I/O threads, so
// appends and reads go through the mutex. Each call is formatted into a 4096-byte buffer, so
// vsnprintf truncates any longer line.
class Lines : public Logger {
 public:
  void Printf(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(mu);
    all += buf;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu);
    return all;
  }
  std::mutex mu;
  std::string all;
};

// Returns each certificate block found in openssl s_client output, in the order printed, with a
// newline appended so PEM_read_bio_X509 sees a terminated last line. The search resumes at the
// previous block's end marker, and a BEGIN without a matching END stops the scan, so a truncated
// final block is dropped.
std::vector<std::string> PemBlocks(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  while ((pos = text.find(begin, pos)) != std::string::npos) {
    size_t e = text.find(end, pos);
    if (e == std::string::npos) break;
    out.push_back(text.substr(pos, e + end.size() - pos) + "\n");
    pos = e;
  }
  return out;
}

// Returns null when the text holds no parsable certificate; a non-null result belongs to the
// caller, who frees it with X509_free.
X509* ParsePem(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

std::string Cn(X509* x) {
  char buf[256] = {};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return n < 0 ? "<none>" : buf;
}

class EndToEnd : public ::testing::Test {
 protected:
  // Both authorities are created once and shared by every test of the suite. The device CA has an
  // RSA key and signs the leaves clients see; the upstream CA has an ECDSA key and signs only the
  // fake upstreams, so a chain that verifies against one file cannot verify against the other.
  static void SetUpTestSuite() {
    device_ca_ = new TestCa("Halvoran Device Root CA", TestCa::KeyType::kRsa);
    upstream_ca_ = new TestCa("Upstream Root CA", TestCa::KeyType::kEcdsa);
  }
  static void TearDownTestSuite() {
    delete device_ca_;
    delete upstream_ca_;
  }

  // Pointing SSL_CERT_FILE at the upstream root makes OpenSSL's default verify paths in this
  // process resolve to it; the proxy's upstream checks are expected to use those defaults, which
  // is why the rogue and wrong-name cases below get a 502.
  void SetUp() override {
    device_ca_file_ = dir_.Write("ca-cert.pem", device_ca_->cert_pem());
    upstream_ca_file_ = dir_.Write("upstream-roots.pem", upstream_ca_->cert_pem());
    setenv("SSL_CERT_FILE", upstream_ca_file_.c_str(), 1);
    // One leaf names the host and both loopback addresses, so the same key and certificate serve
    // the IPv4 upstream and the one bound to ::1.
    auto issued = upstream_ca_->IssueServer({"localhost", "127.0.0.1", "::1"});
    https_ = std::make_unique<FakeUpstream>(FakeUpstream::Echo(), issued.cert_pem, issued.key_pem);
    https6_ = std::make_unique<FakeUpstream>(FakeUpstream::Echo(), issued.cert_pem, issued.key_pem,
                                             "::1");
  }
  // The proxy is stopped while the temp files and upstreams it may still be using exist; clearing
  // SSL_CERT_FILE keeps the next test from inheriting this test's roots.
  void TearDown() override {
    proxy_.reset();
    unsetenv("SSL_CERT_FILE");
  }

  // Intercepts the hosts in `intercept`, tunnels the rest.
  void StartProxy(std::set<std::string> intercept) {
    ProxyOptions opts;
    opts.io_threads = 2;
    proxy_ = std::make_unique<Proxy>(opts);
    proxy_->SetLogger(lines_);
    proxy_->SetVerbose(true);
    auto ca = CertificateAuthority::FromPem(device_ca_->cert_pem(), device_ca_->key_pem());
    ASSERT_TRUE(ca.ok());
    proxy_->SetCA(*ca);
    proxy_->AddConnectHandler(
        [intercept](const Request& r, Context&) -> std::optional<ConnectDecision> {
          bool mitm = intercept.count(r.host) > 0;
          return ConnectDecision{mitm ? ConnectAction::kIntercept : ConnectAction::kTunnel, "",
                                 nullptr};
        });
    // Port 0 lets the system choose a free port. The URL form feeds curl's -x and the bare
    // host:port form feeds openssl's -proxy.
    auto port = proxy_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().message();
    proxy_url_ = "http://127.0.0.1:" + std::to_string(*port);
    proxy_hostport_ = "127.0.0.1:" + std::to_string(*port);
  }

  testing::ProcessResult Curl(std::vector<std::string> args) {
    // An empty --noproxy overrides any no_proxy list in the environment so loopback targets still
    // go through -x; --max-time bounds each run to 15 seconds, and -sS hides progress while
    // keeping error text in the result's err.
    std::vector<std::string> argv = {"curl",      "-sS", "--max-time", "15",
                                     "--noproxy", "",    "-x",         proxy_url_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }

  static TestCa* device_ca_;
  static TestCa* upstream_ca_;
  test::TempDir dir_;
  std::string device_ca_file_;
  std::string upstream_ca_file_;
  std::unique_ptr<FakeUpstream> https_;
  std::unique_ptr<FakeUpstream> https6_;
  // Held by shared pointer because the proxy is handed the logger through SetLogger and uses it
  // while it runs.
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::unique_ptr<Proxy> proxy_;
  std::string proxy_url_;
  std::string proxy_hostport_;
};

TestCa* EndToEnd::device_ca_ = nullptr;
TestCa* EndToEnd::upstream_ca_ = nullptr;

TEST_F(EndToEnd, InterceptedRequestReachesUpstreamWithItsBody) {
  StartProxy({"localhost"});
  std::string url = "https://localhost:" + std::to_string(https_->port()) + "/v1/chat?x=1";
  // The client trusts only the device CA: success proves interception.
  auto r = Curl({"--cacert", device_ca_file_, "--data-binary", "{\"prompt\":\"hi\"}", url});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The echo upstream answers with the method, the path with its query, a newline and then the
  // request body unchanged.
  EXPECT_EQ(r.out, "POST /v1/chat?x=1\n{\"prompt\":\"hi\"}");
  ASSERT_EQ(https_->requests().size(), 1u);
  // The Host header reaching the upstream keeps the port from the CONNECT target, and the next
  // check shows the proxy sent the bare host name as SNI.
  EXPECT_EQ(https_->requests()[0].Header("Host"), "localhost:" + std::to_string(https_->port()));
  EXPECT_EQ(https_->server_names(), std::vector<std::string>{"localhost"});
  EXPECT_NE(lines_->Text().find("INFO: signing for localhost\n"), std::string::npos);
}

TEST_F(EndToEnd, ClientSeesLeafOfTheTableChainedToTheDeviceCa) {
  // Both a host name and an IPv6 literal are intercepted, to compare how the leaf carries each
  // identity.
  StartProxy({"localhost", "::1"});
  struct Case {
    std::string connect;
    std::string host;
    bool ip;
  } cases[] = {
      {"localhost:" + std::to_string(https_->port()), "localhost", false},
      {"[::1]:" + std::to_string(https6_->port()), "::1", true},
  };
  for (const auto& c : cases) {
    // Taken before the handshake so the leaf's validity window can be measured from a moment just
    // before signing.
    auto before = std::chrono::system_clock::now();
    // -verify_return_error makes openssl exit non-zero unless the chain verifies against the
    // device CA alone; offering h2 and then finding "No ALPN negotiated" shows the proxy agrees to
    // no protocol.
    auto r = RunProcess(
        {"openssl", "s_client", "-proxy", proxy_hostport_, "-connect", c.connect, "-showcerts",
         "-CAfile", device_ca_file_, "-verify_return_error", "-alpn", "h2,http/1.1"},
        "", std::chrono::seconds(15));
    ASSERT_EQ(r.exit_code, 0) << c.connect << ": " << r.err << lines_->Text();
    EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << c.connect;
    EXPECT_NE(r.out.find("No ALPN negotiated"), std::string::npos) << c.connect;
    auto pems = PemBlocks(r.out);
    ASSERT_EQ(pems.size(), 2u) << c.connect;  // leaf, then the CA file's certificate
    X509* leaf = ParsePem(pems[0]);
    X509* sent_ca = ParsePem(pems[1]);
    X509* ca = ParsePem(device_ca_->cert_pem());
    ASSERT_TRUE(leaf && sent_ca && ca);
    EXPECT_EQ(X509_cmp(sent_ca, ca), 0);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(ca)), 0);
    // For the IP case the subject has no common name and X509_check_host returns 0, while
    // X509_check_ip_asc returns 1, so the address matches through the subject alternative names.
    EXPECT_EQ(Cn(leaf), c.ip ? "<none>" : c.host) << c.connect;
    EXPECT_EQ(X509_check_host(leaf, c.host.c_str(), 0, 0, nullptr), c.ip ? 0 : 1);
    if (c.ip) {
      EXPECT_EQ(X509_check_ip_asc(leaf, c.host.c_str(), 0), 1);
    }
    // The leaf must be a non-CA server certificate with exactly these key usages, a 2048-bit RSA
    // key and a SHA-256 RSA signature, and its authority key identifier must equal the device CA's
    // subject key identifier.
    EXPECT_EQ(X509_get_key_usage(leaf),
              static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_check_ca(leaf), 0);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(leaf)), 2048);
    EXPECT_EQ(X509_get_signature_nid(leaf), NID_sha256WithRSAEncryption);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(leaf), X509_get0_subject_key_id(ca)),
              0);
    // notBefore is expected 30 days before signing and notAfter 365 days after, each within 60
    // seconds. `before` is truncated to whole seconds, so both differences land at or above the
    // lower bound; a leaf signed 4 seconds later gives -2592000+4 for notBefore, inside [-2592000,
    // -2591940].
    int days = 0, secs = 0;
    ASN1_TIME* now = ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(before));
    // Signed some moments after `before`: within a minute of it.
    ASN1_TIME_diff(&days, &secs, now, X509_get0_notBefore(leaf));
    // ASN1_TIME_diff splits the difference into days and seconds of the same sign, so they are
    // recombined into one count of seconds.
    long total = days * 86400L + secs;
    EXPECT_GE(total, -30 * 86400L);
    EXPECT_LE(total, -30 * 86400L + 60);
    ASN1_TIME_diff(&days, &secs, now, X509_get0_notAfter(leaf));
    total = days * 86400L + secs;
    EXPECT_GE(total, 365 * 86400L);
    EXPECT_LE(total, 365 * 86400L + 60);
    ASN1_TIME_free(now);
    X509_free(leaf);
    X509_free(sent_ca);
    X509_free(ca);
  }
}

TEST_F(EndToEnd, OtherHostsAreTunnelledWithTheUpstreamsOwnCertificate) {
  StartProxy({"localhost"});
  std::string url = "https://127.0.0.1:" + std::to_string(https_->port()) + "/t";
  // With only the upstream root trusted, success shows the client got the upstream's own
  // certificate through the tunnel.
  auto ok = Curl({"--cacert", upstream_ca_file_, url});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "GET /t\n");
  auto refused = Curl({"--cacert", device_ca_file_, url});
  EXPECT_EQ(refused.exit_code, 60) << refused.err;  // the device CA did not sign it
  // No leaf was signed for the tunnelled address.
  EXPECT_EQ(lines_->Text().find("signing for 127.0.0.1"), std::string::npos);
}

TEST_F(EndToEnd, NonProxyGetGetsThe500Text) {
  StartProxy({});
  // --noproxy "*" sends the request straight to the proxy's port as if it were an origin server;
  // -w appends a newline and the status code to the body.
  auto r = RunProcess({"curl", "-sS", "--noproxy", "*", "-w", "\n%{http_code}", proxy_url_ + "/"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kNonProxyText) + "\n500");
}

TEST_F(EndToEnd, Http2IsNotAgreedAndItsPrefaceIsRefused) {
  StartProxy({"localhost"});
  std::string url = "https://localhost:" + std::to_string(https_->port()) + "/";
  // curl asks for HTTP/2, but the output ends in "1.1": the intercepted TLS session settled on
  // HTTP/1.1.
  auto r = Curl({"--http2", "--cacert", device_ca_file_, "-w", "\n%{http_version}", url});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "GET /\n\n1.1");
  // With h2 offered anyway, the raw preface must get no output and the connection must close
  // rather than hang until the 15-second limit.
  auto pri = RunProcess(
      {"openssl", "s_client", "-quiet", "-proxy", proxy_hostport_, "-connect",
       "localhost:" + std::to_string(https_->port()), "-CAfile", device_ca_file_, "-alpn", "h2"},
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", std::chrono::seconds(15));
  EXPECT_FALSE(pri.timed_out);
  EXPECT_EQ(pri.out, "");
  EXPECT_NE(lines_->Text().find("WARN: HTTP2 connection failed: disallowed"), std::string::npos);
  // Only curl's request reached the upstream; the refused preface forwarded nothing.
  EXPECT_EQ(https_->requests().size(), 1u);
}

TEST_F(EndToEnd, UntrustedUpstreamCertificateGives502) {
  // The rogue root is absent from SSL_CERT_FILE, so the proxy cannot verify this upstream.
  TestCa rogue("Rogue CA", TestCa::KeyType::kEcdsa);
  auto issued = rogue.IssueServer({"localhost"});
  FakeUpstream untrusted(FakeUpstream::Echo(), issued.cert_pem, issued.key_pem);
  StartProxy({"localhost"});
  std::string url = "https://localhost:" + std::to_string(untrusted.port()) + "/";
  auto r = Curl({"--cacert", device_ca_file_, "-w", "\n%{http_code}", url});
  // curl exits 0 because without -f an HTTP error status is not a transfer failure; the 502 is
  // read from the last three characters written by -w, and the body carries the verification error
  // text.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("certificate verify failed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "502");
  EXPECT_EQ(untrusted.requests().size(), 0u);
}

TEST_F(EndToEnd, WrongHostNameOnUpstreamGives502) {
  // Signed by the trusted upstream CA but for another name, so only the host-name check can fail.
  auto issued = upstream_ca_->IssueServer({"other.example"});
  FakeUpstream wrong(FakeUpstream::Echo(), issued.cert_pem, issued.key_pem);
  StartProxy({"localhost"});
  auto r = Curl({"--cacert", device_ca_file_, "-w", "\n%{http_code}",
                 "https://localhost:" + std::to_string(wrong.port()) + "/"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "502");
  EXPECT_EQ(wrong.requests().size(), 0u);
}

TEST_F(EndToEnd, ProxyEnvironmentIsHonouredForTunnelsAndRequests) {
  // A parent proxy (another engine) that records what it is asked.
  Proxy parent(ProxyOptions{});
  std::mutex mu;
  std::vector<std::string> seen;
  // Both parent handlers only record and return nullopt, leaving the parent to carry each request
  // on as it would without them.
  parent.AddConnectHandler([&](const Request& r, Context&) -> std::optional<ConnectDecision> {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back("CONNECT " + r.target);
    return std::nullopt;
  });
  parent.AddRequestHandler(
      [&](Request& r, Context&) -> std::optional<Response> {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(r.method + " " + r.Url());
        return std::nullopt;
      },
      {}, RunOn::kIoThread);
  auto pport = parent.Listen("127.0.0.1", 0);
  ASSERT_TRUE(pport.ok());
  std::string parent_url = "http://127.0.0.1:" + std::to_string(*pport);
  FakeUpstream plain(FakeUpstream::Echo());
  // The variables are set only around StartProxy, so the proxy is expected to read them when it
  // starts; one name is upper-case and the other lower-case.
  setenv("HTTPS_PROXY", parent_url.c_str(), 1);
  setenv("http_proxy", parent_url.c_str(), 1);
  StartProxy({"localhost"});
  unsetenv("HTTPS_PROXY");
  unsetenv("http_proxy");

  std::string tunnel_target = "127.0.0.1:" + std::to_string(https_->port());
  auto t = Curl({"--cacert", upstream_ca_file_, "https://" + tunnel_target + "/a"});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  auto i = Curl(
      {"--cacert", device_ca_file_, "https://localhost:" + std::to_string(https_->port()) + "/b"});
  ASSERT_EQ(i.exit_code, 0) << i.err;
  std::string plain_url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/c";
  auto p = Curl({plain_url});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  EXPECT_EQ(p.out, "GET /c\n");
  std::lock_guard<std::mutex> lock(mu);
  // The intercepted HTTPS request also reaches the parent as a CONNECT to the target the client
  // asked for, while the plain request arrives in absolute form; the order follows the three curl
  // runs.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "CONNECT " + tunnel_target,
                      "CONNECT localhost:" + std::to_string(https_->port()),
                      "GET " + plain_url,
                  }));
}

}  // namespace
}  // namespace halvoran::mitm
