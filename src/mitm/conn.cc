/*
 * Implements Conn, a TCP connection with an input buffer that can be wrapped in an OpenSSL
 * session, which talks to the socket through a custom BIO rather than a file descriptor. Fill adds
 * incoming data to in_ and Consume drains it. Before a handshake, whatever is still buffered moves
 * into the BIO's prefix so that OpenSSL reads it first. Every wait is wrapped in Pending, which
 * counts pending operations and refreshes last_. A single steady_timer checks the inactivity limit
 * and the deadline only while that count is above zero. TLS calls run inside SslLoop, which turns
 * SSL_ERROR_WANT_READ and WANT_WRITE into asynchronous readiness waits on the non-blocking socket.
 */
#include "mitm/conn.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "mitm/http.h"

namespace halvoran::mitm {
namespace {

// Returned on success by the coroutines; a default error_code tests false.
constexpr auto kNoError = error_code();

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Every code in this category has the same fixed message, so the detail of a failure is kept in
// tls_error_ instead.
class TlsErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int) const override { return "tls failure"; }
};
#pragma GCC diagnostic pop

}  // namespace

// A function-local static yields one category object, so error codes built on separate calls
// compare equal by category.
const boost::system::error_category& TlsCategory() {
  static TlsErrorCategory category;
  return category;
}

// Bytes to hand to TLS before the socket's, and the socket itself.
// The socket is in non-blocking mode, so its synchronous operations return
// would_block instead of waiting; the same code serves every platform.
struct Conn::BioState {
  // Null once the connection is closed or destroyed; the BIO then fails with bad_descriptor
  // instead of touching the socket.
  tcp::socket* socket = nullptr;
  // Bytes buffered before the handshake; pos counts how many of them TLS has already taken.
  std::string prefix;
  size_t pos = 0;
  error_code error;  // of the last failed socket operation
};

namespace {

// Write callback of the BIO: one non-blocking send. On success it returns 1 with *written set. On
// would_block, try_again or interrupted it sets the retry flag, so SSL_get_error reports
// SSL_ERROR_WANT_WRITE and SslLoop waits for writability. Other errors are kept in BioState::error
// for SslFailure.
int BioWrite(BIO* b, const char* data, size_t n, size_t* written) {
  auto* st = static_cast<Conn::BioState*>(BIO_get_data(b));
  // Flags left over from a previous call must not leak into this call's result.
  BIO_clear_retry_flags(b);
  if (st->socket == nullptr) {
    st->error = asio::error::bad_descriptor;
    return 0;
  }
  error_code ec;
  size_t w = st->socket->send(asio::buffer(data, n), 0, ec);
  if (!ec) {
    *written = w;
    return 1;
  }
  st->error = ec;
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::interrupted) {
    BIO_set_retry_write(b);
  }
  return 0;
}

// Read callback: serves the prefix first, then the socket. Example: with a 517-byte prefix and n =
// 300, the first call returns 300 bytes and the second returns 217 and frees the prefix. Only the
// third call reaches the socket.
int BioRead(BIO* b, char* out, size_t n, size_t* read) {
  auto* st = static_cast<Conn::BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (st->pos < st->prefix.size()) {
    size_t take = std::min(n, st->prefix.size() - st->pos);
    std::memcpy(out, st->prefix.data() + st->pos, take);
    st->pos += take;
    if (st->pos == st->prefix.size()) {
      // Swapping with an empty string releases the prefix's memory, not just its contents.
      std::string().swap(st->prefix);
      st->pos = 0;
    }
    *read = take;
    return 1;
  }
  if (st->socket == nullptr) {
    st->error = asio::error::bad_descriptor;
    return 0;
  }
  error_code ec;
  size_t r = st->socket->receive(asio::buffer(out, n), 0, ec);
  if (!ec && r > 0) {
    *read = r;
    return 1;
  }
  // End of stream is no error of the socket.
  st->error = ec == asio::error::eof ? error_code() : ec;
  // The retry flag makes SSL_get_error report SSL_ERROR_WANT_READ, which SslLoop answers with a
  // readability wait.
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::interrupted) {
    BIO_set_retry_read(b);
  }
  return 0;
}

// Flushing succeeds as a no-op because writes go straight to the socket; every other control
// command reports 0.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Marks the BIO as initialised so OpenSSL will use it; its data pointer is attached afterwards
// with BIO_set_data.
int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Built once on first use and never freed; the fresh type index keeps it distinct from OpenSSL's
// own BIO types.
BIO_METHOD* ConnBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "halvoran-conn");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

}  // namespace

