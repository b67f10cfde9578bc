// HTTP/1.x message heads, CONNECT targets, absolute URLs and chunked framing.
//
// Every parser here is a pure function over bytes that came from the network:
// it returns a value or an Error and never throws. Grammar accepted (RFC 9112,
// strict where leniency would let two parsers disagree):
//
//   request-head  = request-line *( field-line CRLF ) CRLF
//   response-head = status-line  *( field-line CRLF ) CRLF
//   request-line  = method SP request-target SP HTTP-version CRLF
//   status-line   = HTTP-version SP 3DIGIT SP [ reason-phrase ] CRLF
//                   (a status line ending right after the code is accepted)
//   method        = token
//   request-target= 1*( VCHAR / obs-text )          ; no SP, no CTL
//   HTTP-version  = "HTTP/1.0" / "HTTP/1.1" / "HTTP/2.0" (the latter only so that
//                   the HTTP/2 preface "PRI * HTTP/2.0" can be recognised)
//   field-line    = field-name ":" OWS field-value OWS
//   field-name    = token                            ; no whitespace before ':'
//   field-value   = *( VCHAR / SP / HTAB / obs-text ) ; obs-fold is rejected
//   token         = 1*tchar (RFC 9110)
// Lines end with CRLF only; a bare CR or LF anywhere is an error.
//
// Framing (RFC 9112 section 6) is decided by RequestFraming/ResponseFraming,
// which also refuse the request-smuggling shapes: Content-Length together with
// Transfer-Encoding, Content-Length values that differ or are not numbers, and
// a Transfer-Encoding whose last coding is not "chunked" on a request.
//
//   connect-target = host [ ":" port ]
//                  / IPv6address ":" port   ; unbracketed, as some clients send it
//   host           = reg-name / IPv4address / "[" IPv6address "]"
//   reg-name       = 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "!" / "$" / "&" /
//                        "'" / "(" / ")" / "*" / "+" / "," / ";" / "=" / "%" )
//   port           = 1*5DIGIT, 1..65535
//
//   absolute-url   = ( "http" / "https" ) "://" [ userinfo "@" ] connect-target
//                    [ path-abempty [ "?" query ] ] [ "#" fragment ]
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace halvoran::mitm {

// Limits on a message head. The reader enforces max_head_bytes on the bytes it
// buffers; the parsers enforce all three.
struct HeadLimits {
  size_t max_head_bytes = 64 * 1024;
  size_t max_line_bytes = 16 * 1024;
  size_t max_fields = 200;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Header fields in the order received; names keep their spelling.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // First value of the field, compared without regard to letter case.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  size_t Count(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one field (appended when absent).
  void Set(std::string_view name, std::string value);
  // Returns how many fields were removed.
  size_t Remove(std::string_view name);
  // True when a comma-separated token of any field `name` equals `token`.
  bool HasToken(std::string_view name, std::string_view token) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;  // 10, 11 or 20
  Headers headers;
};

struct ResponseHead {
  int version = 11;
  int status = 0;
  std::string reason;
  Headers headers;
};

// `head` is the whole head including the final empty line.
Result<RequestHead> ParseRequestHead(std::string_view head, const HeadLimits& limits = {});
Result<ResponseHead> ParseResponseHead(std::string_view head, const HeadLimits& limits = {});

std::string SerializeRequestHead(const RequestHead& head);
std::string SerializeResponseHead(const ResponseHead& head);
std::string_view ReasonPhrase(int status);

struct HostPort {
  std::string host;  // without brackets for IPv6 literals
  std::optional<uint16_t> port;
  bool is_ipv6 = false;

  // "host:port" with brackets around IPv6 literals; `default_port` when absent.
  std::string Authority(uint16_t default_port) const;
};

Result<HostPort> ParseConnectTarget(std::string_view target);

// True for IPv4 dotted quads and IPv6 literals (without brackets).
bool IsIpLiteral(std::string_view host);

struct AbsoluteUrl {
  std::string scheme;  // lower case
  HostPort authority;
  std::string path;  // origin-form: path and query, "/" when empty
  uint16_t Port() const;
};

Result<AbsoluteUrl> ParseAbsoluteUrl(std::string_view url);

// How a message body is delimited.
struct Framing {
  enum Kind { kNone, kLength, kChunked, kUntilClose };
  Kind kind = kNone;
  uint64_t length = 0;
};

Result<Framing> RequestFraming(const RequestHead& head);
// `request_method` is the method of the request being answered.
Result<Framing> ResponseFraming(const ResponseHead& head, std::string_view request_method);

// Incremental decoder of a chunked body. Feed it bytes as they come; it
// appends payload to `out` and reports how many input bytes it consumed. After
// done() the remaining input belongs to the next message.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(size_t max_line_bytes = 4096, size_t max_trailer_bytes = 64 * 1024)
      : max_line_(max_line_bytes), max_trailer_(max_trailer_bytes) {}

  Result<size_t> Feed(std::string_view in, std::string& out);
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataCrlf, kTrailer, kDone };
  State state_ = State::kSize;
  std::string line_;
  uint64_t remaining_ = 0;
  size_t trailer_bytes_ = 0;
  size_t max_line_;
  size_t max_trailer_;
};

}  // namespace halvoran::mitm
