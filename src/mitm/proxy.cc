/*
 * Runs an HTTP/1.x forward proxy that either passes CONNECT streams through untouched or
 * terminates them, with TLS using a leaf certificate from a signer or in plain text, and serves
 * the requests inside. Proxy is a thin front for Engine, which owns I/O workers, each with its own
 * single-threaded io_context and its own pool of idle upstream connections. Every accepted or
 * handed-over socket is bound to one worker, and all coroutines of that connection run there. A
 * connection flows from ServeClient or ServeSyntheticConnect into HandleConnect, which leads to
 * Tunnel or Intercept, or into HandleRequest. HandleRequest runs the non-proxy, request and
 * response handlers in registration order, then answers from memory or Forwards upstream and
 * streams the answer back. Handlers may run on a separate blocking pool, and the connection
 * resumes on its own I/O thread afterwards.
 */
#include "mitm/proxy.h"

#include <openssl/ssl.h>
#include <re2/re2.h>

#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "mitm/conn.h"
#include "mitm/proxy_env.h"

namespace halvoran::mitm {

using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completion token that yields the error code (and result) as a tuple instead of throwing, so each
// await site checks failures itself and timers raced with || end without exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Size of each buffer lent by BufferLease; one plain-TCP read in Pump never takes more than this.
constexpr size_t kRelayBuffer = 64 * 1024;
// Amount asked of Fill when a body piece is needed and nothing is buffered.
constexpr size_t kBodyFill = 64 * 1024;

// Large relay buffers are lent per thread and only while bytes flow, so an
// idle tunnel holds none.
class BufferLease {
 public:
  // Takes the most recently returned buffer of this thread, or allocates a fresh one when the list
  // is empty.
  BufferLease() {
    auto& free = FreeList();
    if (free.empty()) {
      buf_.reset(new char[kRelayBuffer]);
    } else {
      buf_ = std::move(free.back());
      free.pop_back();
    }
  }
  // Gives the buffer back to the list of the thread that destroys the lease; past 16 kept buffers
  // it is freed with the lease instead.
  ~BufferLease() {
    auto& free = FreeList();
    if (free.size() < 16) free.push_back(std::move(buf_));
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  char* data() { return buf_.get(); }

 private:
  // Thread-local, so taking and returning buffers needs no lock.
  static std::vector<std::unique_ptr<char[]>>& FreeList() {
    thread_local std::vector<std::unique_ptr<char[]>> free;
    return free;
  }
  std::unique_ptr<char[]> buf_;
};

std::string EndpointText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string ErrorText(const Conn& c, const error_code& ec) {
  // A TLS-category error prefers the connection's own TLS error text when it has one, which says
  // more than the category message.
  if (ec.category() == TlsCategory() && !c.tls_error().empty()) return c.tls_error();
  // Timeouts read as "i/o timeout", the same wording Dial uses for its own timer.
  if (ec == asio::error::timed_out) return "i/o timeout";
  return ec.message();
}

// Hop-by-hop fields (RFC 9110 section 7.6.1) and the proxy-only ones.
void RemoveHopByHop(Headers& h, bool keep_upgrade) {
  // Collects every name listed in any Connection field: each value is split on commas and trimmed
  // of SP and HTAB, and empty tokens are dropped, so "keep-alive, X-Trace ,," yields "keep-alive"
  // and "X-Trace".
  std::vector<std::string> listed;
  for (std::string_view v : h.GetAll("Connection")) {
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      std::string_view tok =
          v.substr(start, comma == std::string_view::npos ? v.npos : comma - start);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (!tok.empty()) listed.emplace_back(tok);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // Listed fields are removed by name; with keep_upgrade (a 101 answer) an Upgrade named in
  // Connection survives so the switch can be relayed.
  for (const auto& name : listed) {
    if (keep_upgrade && EqualsIgnoreCase(name, "Upgrade")) continue;
    h.Remove(name);
  }
  // These go whatever Connection says; Transfer-Encoding is among them because each writer sets
  // the framing anew for the hop it writes.
  for (std::string_view name :
       {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
        "TE", "Trailer", "Transfer-Encoding"}) {
    h.Remove(name);
  }
  if (!keep_upgrade) h.Remove("Upgrade");
}

// Chunk-size line in lower-case hex followed by CRLF: 255 gives "ff\r\n", 0 gives "0\r\n". The
// buffer fits any size_t in hex plus CRLF, so snprintf's return is the exact length.
std::string HexSize(size_t n) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return std::string(buf, static_cast<size_t>(len));
}

// kDeadline: the head's time limit passed; the connection is still open.
enum class HeadStatus { kOk, kClosed, kTooLarge, kError, kDeadline };

// Result of ReadHead; head is filled only for kOk, and ec only when Fill failed.
struct HeadRead {
  HeadStatus status = HeadStatus::kOk;
  std::string head;
  error_code ec;
};

// Clears a connection's deadline when it goes out of scope.
class DeadlineScope {
 public:
  explicit DeadlineScope(Conn& c) : c_(c) {}
  // Resets the deadline only when this scope armed one, so a connection whose head never began
  // arriving keeps whatever deadline it had.
  ~DeadlineScope() {
    if (set_) c_.SetDeadline(std::chrono::steady_clock::time_point::max());
  }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
  // The deadline counts from this call, not from construction of the scope.
  void Set(std::chrono::steady_clock::duration within) {
    set_ = true;
    c_.SetDeadline(std::chrono::steady_clock::now() + within);
  }
  bool set() const { return set_; }

 private:
  Conn& c_;
  bool set_ = false;
};

// Reads up to and including the empty line that ends a message head. With
// a `time_limit`, the whole head must have arrived that long after its first
// byte did (a head of which nothing has come yet waits for the connection's
// inactivity limit alone).
awaitable<HeadRead> ReadHead(Conn& c, size_t max_bytes,
                             std::chrono::steady_clock::duration time_limit = {}) {
  HeadRead out;
  size_t scanned = 0;
  DeadlineScope deadline(c);
  for (;;) {
    std::string_view buf = c.buffered();
    // Armed once, at the first pass that sees any buffered byte, which may be a byte left over
    // from the previous message.
    if (!deadline.set() && time_limit.count() > 0 && !buf.empty()) deadline.Set(time_limit);
    // Rescans the last three bytes already searched, so a terminator split across reads is found:
    // with 10 bytes ending in "\r\n\r" scanned before, the search starts at offset 7.
    size_t from = scanned > 3 ? scanned - 3 : 0;
    size_t end = buf.find("\r\n\r\n", from);
    if (end != std::string_view::npos) {
      // Checked only once the terminator is found, so a head whose length including the final
      // CRLFCRLF equals max_bytes is accepted.
      if (end + 4 > max_bytes) {
        out.status = HeadStatus::kTooLarge;
        co_return out;
      }
      // Only the head is consumed; a body or a pipelined request read along with it stays buffered
      // for the next reader.
      out.head.assign(buf.substr(0, end + 4));
      c.Consume(end + 4);
      co_return out;
    }
    scanned = buf.size();
    // No terminator within max_bytes bytes: the head cannot fit, whatever comes next.
    if (buf.size() >= max_bytes) {
      out.status = HeadStatus::kTooLarge;
      co_return out;
    }
    // Asks for at most 16 KiB and at most 4 bytes past what reaches the limit: with a 64 KiB limit
    // and 60 KiB buffered, min(16384, 4096 + 4) = 4100.
    error_code ec = co_await c.Fill(std::min<size_t>(16 * 1024, max_bytes - buf.size() + 4));
    if (ec) {
      out.ec = ec;
      // End of stream with nothing buffered is a clean close between messages; end of stream
      // inside a partial head counts as kError.
      if (ec == asio::error::eof && c.buffered().empty()) {
        out.status = HeadStatus::kClosed;
      } else if (ec == asio::error::timed_out && deadline.set() && c.is_open()) {
        // The inactivity watchdog closes the connection; the deadline does not.
        out.status = HeadStatus::kDeadline;
      } else {
        out.status = HeadStatus::kError;
      }
      co_return out;
    }
  }
}

// Streams a message body, one piece at a time: a response body from
// upstream, or a request body from the client.
class BodyReader {
 public:
  // remaining_ starts at the framed length; `request` only chooses the wording of errors.
  BodyReader(Conn& c, Framing f, bool request = false)
      : c_(c), f_(f), remaining_(f.length), request_(request) {}