// RAII marker for one pending operation. It keeps the watchdog's count and last-activity time
// right even when a coroutine leaves early through co_return.
struct Conn::Pending {
  explicit Pending(Conn& c) : conn(c) { conn.Begin(); }
  ~Pending() { conn.End(); }
  Conn& conn;
};

// Non-blocking mode lets the BIO's synchronous send and receive return would_block. A failure to
// set the mode is ignored.
Conn::Conn(tcp::socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {
  error_code ec;
  socket_.non_blocking(true, ec);
}

// Detaches the BIO from the socket before SSL_free releases the session and, with it, the BIO
// handed over by SSL_set_bio; the BioState itself is destroyed later, as a member.
Conn::~Conn() {
  if (bio_) bio_->socket = nullptr;
  if (ssl_) SSL_free(ssl_);
}

// Once everything is consumed the buffer is emptied but keeps its capacity for the next Fill.
void Conn::Consume(size_t n) {
  in_pos_ += n;
  if (in_pos_ >= in_.size()) {
    in_.clear();
    in_pos_ = 0;
  }
}

// Drops the consumed part first so the replayed bytes sit directly before the unconsumed ones,
// with the buffer starting at index 0 again.
void Conn::Unread(std::string_view bytes) {
  if (bytes.empty()) return;
  in_.erase(0, in_pos_);
  in_pos_ = 0;
  in_.insert(0, bytes);
}

// Unlike Consume, this also releases the buffer's capacity.
void Conn::Trim() {
  if (buffered().empty()) {
    std::string().swap(in_);
    in_pos_ = 0;
  }
}

void Conn::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  deadline_ = deadline;
  // With operations already waiting, the new deadline may require the timer to fire sooner;
  // otherwise Begin arms it.
  if (pending_ > 0) ArmFor(NextCheck());
}

// Example: a 30 s timeout with last activity at t and a deadline at t+10 s gives t+10 s. A zero
// timeout leaves only the deadline, and max() means there is nothing to check.
std::chrono::steady_clock::time_point Conn::NextCheck() const {
  auto at = deadline_;
  if (timeout_.count() > 0) at = std::min(at, last_ + timeout_);
  return at;
}

void Conn::ArmFor(std::chrono::steady_clock::time_point at) {
  if (at == std::chrono::steady_clock::time_point::max()) return;
  // A timer set for later (or none) is brought forward; one set earlier
  // finds out what is due when it fires.
  if (!armed_ || timer_.expiry() > at) Arm(at);
}

// Each operation restarts the inactivity period, so the limit measures time without progress, not
// the length of the whole exchange.
void Conn::Begin() {
  ++pending_;
  last_ = std::chrono::steady_clock::now();
  ArmFor(NextCheck());
}

// The timer keeps running; if it fires with nothing pending, OnTimer just stops.
void Conn::End() {
  --pending_;
  last_ = std::chrono::steady_clock::now();
}

// The handler holds only a weak pointer, so a waiting timer does not keep the Conn alive. A
// cancelled wait arrives with ec set and does nothing.
void Conn::Arm(std::chrono::steady_clock::time_point at) {
  armed_ = true;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnTimer();
  });
}

// Inactivity closes the whole connection, while a passed deadline only cancels the socket's
// outstanding operations. If neither is due, for example because activity moved last_ forward, the
// timer is set again for the next check.
void Conn::OnTimer() {
  armed_ = false;
  if (pending_ == 0) return;
  auto now = std::chrono::steady_clock::now();
  if (timeout_.count() > 0 && now >= last_ + timeout_) {
    timed_out_ = true;
    Close();
    return;
  }
  if (now >= deadline_) {
    // The waits end with timed_out; the connection stays usable for an
    // answer, so the deadline is spent.
    deadline_ = std::chrono::steady_clock::time_point::max();
    timed_out_ = true;
    error_code ec;
    // Cancellation completes the pending async operations with an error, which the waiters report
    // as timed_out because timed_out_ is set.
    socket_.cancel(ec);
    return;
  }
  ArmFor(NextCheck());
}

// One readiness wait counted as a pending operation. An error after the watchdog fired is reported
// as timed_out, whichever action the watchdog took.
asio::awaitable<error_code> Conn::WaitFor(tcp::socket::wait_type type) {
  if (!socket_.is_open()) co_return asio::error::bad_descriptor;
  Pending p(*this);
  auto [ec] = co_await socket_.async_wait(type, asio::as_tuple(asio::use_awaitable));
  if (ec && timed_out_) co_return asio::error::timed_out;
  co_return ec;
}

