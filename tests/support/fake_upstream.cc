/*
 * Serves HTTP/1.1 over plain TCP or TLS on a listener. A constructor optionally builds an SSL
 * context, and Init binds, reads back the system-chosen port and starts an accept thread, which
 * spawns one Serve thread per connection. Serve parses requests from a buffer kept per connection
 * and records each request, plus the TLS server name, under mu_. It asks the handler for a
 * response and frames it by Content-Length, chunks, connection close or raw bytes, looping for
 * keep-alive. The destructor sets the stop and release flags, shuts every socket down, then joins
 * all threads before freeing the context.
 */
#include "support/fake_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halvoran::test {
namespace {

// ASCII case-insensitive equality. Characters are cast to unsigned char because tolower on a
// negative char value is undefined.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Setup failures abort the test binary with the errno text and the OpenSSL error queue, since the
// constructors have no way to return an error.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fake upstream: %s: %s\n", what, std::strerror(errno));
  ERR_print_errors_fp(stderr);
  std::abort();
}

// One connection's byte stream, plain or TLS, blocking.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }
  // Returns the byte count, or -1 on error, orderly close or TLS failure. Callers treat any
  // non-positive value as end of stream.
  long Read(char* buf, size_t n) {
    if (ssl_) {
      size_t got = 0;
      return SSL_read_ex(ssl_, buf, n, &got) == 1 ? static_cast<long>(got) : -1;
    }
    ssize_t r = ::recv(fd_, buf, n, 0);
    return r <= 0 ? -1 : r;
  }
  // Loops because send and SSL_write_ex may accept only part of the data. MSG_NOSIGNAL makes
  // writing to a closed peer fail instead of raising SIGPIPE.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        size_t w = 0;
        if (SSL_write_ex(ssl_, data.data(), data.size(), &w) != 1) return false;
        data.remove_prefix(w);
      } else {
        ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (w <= 0) return false;
        data.remove_prefix(static_cast<size_t>(w));
      }
    }
    return true;
  }
  // Fills `buf` until it holds `want` more bytes than `have`.
  bool More(std::string& buf) {
    // Each call appends a single read of up to 16 KiB. Callers loop on it until their delimiter or
    // byte count is present.
    char tmp[16384];
    long n = Read(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Parses one request, leaving any bytes after it in buf for the next request on a kept-alive
// connection. Returns false when the stream ends first or the request line lacks two separate
// spaces.
bool ReadRequest(Stream& s, std::string& buf, FakeRequest& req) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!s.More(buf)) return false;
  }
  // head keeps the CRLF of the last header line, so the loop below finds an end for every line.
  // buf loses the whole head, including the blank line.
  std::string head = buf.substr(0, end + 2);
  buf.erase(0, end + 4);
  size_t pos = head.find("\r\n");
  std::string line = head.substr(0, pos);
  // The method comes before the first space and the version after the last. For example, "GET /a
  // HTTP/1.1" gives "GET", "/a" and "HTTP/1.1".
  size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string::npos || b == a) return false;
  req.method = line.substr(0, a);
  req.target = line.substr(a + 1, b - a - 1);
  req.version = line.substr(b + 1);
  pos += 2;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    std::string f = head.substr(pos, eol - pos);
    pos = eol + 2;
    size_t colon = f.find(':');
    // Lines without a colon are skipped, and only leading spaces are trimmed from a value.
    if (colon == std::string::npos) continue;
    std::string v = f.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    req.headers.emplace_back(f.substr(0, colon), v);
  }
  // Each chunk is a hex size line, then the data and its CRLF; strtoul stops at ';', so "5;x=1"
  // reads as 5. Trace of "5\r\nhello\r\n0\r\n\r\n": it waits for 7 bytes, appends "hello" and
  // drops 7. The next size is 0, so it waits for 2 bytes, drops the final CRLF and stops.
  if (IEquals(req.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos) {
        if (!s.More(buf)) return false;
      }
      size_t n = std::strtoul(buf.substr(0, eol).c_str(), nullptr, 16);
      buf.erase(0, eol + 2);
      while (buf.size() < n + 2) {
        if (!s.More(buf)) return false;
      }
      req.body += buf.substr(0, n);
      buf.erase(0, n + 2);
      if (n == 0) break;
    }
  } else if (req.HasHeader("Content-Length")) {
    // The body is exactly n bytes. Without either framing header the body stays empty.
    size_t n = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
    while (buf.size() < n) {
      if (!s.More(buf)) return false;
    }
    req.body = buf.substr(0, n);
    buf.erase(0, n);
  }
  return true;
}

}  // namespace

// A linear scan, so the first of several same-named headers wins.
std::string FakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

bool FakeRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return IEquals(h.first, name); });
}

FakeUpstream::FakeUpstream(Handler handler, std::string bind_address)
    : handler_(std::move(handler)) {
  Init(std::move(bind_address));
}

