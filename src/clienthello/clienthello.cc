/*
 * Turns the bytes read so far on a connection into a ParseResult. ParseClientHello walks whole TLS
 * records from the start, checking each record header and the handshake header as soon as their
 * bytes exist, and joins record fragments until the ClientHello message is whole. It then hands
 * the message body to parseBody, which steps over the fixed fields with the bounds-checked Reader
 * and, on finding the server_name extension, calls parseServerName to pick out and check the host
 * name. Short input yields kNeedMore with a byte count, so a caller reads more and calls again
 * with the longer prefix.
 */
#include "clienthello/clienthello.h"

#include <cstdint>

namespace halvoran::clienthello {

namespace {

constexpr uint8_t kHandshakeRecord = 0x16;
constexpr uint8_t kClientHello = 0x01;
constexpr uint16_t kServerNameExtension = 0x0000;
constexpr uint8_t kHostName = 0x00;

uint8_t u8(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }
// Big-endian reads with no bounds check: the caller must already know that i+1 (u16) or i+2 (u24)
// lies inside s. For example, bytes 01 02 give 258.
size_t u16(std::string_view s, size_t i) { return (size_t{u8(s, i)} << 8) | u8(s, i + 1); }
size_t u24(std::string_view s, size_t i) {
  return (size_t{u8(s, i)} << 16) | (size_t{u8(s, i + 1)} << 8) | u8(s, i + 2);
}

ParseResult fail(Outcome outcome, std::string reason) {
  ParseResult r;
  r.outcome = outcome;
  r.reason = std::move(reason);
  return r;
}

ParseResult malformed(std::string_view what) {
  return fail(Outcome::kMalformed, "malformed ClientHello: " + std::string(what));
}

// The length here is a total counted from the start of the input, not the number of bytes still
// missing.
ParseResult needMore(size_t total) {
  ParseResult r;
  r.outcome = Outcome::kNeedMore;
  r.length = total;
  return r;
}

// A cursor over the ClientHello body that refuses to read past its end.
class Reader {
 public:
  // Each read checks left() first and returns false without moving, so a failed read leaves the
  // position unchanged.
  explicit Reader(std::string_view s) : s_(s) {}
  size_t left() const { return s_.size() - pos_; }
  bool skip(size_t n) {
    if (left() < n) return false;
    pos_ += n;
    return true;
  }
  bool read8(size_t& v) {
    if (left() < 1) return false;
    v = u8(s_, pos_);
    pos_ += 1;
    return true;
  }
  bool read16(size_t& v) {
    if (left() < 2) return false;
    v = u16(s_, pos_);
    pos_ += 2;
    return true;
  }
  bool bytes(size_t n, std::string_view& out) {
    if (left() < n) return false;
    out = s_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool validServerName(std::string_view name) {
  if (name.empty() || name.size() > kMaxServerNameLength) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The server_name extension's data. Sets `name` to the host_name entry.
ParseResult parseServerName(std::string_view data, std::string& name) {
  Reader r(data);
  size_t list_len = 0;
  // The two-byte list length must be nonzero and cover exactly the rest of the extension data. For
  // example, 00 05 followed by 5 bytes passes, but followed by 6 bytes it fails.
  if (!r.read16(list_len) || list_len != r.left() || list_len == 0) {
    return malformed("bad server name list length");
  }
  bool found = false;
  while (r.left() > 0) {
    size_t type = 0;
    size_t len = 0;
    std::string_view entry;
    if (!r.read8(type) || !r.read16(len) || !r.bytes(len, entry)) {
      return malformed("bad server name entry length");
    }
    // Entries of other name types are skipped, but only after the read above has checked their
    // lengths.
    if (type != kHostName) continue;
    if (found) return malformed("more than one host name");
    if (!validServerName(entry)) return malformed("invalid server name");
    name.assign(entry);
    found = true;
  }
  // The outcome of this value carries no meaning: parseBody looks only for kMalformed and at
  // whether name was filled.
  return ParseResult{};
}

// The handshake message body (after type and length).
ParseResult parseBody(std::string_view body, size_t consumed) {
  Reader r(body);
  size_t version = 0;
  if (!r.read16(version)) return malformed("truncated version");
  // Only the major byte is checked, so any 0x03xx version passes.
  if ((version >> 8) != 0x03) return malformed("unsupported version");
  if (!r.skip(32)) return malformed("truncated random");
  size_t n = 0;
  if (!r.read8(n) || n > 32 || !r.skip(n)) return malformed("bad session id");
  // Cipher suites are two bytes each, so the length must be even and at least 2.
  if (!r.read16(n) || n < 2 || n % 2 != 0 || !r.skip(n)) return malformed("bad cipher suites");
  if (!r.read8(n) || n < 1 || !r.skip(n)) return malformed("bad compression methods");

  ParseResult result;
  result.outcome = Outcome::kNoServerName;
  result.length = consumed;
  // A body that ends right after the compression methods is a whole ClientHello. The length
  // reported is the record bytes consumed, not the message length.
  if (r.left() == 0) return result;  // no extensions at all

  size_t ext_len = 0;
  // The extensions block must fill the rest of the body exactly, so any byte after it makes the
  // message malformed.
  if (!r.read16(ext_len) || ext_len != r.left()) return malformed("bad extensions length");
  bool seen = false;
  while (r.left() > 0) {
    size_t type = 0;
    size_t len = 0;
    std::string_view data;
    if (!r.read16(type) || !r.read16(len) || !r.bytes(len, data)) {
      return malformed("bad extension length");
    }
    if (type != kServerNameExtension) continue;
    if (seen) return malformed("more than one server name extension");
    seen = true;
    std::string name;
    ParseResult sn = parseServerName(data, name);
    if (sn.outcome == Outcome::kMalformed) return sn;
    // The name stays empty when the list held no host_name entry, and the outcome then stays
    // kNoServerName.
    if (!name.empty()) {
      result.outcome = Outcome::kServerName;
      result.server_name = std::move(name);
    }
  }
  return result;
}

}  // namespace

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kServerName:
      return "server name";
    case Outcome::kNoServerName:
      return "no server name";
    case Outcome::kNeedMore:
      return "need more";
    case Outcome::kNotTLS:
      return "not TLS";
    case Outcome::kMalformed:
      return "malformed";
    case Outcome::kTooLarge:
      return "too large";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

Error ParseResult::ToError() const {
  switch (outcome) {
    case Outcome::kNeedMore:
      return Error("tls: incomplete ClientHello");
    case Outcome::kNotTLS:
    case Outcome::kMalformed:
    case Outcome::kTooLarge:
      return Error("tls: " + reason);
    case Outcome::kServerName:
    case Outcome::kNoServerName:
      break;
  }
  return Error();
}

ParseResult ParseClientHello(std::string_view data) {
  // The handshake message, joined from the fragments of whole records.
  std::string handshake;
  size_t pos = 0;
  for (;;) {
    // A failure in the first record means the input never looked like TLS (kNotTLS). In a later
    // record, the same failure is kMalformed.
    const bool first = pos == 0;
    std::string_view rest = data.substr(pos);
    // Check what the record header shows before asking for more.
    if (rest.size() >= 1 && u8(rest, 0) != kHandshakeRecord) {
      if (first) return fail(Outcome::kNotTLS, "first record is not a TLS handshake");
      return malformed("unexpected record type");
    }
    // The second byte must be 3 and the third at most 4, checked before the length arrives. For
    // example, 16 03 05 fails at once.
    if (rest.size() >= 3 && (u8(rest, 1) != 0x03 || u8(rest, 2) > 0x04)) {
      if (first) return fail(Outcome::kNotTLS, "first record is not a TLS handshake");
      return malformed("bad record version");
    }
    // Asks for the whole five-byte record header. With pos 0 and 3 bytes in hand, length is 5.
    if (rest.size() < 5) return needMore(pos + 5);
    size_t len = u16(rest, 3);
    if (len == 0) return malformed("empty handshake record");
    if (len > kMaxRecordLength) return malformed("record too long");

    // Look at the handshake header as far as it is there, so that a wrong
    // message type or a huge length fails without waiting for the record.
    std::string_view fragment = rest.substr(5, len);
    // head holds up to four handshake bytes, taken from the joined buffer plus the start of this
    // fragment. For example, if the first record carried 2 bytes, 2 more come from this one.
    std::string head = handshake.size() >= 4 ? handshake.substr(0, 4)
                                             : handshake + std::string(fragment.substr(0, 4));
    if (head.size() >= 1 && u8(head, 0) != kClientHello) {
      return malformed("first handshake message is not a ClientHello");
    }
    if (head.size() >= 4 && u24(head, 1) > kMaxClientHelloLength) {
      return fail(Outcome::kTooLarge,
                  "ClientHello longer than " + std::to_string(kMaxClientHelloLength) + " bytes");
    }
    // A record is used only once it is whole. At pos 0 with len 100 and only 50 fragment bytes
    // present, this asks for 105.
    if (fragment.size() < len) return needMore(pos + 5 + len);

    pos += 5 + len;
    if (handshake.size() + fragment.size() > 4 + kMaxClientHelloLength) {
      // Only what the message needs is kept; a record may carry more.
      size_t keep = 4 + kMaxClientHelloLength - handshake.size();
      handshake.append(fragment.substr(0, keep));
    } else {
      handshake.append(fragment);
    }
    // The type and length take four bytes, and the message may span records, so reading continues
    // until the header and then the whole body are joined.
    if (handshake.size() < 4) continue;
    size_t msg_len = u24(handshake, 1);
    if (handshake.size() < 4 + msg_len) continue;
    // pos counts every record byte consumed, including any extra bytes in the last record beyond
    // the message.
    return parseBody(std::string_view(handshake).substr(4, msg_len), pos);
  }
}

}  // namespace halvoran::clienthello