asio::awaitable<error_code> Conn::WaitReadable() { return WaitFor(tcp::socket::wait_read); }

// Synchronous non-blocking receive. try_again and interrupted are folded into would_block so the
// caller has a single "nothing yet" case.
size_t Conn::ReadAvailable(char* out, size_t n, error_code& ec) {
  size_t r = socket_.receive(asio::buffer(out, n), 0, ec);
  if (!ec && r > 0) return r;
  if (ec == asio::error::try_again || ec == asio::error::interrupted) {
    ec = asio::error::would_block;
  }
  return 0;
}

// Maps an OpenSSL failure to an error_code. A clean close_notify becomes eof. A syscall error with
// an empty OpenSSL queue means the transport failed; it is explained by the watchdog, then by the
// socket error the BIO recorded, else as a bare end of stream. Anything else is a TLS failure
// whose text goes into tls_error_, preferring the certificate verification result.
error_code Conn::SslFailure(int ret, int err, const char* what) {
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (timed_out_) return asio::error::timed_out;
    if (ret == 0 || !bio_ || !bio_->error) return asio::error::eof;
    return bio_->error;
  }
  long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    tls_error_ = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    // The verification text replaces the queued OpenSSL reasons, which are discarded.
    ERR_clear_error();
  } else {
    tls_error_ = std::string(what) + ": " + OpenSslErrors();
  }
  return error_code(1, TlsCategory());
}

template <typename Op>
asio::awaitable<error_code> Conn::SslLoop(Op op) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = op();
    if (r > 0) co_return kNoError;
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      error_code ec = co_await WaitFor(err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read
                                                                  : tcp::socket::wait_write);
      if (ec) co_return ec;
      continue;
    }
    co_return SslFailure(r, err, "tls");
  }
}

// Reads into spare room at the end of in_: the string grows by max, is filled, then is cut back to
// what arrived, so bytes already buffered stay in place.
asio::awaitable<error_code> Conn::Fill(size_t max) {
  // A fully consumed buffer is reset first so that it does not keep growing.
  if (in_pos_ > 0 && in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  }
  size_t old = in_.size();
  in_.resize(old + max);
  size_t got = 0;
  error_code ec;
  if (ssl_) {
    ec = co_await SslLoop([&] { return SSL_read_ex(ssl_, in_.data() + old, max, &got); });
  } else if (!socket_.is_open()) {
    ec = asio::error::bad_descriptor;
  } else {
    Pending p(*this);
    auto [e, n] = co_await socket_.async_read_some(asio::buffer(in_.data() + old, max),
                                                   asio::as_tuple(asio::use_awaitable));
    ec = e;
    got = n;
    if (ec && timed_out_) ec = asio::error::timed_out;
  }
  // Shrinks back on failure too, so the unused room never shows up in buffered().
  in_.resize(old + got);
  if (got > 0) co_return kNoError;
  // Zero bytes without an error code count as end of stream.
  co_return ec ? ec : error_code(asio::error::eof);
}

// Loops until every byte is written, removing from the front whatever each call reports as
// written.
asio::awaitable<error_code> Conn::Write(std::string_view data) {
  while (!data.empty()) {
    size_t n = 0;
    if (ssl_) {
      error_code ec =
          co_await SslLoop([&] { return SSL_write_ex(ssl_, data.data(), data.size(), &n); });
      if (ec) co_return ec;
    } else {
      if (!socket_.is_open()) co_return asio::error::bad_descriptor;
      Pending p(*this);
      auto [ec, w] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec) co_return timed_out_ ? error_code(asio::error::timed_out) : ec;
      n = w;
    }
    data.remove_prefix(n);
  }
  co_return kNoError;
}

