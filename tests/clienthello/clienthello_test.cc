// The ClientHello parser on hellos captured from curl and openssl s_client
// (the fuzzer's seed corpus), on hellos that live clients send to a
// loopback listener, and on built hellos with broken fields.
#include "clienthello/clienthello.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace halvoran::clienthello {
namespace {

// The fuzzer's seeds; the directory comes from the build.
std::string seed(std::string_view name) {
  // HALVORAN_CLIENTHELLO_CORPUS comes from the build and names the seed directory.
  return test::ReadFile(std::string(HALVORAN_CLIENTHELLO_CORPUS) + "/" + std::string(name));
}

// Big-endian fields: u16(300) is the bytes 0x01 0x2c, and u24 adds a third, higher byte in front.
std::string u16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string u24(size_t v) {
  return {static_cast<char>(v >> 16), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}

// A ClientHello put together from its fields; each length can be replaced
// to build a broken one.
struct Hello {
  // The defaults form a well-formed body: version, a 32-byte session id, two cipher suites in 4
  // bytes and one compression method.
  std::string version = "\x03\x03";
  std::string session_id = std::string(32, 's');
  std::string ciphers = std::string("\x13\x01\x13\x02", 4);
  std::string compression = std::string(1, '\0');
  // nullopt leaves the extensions block out entirely, while an empty string writes a block of
  // length 0.
  std::optional<std::string> extensions;  // the block without its length
  // When set, replaces the declared length of the block so it can disagree with the bytes that
  // follow.
  std::optional<size_t> extensions_len;

  static std::string Extension(size_t type, const std::string& data) {
    return u16(type) + u16(data.size()) + data;
  }
  // Wraps one name entry in a list inside extension type 0: ServerName("a.b") yields 00 00 | 00 08
  // | 00 06 | 00 | 00 03 | "a.b", with extension length 8, list length 6, name type 0 and name
  // length 3.
  static std::string ServerName(const std::string& name, size_t name_type = 0) {
    std::string entry = std::string(1, static_cast<char>(name_type)) + u16(name.size()) + name;
    return Extension(0, u16(entry.size()) + entry);
  }

  std::string Body() const {
    // The 32 'r' bytes fill the fixed-size random field between the version and the session id.
    std::string b = version + std::string(32, 'r');
    // The session id length is one byte, so 33 is written as is for the broken case.
    b += static_cast<char>(session_id.size());
    b += session_id;
    b += u16(ciphers.size()) + ciphers;
    b += static_cast<char>(compression.size());
    b += compression;
    if (extensions) b += u16(extensions_len.value_or(extensions->size())) + *extensions;
    return b;
  }
  std::string Message() const {
    std::string body = Body();
    // Handshake type byte 1 followed by the body's 24-bit length.
    return "\x01" + u24(body.size()) + body;
  }
  // The message in records of at most `fragment` bytes.
  std::string Records(size_t fragment = 16384) const {
    std::string msg = Message();
    std::string out;
    // Each fragment gets a 5-byte record header ending in its u16 length; a 65100-byte message
    // with the default size becomes four records, the last of 15948 bytes.
    for (size_t i = 0; i < msg.size(); i += fragment) {
      std::string part = msg.substr(i, fragment);
      out += "\x16\x03\x01" + u16(part.size()) + part;
    }
    return out;
  }
};

Hello withExtensions(const std::string& ext) {
  Hello h;
  h.extensions = ext;
  return h;
}

TEST(ClientHelloTest, CapturedHellosOfRealClients) {
  struct Case {
    std::string file;
    Outcome outcome;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"curl_tls13_sni", Outcome::kServerName, "api.openai.com"},
      {"curl_tls12_sni", Outcome::kServerName, "chat.example.org"},
      {"curl_http2_alpn_sni", Outcome::kServerName, "claude.ai"},
      {"curl_ip_literal_no_sni", Outcome::kNoServerName, ""},
      {"openssl_sni", Outcome::kServerName, "gemini.google.com"},
      {"openssl_tls12_sni", Outcome::kServerName, "copilot.microsoft.com"},
      {"openssl_colon_sni", Outcome::kServerName, "fe80::1"},
      {"openssl_no_sni", Outcome::kNoServerName, ""},
      {"http_get", Outcome::kNotTLS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string bytes = seed(c.file);
    ASSERT_FALSE(bytes.empty());
    ParseResult r = ParseClientHello(bytes);
    EXPECT_EQ(OutcomeName(r.outcome), OutcomeName(c.outcome)) << r.reason;
    EXPECT_EQ(r.server_name, c.name);
    if (c.outcome == Outcome::kNotTLS) continue;
    // length reports exactly the bytes the hello used.
    EXPECT_EQ(r.length, bytes.size());

    // Bytes that follow the hello are not looked at.
    ParseResult more = ParseClientHello(bytes + "\x14\x03\x03\x00\x01\x01garbage");
    EXPECT_EQ(more.outcome, r.outcome);
    EXPECT_EQ(more.length, bytes.size());

    // Every prefix asks for more, and never for more than the whole hello.
    for (size_t n = 0; n < bytes.size(); n++) {
      ParseResult p = ParseClientHello(std::string_view(bytes).substr(0, n));
      ASSERT_EQ(p.outcome, Outcome::kNeedMore) << "prefix " << n << ": " << p.reason;
      ASSERT_GT(p.length, n);
      ASSERT_LE(p.length, bytes.size());
    }
  }
}

// The same real hello with its handshake message spread over several
// records, as a client may send a large hello.
TEST(ClientHelloTest, HelloSpreadOverRecords) {
  std::string bytes = seed("curl_tls13_sni");
  ASSERT_GT(bytes.size(), 5u);
  // Dropping the 5-byte record header leaves the bare handshake message, which is then re-wrapped
  // in smaller records.
  std::string msg = bytes.substr(5);
  for (size_t fragment : {1, 3, 100, 300}) {
    SCOPED_TRACE(fragment);
    std::string split;
    // With fragment 1 every message byte gets its own 5-byte header.
    for (size_t i = 0; i < msg.size(); i += fragment) {
      std::string part = msg.substr(i, fragment);
      split += "\x16\x03\x01" + u16(part.size()) + part;
    }
    ParseResult r = ParseClientHello(split);
    EXPECT_EQ(r.outcome, Outcome::kServerName) << r.reason;
    EXPECT_EQ(r.server_name, "api.openai.com");
    EXPECT_EQ(r.length, split.size());
    // Missing only the last byte of the last record still needs more.
    ParseResult cut = ParseClientHello(std::string_view(split).substr(0, split.size() - 1));
    EXPECT_EQ(cut.outcome, Outcome::kNeedMore);
  }
  // A record of another type between the fragments breaks the hello.
  std::string part1 = msg.substr(0, 50);
  std::string broken =
      "\x16\x03\x01" + u16(part1.size()) + part1 + "\x15\x03\x03" + u16(2) + "\x02\x28";
  EXPECT_EQ(ParseClientHello(broken).outcome, Outcome::kMalformed);
}

TEST(ClientHelloTest, BytesThatAreNotTLS) {
  const std::vector<std::string> inputs = {
      "G",
      "GET / HTTP/1.1\r\nHost: chat.openai.com\r\n\r\n",
      "CONNECT claude.ai:443 HTTP/1.1\r\n\r\n",
      std::string("\x80\x2e\x01\x00\x02", 5),          // SSL 2.0 style hello
      std::string("\x15\x03\x03\x00\x02\x02\x28", 7),  // alert record
      std::string("\x17\x03\x03\x00\x05hello", 10),    // application data
      std::string("\x16\x02\x00\x00\x05", 5),          // not a TLS version
      std::string("\x16\x03\x05\x00\x05", 5),          // unknown minor version
      std::string("\x00\x00\x00\x00\x00\x00\x00\x00", 8),
  };
  // Each input is decided from its first bytes; a lone "G" is already enough.
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    ParseResult r = ParseClientHello(in);
    EXPECT_EQ(r.outcome, Outcome::kNotTLS);
    EXPECT_EQ(r.ToError().message(), "tls: first record is not a TLS handshake");
  }
  // Nothing yet, or only a plausible start: wait.
  for (std::string in : {std::string(), std::string("\x16"), std::string("\x16\x03\x01", 3)}) {
    ParseResult r = ParseClientHello(in);
    EXPECT_EQ(r.outcome, Outcome::kNeedMore);
    EXPECT_EQ(r.length, 5u);
  }
}

// Huge declared lengths fail on the header alone; the parser never waits
// for more than one record of at most 16384 bytes at a time.
TEST(ClientHelloTest, LengthsAreBounded) {
  struct Case {
    std::string name;
    std::string bytes;
    Outcome outcome;
    std::string reason;
  };
  // The record cases fail on the 5-byte header alone; the handshake cases declare 100 record bytes
  // but supply only 4, so the message header inside the first record is checked before the record
  // is complete.
  const std::vector<Case> cases = {
      {"record length 65535", "\x16\x03\x01" + u16(0xffff), Outcome::kMalformed,
       "malformed ClientHello: record too long"},
      {"record length 16385", "\x16\x03\x01" + u16(16385), Outcome::kMalformed,
       "malformed ClientHello: record too long"},
      {"empty record", "\x16\x03\x01" + u16(0), Outcome::kMalformed,
       "malformed ClientHello: empty handshake record"},
      {"handshake length 16 MiB", "\x16\x03\x01" + u16(100) + "\x01" + u24(0xffffff),
       Outcome::kTooLarge, "ClientHello longer than 65536 bytes"},
      {"handshake length 65537", "\x16\x03\x01" + u16(100) + "\x01" + u24(65537),
       Outcome::kTooLarge, "ClientHello longer than 65536 bytes"},
      {"server hello", "\x16\x03\x03" + u16(100) + "\x02", Outcome::kMalformed,
       "malformed ClientHello: first handshake message is not a ClientHello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = ParseClientHello(c.bytes);
    EXPECT_EQ(OutcomeName(r.outcome), OutcomeName(c.outcome));
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.ToError().message(), "tls: " + c.reason);
  }
  // A declared record of 16384 bytes is waited for; a hello that needs
  // several records is waited for record by record.
  ParseResult r = ParseClientHello("\x16\x03\x01" + u16(16384) + "\x01" + u24(40000));
  EXPECT_EQ(r.outcome, Outcome::kNeedMore);
  EXPECT_EQ(r.length, 5u + 16384u);

  // The largest allowed hello parses.
  Hello big = withExtensions(Hello::ServerName("big.example") +
                             Hello::Extension(21, std::string(65000, '\0')));
  ASSERT_LE(big.Body().size(), kMaxClientHelloLength);
  ParseResult br = ParseClientHello(big.Records());
  EXPECT_EQ(br.outcome, Outcome::kServerName) << br.reason;
  EXPECT_EQ(br.server_name, "big.example");
}

// Each case breaks a single field of an otherwise valid hello carrying one server name, and that
// name must not be returned.
TEST(ClientHelloTest, BrokenFieldsAreMalformed) {
  std::string sni = Hello::ServerName("chat.openai.com");
  struct Case {
    std::string name;
    Hello hello;
    std::string reason;
  };
  std::vector<Case> cases;
  {
    Hello h = withExtensions(sni);
    h.session_id = std::string(33, 'x');
    cases.push_back({"session id 33", h, "bad session id"});
  }
  {
    Hello h = withExtensions(sni);
    h.ciphers = "\x13";
    cases.push_back({"odd cipher bytes", h, "bad cipher suites"});
  }
  {
    Hello h = withExtensions(sni);
    h.ciphers = "";
    cases.push_back({"no ciphers", h, "bad cipher suites"});
  }
  {
    Hello h = withExtensions(sni);
    h.compression = "";
    cases.push_back({"no compression", h, "bad compression methods"});
  }
  {
    Hello h = withExtensions(sni);
    h.version = "\x02\x00";
    cases.push_back({"version 2", h, "unsupported version"});
  }
  {
    Hello h = withExtensions(sni);
    // Ten bytes more than the block holds, so the declared block runs past the end of the hello.
    h.extensions_len = sni.size() + 10;
    cases.push_back({"extensions longer than hello", h, "bad extensions length"});
  }
  {
    Hello h = withExtensions(sni);
    // One byte less than the block, which leaves a stray byte after the declared extensions.
    h.extensions_len = sni.size() - 1;
    cases.push_back({"bytes after extensions", h, "bad extensions length"});
  }
  // The extension declares 500 data bytes but only 3 follow.
  cases.push_back({"extension longer than block", withExtensions(u16(0) + u16(500) + "abc"),
                   "bad extension length"});
  cases.push_back({"two server name extensions",
                   withExtensions(sni + Hello::ServerName("evil.example")),
                   "more than one server name extension"});
  {
    std::string e1 = std::string(1, '\0') + u16(3) + "a.b";
    std::string e2 = std::string(1, '\0') + u16(3) + "c.d";
    cases.push_back({"two host names",
                     withExtensions(Hello::Extension(0, u16(e1.size() + e2.size()) + e1 + e2)),
                     "more than one host name"});
  }
  cases.push_back({"empty server name list", withExtensions(Hello::Extension(0, u16(0))),
                   "bad server name list length"});
  cases.push_back({"empty server name extension", withExtensions(Hello::Extension(0, "")),
                   "bad server name list length"});
  // The list declares 4 bytes, but its entry declares a 9-byte name with only "a" present.
  cases.push_back(
      {"entry longer than list",
       withExtensions(Hello::Extension(0, u16(4) + std::string(1, '\0') + u16(9) + "a")),
       "bad server name entry length"});
  // Rejected names: empty, with a slash, an @, a space, CRLF, a question mark, or non-ASCII bytes.
  for (const char* bad : {"", "a/b.example", "evil.example@good.example", "a b", "host\r\nX: y",
                          "x.example?", "caf\xc3\xa9.example"}) {
    std::string name(bad);
    cases.push_back(
        {"name " + name, withExtensions(Hello::ServerName(name)), "invalid server name"});
  }
  // The explicit length 11 keeps the NUL inside the string instead of ending the literal there.
  cases.push_back({"name with NUL",
                   withExtensions(Hello::ServerName(std::string("a\0b.example", 11))),
                   "invalid server name"});
  // 256 bytes is one over the 255-byte name accepted below.
  cases.push_back({"name of 256 bytes", withExtensions(Hello::ServerName(std::string(256, 'a'))),
                   "invalid server name"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = ParseClientHello(c.hello.Records());
    EXPECT_EQ(r.outcome, Outcome::kMalformed);
    EXPECT_EQ(r.reason, "malformed ClientHello: " + c.reason);
    EXPECT_TRUE(r.server_name.empty());
  }
}

TEST(ClientHelloTest, BuiltHellosThatParse) {
  struct Case {
    std::string name;
    Hello hello;
    Outcome outcome;
    std::string server_name;
  };
  Hello no_ext;
  // An entry of unknown name type 7 is ignored rather than rejected, and a name's letter case is
  // kept.
  std::vector<Case> cases = {
      {"no extensions block", no_ext, Outcome::kNoServerName, ""},
      {"empty extensions block", withExtensions(""), Outcome::kNoServerName, ""},
      {"other extensions only", withExtensions(Hello::Extension(16, u16(3) + "\x02h2")),
       Outcome::kNoServerName, ""},
      {"unknown name type only", withExtensions(Hello::ServerName("x", 7)), Outcome::kNoServerName,
       ""},
      {"name after other extensions",
       withExtensions(Hello::Extension(43, "\x02\x03\x04") + Hello::ServerName("Chat.OpenAI.com")),
       Outcome::kServerName, "Chat.OpenAI.com"},
      {"longest name", withExtensions(Hello::ServerName(std::string(255, 'a'))),
       Outcome::kServerName, std::string(255, 'a')},
      {"underscore and trailing dot", withExtensions(Hello::ServerName("my_host.example.")),
       Outcome::kServerName, "my_host.example."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = ParseClientHello(c.hello.Records());
    EXPECT_EQ(OutcomeName(r.outcome), OutcomeName(c.outcome)) << r.reason;
    EXPECT_EQ(r.server_name, c.server_name);
  }
}

// Live clients: curl and openssl s_client connect to a listener of this
// test, which reads what they send until the parser has a result.
class Listener {
 public:
  Listener() {
    // Binds the IPv4 loopback on port 0 and reads the OS-chosen port back with getsockname.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

  // Accepts one connection and feeds its bytes to the parser, reading only
  // as much as the parser asks for.
  ParseResult ReadHello() {
    pollfd p{fd_, POLLIN, 0};
    // A 20 s wait for the client; a time-out returns a default ParseResult.
    if (::poll(&p, 1, 20000) != 1) return {};
    int c = ::accept(fd_, nullptr, nullptr);
    std::string got;
    // Parsing the empty input first yields the first length to read, the 5-byte record header.
    ParseResult r = ParseClientHello(got);
    while (!r.done()) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 20000) != 1) break;
      // Reads at most what the parser still lacks, so nothing past the hello is consumed.
      std::string buf(r.length - got.size(), '\0');
      ssize_t n = ::read(c, buf.data(), buf.size());
      // A closed connection or a read error ends the loop with the last result, which is still not
      // done.
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
      r = ParseClientHello(got);
    }
    ::close(c);
    return r;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ClientHelloTest, LiveClients) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;  // PORT stands for the listener's port
    Outcome outcome;
    std::string server_name;
  };
  // --connect-to sends the named host's connection to the listener, so the hello carries that host
  // as its server name; the IP-literal URL and -noservername send none.
  const std::vector<Case> cases = {
      {"curl",
       {"/usr/bin/curl", "-sk", "--max-time", "20", "--connect-to",
        "api.anthropic.com:443:127.0.0.1:PORT", "https://api.anthropic.com/v1/messages"},
       Outcome::kServerName,
       "api.anthropic.com"},
      {"curl tls1.2",
       {"/usr/bin/curl", "-sk", "--max-time", "20", "--tlsv1.2", "--tls-max", "1.2", "--connect-to",
        "chatgpt.com:443:127.0.0.1:PORT", "https://chatgpt.com/"},
       Outcome::kServerName,
       "chatgpt.com"},
      {"curl ip literal",
       {"/usr/bin/curl", "-sk", "--max-time", "20", "https://127.0.0.1:PORT/"},
       Outcome::kNoServerName,
       ""},
      {"openssl",
       {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:PORT", "-servername",
        "gemini.google.com"},
       Outcome::kServerName,
       "gemini.google.com"},
      {"openssl without name",
       {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:PORT", "-noservername"},
       Outcome::kNoServerName,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    std::vector<std::string> argv = c.argv;
    for (std::string& a : argv) {
      size_t p = a.find("PORT");
      // The PORT placeholder in the argument list becomes the listener's port.
      if (p != std::string::npos) a.replace(p, 4, std::to_string(l.port()));
    }
    test::TempDir tmp;
    test::ProcessOptions opts;
    // The client's stderr goes to a temporary file so it does not mix with the test output.
    opts.stderr_path = tmp.File("stderr");
    Result<std::unique_ptr<test::Process>> proc = test::Process::Start(argv, opts);
    ASSERT_TRUE(proc.ok()) << proc.error().message();
    ParseResult r = l.ReadHello();
    EXPECT_EQ(OutcomeName(r.outcome), OutcomeName(c.outcome)) << r.reason;
    EXPECT_EQ(r.server_name, c.server_name);
  }
}

}  // namespace
}  // namespace halvoran::clienthello
