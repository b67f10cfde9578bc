// The root CA that halvoran-installer writes serves the agent's interception:
// the proxy engine loads ca-cert.pem and ca-key.pem, signs a leaf for a host,
// and a real TLS client (openssl s_client) that trusts only ca-cert.pem
// accepts the connection for that host name and refuses it for another.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "installer_test_util.h"
#include "mitm/tls.h"

namespace halvoran::installer::testing {
namespace {

namespace fs = std::filesystem;

// Accepts `count` TLS connections on a loopback port, presenting `id`.
class TlsServer {
 public:
  TlsServer(SSL_CTX* ctx, const mitm::TlsIdentity& id, int count) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // A client that never comes does not hold the test: accept gives up.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, ctx, id, count] {
      for (int i = 0; i < count; i++) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        SSL* ssl = SSL_new(ctx);
        SSL_use_certificate(ssl, id.leaf.get());
        SSL_use_PrivateKey(ssl, id.key.get());
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(c);
      }
    });
  }
  ~TlsServer() {
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(AgentCaTest, LeafSignedWithInstalledRootVerifies) {
  if (::geteuid() != 0) GTEST_SKIP() << "certificate install needs root";
  ScratchDir scratch;
  fs::create_directories(scratch.path() / "store");
  RunResult r = RunProgram({BinPath("halvoran-installer"), "-token", "t", "-install_cert"},
                           {{"ProgramData", scratch.path().string()},
                            {"HALVORAN_CA_STORE_DIR", (scratch.path() / "store").string()},
                            {"HALVORAN_CA_UPDATE_COMMAND", ""}},
                           {});
  ASSERT_EQ(r.status, 0) << r.err;
  fs::path cert = scratch.path() / "Halvoran" / "ca-cert.pem";
  fs::path key = scratch.path() / "Halvoran" / "ca-key.pem";

  auto ca = mitm::CertificateAuthority::FromFiles(cert.string(), key.string());
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  auto id = (*ca)->SignLeaf("chat.example.test", std::chrono::system_clock::now());
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto ctx = mitm::NewServerContext();
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();

  struct Case {
    std::string host;
    bool ok;
  };
  const Case cases[] = {{"chat.example.test", true}, {"other.example.test", false}};
  TlsServer server(ctx->get(), *id, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    RunResult s = RunProgram(
        {"/usr/bin/openssl", "s_client", "-brief", "-connect",
         "127.0.0.1:" + std::to_string(server.port()), "-servername", c.host, "-verify_hostname",
         c.host, "-CAfile", cert.string(), "-verify_return_error", "-purpose", "sslserver"},
        {}, {});
    if (c.ok) {
      EXPECT_EQ(s.status, 0) << s.err;
      EXPECT_NE(s.err.find("Verification: OK"), std::string::npos) << s.err;
      EXPECT_NE(s.err.find("Verified peername: chat.example.test"), std::string::npos) << s.err;
    } else {
      EXPECT_NE(s.status, 0);
      EXPECT_NE(s.err.find("hostname mismatch"), std::string::npos) << s.err;
    }
  }
}

}  // namespace
}  // namespace halvoran::installer::testing