  // Next piece; empty at the end of the body.
  awaitable<Result<std::string_view>> Next() {
    switch (f_.kind) {
      case Framing::kNone:
        co_return std::string_view();
      case Framing::kLength: {
        if (remaining_ == 0) co_return std::string_view();
        if (c_.buffered().empty()) {
          // Reads only when the buffer is empty, so body bytes that arrived with the head are
          // served first.
          if (error_code ec = co_await c_.Fill(kBodyFill)) co_return Fail(ec);
        }
        std::string_view b = c_.buffered();
        // Never hands out bytes of the next message: with 10 bytes left and 4096 buffered, the
        // piece is 10 bytes and the rest stays buffered.
        size_t take = static_cast<size_t>(std::min<uint64_t>(b.size(), remaining_));
        remaining_ -= take;
        // The piece stays in the connection's buffer until Done consumes it; remaining_ has
        // already shrunk, so a caller must call Done after each non-empty piece before the next
        // Next, or the same bytes come back again.
        pending_ = take;
        co_return b.substr(0, take);
      }
      case Framing::kChunked: {
        out_.clear();
        // Decoded input is consumed at once and the payload is copied to out_; the loop goes on
        // through size lines and trailers that yield no payload, so an empty return only means the
        // body ended.
        while (out_.empty() && !dec_.done()) {
          if (c_.buffered().empty()) {
            if (error_code ec = co_await c_.Fill(kBodyFill)) co_return Fail(ec);
          }
          auto used = dec_.Feed(c_.buffered(), out_);
          if (!used) {
            co_return Error::Wrap(
                request_ ? "bad chunked request body" : "bad chunked response body", used.error());
          }
          c_.Consume(*used);
        }
        // View into out_, valid until the next call to Next.
        co_return std::string_view(out_);
      }
      case Framing::kUntilClose: {
        if (eof_) co_return std::string_view();
        if (c_.buffered().empty()) {
          error_code ec = co_await c_.Fill(kBodyFill);
          // For a close-delimited body, end of stream is its normal end, not an error.
          if (ec == asio::error::eof) {
            eof_ = true;
            co_return std::string_view();
          }
          if (ec) co_return Fail(ec);
        }
        // The whole buffer is the piece; Done consumes all of it.
        pending_ = c_.buffered().size();
        co_return c_.buffered();
      }
    }
    co_return std::string_view();
  }
  // Releases the piece returned by Next().
  void Done() {
    if (pending_) c_.Consume(pending_);
    pending_ = 0;
  }
  bool complete() const {
    // For kLength, a piece already returned by Next counts as read even before Done, because
    // remaining_ drops inside Next.
    return f_.kind == Framing::kNone || (f_.kind == Framing::kLength && remaining_ == 0) ||
           (f_.kind == Framing::kChunked && dec_.done()) || eof_;
  }
  // Bytes still to come of a body with a length.
  uint64_t remaining() const { return remaining_; }
  const Framing& framing() const { return f_; }

 private:
  // End of stream mid-body gets its own message, naming which side closed.
  Error Fail(const error_code& ec) {
    if (request_) {
      if (ec == asio::error::eof) return Error("client closed the connection mid-body");
      return Error("reading request body: " + ErrorText(c_, ec));
    }
    if (ec == asio::error::eof) return Error("upstream closed the connection mid-body");
    return Error("reading response body: " + ErrorText(c_, ec));
  }
  Conn& c_;
  Framing f_;
  uint64_t remaining_;
  bool request_;
  // Bytes of the last piece still to be consumed by Done; zero for chunked bodies, whose input is
  // consumed inside Next.
  size_t pending_ = 0;
  ChunkedDecoder dec_;
  std::string out_;
  bool eof_ = false;
};

// What remains of a request body longer than the hold limit: the bytes
// read past the limit, and the reader at the rest on the client connection.
struct BodyRest {
  // Positioned just past the bytes in `overflow`; the rest of the body is read through it.
  BodyReader reader;
  std::string overflow;
};

std::string SimpleResponse(int status, std::string_view body, bool close) {
  // E.g. (404, "no", true) gives "HTTP/1.1 404 <reason>\r\nContent-Type:
  // text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno".
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status));
  out += "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

// Methods that Forward may send a second time after a pooled connection died without answering.
bool IsIdempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

}  // namespace

// --- Request, Response, Context, loggers -----------------------------------

std::string Request::Authority() const {
  // A CONNECT request's authority is its target exactly as the client sent it.
  if (method == "CONNECT") return target;
  // A host containing ':' is taken for an IPv6 literal, so it gets brackets.
  HostPort hp{host, port, host.find(':') != std::string::npos};
  uint16_t def = scheme == "https" ? 443 : 80;
  // The default port is left out: https to a.test on 443 gives "a.test", on 8443 "a.test:8443";
  // http to ::1 on 80 gives "[::1]".
  if (port == 0 || port == def) return hp.is_ipv6 ? "[" + host + "]" : host;
  return hp.Authority(def);
}

// E.g. "https" + "://" + "a.test:8443" + "/x?y".
std::string Request::Url() const { return scheme + "://" + Authority() + path; }

Response Response::Make(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  // An empty content type adds no Content-Type field.
  if (!content_type.empty()) r.headers.Set("Content-Type", std::move(content_type));
  r.body_ = std::move(body);
  return r;
}

// replaced_ makes WriteInMemory drop the upstream Content-Length and re-frame the body, and makes
// Forward close a connection whose original body was left unread.
void Response::ReplaceBody(std::string body) {
  body_ = std::move(body);
  replaced_ = true;
}

void Response::Observe(std::shared_ptr<BodyObserver> observer) {
  // A null observer is ignored.
  if (observer) observers_.push_back(std::move(observer));
}

void Context::Logf(const char* format, ...) const {
  // Checked before formatting, so quiet runs skip the work entirely.
  if (!proxy_.verbose()) return;
  va_list args;
  va_start(args, format);
  proxy_.Line(session_, false, format, args);
  va_end(args);
}

void Context::Warnf(const char* format, ...) const {
  // Warnings are written whatever the verbose setting.
  va_list args;
  va_start(args, format);
  proxy_.Line(session_, true, format, args);
  va_end(args);
}

namespace {
class PlainLineLogger final : public Logger {
 public:
  void Printf(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    char buf[1024];
    va_list copy;
    va_copy(copy, args);
    // Formats into a 1 KiB stack buffer first; a longer line is formatted a second time from the
    // original args into a string of exact size. va_copy is needed because a va_list can be
    // consumed only once.
    int n = std::vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
      log::Line(std::string_view(buf, static_cast<size_t>(n)));
    } else if (n >= 0) {
      std::string s(static_cast<size_t>(n) + 1, '\0');
      std::vsnprintf(s.data(), s.size(), format, args);
      s.resize(static_cast<size_t>(n));
      log::Line(s);
    }
    va_end(args);
  }
};

class DebugRecordLogger final : public Logger {
 public:
  void Printf(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // Measures the length first, then formats once into a string of that size.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n >= 0) {
      std::string s(static_cast<size_t>(n) + 1, '\0');
      std::vsnprintf(s.data(), s.size(), format, args);
      s.resize(static_cast<size_t>(n));
      // Drops one trailing newline, such as the one Proxy::Line adds, since a debug record is
      // already a line.
      if (!s.empty() && s.back() == '\n') s.pop_back();
      log::Debug(s);
    }
    va_end(args);
  }
};
}  // namespace

std::shared_ptr<Logger> NewPlainLineLogger() { return std::make_shared<PlainLineLogger>(); }
std::shared_ptr<Logger> NewDebugRecordLogger() { return std::make_shared<DebugRecordLogger>(); }

Condition HostMatches(const std::string& pattern) {
  // Compiled once and shared by every copy of the returned condition.
  auto re = std::make_shared<RE2>(pattern);
  return [re](const Request& r, const Context&) {
    // An invalid pattern never matches. The whole authority must match: with pattern "a\.test",
    // https to a.test on 443 matches ("a.test"), but on 8443 it does not ("a.test:8443").
    return re->ok() && RE2::FullMatch(r.Authority(), *re);
  };
}

Signer CaSigner(std::shared_ptr<const CertificateAuthority> ca) {
  return [ca](const std::string& host, Context&) -> Result<TlsIdentity> {
    // A null authority fails at each signing rather than when the signer is built.
    if (!ca) return Error("no certificate authority configured");
    return ca->SignLeaf(host, std::chrono::system_clock::now());
  };
}

// --- Engine ------------------------------------------------------------------

struct ConnectEntry {
  ConnectHandler fn;
  // Every condition must hold for the entry to apply; an empty list always applies.
  std::vector<Condition> conds;
  RunOn run_on;
};
struct RequestEntry {
  RequestHandler fn;
  std::vector<Condition> conds;
  RunOn run_on;
};
struct ResponseEntry {
  ResponseHandler fn;
  std::vector<Condition> conds;
  ResponseHandlerOptions opts;
};

// Where requests read from a CONNECT stream go.
struct Origin {
  // Where requests read from an intercepted stream go: scheme, host and port fill each Request,
  // and action and target are copied into its Context.
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  ConnectAction action = ConnectAction::kIntercept;
  std::string target;
};

// Idle upstream connections of one I/O thread.
class UpstreamPool {
 public:
  std::shared_ptr<Conn> Take(const std::string& key, std::chrono::seconds max_idle) {
    // Entries are taken newest first; stale or dead ones met on the way are closed and dropped,
    // and the key is removed once its list is empty.
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto now = std::chrono::steady_clock::now();
    while (!it->second.empty()) {
      Entry e = std::move(it->second.back());
      it->second.pop_back();
      if (now - e.since < max_idle && Alive(*e.conn)) {
        if (it->second.empty()) idle_.erase(it);
        return e.conn;
      }
      e.conn->Close();
    }
    idle_.erase(it);
    return nullptr;
  }
  void Put(const std::string& key, std::shared_ptr<Conn> c, size_t max_per_key,
           std::chrono::seconds max_idle) {
    auto now = std::chrono::steady_clock::now();
    // Every 64th Put also sweeps stale connections under every key, so keys that are never taken
    // again do not keep dead connections forever.
    if (++puts_ % 64 == 0) Sweep(now, max_idle);
    auto& list = idle_[key];
    // At the per-key cap, the oldest parked connection is closed to make room.
    if (list.size() >= max_per_key) {
      list.front().conn->Close();
      list.erase(list.begin());
    }
    c->Trim();
    list.push_back(Entry{std::move(c), now});
  }
  void Clear() { idle_.clear(); }

 private:
  struct Entry {
    std::shared_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  // An idle connection that has become readable was closed by the server
  // (or sent something unasked); either way it cannot carry a request.
  static bool Alive(Conn& c) {
    // Buffered bytes on an idle connection mean the server sent something unasked.
    if (!c.is_open() || !c.buffered().empty()) return false;
    if (c.is_tls()) return c.ProbeIdle();
    // The socket is non-blocking: nothing to read answers would_block.
    char b;
    boost::system::error_code ec;
    c.socket().receive(boost::asio::buffer(&b, 1), boost::asio::socket_base::message_peek, ec);
    return ec == boost::asio::error::would_block;
  }
  void Sweep(std::chrono::steady_clock::time_point now, std::chrono::seconds max_idle) {
    // Drops and closes every connection idle for max_idle or longer, and every key left with none.
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](Entry& e) {
                                  if (now - e.since < max_idle) return false;
                                  e.conn->Close();
                                  return true;
                                }),
                 list.end());
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }
  std::unordered_map<std::string, std::vector<Entry>> idle_;
  uint64_t puts_ = 0;
};

