/*
 * Tests cover the HTTP/1.x message-head parsers, body-framing decisions, CONNECT-target and
 * absolute-URL parsing, the chunked body decoder and the header multimap. Most tests are
 * table-driven: each row goes through a parser, and the test compares ok() and, for expected
 * failures, the exact error message text. The framing tests parse a head first and hand it to
 * RequestFraming or ResponseFraming, so every head must parse before its framing is judged. The
 * chunked tests rely on Feed keeping its state between calls, so input may arrive in any split.
 */
#include "mitm/http.h"

#include <gtest/gtest.h>

#include <string>

namespace halvoran::mitm {
namespace {

// name labels each failure in the test output. error defaults to empty and is compared only for
// rows that expect rejection.
struct HeadCase {
  const char* name;
  std::string head;
  bool ok;
  const char* error = "";
};

TEST(ParseRequestHead, AcceptsAndRejects) {
  // PRI with HTTP/2.0 is accepted but GET with HTTP/2.0 is refused, so version 2.0 passes only
  // with that method. The NUL row builds std::string with an explicit length of 26 because a plain
  // literal would be cut at the embedded NUL.
  const HeadCase cases[] = {
      {"absolute form", "GET http://a.example/x?y HTTP/1.1\r\nHost: a.example\r\n\r\n", true},
      {"origin form", "GET / HTTP/1.0\r\n\r\n", true},
      {"connect", "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n", true},
      {"h2 preface", "PRI * HTTP/2.0\r\n\r\n", true},
      {"h2 version with other method", "GET / HTTP/2.0\r\n\r\n", false, "unsupported http version"},
      {"value ows trimmed", "GET / HTTP/1.1\r\nX-A: \t v \t\r\n\r\n", true},
      {"bare lf", "GET / HTTP/1.1\nHost: a\r\n\r\n", false, "bad line ending in message head"},
      {"bare cr in value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", false,
       "bad line ending in message head"},
      {"obs fold", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false, "obsolete line folding"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", false, "bad header name"},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", false, "header line without colon"},
      {"double space", "GET  / HTTP/1.1\r\n\r\n", false, "malformed request line"},
      {"missing version", "GET /\r\n\r\n", false, "malformed request line"},
      {"http/0.9", "GET / HTTP/0.9\r\n\r\n", false, "unsupported http version"},
      {"control in target", "GET /\x01 HTTP/1.1\r\n\r\n", false, "bad request target"},
      {"nul in value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), false,
       "bad header value"},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", false, "bad request method"},
      {"incomplete", "GET / HTTP/1.1\r\nHost: a\r\n", false, "incomplete message head"},
      {"trailing data", "GET / HTTP/1.1\r\n\r\nX", false, "data after message head"},
      {"empty", "\r\n", false, "empty start line"},
  };
  // The message is compared only when both the row and the result are failures. A mismatch in ok()
  // is already reported by the line above, and a success holds no error to read.
  for (const auto& c : cases) {
    auto r = ParseRequestHead(c.head);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// Fields keep their input order and spelling, and lookups ignore case, so GetAll returns both the
// X-A and x-a values. The version is held as 11 for HTTP/1.1. An empty value parses as "", and
// serialization writes "Empty: " with a space, so the round trip is not byte-identical to the
// input.
TEST(ParseRequestHead, KeepsFieldsInOrder) {
  auto r = ParseRequestHead(
      "POST http://a.example:8080/p HTTP/1.1\r\nHost: a\r\nX-A: 1\r\nx-a: 2\r\nEmpty:\r\n\r\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->target, "http://a.example:8080/p");
  EXPECT_EQ(r->version, 11);
  ASSERT_EQ(r->headers.size(), 4u);
  EXPECT_EQ(r->headers.GetAll("X-A"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(r->headers.Get("empty").value(), "");
  EXPECT_EQ(
      SerializeRequestHead(*r),
      "POST http://a.example:8080/p HTTP/1.1\r\nHost: a\r\nX-A: 1\r\nx-a: 2\r\nEmpty: \r\n\r\n");
}

// Each head trips exactly one limit. The request line is 5+80+9 = 94 bytes, over 64. Four fields
// exceed max_fields 3. The third head has ten 24-byte field lines plus the 16-byte request line
// and the final CRLF, 258 bytes in all, over 200. Each of its lines is under 64 bytes, and
// max_fields is raised to 100 first so the field count does not fail earlier.
TEST(ParseRequestHead, EnforcesLimits) {
  HeadLimits limits;
  limits.max_line_bytes = 64;
  limits.max_fields = 3;
  limits.max_head_bytes = 200;
  EXPECT_EQ(ParseRequestHead("GET /" + std::string(80, 'a') + " HTTP/1.1\r\n\r\n", limits)
                .error()
                .message(),
            "header line too long");
  EXPECT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\n\r\n", limits)
                .error()
                .message(),
            "too many header fields");
  std::string big = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 10; ++i) big += "X-Field-" + std::to_string(i) + ": value value\r\n";
  big += "\r\n";
  limits.max_fields = 100;
  EXPECT_EQ(ParseRequestHead(big, limits).error().message(), "message head too large");
}

// A status code must be exactly three digits and at least 100. The reason phrase may be absent or
// empty. Only HTTP/1.x versions pass, and a non-HTTP prefix is a malformed line.
TEST(ParseResponseHead, StatusLines) {
  const HeadCase cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"no reason", "HTTP/1.1 204\r\n\r\n", true},
      {"empty reason", "HTTP/1.0 404 \r\n\r\n", true},
      {"two digit", "HTTP/1.1 20 OK\r\n\r\n", false, "bad status code"},
      {"letters", "HTTP/1.1 2x0 OK\r\n\r\n", false, "bad status code"},
      {"below 100", "HTTP/1.1 099 X\r\n\r\n", false, "bad status code"},
      {"h2", "HTTP/2.0 200 OK\r\n\r\n", false, "unsupported http version"},
      {"junk", "ICY 200 OK\r\n\r\n", false, "malformed status line"},
  };
  for (const auto& c : cases) {
    auto r = ParseResponseHead(c.head);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// Content-Length 0 yields kNone, the same as no body field. Identical lengths fold into one,
// whether given as repeated fields or as a comma list, while differing ones fail. Content-Length
// with Transfer-Encoding fails in either order. Lengths take only plain decimal digits. Chunked
// must be the last coding, and xchunked is not taken as chunked.
TEST(Framing, RequestsAndSmuggling) {
  struct Case {
    std::string fields;
    bool ok;
    Framing::Kind kind;
    uint64_t length;
    const char* error;
  } cases[] = {
      {"", true, Framing::kNone, 0, ""},
      {"Content-Length: 10\r\n", true, Framing::kLength, 10, ""},
      {"Content-Length: 0\r\n", true, Framing::kNone, 0, ""},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", true, Framing::kLength, 5, ""},
      {"Content-Length: 5, 5\r\n", true, Framing::kLength, 5, ""},
      {"Transfer-Encoding: chunked\r\n", true, Framing::kChunked, 0, ""},
      {"Transfer-Encoding: gzip, chunked\r\n", true, Framing::kChunked, 0, ""},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", false, Framing::kNone, 0,
       "differing content-length values"},
      {"Content-Length: 5, 6\r\n", false, Framing::kNone, 0, "differing content-length values"},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", false, Framing::kNone, 0,
       "both content-length and transfer-encoding"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", false, Framing::kNone, 0,
       "both content-length and transfer-encoding"},
      {"Content-Length: -1\r\n", false, Framing::kNone, 0, "bad content-length"},
      {"Content-Length: 1e3\r\n", false, Framing::kNone, 0, "bad content-length"},
      {"Content-Length: +5\r\n", false, Framing::kNone, 0, "bad content-length"},
      {"Transfer-Encoding: chunked, gzip\r\n", false, Framing::kNone, 0,
       "unsupported transfer-encoding"},
      {"Transfer-Encoding: xchunked\r\n", false, Framing::kNone, 0,
       "unsupported transfer-encoding"},
  };
  for (const auto& c : cases) {
    // The fixed POST line and Host field let every row reach framing. The row's fields are
    // inserted before the blank line that ends the head.
    auto head = ParseRequestHead("POST / HTTP/1.1\r\nHost: a\r\n" + c.fields + "\r\n");
    ASSERT_TRUE(head.ok()) << c.fields;
    auto f = RequestFraming(*head);
    ASSERT_EQ(f.ok(), c.ok) << c.fields;
    if (c.ok) {
      EXPECT_EQ(f->kind, c.kind) << c.fields;
      EXPECT_EQ(f->length, c.length) << c.fields;
    } else {
      EXPECT_EQ(f.error().message(), c.error) << c.fields;
    }
  }
}

// Response framing depends on both the request method and the status. HEAD, 204 and 304 give kNone
// whatever Content-Length says. No length field gives kUntilClose. A coding list without chunked
// also falls back to kUntilClose instead of failing.
TEST(Framing, Responses) {
  // EXPECT_TRUE is used because ASSERT_* cannot be used in a lambda that returns a value.
  auto frame = [](const std::string& head, const char* method) {
    auto h = ParseResponseHead(head);
    EXPECT_TRUE(h.ok()) << head;
    return ResponseFraming(*h, method);
  };
  EXPECT_EQ(frame("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "GET")->kind, Framing::kLength);
  EXPECT_EQ(frame("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "HEAD")->kind, Framing::kNone);
  EXPECT_EQ(frame("HTTP/1.1 204 No Content\r\n\r\n", "GET")->kind, Framing::kNone);
  EXPECT_EQ(frame("HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", "GET")->kind,
            Framing::kNone);
  EXPECT_EQ(frame("HTTP/1.1 200 OK\r\n\r\n", "GET")->kind, Framing::kUntilClose);
  EXPECT_EQ(frame("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "GET")->kind,
            Framing::kChunked);
  EXPECT_EQ(frame("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "GET")->kind,
            Framing::kUntilClose);
  EXPECT_FALSE(
      frame("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "GET")
          .ok());
  EXPECT_FALSE(
      frame("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", "GET").ok());
}

// A bracketed IPv6 address may omit the port. An unbracketed address with several colons needs a
// port: its last group is taken as the port, so "::1" fails and "::1:8443" gives host ::1. The
// port must be 1 to 65535 and all digits. An empty host, a space or a slash is refused.
TEST(ParseConnectTarget, Forms) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    int port;  // -1: none
    bool v6;
  } cases[] = {
      {"a.example:443", true, "a.example", 443, false},
      {"a.example", true, "a.example", -1, false},
      {"10.1.2.3:8443", true, "10.1.2.3", 8443, false},
      {"[::1]:443", true, "::1", 443, true},
      {"[2001:db8::1]", true, "2001:db8::1", -1, true},
      {"::1", false, "", 0, false},
      {"::1:8443", true, "::1", 8443, true},
      {"2001:db8::7:443", true, "2001:db8::7", 443, true},
      {"2001:db8::7:", false, "", 0, false},
      {"a:b:443", false, "", 0, false},
      {"[::1", false, "", 0, false},
      {"[nothost]:1", false, "", 0, false},
      {"a.example:0", false, "", 0, false},
      {"a.example:65536", false, "", 0, false},
      {"a.example:", false, "", 0, false},
      {"a.example:44x", false, "", 0, false},
      {":443", false, "", 0, false},
      {"a b:443", false, "", 0, false},
      {"a/b:443", false, "", 0, false},
  };
  for (const auto& c : cases) {
    auto r = ParseConnectTarget(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host) << c.in;
    // A missing port maps to -1 so it can be compared with the table's int.
    EXPECT_EQ(r->port.has_value() ? *r->port : -1, c.port) << c.in;
    EXPECT_EQ(r->is_ipv6, c.v6) << c.in;
  }
  // Authority fills in the given default port when none was parsed, and puts brackets back around
  // IPv6 hosts.
  EXPECT_EQ(ParseConnectTarget("a.example")->Authority(80), "a.example:80");
  EXPECT_EQ(ParseConnectTarget("[::1]")->Authority(80), "[::1]:80");
}

// The scheme is lowercased, userinfo and the fragment are dropped, and the query stays in path. A
// missing path becomes "/" ahead of the query, and https defaults to port 443. Relative URLs,
// schemes other than http and https, and an empty host are refused.
TEST(ParseAbsoluteUrl, Forms) {
  auto u = ParseAbsoluteUrl("HTTP://user:pw@a.example:8080/p/q?x=1#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->authority.host, "a.example");
  EXPECT_EQ(u->Port(), 8080);
  EXPECT_EQ(u->path, "/p/q?x=1");
  auto v = ParseAbsoluteUrl("https://[::1]?q");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->authority.host, "::1");
  EXPECT_EQ(v->Port(), 443);
  EXPECT_EQ(v->path, "/?q");
  EXPECT_FALSE(ParseAbsoluteUrl("/relative").ok());
  EXPECT_FALSE(ParseAbsoluteUrl("ftp://a.example/").ok());
  EXPECT_FALSE(ParseAbsoluteUrl("http:///path").ok());
}

// The body is fed in every slice size from 1 byte to the whole body. The size-line extension and
// the trailer are consumed but not emitted, so out holds only the 5 + 7 data bytes.
TEST(ChunkedDecoder, AnySplitGivesTheSamePayload) {
  const std::string body = "5\r\nhello\r\n7;name=v\r\n, world\r\n0\r\nX-Trailer: 1\r\n\r\nNEXT";
  for (size_t step = 1; step <= body.size(); ++step) {
    ChunkedDecoder dec;
    std::string out;
    size_t used = 0;
    // Feeding stops once done() is true, so later slices are never offered to a finished decoder.
    for (size_t i = 0; i < body.size() && !dec.done(); i += step) {
      auto r = dec.Feed(std::string_view(body).substr(i, step), out);
      ASSERT_TRUE(r.ok()) << step << ": " << r.error().message();
      used += *r;
    }
    EXPECT_TRUE(dec.done()) << step;
    EXPECT_EQ(out, "hello, world") << step;
    // Feed returns the bytes it consumed, stopping after the trailer's blank line. The 4 bytes of
    // "NEXT" are left unconsumed.
    EXPECT_EQ(used, body.size() - 4) << step;
  }
}

// Each bad input fails on its first Feed. Seventeen hex digits cannot fit in 64 bits.
TEST(ChunkedDecoder, RejectsBadFraming) {
  const char* bad[] = {
      "x\r\n",                  // not hex
      "5\nhello\r\n",           // bare LF
      "5\r\nhelloXX",           // missing CRLF after data
      "fffffffffffffffff\r\n",  // too large
      "\r\n",                   // empty size
  };
  for (const char* b : bad) {
    ChunkedDecoder dec;
    std::string out;
    EXPECT_FALSE(dec.Feed(b, out).ok()) << b;
  }
  // With the first argument at 8, a 19-byte size line carrying an extension is refused. With the
  // second at 16, a 26-byte trailer line is refused, while 4096 lets its size line through.
  ChunkedDecoder small(8, 16);
  std::string out;
  EXPECT_FALSE(small.Feed("1;aaaaaaaaaaaaaaaaa\r\n", out).ok());
  ChunkedDecoder trailer(4096, 16);
  EXPECT_FALSE(trailer.Feed("0\r\nX-Long-Trailer: 0123456789\r\n\r\n", out).ok());
}

// HasToken matches the field name and each comma-separated token without regard to case. Set
// replaces every same-name field (X and x) with one. Remove returns how many fields it dropped.
TEST(Headers, SetRemoveTokens) {
  Headers h;
  h.Add("Connection", "keep-alive, Upgrade");
  h.Add("X", "1");
  h.Add("x", "2");
  EXPECT_TRUE(h.HasToken("connection", "upgrade"));
  EXPECT_FALSE(h.HasToken("connection", "close"));
  h.Set("X", "3");
  EXPECT_EQ(h.Count("x"), 1u);
  EXPECT_EQ(h.Get("X").value(), "3");
  EXPECT_EQ(h.Remove("CONNECTION"), 1u);
  EXPECT_FALSE(h.Has("Connection"));
}

}  // namespace
}  // namespace halvoran::mitm
