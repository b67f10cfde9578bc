// One TCP connection of the engine, plain or TLS, with an input buffer.
//
// TLS runs OpenSSL directly over the socket through a small BIO that first
// hands out bytes already read from the connection (a CONNECT client that
// sent its ClientHello early, or bytes replayed after sniffing) and then reads
// the socket without blocking; the coroutine waits for readiness instead.
// With SSL_MODE_RELEASE_BUFFERS an idle connection keeps no record buffers.
//
// A watchdog closes the connection when an operation has waited longer than
// the timeout without progress. It only runs while an operation is pending,
// so a connection waiting on another party (a handler, an upstream) is not
// timed out for that. The same watchdog enforces an optional deadline.
//
// A Conn is owned through shared_ptr and used from one thread at a time (the
// engine pins each connection to one io_context).
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mitm/tls.h"

namespace halvoran::mitm {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(tcp::socket socket);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  tcp::socket& socket() { return socket_; }
  bool is_open() const { return socket_.is_open(); }
  bool is_tls() const { return ssl_ != nullptr; }
  bool timed_out() const { return timed_out_; }
  // Text of the last TLS failure (verification result or OpenSSL reason).
  const std::string& tls_error() const { return tls_error_; }

  // Inactivity limit for pending operations; zero disables the watchdog.
  void SetTimeout(std::chrono::steady_clock::duration timeout) { timeout_ = timeout; }
  // A point in time by which the pending operations must be done, however
  // busy the peer is. When it passes, they fail with asio::error::timed_out
  // but, unlike an inactivity time-out, the connection stays open (for an
  // answer such as 408); the deadline is then cleared. time_point::max()
  // (the default) sets none.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);

  // Bytes received and not yet consumed.
  std::string_view buffered() const { return std::string_view(in_).substr(in_pos_); }
  void Consume(size_t n);
  // Puts `bytes` in front of whatever is buffered (replayed input).
  void Unread(std::string_view bytes);
  // Frees the input buffer's memory when nothing is buffered.
  void Trim();

  // Appends up to `max` bytes from the connection to the buffer. Returns
  // asio::error::eof at the end of the stream.
  asio::awaitable<error_code> Fill(size_t max = 16 * 1024);

  asio::awaitable<error_code> Write(std::string_view data);
  // Writes the pieces in order (gathered; one TLS record when small).
  template <typename... P>
  asio::awaitable<error_code> WriteV(const P&... parts) {
    return WriteParts(std::vector<std::string_view>{std::string_view(parts)...});
  }
  asio::awaitable<error_code> WriteParts(std::vector<std::string_view> parts);

  // Becomes the TLS server (intercepted client) presenting `identity`; any
  // buffered bytes are fed to TLS first.
  asio::awaitable<error_code> TlsAccept(SSL_CTX* ctx, const TlsIdentity& identity);
  // Becomes a TLS client of `host` (DNS name or IP literal), with SNI for
  // names and verification of the chain and the host.
  asio::awaitable<error_code> TlsConnect(SSL_CTX* ctx, const std::string& host);

  // Waits until the socket is readable (plain connections).
  asio::awaitable<error_code> WaitReadable();
  // Reads without waiting; would_block when nothing is there (plain only).
  size_t ReadAvailable(char* out, size_t n, error_code& ec);

  // For an idle TLS connection: processes whatever the peer sent (such as
  // session tickets) and tells whether the connection can still carry a
  // request (no application data, no close).
  bool ProbeIdle();

  // Ends the sending direction (TLS: close_notify, then TCP half-close).
  void ShutdownSend();
  void Close();

  // State of the BIO that connects TLS to the socket.
  struct BioState;

 private:
  struct Pending;
  template <typename Op>
  asio::awaitable<error_code> SslLoop(Op op);
  asio::awaitable<error_code> WaitFor(tcp::socket::wait_type type);
  void Begin();
  void End();
  void Arm(std::chrono::steady_clock::time_point at);
  void OnTimer();
  // When the watchdog must look next: the inactivity limit or the deadline.
  std::chrono::steady_clock::time_point NextCheck() const;
  void ArmFor(std::chrono::steady_clock::time_point at);
  error_code SslFailure(int ret, int err, const char* what);

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration timeout_{};
  std::chrono::steady_clock::time_point last_{};
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  int pending_ = 0;
  bool armed_ = false;
  bool timed_out_ = false;

  std::string in_;
  size_t in_pos_ = 0;

  SSL* ssl_ = nullptr;
  std::unique_ptr<BioState> bio_;
  std::string tls_error_;
};

// The error a TLS operation reports; its message names the TLS failure.
const boost::system::error_category& TlsCategory();

}  // namespace halvoran::mitm
