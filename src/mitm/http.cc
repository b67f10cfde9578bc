/*
 * Parses and serializes HTTP/1.x message heads, stores header fields, parses CONNECT targets and
 * absolute URLs, decides how a body is framed, and decodes chunked bodies incrementally. Parsing
 * is strict: SplitLines enforces size limits and CRLF endings, and ParseFields rejects folding,
 * bad names and bad values. Framing refuses a message that carries both Content-Length and
 * Transfer-Encoding. Header lookups are linear and case-insensitive over fields kept in arrival
 * order. ChunkedDecoder keeps its state between Feed calls, so a body may arrive in pieces of any
 * size.
 */
#include "mitm/http.h"
#include "base/http_token.h"

// inet_pton and the address families, on every platform.
#include <boost/asio/detail/socket_types.hpp>

#include <algorithm>
#include <charconv>

namespace halvoran::mitm {
namespace {

// ASCII-only lowering that does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }


bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return IsHttpTokenByte(static_cast<unsigned char>(c)); });
}

// Accepts tab and every byte from space upward except DEL, including bytes above 0x7f; CR, LF and
// other control bytes are refused.
bool IsFieldValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// HTTP/2.0 is accepted here only so that the PRI line of the connection preface parses; the
// callers restrict it further.
Result<int> ParseVersion(std::string_view v) {
  if (v == "HTTP/1.1") return 11;
  if (v == "HTTP/1.0") return 10;
  if (v == "HTTP/2.0") return 20;
  return Error("unsupported http version");
}

// Splits `head` into lines (without CRLF). The head must end with an empty line.
Result<std::vector<std::string_view>> SplitLines(std::string_view head, const HeadLimits& limits) {
  if (head.size() > limits.max_head_bytes) return Error("message head too large");
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t cr = head.find('\r', pos);
    size_t lf = head.find('\n', pos);
    // Every line must end in CRLF. Example: for "GET / HTTP/1.1\n" no CR is found but an LF is, so
    // the error is a bad line ending rather than an incomplete head.
    if (cr == std::string_view::npos || lf != cr + 1) {
      return Error(cr == std::string_view::npos && lf == std::string_view::npos
                       ? "incomplete message head"
                       : "bad line ending in message head");
    }
    std::string_view line = head.substr(pos, cr - pos);
    if (line.size() > limits.max_line_bytes) return Error("header line too long");
    pos = lf + 1;
    // The empty line closes the head, and the head must end exactly there.
    if (line.empty()) {
      if (lines.empty()) return Error("empty start line");
      if (pos != head.size()) return Error("data after message head");
      return lines;
    }
    // Checked before the push, so the start line plus max_fields field lines pass. Example: with
    // max_fields 100, the 101st field line sees 101 stored lines and fails.
    if (lines.size() > limits.max_fields) return Error("too many header fields");
    lines.push_back(line);
  }
}

Status ParseFields(const std::vector<std::string_view>& lines, Headers& headers) {
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.front() == ' ' || line.front() == '\t') return Error("obsolete line folding");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error("header line without colon");
    std::string_view name = line.substr(0, colon);
    if (!IsToken(name)) return Error("bad header name");
    std::string_view value = TrimOws(line.substr(colon + 1));
    for (char c : value) {
      if (!IsFieldValueChar(static_cast<unsigned char>(c))) return Error("bad header value");
    }
    headers.Add(std::string(name), std::string(value));
  }
  return Status::Ok();
}

// At most 19 digits, so the value cannot overflow 64 bits before the range check, since nineteen
// nines are below 2^64. Leading zeros are allowed.
Result<uint64_t> ParseDecimal(std::string_view s, uint64_t max) {
  if (s.empty() || s.size() > 19) return Error("bad number");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Error("bad number");
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return Error("number out of range");
  return v;
}

// Letters, digits and the listed punctuation; percent sequences are neither decoded nor checked.
bool IsRegNameChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Content-Length values, all fields and list members; they must agree.
Result<std::optional<uint64_t>> ContentLength(const Headers& h) {
  // Example: "5, 5" yields 5, while "5, 6", or a second field saying 6, fails. Without the field
  // the optional stays empty, and values above 2^62 are refused.
  std::optional<uint64_t> len;
  for (std::string_view v : h.GetAll("Content-Length")) {
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      std::string_view part =
          TrimOws(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
      auto n = ParseDecimal(part, uint64_t{1} << 62);
      if (!n) return Error("bad content-length");
      if (len && *len != *n) return Error("differing content-length values");
      len = *n;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return len;
}

// The last transfer coding named, lower case; empty when the field is absent.
std::string LastTransferCoding(const Headers& h) {
  // Parameters after ';' are ignored and empty list members are skipped. Example: "gzip,
  // Chunked;x=1" yields "chunked".
  std::string last;
  for (std::string_view v : h.GetAll("Transfer-Encoding")) {
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      std::string_view part =
          TrimOws(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
      size_t semi = part.find(';');
      part = TrimOws(part.substr(0, semi));
      if (!part.empty()) {
        last.assign(part);
        std::transform(last.begin(), last.end(), last.begin(), Lower);
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return last;
}

}  // namespace

// Strings of different lengths never match.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Returns only the first matching field; GetAll sees repeats.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

// The views point into the stored values and become invalid when the fields change.
std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

size_t Headers::Count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) {
    return EqualsIgnoreCase(f.name, name);
  }));
}