struct IoWorker {
  // Concurrency hint 1: each context is run by exactly one thread; the work guard keeps run() from
  // returning while the worker has nothing to do.
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread;
  // Used only from this worker's own thread, so it needs no lock.
  UpstreamPool pool;
};

class Engine {
 public:
  Engine(Proxy& proxy, ProxyOptions opts)
      : proxy_(proxy), opts_(std::move(opts)), blocking_(std::max(1, opts_.worker_threads)) {
    verbose_ = opts_.verbose;
    logger_ = NewPlainLineLogger();
    // Until replaced, a request that is not a proxy request gets a 500 with kNonProxyText.
    non_proxy_ = [](Request&, Context&) -> std::optional<Response> {
      return Response::Make(500, "text/plain", std::string(kNonProxyText));
    };
    // Proxy settings are read from the environment once, at construction.
    proxy_env_ = ProxySettings::FromEnvironment();
  }

  ~Engine() { Stop(); }

  void Start() {
    // Idempotent under start_mu_; Listen, ServeConnection and ServeConnect each call it, so no
    // separate start is needed.
    std::lock_guard<std::mutex> lock(start_mu_);
    if (started_) return;
    started_ = true;
    // If the server context cannot be made, server_ctx_ stays empty and Intercept closes TLS
    // clients after signing.
    if (auto s = NewServerContext()) server_ctx_ = std::move(*s);
    if (auto c = NewClientContext()) {
      client_ctx_ = std::move(*c);
    } else {
      // Without a client context, Dial fails every TLS upstream with "no trusted roots".
      log::Line("mitm: " + c.error().message());
    }
    int n = opts_.io_threads;
    // A hardware_concurrency of 0 clamps to 1 thread and one of 16 to 4.
    if (n <= 0) n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
    for (int i = 0; i < n; ++i) workers_.push_back(std::make_unique<IoWorker>());
    for (auto& w : workers_) {
      IoWorker* wp = w.get();
      w->thread = std::thread([wp] { wp->ctx.run(); });
    }
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(start_mu_);
      // Runs once, and not at all if the engine never started.
      if (!started_ || stopped_) return;
      stopped_ = true;
    }
    // Contexts are stopped and their threads joined before the blocking pool stops, then pooled
    // connections, acceptors and workers are dropped.
    for (auto& w : workers_) w->ctx.stop();
    for (auto& w : workers_) {
      if (w->thread.joinable()) w->thread.join();
    }
    blocking_.stop();
    blocking_.join();
    for (auto& w : workers_) w->pool.Clear();
    acceptors_.clear();
    workers_.clear();
  }

  // Round robin over workers; rr_ is atomic because Serve* may be called from other threads.
  IoWorker& NextWorker() { return *workers_[rr_++ % workers_.size()]; }

  Result<uint16_t> Listen(const std::string& address, uint16_t port,
                          std::function<void(const Error&)> on_stop) {
    Start();
    error_code ec;
    // An empty address listens on every IPv4 interface.
    auto addr = asio::ip::make_address(address.empty() ? "0.0.0.0" : address, ec);
    if (ec) return Error("bad listen address " + address + ": " + ec.message());
    // Every acceptor lives on the first worker; accepted sockets are spread over all workers.
    IoWorker& w = *workers_.front();
    auto acc = std::make_shared<tcp::acceptor>(w.ctx);
    tcp::endpoint ep(addr, port);
    acc->open(ep.protocol(), ec);
    // IPv6 listeners are v6-only, so IPv4 needs a listener of its own.
    if (!ec && addr.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return Error("listen tcp " +
                   (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" +
                   std::to_string(port) + ": " + ec.message());
    }
    // With port 0 the system picks the port; the bound port is what the caller gets back.
    uint16_t bound = acc->local_endpoint(ec).port();
    {
      std::lock_guard<std::mutex> lock(start_mu_);
      acceptors_.push_back(acc);
    }
    asio::co_spawn(w.ctx, AcceptLoop(acc, std::move(on_stop)), asio::detached);
    return bound;
  }

  awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acc,
                             std::function<void(const Error&)> on_stop) {
    int failures = 0;
    for (;;) {
      // The worker is chosen before the accept so the socket is created directly on its context.
      IoWorker& target = NextWorker();
      auto [ec, sock] = co_await acc->async_accept(target.ctx, kTuple);
      if (ec) {
        // Cancelled or closed acceptor: the loop ends quietly, without on_stop.
        if (ec == asio::error::operation_aborted || !acc->is_open()) co_return;
        // Out of descriptors and similar: wait a little and go on.
        if (++failures > 1000) {
          if (on_stop) on_stop(Error("accept: " + ec.message()));
          co_return;
        }
        asio::steady_timer t(acc->get_executor(), std::chrono::milliseconds(10));
        co_await t.async_wait(kTuple);
        continue;
      }
      failures = 0;
      // Over the cap the socket is closed without an answer; active_ already includes slots of
      // connections whose tasks have not yet started.
      if (active_.load() >= opts_.max_connections) {
        error_code ignored;
        sock.close(ignored);
        continue;
      }
      if (opts_.accept_peer) {
        tcp::endpoint peer = sock.remote_endpoint(ec);
        // A peer whose address cannot be read is refused like one the filter rejects.
        if (ec || !opts_.accept_peer(peer)) {
          if (opts_.verbose) {
            log::Line("mitm: refused connection from " +
                      (ec ? std::string("an unknown peer") : peer.address().to_string()));
          }
          error_code ignored;
          sock.close(ignored);
          continue;
        }
      }
      sock.set_option(tcp::no_delay(true), ec);
      Spawn(target,
            ServeClient(target, std::make_shared<Conn>(std::move(sock)), "", ActiveSlot(active_)));
    }
  }

  void Spawn(IoWorker& w, awaitable<void> task) {
    // A std::exception escaping a connection task is logged; the task simply ends.
    asio::co_spawn(w.ctx, std::move(task), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::Line(std::string("mitm: connection task failed: ") + ex.what());
      }
    });
  }

  void ServeConnection(tcp::socket socket, std::string already) {
    // The socket may belong to another io_context; it is moved onto a worker first.
    Start();
    IoWorker& w = NextWorker();
    auto s = Rehome(w, std::move(socket));
    if (!s) return;
    auto c = std::make_shared<Conn>(std::move(*s));
    // Bytes the caller already read from the socket are put back in front of it, so ReadHead sees
    // them first.
    c->Unread(already);
    Spawn(w, ServeClient(w, std::move(c), "", ActiveSlot(active_)));
  }

  // Serves the socket as if the client had sent CONNECT to `target`; being synthetic, no "200"
  // line or 502 head is written to it.
  void ServeConnect(tcp::socket socket, std::string target, std::string already,
                    std::string remote) {
    Start();
    IoWorker& w = NextWorker();
    auto s = Rehome(w, std::move(socket));
    if (!s) return;
    auto c = std::make_shared<Conn>(std::move(*s));
    c->Unread(already);
    Spawn(w, ServeSyntheticConnect(w, std::move(c), std::move(target), std::move(remote),
                                   ActiveSlot(active_)));
  }

  std::optional<tcp::socket> Rehome(IoWorker& w, tcp::socket s) {
    error_code ec;
    // The protocol is taken from the old socket so the descriptor can be assigned with the same
    // one.
    auto proto = s.local_endpoint(ec).protocol();
    if (ec) return std::nullopt;
    // Releases the descriptor from its old io_context without closing it; if assigning fails, it
    // is closed here so it is not leaked.
    int fd = s.release(ec);
    if (ec) return std::nullopt;
    tcp::socket out(w.ctx);
    out.assign(proto, fd, ec);
    if (ec) {
      ::close(fd);
      return std::nullopt;
    }
    return out;
  }

  // --- handlers -----------------------------------------------------------

  template <typename R, typename F>
  awaitable<R> Run(RunOn on, F fn) {
    // kIoThread runs the handler inline, blocking the connection's I/O thread for its duration.
    if (on == RunOn::kIoThread) co_return fn();
    // One plain task on the pool, whose end resumes the connection on its
    // I/O thread: two thread switches per handler. (A coroutine spawned on
    // the pool costs more: its own frame, and a further post inside the pool
    // before the result comes back, which wakes another worker.)
    std::optional<R> r;
    std::exception_ptr failure;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &fn, &r, &failure](auto resume) {
          // The associated executor of `resume` is the connection's own io_context, so posting
          // `resume` there continues the coroutine on its own thread.
          auto io = asio::get_associated_executor(resume);
          asio::post(blocking_,
                     [&fn, &r, &failure, io = std::move(io), resume = std::move(resume)]() mutable {
                       try {
                         // fn, r and failure live in the suspended coroutine's frame and stay
                         // valid until `resume` runs.
                         r.emplace(fn());
                       } catch (...) {
                         failure = std::current_exception();
                       }
                       asio::post(io, std::move(resume));
                     });
        },
        use_awaitable);
    // An exception from the handler is rethrown on the I/O thread, after the switch back.
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*r);
  }

  static bool Matches(const std::vector<Condition>& conds, const Request& r, const Context& ctx) {
    for (const auto& c : conds) {
      // Conditions are tried in order and stop at the first false one.
      if (!c(r, ctx)) return false;
    }
    return true;
  }

  // --- client connections -------------------------------------------------

  // One counted client connection: taken when the connection is accepted,
  // so the cap sees it before its task has started on another thread, and
  // given back when the task (or its unstarted frame) goes.
  class ActiveSlot {
   public:
    explicit ActiveSlot(std::atomic<size_t>& n) : n_(&n) { ++*n_; }
    // The moved-from slot is emptied so only one destructor gives the count back.
    ActiveSlot(ActiveSlot&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    ActiveSlot& operator=(ActiveSlot&&) = delete;
    ~ActiveSlot() {
      if (n_ != nullptr) --*n_;
    }

   private:
    std::atomic<size_t>* n_;
  };

  awaitable<void> ServeClient(IoWorker& w, std::shared_ptr<Conn> c, std::string remote,
                              [[maybe_unused]] ActiveSlot slot) {
    // Connections handed over with a remote address keep it; accepted ones take it from the
    // socket.
    if (remote.empty()) remote = EndpointText(c->socket());
    c->SetTimeout(opts_.client_idle_timeout);
    for (;;) {
      // Each request head must arrive within head_timeout of its first byte; the wait before that
      // is bounded by the idle timeout.
      HeadRead hr = co_await ReadHead(*c, opts_.head_limits.max_head_bytes, opts_.head_timeout);
      // A closed or failing connection ends without an answer.
      if (hr.status == HeadStatus::kClosed || hr.status == HeadStatus::kError) co_return;
      if (hr.status == HeadStatus::kDeadline) {
        co_await RequestTimeout(*c);
        co_return;
      }
      if (hr.status == HeadStatus::kTooLarge) {
        co_await c->Write(SimpleResponse(431, "request header fields too large", true));
        co_return;
      }
      auto head = ParseRequestHead(hr.head, opts_.head_limits);
      if (!head) {
        co_await c->Write(SimpleResponse(400, head.error().message(), true));
        co_return;
      }
      // seq numbers requests across the whole engine and serves as the session id in log lines.
      uint64_t seq = ++seq_;
      // Version 20 reaches here only through the "PRI * HTTP/2.0" preface; the connection is
      // dropped without an answer.
      if (head->version == 20) {
        Context ctx(proxy_, seq);
        ctx.Warnf("HTTP2 connection failed: disallowed");
        co_return;
      }
      if (head->method == "CONNECT") {
        if (!head->headers.Has("Host") && head->version == 11) {
          // Tolerated: CONNECT names its target in the request line.
        }
        // CONNECT ends the request loop; the connection now belongs to HandleConnect.
        co_await HandleConnect(w, c, head->target, remote, seq, false);
        co_return;
      }
      bool keep = co_await HandleRequest(w, *c, std::move(*head), remote, seq, nullptr);
      if (!keep) co_return;
      // Called after each request the connection outlives, before the next head is read.
      c->Trim();
    }
  }

  awaitable<void> ServeSyntheticConnect(IoWorker& w, std::shared_ptr<Conn> c, std::string target,
                                        std::string remote, [[maybe_unused]] ActiveSlot slot) {
    if (remote.empty()) remote = EndpointText(c->socket());
    c->SetTimeout(opts_.client_idle_timeout);
    co_await HandleConnect(w, c, std::move(target), remote, ++seq_, true);
  }

  awaitable<void> HandleConnect(IoWorker& w, std::shared_ptr<Conn> c, std::string target,
                                const std::string& remote, uint64_t seq, bool synthetic) {
    Context ctx(proxy_, seq);
    Request creq;
    creq.method = "CONNECT";
    creq.target = target;
    creq.remote_addr = remote;
    // An unparsable target still reaches the handlers, as the host with port 0.
    auto hp = ParseConnectTarget(target);
    if (hp) {
      creq.host = hp->host;
      creq.port = hp->port.value_or(0);
    } else {
      creq.host = target;
    }
    // Without a handler decision, the target is tunnelled as asked.
    ConnectDecision decision{ConnectAction::kTunnel, target, nullptr};
    // Handlers are tried in order; the first one with matching conditions that returns a decision
    // wins, and nullopt passes to the next.
    for (const auto& e : connect_) {
      if (!Matches(e.conds, creq, ctx)) continue;
      auto d = co_await Run<std::optional<ConnectDecision>>(
          e.run_on, [&]() -> std::optional<ConnectDecision> {
            try {
              return e.fn(creq, ctx);
            } catch (const std::exception& ex) {
              ctx.Warnf("CONNECT handler failed: %s", ex.what());
              // A handler that throws rejects the connection.
              return ConnectDecision{ConnectAction::kReject, target, nullptr};
            }
          });
      if (d) {
        decision = std::move(*d);
        // A decision with no target keeps the client's target.
        if (decision.target.empty()) decision.target = target;
        break;
      }
    }
    ctx.connect_action = decision.action;
    ctx.connect_target = decision.target;
    switch (decision.action) {
      case ConnectAction::kReject:
        // A rejected connection is closed without any answer.
        c->Close();
        co_return;
      case ConnectAction::kTunnel:
        co_await Tunnel(w, c, decision.target, ctx, synthetic);
        co_return;
      case ConnectAction::kIntercept:
      case ConnectAction::kHttpIntercept:
        co_await Intercept(w, c, decision, ctx, remote, synthetic);
        co_return;
    }
    // Reached only for an action value no case handles.
    c->Close();
  }

  awaitable<void> Tunnel(IoWorker& w, std::shared_ptr<Conn> c, const std::string& target,
                         Context& ctx, bool synthetic) {
    auto hp = ParseConnectTarget(target);
    std::string dial_target = target;
    // A target without a port is dialled on 80: "a.test" becomes "a.test:80".
    if (hp && !hp->port) dial_target = hp->Authority(80);
    if (!hp) {
      ctx.Warnf("Error dialing to %s: %s", dial_target.c_str(), hp.error().message().c_str());
      // A synthetic connection never sent CONNECT, so it gets no 502 head, only the close.
      if (!synthetic) co_await c->Write(SimpleResponse(502, hp.error().message(), true));
      c->Close();
      co_return;
    }
    auto up = co_await Dial(w, /*tls=*/false, /*tunnel=*/true, hp->host, hp->port.value_or(80));
    if (!up) {
      ctx.Warnf("Error dialing to %s: %s", dial_target.c_str(), up.error().message().c_str());
      if (!synthetic) co_await c->Write(SimpleResponse(502, up.error().message(), true));
      c->Close();
      co_return;
    }
    ctx.Logf("Accepting CONNECT to %s", dial_target.c_str());
    if (!synthetic) {
      // The 200 goes out only after the upstream connected, so a failed dial can still be answered
      // with 502.
      if (error_code ec = co_await c->Write("HTTP/1.0 200 Connection established\r\n\r\n")) {
        co_return;
      }
    }
    std::shared_ptr<Conn> u = std::move(*up);
    // Both ends switch to the tunnel idle timeout for the rest of the stream.
    c->SetTimeout(opts_.tunnel_idle_timeout);
    u->SetTimeout(opts_.tunnel_idle_timeout);
    c->Trim();
    // Bytes the client sent right after its CONNECT head are still buffered; Pump forwards them
    // first.
    co_await Relay(c, u);
  }

  // Copies src to dst until src ends; then half-closes dst.
  static awaitable<void> Pump(std::shared_ptr<Conn> src, std::shared_ptr<Conn> dst) {
    error_code ec;
    // Bytes already buffered on src, read along with a head or put back by the caller, are written
    // before any new read.
    if (!src->buffered().empty()) {
      ec = co_await dst->Write(src->buffered());
      src->Consume(src->buffered().size());
    }
    if (!src->is_tls()) {
      while (!ec) {
        // Plain sockets: wait until readable, then drain in reads of up to 64 KiB until
        // would_block, so the lease is held only while bytes flow.
        ec = co_await src->WaitReadable();
        if (ec) break;
        BufferLease buf;
        for (;;) {
          size_t n = src->ReadAvailable(buf.data(), kRelayBuffer, ec);
          if (ec == asio::error::would_block) {
            ec = {};
            break;
          }
          if (ec) break;
          ec = co_await dst->Write(std::string_view(buf.data(), n));
          if (ec) break;
        }
      }
    } else {
      while (!ec) {
        // TLS connections are read through Fill and the connection's buffer instead of raw socket
        // reads.
        ec = co_await src->Fill(16 * 1024);
        if (ec) break;
        ec = co_await dst->Write(src->buffered());
        src->Consume(src->buffered().size());
      }
      src->Trim();
    }
    // Clean end of src: dst is only half-closed, so the other direction can finish. Any other
    // error closes both, which also ends the opposite pump.
    if (ec == asio::error::eof) {
      dst->ShutdownSend();
      co_return;
    }
    src->Close();
    dst->Close();
  }

  static awaitable<void> Relay(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b) {
    // Waits for both directions to finish, then closes both connections.
    co_await (Pump(a, b) && Pump(b, a));
    a->Close();
    b->Close();
  }

  awaitable<void> Intercept(IoWorker& w, std::shared_ptr<Conn> c, const ConnectDecision& d,
                            Context& ctx, const std::string& remote, bool synthetic) {
    // kIntercept means TLS towards both the client and the origin; kHttpIntercept reads plain HTTP
    // from the stream.
    bool tls = d.action == ConnectAction::kIntercept;
    Origin origin;
    origin.scheme = tls ? "https" : "http";
    origin.action = d.action;
    origin.target = d.target;
    auto hp = ParseConnectTarget(d.target);
    if (hp) {
      origin.host = hp->host;
      // A target without a port gets 443 for TLS and 80 for plain.
      origin.port = hp->port.value_or(tls ? 443 : 80);
    } else {
      // Keep serving what the client asked for; the host is the target
      // without its port.
      std::string t = d.target;
      // E.g. "bad host:8443" cannot be parsed, so the host becomes "bad host" and the port the
      // default.
      size_t cut = t.find(':');
      origin.host = t.substr(0, cut);
      origin.port = tls ? 443 : 80;
    }
    if (!synthetic) {
      // The client starts its TLS handshake only after this answer.
      if (error_code ec = co_await c->Write("HTTP/1.0 200 OK\r\n\r\n")) co_return;
    }
    if (tls) {
      ctx.Logf("signing for %s", origin.host.c_str());
      // A signer given with the decision overrides the engine-wide one.
      const Signer& signer = d.signer ? d.signer : signer_;
      // Copied so the lambda, which runs on the blocking pool, reads a value of its own.
      std::string host = origin.host;
      // Signing runs on the blocking pool, off the I/O thread.
      auto id = co_await Run<Result<TlsIdentity>>(RunOn::kWorker, [&]() -> Result<TlsIdentity> {
        if (!signer) return Error("no certificate authority configured");
        try {
          return signer(host, ctx);
        } catch (const std::exception& ex) {
          return Error(std::string("signing failed: ") + ex.what());
        }
      });
      if (!id) {
        ctx.Warnf("Cannot sign host certificate with provided CA: %s",
                  id.error().message().c_str());
        // Sent in plain text, before any handshake has taken place.
        co_await c->Write(SimpleResponse(502, id.error().message(), false));
        c->Close();
        co_return;
      }
      if (!server_ctx_) {
        c->Close();
        co_return;
      }
      // The handshake is bounded by the connect timeout; the idle timeout applies again once it is
      // done.
      c->SetTimeout(opts_.connect_timeout);
      if (error_code ec = co_await c->TlsAccept(server_ctx_.get(), *id)) {
        ctx.Warnf("Cannot handshake client %s %s", d.target.c_str(), ErrorText(*c, ec).c_str());
        c->Close();
        co_return;
      }
      c->SetTimeout(opts_.client_idle_timeout);
    }
    for (;;) {
      // Called before each head, so the buffer left by the previous request is trimmed first.
      c->Trim();
      HeadRead hr = co_await ReadHead(*c, opts_.head_limits.max_head_bytes, opts_.head_timeout);
      if (hr.status == HeadStatus::kClosed || hr.status == HeadStatus::kError) break;
      if (hr.status == HeadStatus::kDeadline) {
        co_await RequestTimeout(*c);
        break;
      }
      if (hr.status == HeadStatus::kTooLarge) {
        co_await c->Write(SimpleResponse(431, "request header fields too large", true));
        break;
      }
      auto head = ParseRequestHead(hr.head, opts_.head_limits);
      uint64_t seq = ++seq_;
      // The HTTP/2 preface inside an intercepted stream ends the stream without an answer.
      if (head && head->method == "PRI" && head->version == 20) {
        Context pctx(proxy_, seq);
        pctx.Warnf("HTTP2 connection failed: disallowed");
        break;
      }
      if (!head) {
        co_await c->Write(SimpleResponse(400, head.error().message(), true));
        break;
      }
      // Nested CONNECT is refused with 405, then the stream is closed.
      if (head->method == "CONNECT") {
        co_await c->Write(SimpleResponse(405, "CONNECT inside an intercepted connection", true));
        break;
      }
      // With the origin, each request goes to the intercepted host whatever its own target names.
      bool keep = co_await HandleRequest(w, *c, std::move(*head), remote, seq, &origin);
      if (!keep) break;
    }
    // Sending is shut down first, then the connection is closed.
    c->ShutdownSend();
    c->Close();
  }

  // A head that did not arrive within its time limit: 408, then the
  // connection is closed by the caller. The answer is small enough for the
  // socket's buffer; a client that reads nothing cannot hold it up for long.
  awaitable<void> RequestTimeout(Conn& c) {
    // Replaces the idle timeout for this one write.
    c.SetTimeout(std::chrono::seconds(5));
    co_await c.Write(SimpleResponse(408, "request head not received in time", true));
  }

  // After answering a request whose body was not read to its end: stops
  // sending, then reads and drops what the client still sends, for a few
  // seconds at most, so that closing the connection does not reset it under
  // the answer before the client has read it.
  awaitable<void> Linger(Conn& c) {
    c.ShutdownSend();
    c.SetTimeout(std::chrono::seconds(2));
    // Bounded both ways: 2 s without data ends it, and so does 5 s in total.
    c.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    for (;;) {
      error_code ec = co_await c.Fill(kBodyFill);
      if (ec) break;
      // Whatever the client still sends is dropped.
      c.Consume(c.buffered().size());
    }
    c.SetDeadline(std::chrono::steady_clock::time_point::max());
  }

  // --- one request --------------------------------------------------------

  // Serves one request read from `c`; returns whether `c` can carry another.
  awaitable<bool> HandleRequest(IoWorker& w, Conn& c, RequestHead head, const std::string& remote,
                                uint64_t seq, const Origin* origin) {
    Context ctx(proxy_, seq);
    Request req;
    req.method = std::move(head.method);
    req.target = std::move(head.target);
    req.version = head.version;
    req.remote_addr = remote;
    // HTTP/1.1 keeps the connection unless Connection lists close; HTTP/1.0 keeps it only when
    // Connection lists keep-alive.
    bool client_keep = head.version == 11 && !head.headers.HasToken("Connection", "close");
    if (head.version == 10 && head.headers.HasToken("Connection", "keep-alive")) client_keep = true;

    // Heads that RequestFraming refuses, such as Content-Length together with Transfer-Encoding,
    // get 400 and end the connection.
    auto framing = RequestFraming(head);
    if (!framing) {
      co_await c.Write(SimpleResponse(400, framing.error().message(), true));
      co_return false;
    }
    bool is_proxy_request = false;
    // Intercepted requests take scheme, host and port from the origin; the target may be
    // origin-form, absolute-form (only its path is used) or "*" for OPTIONS.
    if (origin) {
      ctx.connect_action = origin->action;
      ctx.connect_target = origin->target;
      req.scheme = origin->scheme;
      req.host = origin->host;
      req.port = origin->port;
      if (!req.target.empty() && req.target.front() == '/') {
        req.path = req.target;
      } else if (auto u = ParseAbsoluteUrl(req.target)) {
        req.path = u->path;
      } else if (req.target == "*" && req.method == "OPTIONS") {
        req.path = "*";
      } else {
        co_await c.Write(SimpleResponse(400, "bad request target", true));
        co_return false;
      }
      is_proxy_request = true;
    } else if (auto u = ParseAbsoluteUrl(req.target)) {
      req.scheme = u->scheme;
      req.host = u->authority.host;
      req.port = u->Port();
      req.path = u->path;
      is_proxy_request = true;
    } else {
      // An origin-form target sent to the proxy itself is not a proxy request; host, scheme and
      // port stay empty for the non-proxy handler.
      req.path = req.target;
    }

    // Expect: 100-continue is answered here, since the body is read before
    // anything goes upstream.
    if (auto expect = head.headers.Get("Expect")) {
      // Any expectation other than 100-continue gets 417 and ends the connection.
      if (!EqualsIgnoreCase(*expect, "100-continue")) {
        co_await c.Write(SimpleResponse(417, "unsupported expectation", true));
        co_return false;
      }
      head.headers.Remove("Expect");
      // 100 Continue goes out only when a body is expected and none of it has arrived yet; a
      // client that already sends the body needs none.
      if (framing->kind != Framing::kNone && c.buffered().empty()) {
        if (co_await c.Write("HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
      }
    }
    // The body is held up to the limit; of a longer one, the rest stays on
    // the connection (with whatever was read past the limit in `rest`).
    BodyRest rest{BodyReader(c, *framing, /*request=*/true), {}};
    // With a known length, reserves up to the limit at once, e.g. min(5000, 1000) = 1000.
    if (framing->kind == Framing::kLength) {
      req.body.reserve(
          static_cast<size_t>(std::min<uint64_t>(framing->length, opts_.max_request_body)));
    }
    for (;;) {
      auto piece = co_await rest.reader.Next();
      if (!piece) co_return false;
      if (piece->empty()) break;
      // E.g. limit 1000, 900 held, piece of 300: room 100, want 1000, reserve min(1024, 1000) =
      // 1000; 100 bytes are appended and 200 go to overflow.
      size_t room = opts_.max_request_body - req.body.size();
      size_t want = req.body.size() + std::min(piece->size(), room);
      if (want > req.body.capacity()) {
        // Grows by doubling as a string would, but never past the limit.
        req.body.reserve(std::min(std::bit_ceil(want), opts_.max_request_body));
      }
      if (piece->size() > room) {
        req.body.append(piece->substr(0, room));
        // The tail of this piece goes to overflow; the reader stays at the rest of the body on the
        // connection.
        rest.overflow.assign(piece->substr(room));
        rest.reader.Done();
        req.body_complete = false;
        break;
      }
      req.body.append(*piece);
      rest.reader.Done();
    }
    // A held-complete body knows its length; a longer one knows it only when Content-Length gave
    // it; a chunked or close-delimited one has none.
    if (req.body_complete) {
      req.body_length = req.body.size();
    } else if (framing->kind == Framing::kLength) {
      req.body_length = framing->length;
    } else {
      req.body_length = std::nullopt;
    }
    // Moved only now, after Expect was removed from them.
    req.headers = std::move(head.headers);

    std::optional<Response> answer;
    // The non-proxy handler may answer, or fill in scheme and host to send the request on as a
    // proxy request.
    if (!is_proxy_request) {
      answer = co_await Run<std::optional<Response>>(non_proxy_run_on_, [&] {
        return CallSafely<std::optional<Response>>(
            ctx, [&] { return non_proxy_(req, ctx); },
            Response::Make(500, "text/plain", "internal error"));
      });
      // Without an answer and still without host or scheme, the request gets the default 500.
      if (!answer && (req.host.empty() || req.scheme.empty())) {
        answer = Response::Make(500, "text/plain", std::string(kNonProxyText));
      }
      // Missing port and path get their defaults before the request handlers see the request.
      if (!answer && req.port == 0) req.port = req.scheme == "https" ? 443 : 80;
      if (!answer && req.path.empty()) req.path = "/";
    }
    if (!answer) {
      // Request handlers run in order, and the first response returned answers the request; later
      // handlers are skipped.
      for (const auto& e : request_) {
        if (!Matches(e.conds, req, ctx)) continue;
        answer = co_await Run<std::optional<Response>>(e.run_on, [&] {
          return CallSafely<std::optional<Response>>(
              ctx, [&] { return e.fn(req, ctx); }, std::nullopt);
        });
        if (answer) break;
      }
    }
    if (answer) {
      // Answered from memory with the whole body read, the connection may carry another request.
      if (req.body_complete) {
        co_return co_await Answer(c, req, ctx, std::move(*answer), client_keep);
      }
      // The rest of the body is still coming: answer, then close.
      co_await Answer(c, req, ctx, std::move(*answer), false);
      // The answer went out with Connection: close; lingering lets the client read it before the
      // close.
      co_await Linger(c);
      co_return false;
    }
    // `rest` is passed only when the held body is incomplete.
    co_return co_await Forward(w, c, req, ctx, client_keep, origin != nullptr,
                               req.body_complete ? nullptr : &rest);
  }

  template <typename R, typename F>
  R CallSafely(Context& ctx, F fn, R fallback) {
    // A handler's std::exception is logged as a warning and replaced by the fallback value.
    try {
      return fn();
    } catch (const std::exception& ex) {
      ctx.Warnf("handler failed: %s", ex.what());
      return fallback;
    }
  }

  // Every response handler whose conditions match runs, in order; `resp` is null on failure paths,
  // and an exception only skips the handler that threw.
  awaitable<void> RunResponseHandlers(Response* resp, const Request& req, Context& ctx) {
    for (const auto& e : response_) {
      if (!Matches(e.conds, req, ctx)) continue;
      co_await Run<bool>(e.opts.run_on, [&] {
        return CallSafely<bool>(
            ctx,
            [&] {
              e.fn(resp, ctx);
              return true;
            },
            false);
      });
    }
  }

  bool WantsBufferedBody(const Request& req, const Context& ctx) const {
    for (const auto& e : response_) {
      // True when any matching response handler asked for the whole body before it runs.
      if (e.opts.buffer_body && Matches(e.conds, req, ctx)) return true;
    }
    return false;
  }

  // Sends a response whose body is in memory.
  awaitable<bool> Answer(Conn& c, const Request& req, Context& ctx, Response resp, bool keep) {
    // Response handlers run here even for answers that never reached upstream.
    co_await RunResponseHandlers(&resp, req, ctx);
    co_return co_await WriteInMemory(c, req, resp, keep);
  }

  awaitable<bool> WriteInMemory(Conn& c, const Request& req, Response& resp, bool keep) {
    ResponseHead out;
    out.status = resp.status;
    out.reason = resp.reason;
    out.headers = resp.headers;
    // Only a 101 keeps the Upgrade field.
    bool upgrade = resp.status == 101;
    RemoveHopByHop(out.headers, upgrade);
    std::string empty;
    const std::string& body = resp.body_ ? *resp.body_ : empty;
    // HEAD answers, 1xx, 204 and 304 carry no body whatever is stored.
    bool no_body = req.method == "HEAD" || (resp.status >= 100 && resp.status < 200) ||
                   resp.status == 204 || resp.status == 304;
    bool chunked = false;
    if (no_body) {
      // A replaced body's length no longer matches what a HEAD or 304 might declare, so
      // Content-Length is dropped.
      if (resp.replaced_) out.headers.Remove("Content-Length");
    } else if (resp.replaced_) {
      out.headers.Remove("Content-Length");
      // A replaced body goes chunked to HTTP/1.1 clients; an HTTP/1.0 client gets no length field,
      // so the body ends at the close.
      if (req.version == 11) {
        out.headers.Set("Transfer-Encoding", "chunked");
        chunked = true;
      } else {
        keep = false;
      }
    } else {
      // An unreplaced body gets its length from the bytes actually held.
      out.headers.Set("Content-Length", std::to_string(body.size()));
    }
    if (!keep) out.headers.Set("Connection", "close");
    std::string h = SerializeResponseHead(out);
    for (const auto& o : resp.observers_) o->OnHeaders(resp);
    error_code ec;
    if (no_body) {
      ec = co_await c.Write(h);
    } else if (chunked) {
      if (body.empty()) {
        ec = co_await c.WriteV(h, std::string_view("0\r\n\r\n"));
      } else {
        // E.g. body "hello" goes out as head, "5\r\n", "hello", "\r\n0\r\n\r\n".
        ec = co_await c.WriteV(h, HexSize(body.size()), body, std::string_view("\r\n0\r\n\r\n"));
      }
    } else {
      ec = co_await c.WriteV(h, body);
    }
    if (!no_body && !body.empty()) {
      for (const auto& o : resp.observers_) o->OnBodyChunk(body);
    }
    // Built every time but passed to the observers only when the write failed.
    Error err(ErrorText(c, ec));
    for (const auto& o : resp.observers_) o->OnEnd(ec ? &err : nullptr);
    // Keeps the connection only if the write succeeded and keep still holds.
    co_return !ec && keep;
  }

  // --- upstream -----------------------------------------------------------

  static std::string PoolKey(bool tls, const std::string& host, uint16_t port) {
    // E.g. PoolKey(true, "a.test", 443) gives "s|a.test|443"; plain and TLS connections to one
    // host never share a key.
    return (tls ? "s|" : "p|") + host + "|" + std::to_string(port);
  }

  template <typename Op>
  awaitable<std::optional<error_code>> WithTimeout(asio::any_io_executor ex, Op op) {
    asio::steady_timer t(ex, opts_.connect_timeout);
    auto r = co_await (std::move(op) || t.async_wait(kTuple));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::get<0>(r);
  }

  // Connects to host:port, directly or through the environment's proxy, and
  // for `tls` completes a verified handshake.
  awaitable<Result<std::shared_ptr<Conn>>> Dial(IoWorker& w, bool tls, bool tunnel,
                                                const std::string& host, uint16_t port) {
    // The environment may name a proxy server for this destination; TLS and tunnels then dial it
    // and send CONNECT.
    const ProxyServer* via = proxy_env_.For(tls || tunnel, host, port);
    std::string dial_host = via ? via->host : host;
    uint16_t dial_port = via ? via->port : port;
    // Used in messages and in the CONNECT line, always with the port: "a.test:443", "[::1]:443".
    std::string where = HostPort{host, port, host.find(':') != std::string::npos}.Authority(port);
    auto ex = w.ctx.get_executor();

    // One timer bounds the lookup and, re-armed, the connect, so each gets its own
    // connect_timeout.
    asio::steady_timer timer(ex, opts_.connect_timeout);
    std::vector<tcp::endpoint> endpoints;
    error_code literal_ec;
    auto literal = asio::ip::make_address(dial_host, literal_ec);
    if (!literal_ec) {
      // An address needs no lookup (the resolver would hand it to a thread
      // of its own and back).
      endpoints.emplace_back(literal, dial_port);
    } else {
      tcp::resolver resolver(ex);
      auto rr = co_await (resolver.async_resolve(dial_host, std::to_string(dial_port), kTuple) ||
                          timer.async_wait(kTuple));
      // A lookup that does not finish in time fails as "i/o timeout".
      if (rr.index() == 1) co_return Error("dial " + where + ": i/o timeout");
      auto [rec, results] = std::get<0>(rr);
      if (rec) co_return Error("dial " + where + ": lookup " + dial_host + ": " + rec.message());
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }

    tcp::socket sock(ex);
    timer.expires_after(opts_.connect_timeout);
    // Tries the endpoints in order until one connects, all within the re-armed timer.
    auto cr = co_await (asio::async_connect(sock, endpoints, kTuple) || timer.async_wait(kTuple));
    if (cr.index() == 1) co_return Error("dial " + where + ": i/o timeout");
    if (auto [cec, ep] = std::get<0>(cr); cec) {
      co_return Error("dial " + where + ": connect: " + cec.message());
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(std::move(sock));
    // The connect timeout also bounds the CONNECT exchange with the proxy server and the TLS
    // handshake.
    c->SetTimeout(opts_.connect_timeout);
    // Plain HTTP through a proxy server gets no CONNECT; Forward instead sends the absolute URL.
    if (via && (tls || tunnel)) {
      std::string req = "CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n";
      if (!via->authorization.empty()) req += "Proxy-Authorization: " + via->authorization + "\r\n";
      req += "\r\n";
      if (error_code ec = co_await c->Write(req)) {
        co_return Error("proxy connect to " + where + ": " + ErrorText(*c, ec));
      }
      HeadRead hr = co_await ReadHead(*c, opts_.head_limits.max_head_bytes);
      // Anything other than a complete head, closed or failed, reads as no answer.
      if (hr.status != HeadStatus::kOk)
        co_return Error("proxy connect to " + where + ": no answer");
      auto rh = ParseResponseHead(hr.head, opts_.head_limits);
      if (!rh) co_return Error::Wrap("proxy connect to " + where, rh.error());
      // Any 2xx from the proxy server opens the tunnel.
      if (rh->status < 200 || rh->status > 299) {
        co_return Error("proxy connect to " + where + ": " + std::to_string(rh->status) + " " +
                        rh->reason);
      }
    }
    if (tls) {
      if (!client_ctx_) co_return Error("tls to " + where + ": no trusted roots");
      // The handshake names the destination host, not the proxy server's.
      if (error_code ec = co_await c->TlsConnect(client_ctx_.get(), host)) {
        co_return Error("tls to " + where + ": " + ErrorText(*c, ec));
      }
    }
    // From here on the upstream timeout applies.
    c->SetTimeout(opts_.upstream_timeout);
    co_return c;
  }

  // Writes the head, the held part of the body and then the rest of the body
  // as it comes from the client, in the body's own framing. A failure on the
  // client's side is left in `client_error` (and the upstream request is then
  // incomplete).
  awaitable<error_code> WriteStreamedRequest(Conn& up, const std::string& head,
                                             const std::string& held, BodyRest& rest,
                                             std::optional<Error>& client_error) {
    // A chunked client body is sent chunked again; a length-framed one is sent as is, under the
    // Content-Length set by Forward.
    bool chunked = rest.reader.framing().kind == Framing::kChunked;
    auto write = [&](std::string_view first, std::string_view bytes) -> awaitable<error_code> {
      // An empty piece writes only `first`, so the head goes out alone when nothing was held.
      if (!chunked || bytes.empty()) co_return co_await up.WriteV(first, bytes);
      co_return co_await up.WriteV(first, HexSize(bytes.size()), bytes, std::string_view("\r\n"));
    };
    if (error_code ec = co_await write(head, held)) co_return ec;
    // The overflow follows the held part, so the body keeps its original order.
    if (error_code ec = co_await write({}, rest.overflow)) co_return ec;
    // The overflow's memory is freed once it is sent.
    std::string().swap(rest.overflow);
    for (;;) {
      auto piece = co_await rest.reader.Next();
      if (!piece) {
        // A client-side failure returns no upstream error; the caller checks client_error first.
        client_error = piece.error();
        co_return error_code();
      }
      if (piece->empty()) break;
      error_code ec = co_await write({}, *piece);
      rest.reader.Done();
      if (ec) co_return ec;
    }
    // A chunked body ends with the zero-size chunk, without trailers.
    if (chunked) co_return co_await up.Write("0\r\n\r\n");
    co_return error_code();
  }

  // Forwards the request and streams the answer back to the client. With
  // `rest`, the body is longer than what `req` holds and the rest streams
  // from the client after it.
  awaitable<bool> Forward(IoWorker& w, Conn& client, Request& req, Context& ctx, bool client_keep,
                          bool intercepted, BodyRest* rest = nullptr) {
    // Until the rest of the body has been read the client connection cannot
    // carry another request.
    const bool keep_after_body = client_keep;
    // Until the rest of the body has been relayed, the client connection cannot carry another
    // request.
    if (rest) client_keep = false;
    bool tls = req.scheme == "https";
    // Proxy servers from the environment are used here only for plain HTTP; HTTPS goes through
    // Dial's CONNECT path.
    const ProxyServer* via = tls ? nullptr : proxy_env_.For(false, req.host, req.port);
    std::string key = PoolKey(tls, req.host, req.port);

    RequestHead out;
    out.method = req.method;
    // A proxy server needs the absolute URL; the origin gets origin-form.
    out.target = via ? req.Url() : req.path;
    out.version = 11;
    out.headers = req.headers;
    // An upgrade is relayed only when Connection lists upgrade and an Upgrade field exists; both
    // fields are re-added after hop-by-hop removal.
    bool upgrade = req.headers.HasToken("Connection", "upgrade") && req.headers.Has("Upgrade");
    std::string upgrade_value(req.headers.Get("Upgrade").value_or(""));
    RemoveHopByHop(out.headers, false);
    // The length is recomputed below from what is actually sent.
    out.headers.Remove("Content-Length");
    if (upgrade) {
      out.headers.Add("Connection", "Upgrade");
      out.headers.Add("Upgrade", upgrade_value);
    }
    // A client's own Host is kept only on intercepted streams.
    if (!intercepted || !out.headers.Has("Host")) out.headers.Set("Host", req.Authority());
    if (rest && rest->reader.framing().kind == Framing::kChunked) {
      out.headers.Set("Transfer-Encoding", "chunked");
    } else if (rest) {
      // The original length rebuilt: Content-Length 5000 with 1000 held and 200 overflow leaves
      // remaining 3800, and 1000 + 200 + 3800 = 5000.
      out.headers.Set("Content-Length", std::to_string(req.body.size() + rest->overflow.size() +
                                                       rest->reader.remaining()));
    } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
               req.method == "PATCH") {
      out.headers.Set("Content-Length", std::to_string(req.body.size()));
    }
    if (via && !via->authorization.empty()) {
      out.headers.Set("Proxy-Authorization", via->authorization);
    }
    std::string head_bytes = SerializeRequestHead(out);

    std::shared_ptr<Conn> up;
    std::optional<ResponseHead> rhead;
    Error failure;
    std::optional<Error> client_error;
    // At most two attempts, and the second only after a pooled connection failed.
    for (int attempt = 0; attempt < 2 && !rhead; ++attempt) {
      bool reused = false;
      // A streamed body cannot be sent twice: no pooled connection, which
      // the server may have closed meanwhile.
      up = attempt == 0 && !rest ? w.pool.Take(key, opts_.pool_idle_timeout) : nullptr;
      // A reused connection marks the attempt as retryable.
      if (up) {
        reused = true;
      } else {
        auto d = co_await Dial(w, tls, false, req.host, req.port);
        if (!d) {
          failure = d.error();
          break;
        }
        up = std::move(*d);
      }
      up->SetTimeout(opts_.upstream_timeout);
      error_code ec;
      if (rest) {
        // The body is sent from the held part, the overflow and the client connection as it
        // arrives.
        ec = co_await WriteStreamedRequest(*up, head_bytes, req.body, *rest, client_error);
        // A failed client ends the request with 400 and a close; the partial upstream request is
        // abandoned.
        if (client_error) {
          up->Close();
          ctx.Warnf("Error reading request body for %s: %s", req.Url().c_str(),
                    client_error->message().c_str());
          if (!intercepted) co_await RunResponseHandlers(nullptr, req, ctx);
          co_return co_await WriteError(client, 400, client_error->message(), false);
        }
        // Only after the whole body was relayed may the client connection carry another request.
        if (!ec) client_keep = keep_after_body;
      } else {
        // Head and held body go out together.
        ec = co_await up->WriteV(head_bytes, req.body);
      }
      bool got_bytes = false;
      if (!ec) {
        for (;;) {
          HeadRead hr = co_await ReadHead(*up, opts_.head_limits.max_head_bytes);
          if (hr.status != HeadStatus::kOk) {
            // Closed with nothing received means a pooled connection the server had already
            // closed, which permits a retry.
            got_bytes = got_bytes || hr.status != HeadStatus::kClosed;
            failure = Error(hr.status == HeadStatus::kTooLarge
                                ? "upstream response head too large"
                                : "reading upstream response: " + (hr.status == HeadStatus::kClosed
                                                                       ? std::string("EOF")
                                                                       : ErrorText(*up, hr.ec)));
            break;
          }
          got_bytes = true;
          auto rh = ParseResponseHead(hr.head, opts_.head_limits);
          if (!rh) {
            failure = Error::Wrap("malformed upstream response", rh.error());
            break;
          }
          // Interim 1xx answers, such as 100 Continue, are skipped since the proxy answered Expect
          // itself; 101 is kept.
          if (rh->status >= 100 && rh->status < 200 && rh->status != 101) continue;
          rhead = std::move(*rh);
          break;
        }
      } else {
        failure = Error("writing upstream request: " + ErrorText(*up, ec));
      }
      if (!rhead) {
        up->Close();
        // A pooled connection the server had closed: try once on a new one.
        if (!(reused && !got_bytes && IsIdempotent(req.method))) break;
      }
    }
    // Both attempts failed, or the dial failed: 502, keeping the client connection if it could
    // otherwise be kept.
    if (!rhead) {
      ctx.Warnf("Error reading response from %s: %s", req.Url().c_str(), failure.message().c_str());
      if (!intercepted) co_await RunResponseHandlers(nullptr, req, ctx);
      co_return co_await WriteError(client, 502, failure.message(), client_keep);
    }

    // The request method matters: an answer to HEAD has no body whatever its head says.
    auto framing = ResponseFraming(*rhead, req.method);
    // A 101 the client did not ask for is refused as a bad answer.
    if (!framing || (rhead->status == 101 && !upgrade)) {
      up->Close();
      std::string msg = framing ? "unexpected protocol switch" : framing.error().message();
      ctx.Warnf("Bad response from %s: %s", req.Url().c_str(), msg.c_str());
      if (!intercepted) co_await RunResponseHandlers(nullptr, req, ctx);
      co_return co_await WriteError(client, 502, "bad upstream response: " + msg, client_keep);
    }
    // The upstream connection is reused only for HTTP/1.1 without close, with a delimited body,
    // and not after a protocol switch.
    bool up_keep = rhead->version == 11 && !rhead->headers.HasToken("Connection", "close") &&
                   framing->kind != Framing::kUntilClose && rhead->status != 101;

    Response resp;
    resp.status = rhead->status;
    resp.reason = rhead->reason;
    resp.headers = std::move(rhead->headers);
    resp.from_upstream_ = true;
    BodyReader reader(*up, *framing);

    // Buffered whole only when a matching handler asked for it and there is a body to read.
    if (framing->kind != Framing::kNone && WantsBufferedBody(req, ctx)) {
      std::string whole;
      for (;;) {
        auto piece = co_await reader.Next();
        if (!piece) {
          up->Close();
          ctx.Warnf("Error reading response from %s: %s", req.Url().c_str(),
                    piece.error().message().c_str());
          if (!intercepted) co_await RunResponseHandlers(nullptr, req, ctx);
          co_return co_await WriteError(client, 502, piece.error().message(), client_keep);
        }
        if (piece->empty()) break;
        // Exceeding max_buffered_response gives up on the answer with 502.
        if (whole.size() + piece->size() > opts_.max_buffered_response) {
          up->Close();
          if (!intercepted) co_await RunResponseHandlers(nullptr, req, ctx);
          co_return co_await WriteError(client, 502, "response body too large", client_keep);
        }
        whole.append(*piece);
        reader.Done();
      }
      resp.body_ = std::move(whole);
    }

    // Handlers see the body only when it was buffered; they may replace it either way.
    co_await RunResponseHandlers(&resp, req, ctx);

    if (resp.status == 101 && upgrade) {
      // Protocol switch: head to the client, then bytes both ways.
      ResponseHead h;
      h.status = 101;
      h.reason = resp.reason;
      h.headers = resp.headers;
      // Observers see a 101 head but no body; the bytes that follow are relayed, not observed.
      for (const auto& o : resp.observers_) o->OnHeaders(resp);
      error_code ec = co_await client.Write(SerializeResponseHead(h));
      for (const auto& o : resp.observers_) o->OnEnd(nullptr);
      if (ec) {
        up->Close();
        co_return false;
      }
      client.SetTimeout(opts_.tunnel_idle_timeout);
      up->SetTimeout(opts_.tunnel_idle_timeout);
      // Both connections now belong to the relay, and neither carries HTTP again.
      co_await Relay(client.shared_from_this(), up);
      co_return false;
    }

    if (resp.body_) {
      // In memory: buffered for a handler, or replaced by one.
      if (resp.replaced_ && !reader.complete()) {
        up->Close();
      } else if (up_keep && reader.complete()) {
        w.pool.Put(key, up, opts_.pool_max_idle_per_host, opts_.pool_idle_timeout);
      } else {
        up->Close();
      }
      // The client gets the in-memory body through the same writer as local answers.
      co_return co_await WriteInMemory(client, req, resp, client_keep);
    }

    // Streaming.
    ResponseHead h;
    h.status = resp.status;
    h.reason = resp.reason;
    h.headers = std::move(resp.headers);
    // Response handlers may have added hop-by-hop fields; they are removed again before streaming.
    RemoveHopByHop(h.headers, false);
    bool chunked = false;
    bool keep = client_keep;
    if (framing->kind == Framing::kLength) {
      h.headers.Set("Content-Length", std::to_string(framing->length));
    } else if (framing->kind == Framing::kChunked || framing->kind == Framing::kUntilClose) {
      h.headers.Remove("Content-Length");
      if (req.version == 11) {
        h.headers.Set("Transfer-Encoding", "chunked");
        chunked = true;
      } else {
        keep = false;
      }
    }
    if (!keep) h.headers.Set("Connection", "close");
    // Observers see the headers as they are sent, not as upstream sent them.
    resp.headers = h.headers;
    for (const auto& o : resp.observers_) o->OnHeaders(resp);
    std::string head_out = SerializeResponseHead(h);
    error_code wec;
    std::optional<Error> body_error;
    bool head_sent = false;
    // Body bytes already buffered mean the head can go out together with the first piece.
    if (framing->kind != Framing::kNone && up->buffered().empty()) {
      // Nothing of the body yet (an event stream, a slow answer): the client
      // gets the head now rather than with the first piece.
      wec = co_await client.Write(head_out);
      head_sent = true;
    }
    for (;;) {
      if (wec) break;
      auto piece = co_await reader.Next();
      if (!piece) {
        body_error = piece.error();
        break;
      }
      if (piece->empty()) break;
      for (const auto& o : resp.observers_) o->OnBodyChunk(*piece);
      // (No co_await inside ?: here: GCC 12 evaluates both branches.)
      if (!head_sent && chunked) {
        // The head, the first piece and its chunk framing go out in one write.
        wec = co_await client.WriteV(head_out, HexSize(piece->size()), *piece,
                                     std::string_view("\r\n"));
      } else if (!head_sent) {
        wec = co_await client.WriteV(head_out, *piece);
      } else if (chunked) {
        wec = co_await client.WriteV(HexSize(piece->size()), *piece, std::string_view("\r\n"));
      } else {
        wec = co_await client.Write(*piece);
      }
      head_sent = true;
      reader.Done();
      if (wec) break;
    }
    // Finishes what was not yet sent: the zero-size chunk, or the head for an empty body.
    if (!wec && !body_error) {
      if (head_sent && chunked) {
        wec = co_await client.Write("0\r\n\r\n");
      } else if (!head_sent && chunked) {
        wec = co_await client.WriteV(head_out, std::string_view("0\r\n\r\n"));
      } else if (!head_sent) {
        wec = co_await client.Write(head_out);
      }
    }
    if (body_error) {
      ctx.Warnf("Error copying response body from %s: %s", req.Url().c_str(),
                body_error->message().c_str());
      for (const auto& o : resp.observers_) o->OnEnd(&*body_error);
      up->Close();
      // Once the head has gone out, a broken body can only be cut short by closing; before that,
      // the client gets a 502.
      if (!head_sent) co_await client.Write(SimpleResponse(502, body_error->message(), true));
      co_return false;
    }
    if (wec) {
      Error err("writing response to client: " + ErrorText(client, wec));
      for (const auto& o : resp.observers_) o->OnEnd(&err);
      up->Close();
      co_return false;
    }
    for (const auto& o : resp.observers_) o->OnEnd(nullptr);
    // Only a fully read body leaves the upstream connection fit for the next request.
    if (up_keep && reader.complete()) {
      w.pool.Put(key, up, opts_.pool_max_idle_per_host, opts_.pool_idle_timeout);
    } else {
      up->Close();
    }
    co_return keep;
  }

  awaitable<bool> WriteError(Conn& c, int status, const std::string& text, bool keep) {
    // `keep` also decides whether the answer says Connection: close.
    error_code ec = co_await c.Write(SimpleResponse(status, text, !keep));
    co_return !ec && keep;
  }

  // --- state --------------------------------------------------------------

  Proxy& proxy_;
  ProxyOptions opts_;
  // Atomic because Proxy::SetVerbose and the log calls may run on different threads.
  std::atomic<bool> verbose_{false};
  std::shared_ptr<Logger> logger_;
  Signer signer_;
  std::vector<ConnectEntry> connect_;
  std::vector<RequestEntry> request_;
  std::vector<ResponseEntry> response_;
  NonProxyHandler non_proxy_;
  RunOn non_proxy_run_on_ = RunOn::kIoThread;
  ProxySettings proxy_env_;

  // Incremented once for each request and each CONNECT.
  std::atomic<uint64_t> seq_{0};
  // Counted by ActiveSlot, read by the accept cap and active_connections().
  std::atomic<size_t> active_{0};
  std::atomic<size_t> rr_{0};
  std::mutex start_mu_;
  bool started_ = false;
  bool stopped_ = false;
  SslCtxPtr server_ctx_;
  SslCtxPtr client_ctx_;
  // Runs handlers registered for the worker pool, and certificate signing.
  asio::thread_pool blocking_;
  std::vector<std::unique_ptr<IoWorker>> workers_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;

  friend class Proxy;
};

// --- Proxy -------------------------------------------------------------------

Proxy::Proxy(ProxyOptions options) : engine_(std::make_unique<Engine>(*this, std::move(options))) {}
Proxy::~Proxy() { engine_->Stop(); }

void Proxy::SetVerbose(bool verbose) { engine_->verbose_ = verbose; }
bool Proxy::verbose() const { return engine_->verbose_; }
void Proxy::SetLogger(std::shared_ptr<Logger> logger) {
  // A null logger is ignored; the previous one stays.
  if (logger) engine_->logger_ = std::move(logger);
}
void Proxy::SetSigner(Signer signer) { engine_->signer_ = std::move(signer); }
void Proxy::AddConnectHandler(ConnectHandler handler, std::vector<Condition> conditions,
                              RunOn run_on) {
  engine_->connect_.push_back({std::move(handler), std::move(conditions), run_on});
}
void Proxy::AddRequestHandler(RequestHandler handler, std::vector<Condition> conditions,
                              RunOn run_on) {
  engine_->request_.push_back({std::move(handler), std::move(conditions), run_on});
}
void Proxy::AddResponseHandler(ResponseHandler handler, std::vector<Condition> conditions,
                               ResponseHandlerOptions options) {
  engine_->response_.push_back({std::move(handler), std::move(conditions), options});
}
void Proxy::SetNonProxyHandler(NonProxyHandler handler, RunOn run_on) {
  // An empty handler is ignored, so the default 500 answer stays.
  if (!handler) return;
  engine_->non_proxy_ = std::move(handler);
  engine_->non_proxy_run_on_ = run_on;
}

Result<uint16_t> Proxy::Listen(const std::string& address, uint16_t port,
                               std::function<void(const Error&)> on_stop) {
  return engine_->Listen(address, port, std::move(on_stop));
}

void Proxy::ServeConnection(tcp::socket socket, std::string already_read) {
  engine_->ServeConnection(std::move(socket), std::move(already_read));
}

void Proxy::ServeConnect(tcp::socket socket, std::string target, std::string already_read,
                         std::string remote_addr) {
  engine_->ServeConnect(std::move(socket), std::move(target), std::move(already_read),
                        std::move(remote_addr));
}

void Proxy::Stop() { engine_->Stop(); }

size_t Proxy::active_connections() const { return engine_->active_.load(); }

void Proxy::Line(uint64_t session, bool warn, const char* format, va_list args) const {
  // Info lines are dropped unless verbose; warnings always go to the logger.
  if (!warn && !engine_->verbose_) return;
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  // The session is shown modulo 65536 with at least three digits: session 5 gives "[005]", session
  // 70000 gives "[4464]".
  engine_->logger_->Printf("[%03d] %s: %s\n", static_cast<int>(session & 0xffff),
                           warn ? "WARN" : "INFO", text.c_str());
}

}  // namespace halvoran::mitm
