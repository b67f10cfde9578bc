// Load client for the side-by-side proxy benchmark.
//
//   halvoran-bench-client --target HOST:PORT [--proxy HOST:PORT] --cafile FILE
//       [--name NAME] [--path /1k] [--mode new|keepalive|download|idle]
//       [--concurrency C] [--seconds S] [--count N]
//
// Every connection: TCP to the proxy (or the target), "CONNECT HOST:PORT" when
// a proxy is given, TLS with the chain verified against --cafile and the host
// name checked, then "GET path". Modes:
//   new        a new connection per request ("Connection: close"); reports
//              connections per second and the time to first byte (connect to
//              the first response byte) percentiles
//   keepalive  one connection per worker, requests back to back; requests/s
//   download   one request per worker; bytes per second
//   idle       opens --count connections, makes one request on each, prints
//              "ready", holds them until standard input ends
// Output: one line of key=value pairs.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string target_host;
  int target_port = 0;
  std::string proxy_host;
  int proxy_port = 0;
  std::string cafile;
  std::string name;
  std::string path = "/1k";
  std::string mode = "new";
  int concurrency = 1;
  double seconds = 5;
  long count = 0;
};

bool SplitHostPort(const std::string& s, std::string& host, int& port) {
  size_t c = s.rfind(':');
  if (c == std::string::npos) return false;
  host = s.substr(0, c);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  port = std::atoi(s.c_str() + c + 1);
  return port > 0;
}