// Plain connections gather all pieces into one async_write_some per round. Small TLS payloads are
// joined into one write, and larger ones go piece by piece through Write.
asio::awaitable<error_code> Conn::WriteParts(std::vector<std::string_view> parts) {
  size_t total = 0;
  for (auto p : parts) total += p.size();
  // 16 KiB is the largest plaintext a single TLS record carries, so a joined payload up to that
  // size fits in one record.
  if (ssl_ && total <= 16 * 1024) {
    // One TLS record instead of one per piece.
    std::string joined;
    joined.reserve(total);
    for (auto p : parts) joined.append(p);
    co_return co_await Write(joined);
  }
  if (!ssl_) {
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(parts.size());
    for (auto p : parts) {
      if (!p.empty()) bufs.emplace_back(p.data(), p.size());
    }
    while (total > 0) {
      if (!socket_.is_open()) co_return asio::error::bad_descriptor;
      Pending pend(*this);
      auto [ec, w] = co_await socket_.async_write_some(bufs, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return timed_out_ ? error_code(asio::error::timed_out) : ec;
      total -= w;
      // Drop what was written.
      while (w > 0 && !bufs.empty()) {
        if (w >= bufs.front().size()) {
          w -= bufs.front().size();
          bufs.erase(bufs.begin());
        } else {
          bufs.front() += w;
          w = 0;
        }
      }
    }
    co_return kNoError;
  }
  for (auto p : parts) {
    if (error_code ec = co_await Write(p)) co_return ec;
  }
  co_return kNoError;
}

// Creates a server-side session over the custom BIO and runs the handshake. Buffered bytes become
// the BIO's prefix and in_ is emptied, so afterwards buffered() holds only decrypted data.
asio::awaitable<error_code> Conn::TlsAccept(SSL_CTX* ctx, const TlsIdentity& identity) {
  ssl_ = SSL_new(ctx);
  if (!ssl_) {
    tls_error_ = "cannot create tls session: " + OpenSslErrors();
    co_return error_code(1, TlsCategory());
  }
  bio_ = std::make_unique<BioState>();
  bio_->socket = &socket_;
  bio_->prefix.assign(buffered());
  in_.clear();
  in_pos_ = 0;
  BIO* bio = BIO_new(ConnBioMethod());
  BIO_set_data(bio, bio_.get());
  // One BIO serves both directions, and the SSL object takes ownership of it.
  SSL_set_bio(ssl_, bio, bio);
  if (SSL_use_certificate(ssl_, identity.leaf.get()) != 1 ||
      SSL_use_PrivateKey(ssl_, identity.key.get()) != 1) {
    tls_error_ = "cannot use leaf certificate: " + OpenSslErrors();
    co_return error_code(1, TlsCategory());
  }
  for (const auto& c : identity.chain) {
    if (SSL_add1_chain_cert(ssl_, c.get()) != 1) {
      tls_error_ = "cannot add chain certificate: " + OpenSslErrors();
      co_return error_code(1, TlsCategory());
    }
  }
  SSL_set_accept_state(ssl_);
  co_return co_await SslLoop([&] { return SSL_do_handshake(ssl_); });
}

// Client counterpart of TlsAccept: the same BIO setup, then the expected peer identity. An IP
// literal is matched against the certificate's IP addresses and gets no SNI. A name gets host
// checking that refuses partial-label wildcards, and is also sent as SNI.
asio::awaitable<error_code> Conn::TlsConnect(SSL_CTX* ctx, const std::string& host) {
  ssl_ = SSL_new(ctx);
  if (!ssl_) {
    tls_error_ = "cannot create tls session: " + OpenSslErrors();
    co_return error_code(1, TlsCategory());
  }
  bio_ = std::make_unique<BioState>();
  bio_->socket = &socket_;
  bio_->prefix.assign(buffered());
  in_.clear();
  in_pos_ = 0;
  BIO* bio = BIO_new(ConnBioMethod());
  BIO_set_data(bio, bio_.get());
  SSL_set_bio(ssl_, bio, bio);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  bool ok;
  if (IsIpLiteral(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
         SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
  }
  if (!ok) {
    tls_error_ = "cannot set tls host name: " + OpenSslErrors();
    co_return error_code(1, TlsCategory());
  }
  SSL_set_connect_state(ssl_);
  co_return co_await SslLoop([&] { return SSL_do_handshake(ssl_); });
}

// Reads at most one byte so that OpenSSL processes any records that have arrived. Only WANT_READ,
// meaning nothing more is there, counts as idle. A received byte, a close or an error all give
// false, and the byte is dropped.
bool Conn::ProbeIdle() {
  if (!ssl_) return true;
  char b;
  size_t n = 0;
  ERR_clear_error();
  int r = SSL_read_ex(ssl_, &b, 1, &n);
  if (r == 1) return false;
  int err = SSL_get_error(ssl_, r);
  ERR_clear_error();
  return err == SSL_ERROR_WANT_READ;
}

// close_notify is sent only after a completed handshake. Its result and queued errors are ignored,
// and the TCP half-close follows regardless.
void Conn::ShutdownSend() {
  if (ssl_ && SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void Conn::Close() {
  error_code ec;
  // Cancelling the timer stops the watchdog; errors from closing the socket are ignored.
  timer_.cancel();
  // TLS must not reach the closed socket.
  if (bio_) bio_->socket = nullptr;
  socket_.close(ec);
}

}  // namespace halvoran::mitm