FakeUpstream::FakeUpstream(Handler handler, const std::string& cert_pem, const std::string& key_pem,
                           std::string bind_address)
    : handler_(std::move(handler)) {
  // The certificate PEM may hold several certificates. The first becomes the leaf, and each later
  // one joins the chain through add0, which passes ownership to the context.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) Die("SSL_CTX_new");
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf) != 1) Die("server certificate");
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) {
    SSL_CTX_add0_chain_cert(ctx, extra);
  }
  // The last PEM_read_bio_X509 fails at the end of the data and leaves an entry on the error
  // queue. Clearing it keeps that entry out of later OpenSSL error reports on this thread.
  ERR_clear_error();
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  if (!key || SSL_CTX_use_PrivateKey(ctx, key) != 1) Die("server key");
  EVP_PKEY_free(key);
  BIO_free(kb);
  ssl_ctx_ = ctx;
  Init(std::move(bind_address));
}

void FakeUpstream::Init(std::string bind_address) {
  // TLS writes to a peer that went away must fail, not end the test binary.
  ::signal(SIGPIPE, SIG_IGN);
  // Any colon marks an IPv6 literal such as "::1"; otherwise the address is read as IPv4.
  bool v6 = bind_address.find(':') != std::string::npos;
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Die("socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, bind_address.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, bind_address.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) Die("bind");
  if (::listen(listen_fd_, 128) != 0) Die("listen");
  // The zeroed sockaddr binds port 0, so the system picks a port. Reading it back before the
  // acceptor starts makes port() valid as soon as the constructor returns.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Setting released_ frees Serve threads held inside a chunked response. Shutting down the client
// sockets ends their blocking reads, and shutting down the listener ends accept4. The acceptor
// therefore exits before threads_ is taken and joined.
FakeUpstream::~FakeUpstream() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    released_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void FakeUpstream::AcceptLoop() {
  for (;;) {
    // Any accept error other than EINTR or ECONNABORTED ends the loop, which is how the listener's
    // shutdown in the destructor stops it.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // stopping_ is checked under mu_, so a connection accepted during destruction is closed
    // instead of getting a thread after the thread list was taken.
    if (stopping_) {
      ::close(fd);
      return;
    }
    int one = 1;
    // TCP_NODELAY sends small writes, such as separate chunks, without delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeUpstream::Serve(int fd) {
  SSL* ssl = nullptr;
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    // A failed handshake drops only this connection. The connection is removed from fds_ under
    // mu_, so the destructor never touches the closed descriptor.
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      std::lock_guard<std::mutex> lock(mu_);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
      return;
    }
    // One server name is recorded per successful handshake, or "" when the client sent none.
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard<std::mutex> lock(mu_);
    server_names_.emplace_back(sni ? sni : "");
  }
  {
    // The Stream is scoped so that SSL_free runs after SSL_shutdown and before the socket is
    // closed below.
    Stream s(fd, ssl);
    std::string buf;
    for (;;) {
      FakeRequest req;
      if (!ReadRequest(s, buf, req)) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      // Requests are recorded and waiters woken before the handler runs, so a test can observe a
      // request whose response is still held.
      cv_.notify_all();
      FakeResponse resp = handler_(req);
      // Raw bytes are written as given, with no framing, and the connection ends after them.
      if (!resp.raw.empty()) {
        s.Write(resp.raw);
        break;
      }
      std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
      for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
      // Chunks take precedence over body. Otherwise Content-Length is sent unless the response
      // sets no_length, the method is HEAD, or the status is 204 or 304. For example, a 200 with
      // body "hi" gets "Content-Length: 2".
      bool chunked = !resp.chunks.empty();
      if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (!resp.no_length && req.method != "HEAD" && resp.status != 204 &&
                 resp.status != 304) {
        head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      }
      if (resp.close || resp.no_length) head += "Connection: close\r\n";
      head += "\r\n";
      bool ok;
      if (chunked) {
        ok = s.Write(head);
        for (size_t i = 0; ok && i < resp.chunks.size(); ++i) {
          // With hold_after = 2, chunks 0 and 1 are sent, then the thread waits for Release() or
          // the destructor before chunk 2. released_ is never reset, so later holds pass straight
          // through.
          if (resp.hold_after >= 0 && static_cast<int>(i) == resp.hold_after) {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return released_; });
          }
          char size[32];
          // The size line is lower-case hex; a 26-byte chunk gets "1a\r\n".
          std::snprintf(size, sizeof size, "%zx\r\n", resp.chunks[i].size());
          ok = s.Write(std::string(size) + resp.chunks[i] + "\r\n");
        }
        ok = ok && s.Write("0\r\n\r\n");
      } else {
        // A response to HEAD carries only the head.
        ok = s.Write(head + (req.method == "HEAD" ? std::string() : resp.body));
      }
      // For keep-alive, the loop reads the next request from the same buf unless a write failed or
      // the response asked for the connection to close.
      if (!ok || resp.close || resp.no_length) break;
    }
    if (ssl) SSL_shutdown(ssl);
  }
  std::lock_guard<std::mutex> lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
}

std::vector<FakeRequest> FakeUpstream::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int FakeUpstream::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

std::vector<std::string> FakeUpstream::server_names() const {
  std::lock_guard<std::mutex> lock(mu_);
  return server_names_;
}

void FakeUpstream::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

bool FakeUpstream::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// For example, "POST /x" with body "a" is answered with "POST /x\na".
FakeUpstream::Handler FakeUpstream::Echo() {
  return [](const FakeRequest& r) {
    FakeResponse resp;
    resp.headers.emplace_back("Content-Type", "text/plain");
    resp.body = r.method + " " + r.target + "\n" + r.body;
    return resp;
  };
}

}  // namespace halvoran::test
