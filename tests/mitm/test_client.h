// Blocking test clients for the engine: a raw TCP client that sends scripted
// bytes (in pieces, or closing early) and reads answers with a time limit, and
// a TLS layer over it for intercepted connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace halvoran::mitm::testing {

class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SetTimeout(std::chrono::seconds(10));
  }
  ~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void SetTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000),
               static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      long n;
      if (ssl_) {
        size_t w = 0;
        n = SSL_write_ex(ssl_, data.data(), data.size(), &w) == 1 ? static_cast<long>(w) : -1;
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends `data` in pieces of `step` bytes, pausing between them so the
  // proxy sees partial reads.
  bool SendInPieces(std::string_view data, size_t step) {
    for (size_t i = 0; i < data.size(); i += step) {
      if (!Send(data.substr(i, step))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads once; empty at end of stream or on timeout.
  std::string ReadSome() {
    char buf[65536];
    if (ssl_) {
      size_t got = 0;
      if (SSL_read_ex(ssl_, buf, sizeof buf, &got) != 1) return "";
      return std::string(buf, got);
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Reads until the peer closes (or the read timeout passes).
  std::string ReadAll() {
    std::string out;
    out.swap(buffer_);
    for (;;) {
      std::string s = ReadSome();
      if (s.empty()) return out;
      out += s;
    }
  }
  // Reads until `buffer_` contains `marker`; returns everything up to and
  // including it, keeping the rest.
  std::optional<std::string> ReadUntil(std::string_view marker) {
    for (;;) {
      size_t p = buffer_.find(marker);
      if (p != std::string::npos) {
        std::string out = buffer_.substr(0, p + marker.size());
        buffer_.erase(0, p + marker.size());
        return out;
      }
      std::string s = ReadSome();
      if (s.empty()) return std::nullopt;
      buffer_ += s;
    }
  }
  std::optional<std::string> ReadExactly(size_t n) {
    while (buffer_.size() < n) {
      std::string s = ReadSome();
      if (s.empty()) return std::nullopt;
      buffer_ += s;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  struct Response {
    std::string head;
    int status = 0;
    std::string body;
    bool chunked = false;
  };
  // Reads one response with a Content-Length or chunked body (or none for
  // HEAD-like answers when `no_body`).
  std::optional<Response> ReadResponse(bool no_body = false) {
    auto head = ReadUntil("\r\n\r\n");
    if (!head) return std::nullopt;
    Response r;
    r.head = *head;
    r.status = std::atoi(head->c_str() + 9);
    if (no_body) return r;
    std::string lower = *head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t cl = lower.find("\r\ncontent-length:");
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      r.chunked = true;
      for (;;) {
        auto line = ReadUntil("\r\n");
        if (!line) return std::nullopt;
        size_t n = std::strtoul(line->c_str(), nullptr, 16);
        auto data = ReadExactly(n + 2);
        if (!data) return std::nullopt;
        r.body += data->substr(0, n);
        if (n == 0) break;
      }
    } else if (cl != std::string::npos) {
      size_t n = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
      auto data = ReadExactly(n);
      if (!data) return std::nullopt;
      r.body = *data;
    } else {
      r.body = buffer_ + ReadAll();
      buffer_.clear();
    }
    return r;
  }

  // Starts TLS over the connection, trusting `ca_pem` only, checking `host`.
  // Returns the OpenSSL error text on failure, empty on success.
  std::string StartTls(const std::string& ca_pem, const std::string& host,
                       const char* alpn = nullptr) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    BIO* b = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
    ERR_clear_error();
    BIO_free(b);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    unsigned char v4[16];
    if (inet_pton(AF_INET, host.c_str(), v4) == 1 || inet_pton(AF_INET6, host.c_str(), v4) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
    if (alpn) {
      std::string wire(1, static_cast<char>(std::strlen(alpn)));
      wire += alpn;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    if (!buffer_.empty()) return "bytes buffered before TLS";
    if (SSL_connect(ssl_) != 1) {
      long v = SSL_get_verify_result(ssl_);
      std::string err = v != X509_V_OK ? X509_verify_cert_error_string(v) : "handshake failed";
      ERR_clear_error();
      return err;
    }
    return "";
  }
  SSL* ssl() const { return ssl_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace halvoran::mitm::testing