void Headers::Add(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

// Replaces the first match's value in place, keeping its position and spelling, then removes any
// later duplicates. Appends when the name is absent.
void Headers::Set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualsIgnoreCase(f.name, name); });
  if (it == fields_.end()) {
    Add(std::string(name), std::move(value));
    return;
  }
  it->value = std::move(value);
  ++it;
  fields_.erase(std::remove_if(it, fields_.end(),
                               [&](const Field& f) { return EqualsIgnoreCase(f.name, name); }),
                fields_.end());
}

size_t Headers::Remove(std::string_view name) {
  size_t before = fields_.size();
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualsIgnoreCase(f.name, name); }),
                fields_.end());
  return before - fields_.size();
}

// Splits each matching value on commas and compares members case-insensitively. Parameters are not
// stripped, so "close;x" does not match "close".
bool Headers::HasToken(std::string_view name, std::string_view token) const {
  for (std::string_view v : GetAll(name)) {
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      std::string_view part =
          TrimOws(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
      if (EqualsIgnoreCase(part, token)) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

// The request line must be exactly three parts separated by single spaces. Example: "GET  /
// HTTP/1.1", with two spaces, finds a third space and fails.
Result<RequestHead> ParseRequestHead(std::string_view head, const HeadLimits& limits) {
  auto lines = SplitLines(head, limits);
  if (!lines) return lines.error();
  std::string_view start = (*lines)[0];
  size_t sp1 = start.find(' ');
  if (sp1 == std::string_view::npos) return Error("malformed request line");
  size_t sp2 = start.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || start.find(' ', sp2 + 1) != std::string_view::npos) {
    return Error("malformed request line");
  }
  RequestHead out;
  std::string_view method = start.substr(0, sp1);
  std::string_view target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!IsToken(method)) return Error("bad request method");
  if (target.empty()) return Error("empty request target");
  // Control bytes, space and DEL are refused in the target; its form is not checked here.
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return Error("bad request target");
  }
  auto version = ParseVersion(start.substr(sp2 + 1));
  if (!version) return version.error();
  // HTTP/2.0 is allowed only for the PRI method of the connection preface.
  if (*version == 20 && method != "PRI") return Error("unsupported http version");
  out.method.assign(method);
  out.target.assign(target);
  out.version = *version;
  if (Status s = ParseFields(*lines, out.headers); !s) return s.error();
  return out;
}

Result<ResponseHead> ParseResponseHead(std::string_view head, const HeadLimits& limits) {
  auto lines = SplitLines(head, limits);
  if (!lines) return lines.error();
  std::string_view start = (*lines)[0];
  // Status line layout: 8 version bytes, a space, three digits, then optionally a space and a
  // reason. Example: in "HTTP/1.1 200 OK" the code sits at 9 to 11 and the reason "OK" starts at
  // 13.
  if (start.size() < 12 || start[8] != ' ') return Error("malformed status line");
  auto version = ParseVersion(start.substr(0, 8));
  if (!version || *version == 20) return Error("unsupported http version");
  std::string_view code = start.substr(9, 3);
  auto status = ParseDecimal(code, 999);
  // Codes 100 to 999 pass; three digits and the 999 limit bound them.
  if (!status || *status < 100) return Error("bad status code");
  // "HTTP/1.1 200" with no reason is allowed; "HTTP/1.1 2000" is not.
  if (start.size() > 12 && start[12] != ' ') return Error("malformed status line");
  ResponseHead out;
  out.version = *version;
  out.status = static_cast<int>(*status);
  // A single space after the code leaves the reason empty.
  if (start.size() > 13) {
    std::string_view reason = start.substr(13);
    for (char c : reason) {
      if (!IsFieldValueChar(static_cast<unsigned char>(c))) return Error("bad reason phrase");
    }
    out.reason.assign(reason);
  }
  if (Status s = ParseFields(*lines, out.headers); !s) return s.error();
  return out;
}