int Dial(const std::string& host, int port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

class Connection {
 public:
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  // Connects, tunnels through the proxy when given, and completes TLS.
  bool Open(const Options& o, SSL_CTX* ctx) {
    bool via = !o.proxy_host.empty();
    fd_ = Dial(via ? o.proxy_host : o.target_host, via ? o.proxy_port : o.target_port);
    if (fd_ < 0) return Fail("connect");
    if (via) {
      std::string authority = o.target_host + ":" + std::to_string(o.target_port);
      std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
      if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        return Fail("send connect");
      }
      std::string head;
      char c;
      while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd_, &c, 1, 0) != 1) return Fail("connect answer");
        head.push_back(c);
      }
      if (head.compare(0, 9, "HTTP/1.1 ") != 0 && head.compare(0, 9, "HTTP/1.0 ") != 0) {
        return Fail("connect answer");
      }
      if (head[9] != '2') return Fail("connect refused: " + head.substr(0, head.find('\r')));
    }
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, o.name.c_str());
    SSL_set1_host(ssl_, o.name.c_str());
    if (SSL_connect(ssl_) != 1) {
      long v = SSL_get_verify_result(ssl_);
      return Fail(std::string("tls: ") + X509_verify_cert_error_string(v));
    }
    return true;
  }
  // Sends a GET and reads the whole answer; `ttfb_start` set: records the
  // time of the first response byte into `ttfb`.
  bool Get(const Options& o, bool close, size_t* body_bytes, Clock::time_point* first_byte) {
    std::string req = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.name + ":" +
                      std::to_string(o.target_port) + "\r\n" +
                      (close ? "Connection: close\r\n" : "") + "\r\n";
    size_t w = 0;
    if (SSL_write_ex(ssl_, req.data(), req.size(), &w) != 1) return Fail("write");
    std::string head;
    char buf[65536];
    size_t got = 0;
    bool first = true;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (SSL_read_ex(ssl_, buf, sizeof buf, &got) != 1) return Fail("read head");
      if (first && first_byte) *first_byte = Clock::now();
      first = false;
      head.append(buf, got);
    }
    size_t end = head.find("\r\n\r\n") + 4;
    if (head.compare(9, 3, "200") != 0) return Fail("status " + head.substr(9, 3));
    std::string lower = head.substr(0, end);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t cl = lower.find("content-length:");
    if (cl == std::string::npos) return Fail("no content-length");
    size_t want = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
    size_t have = head.size() - end;
    while (have < want) {
      if (SSL_read_ex(ssl_, buf, std::min(sizeof buf, want - have), &got) != 1) {
        return Fail("read body");
      }
      have += got;
    }
    if (body_bytes) *body_bytes += have;
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  bool Fail(std::string what) {
    error_ = std::move(what);
    ERR_clear_error();
    return false;
  }
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string error_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--target") {
      SplitHostPort(v, o.target_host, o.target_port);
    } else if (k == "--proxy") {
      SplitHostPort(v, o.proxy_host, o.proxy_port);
    } else if (k == "--cafile") {
      o.cafile = v;
    } else if (k == "--name") {
      o.name = v;
    } else if (k == "--path") {
      o.path = v;
    } else if (k == "--mode") {
      o.mode = v;
    } else if (k == "--concurrency") {
      o.concurrency = std::max(1, std::atoi(v.c_str()));
    } else if (k == "--seconds") {
      o.seconds = std::atof(v.c_str());
    } else if (k == "--count") {
      o.count = std::atol(v.c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.target_host.empty() || o.cafile.empty()) {
    std::fprintf(stderr, "usage: --target HOST:PORT --cafile FILE [--proxy HOST:PORT] ...\n");
    return 2;
  }
  if (o.name.empty()) o.name = o.target_host;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (SSL_CTX_load_verify_locations(ctx, o.cafile.c_str(), nullptr) != 1) {
    std::fprintf(stderr, "cannot load %s\n", o.cafile.c_str());
    return 2;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  std::atomic<long> done{0}, failed{0};
  std::atomic<size_t> bytes{0};
  std::mutex mu;
  std::vector<double> ttfb_ms;
  std::string first_error;
  auto note_error = [&](const std::string& e) {
    ++failed;
    std::lock_guard<std::mutex> lock(mu);
    if (first_error.empty()) first_error = e;
  };

  if (o.mode == "idle") {
    std::vector<std::unique_ptr<Connection>> held;
    for (long i = 0; i < o.count; ++i) {
      auto c = std::make_unique<Connection>();
      if (!c->Open(o, ctx) || !c->Get(o, false, nullptr, nullptr)) {
        note_error(c->error());
        continue;
      }
      held.push_back(std::move(c));
    }
    std::printf("ready open=%zu failed=%ld error=\"%s\"\n", held.size(), failed.load(),
                first_error.c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }

  auto start = Clock::now();
  auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  auto more = [&] {
    if (o.count > 0) return done.load() + failed.load() < o.count;
    return Clock::now() < deadline;
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < o.concurrency; ++w) {
    workers.emplace_back([&] {
      std::vector<double> local;
      if (o.mode == "new") {
        while (more()) {
          auto t0 = Clock::now();
          Clock::time_point first;
          Connection c;
          size_t b = 0;
          if (!c.Open(o, ctx) || !c.Get(o, true, &b, &first)) {
            note_error(c.error());
            continue;
          }
          local.push_back(std::chrono::duration<double, std::milli>(first - t0).count());
          bytes += b;
          ++done;
        }
      } else {
        Connection c;
        if (!c.Open(o, ctx)) {
          note_error(c.error());
          return;
        }
        while (more()) {
          size_t b = 0;
          if (!c.Get(o, false, &b, nullptr)) {
            note_error(c.error());
            return;
          }
          bytes += b;
          ++done;
          if (o.mode == "download") break;
        }
      }
      std::lock_guard<std::mutex> lock(mu);
      ttfb_ms.insert(ttfb_ms.end(), local.begin(), local.end());
    });
  }
  for (auto& t : workers) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "mode=%s done=%ld failed=%ld seconds=%.3f per_second=%.1f mbytes_per_second=%.1f "
      "ttfb_p50_ms=%.3f ttfb_p90_ms=%.3f error=\"%s\"\n",
      o.mode.c_str(), done.load(), failed.load(), secs, static_cast<double>(done.load()) / secs,
      static_cast<double>(bytes.load()) / secs / 1e6, Percentile(ttfb_ms, 0.5),
      Percentile(ttfb_ms, 0.9), first_error.c_str());
  SSL_CTX_free(ctx);
  return failed.load() > 0 && done.load() == 0 ? 1 : 0;
}
