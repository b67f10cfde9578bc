// Reads the server name (SNI) from the first bytes a TLS client sends.
//
// Grammar (RFC 8446 sections 4.1.2 and 5.1, RFC 6066 section 3), all
// integers big-endian:
//
//   stream      = record+                     ; until the ClientHello is whole
//   record      = %x16 %x03 minor(0..4) length(2) fragment
//                                             ; 1 <= length <= 16384
//   handshake   = fragments joined in order
//               = %x01 length(3) client_hello ; length <= kMaxClientHelloLength
//   client_hello = version(2, major %x03) random(32)
//                  session_id<0..32>(1) cipher_suites<2..2^16-2>(2, even)
//                  compression<1..255>(1) [ extensions<0..2^16-1>(2) ]
//   extension   = type(2) data<0..2^16-1>(2)  ; extensions fill their block
//   server_name = type %x0000, data = server_name_list<1..2^16-1>(2)
//   server_name_list = ( name_type(1) host_name<1..2^16-1>(2) )+
//
// The server name is the host_name entry (name_type 0) of the server_name
// extension. It must be 1 to 255 bytes of letters, digits, '.', '-', '_' and
// ':' (the last for IPv6 literals, which some clients send): the name becomes
// a CONNECT target, a URL host and a certificate name, so anything else is
// refused. Two server_name extensions, two host_name entries, or bytes after
// the extensions are malformed.
//
// The parser is pure and bounded: it looks at no byte past the end of the
// ClientHello message, keeps at most kMaxClientHelloLength bytes of it, and
// tells a prefix of a ClientHello (kNeedMore, with the total byte count to
// wait for) from bytes that can never become one (kNotTLS, kMalformed,
// kTooLarge). Bytes that follow the ClientHello are not looked at.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace halvoran::clienthello {

inline constexpr size_t kMaxRecordLength = 16384;
inline constexpr size_t kMaxClientHelloLength = 65536;
inline constexpr size_t kMaxServerNameLength = 255;

enum class Outcome {
  kServerName,    // a whole ClientHello with a server name
  kNoServerName,  // a whole ClientHello without one
  kNeedMore,      // a prefix of what may still become a ClientHello
  kNotTLS,        // the first bytes are not a TLS handshake record
  kMalformed,     // TLS handshake records that hold no valid ClientHello
  kTooLarge,      // a ClientHello longer than kMaxClientHelloLength
};

std::string_view OutcomeName(Outcome outcome);

struct ParseResult {
  Outcome outcome = Outcome::kNeedMore;
  // kServerName: the name as the client sent it.
  std::string server_name;
  // kServerName, kNoServerName: bytes of the records that carried the
  // ClientHello. kNeedMore: the total input length to wait for before
  // parsing again (more may be needed after that).
  size_t length = 0;
  // kNotTLS, kMalformed, kTooLarge: what was wrong, a fixed lower-case text.
  std::string reason;

  bool done() const { return outcome != Outcome::kNeedMore; }
  // The outcome as an error value: "tls: <reason>" for the three failures,
  // "tls: incomplete ClientHello" for kNeedMore; empty for the other two.
  Error ToError() const;
};

// Parses the bytes read so far from the start of a connection.
ParseResult ParseClientHello(std::string_view data);

}  // namespace halvoran::clienthello