namespace {
// Fields are written in stored order and spelling, followed by the blank line that ends the head.
void AppendFields(std::string& out, const Headers& h) {
  for (const auto& f : h.fields()) {
    out.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  out.append("\r\n");
}
// Any version other than 10, including 20, is written as HTTP/1.1.
const char* VersionText(int v) { return v == 10 ? "HTTP/1.0" : "HTTP/1.1"; }
}  // namespace

std::string SerializeRequestHead(const RequestHead& head) {
  std::string out;
  out.reserve(256);
  out.append(head.method).append(" ").append(head.target).append(" ");
  out.append(VersionText(head.version)).append("\r\n");
  AppendFields(out, head.headers);
  return out;
}

std::string SerializeResponseHead(const ResponseHead& head) {
  std::string out;
  out.reserve(256);
  out.append(VersionText(head.version)).append(" ").append(std::to_string(head.status));
  // An empty reason becomes the standard phrase, or "Unknown" for codes not listed.
  out.append(" ").append(head.reason.empty() ? ReasonPhrase(head.status) : head.reason);
  out.append("\r\n");
  AppendFields(out, head.headers);
  return out;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// IPv6 hosts get brackets. The port is always written, falling back to default_port.
std::string HostPort::Authority(uint16_t default_port) const {
  std::string out;
  if (is_ipv6) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(std::to_string(port.value_or(default_port)));
  return out;
}

// Accepts dotted IPv4 or textual IPv6 as inet_pton parses them, without brackets; the copy
// supplies the terminating NUL inet_pton needs. Input over 64 bytes is refused before parsing.
bool IsIpLiteral(std::string_view host) {
  if (host.empty() || host.size() > 64) return false;
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Handles three forms: bracketed IPv6 with an optional port, bare IPv6 with a required port, and a
// host name or IPv4 address with an optional port. A port must be 1 to 65535.
Result<HostPort> ParseConnectTarget(std::string_view target) {
  HostPort out;
  std::string_view rest;
  // Example: "[::1]:8443" gives host "::1", is_ipv6 and port 8443.
  if (!target.empty() && target.front() == '[') {
    size_t close = target.find(']');
    if (close == std::string_view::npos) return Error("unterminated ipv6 literal");
    std::string_view v6 = target.substr(1, close - 1);
    std::string tmp(v6);
    unsigned char buf[16];
    if (v6.empty() || v6.size() > 45 || inet_pton(AF_INET6, tmp.c_str(), buf) != 1) {
      return Error("bad ipv6 literal");
    }
    out.host = std::move(tmp);
    out.is_ipv6 = true;
    rest = target.substr(close + 1);
  } else if (std::count(target.begin(), target.end(), ':') > 1) {
    // An IPv6 literal without brackets, as some clients send it in CONNECT:
    // the port is required and is the last group.
    size_t colon = target.rfind(':');
    // Example: "2001:db8::1:443" yields host "2001:db8::1" and port 443.
    std::string v6(target.substr(0, colon));
    unsigned char buf[16];
    if (v6.size() > 45 || inet_pton(AF_INET6, v6.c_str(), buf) != 1) {
      return Error("bad ipv6 literal");
    }
    out.host = std::move(v6);
    out.is_ipv6 = true;
    rest = target.substr(colon);
  } else {
    size_t colon = target.find(':');
    std::string_view host = target.substr(0, colon);
    if (host.empty()) return Error("empty host");
    if (host.size() > 253) return Error("host name too long");
    for (char c : host) {
      if (!IsRegNameChar(c)) return Error("bad host name");
    }
    out.host.assign(host);
    // Without a colon there is no port. A trailing colon leaves rest as ":", which the port check
    // refuses.
    rest = colon == std::string_view::npos ? std::string_view() : target.substr(colon);
  }
  if (!rest.empty()) {
    // A length of 2 to 6 means one to five digits after the colon.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return Error("bad port");
    auto port = ParseDecimal(rest.substr(1), 65535);
    if (!port || *port == 0) return Error("bad port");
    out.port = static_cast<uint16_t>(*port);
  }
  return out;
}

uint16_t AbsoluteUrl::Port() const {
  // The scheme supplies the port when the authority names none.
  return authority.port.value_or(scheme == "https" ? uint16_t{443} : uint16_t{80});
}

Result<AbsoluteUrl> ParseAbsoluteUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Error("not an absolute url");
  AbsoluteUrl out;
  out.scheme.assign(url.substr(0, sep));
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(), Lower);
  if (out.scheme != "http" && out.scheme != "https") return Error("unsupported url scheme");
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  auto hp = ParseConnectTarget(authority);
  if (!hp) return Error::Wrap("bad url authority", hp.error());
  out.authority = std::move(*hp);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  size_t hash = path.find('#');
  if (hash != std::string_view::npos) path = path.substr(0, hash);
  if (path.empty() || path.front() != '/') out.path = "/";
  out.path.append(path);
  return out;
}

// Transfer-Encoding must end in chunked, and is refused in HTTP/1.0 requests. Without either
// header, or with length 0, the request has no body.
Result<Framing> RequestFraming(const RequestHead& head) {
  bool has_te = head.headers.Has("Transfer-Encoding");
  auto len = ContentLength(head.headers);
  if (!len) return len.error();
  if (has_te && len->has_value()) return Error("both content-length and transfer-encoding");
  if (has_te) {
    if (head.version == 10) return Error("transfer-encoding in an http/1.0 request");
    if (LastTransferCoding(head.headers) != "chunked")
      return Error("unsupported transfer-encoding");
    return Framing{Framing::kChunked, 0};
  }
  if (len->has_value() && **len > 0) return Framing{Framing::kLength, **len};
  return Framing{Framing::kNone, 0};
}

// The order matters: the conflicting-headers check comes first, then methods and statuses that
// never carry a body, then chunked, then length. A non-chunked Transfer-Encoding, or no framing at
// all, means the body runs until the connection closes.
Result<Framing> ResponseFraming(const ResponseHead& head, std::string_view request_method) {
  bool has_te = head.headers.Has("Transfer-Encoding");
  auto len = ContentLength(head.headers);
  if (!len) return len.error();
  if (has_te && len->has_value()) return Error("both content-length and transfer-encoding");
  if (request_method == "HEAD" || (head.status >= 100 && head.status < 200) || head.status == 204 ||
      head.status == 304) {
    return Framing{Framing::kNone, 0};
  }
  // A successful CONNECT response starts a tunnel, so no body follows.
  if (request_method == "CONNECT" && head.status >= 200 && head.status < 300) {
    return Framing{Framing::kNone, 0};
  }
  if (has_te) {
    if (LastTransferCoding(head.headers) == "chunked") return Framing{Framing::kChunked, 0};
    return Framing{Framing::kUntilClose, 0};
  }
  if (len->has_value()) {
    return **len > 0 ? Framing{Framing::kLength, **len} : Framing{Framing::kNone, 0};
  }
  return Framing{Framing::kUntilClose, 0};
}

// Uses as much of in as it can, appending decoded data to out, and returns the number of bytes
// used. It stops right after the final trailer line, so bytes past the body stay with the caller.
// Lines split across calls are reassembled in line_.
Result<size_t> ChunkedDecoder::Feed(std::string_view in, std::string& out) {
  size_t pos = 0;
  while (pos < in.size() && state_ != State::kDone) {
    switch (state_) {
      case State::kSize: {
        size_t lf = in.find('\n', pos);
        // Takes input up to and including the LF, or all of it when no LF has arrived yet.
        size_t take = (lf == std::string_view::npos ? in.size() : lf + 1) - pos;
        if (line_.size() + take > max_line_) return Error("chunk size line too long");
        line_.append(in.substr(pos, take));
        pos += take;
        if (lf == std::string_view::npos) break;
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r')
          return Error("bad chunk line ending");
        std::string_view size = std::string_view(line_).substr(0, line_.size() - 2);
        size = size.substr(0, size.find(';'));
        while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
        // 15 hex digits cap a chunk below 2^60, and from_chars must use every character. Example:
        // "1A ;x" trims to "1A" and gives 26, but a leading space fails.
        if (size.empty() || size.size() > 15) return Error("bad chunk size");
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
        if (ec != std::errc() || p != size.data() + size.size()) return Error("bad chunk size");
        line_.clear();
        remaining_ = n;
        state_ = n == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kData: {
        // Takes whichever is smaller: what remains of this chunk or what remains of the input.
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - pos));
        out.append(in.substr(pos, take));
        pos += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::kDataCrlf;
        break;
      }
      case State::kDataCrlf: {
        // The CRLF after the data is collected byte by byte, so it may be split across calls.
        line_.push_back(in[pos++]);
        if (line_.size() == 2) {
          if (line_ != "\r\n") return Error("missing chunk terminator");
          line_.clear();
          state_ = State::kSize;
        }
        break;
      }
      case State::kTrailer: {
        size_t lf = in.find('\n', pos);
        size_t take = (lf == std::string_view::npos ? in.size() : lf + 1) - pos;
        // trailer_bytes_ limits the whole trailer, and max_line_ limits each line.
        trailer_bytes_ += take;
        if (trailer_bytes_ > max_trailer_ || line_.size() + take > max_line_) {
          return Error("chunked trailer too large");
        }
        line_.append(in.substr(pos, take));
        pos += take;
        if (lf == std::string_view::npos) break;
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r')
          return Error("bad trailer line ending");
        // A bare CRLF ends the trailer. Trailer fields are checked only for size and line ending,
        // and are not returned.
        bool last = line_.size() == 2;
        line_.clear();
        if (last) state_ = State::kDone;
        break;
      }
      case State::kDone:
        break;
    }
  }
  return pos;
}

}  // namespace halvoran::mitm
