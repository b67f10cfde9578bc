/*
 * Parses the proxy environment variables into ProxySettings and decides, for each upstream
 * destination, which proxy server to use, if any. FromEnvironment reads HTTP_PROXY, HTTPS_PROXY
 * and NO_PROXY and passes each one separately through Parse. Parse turns the proxy URLs into
 * ProxyServer values through ParseProxyUrl, and turns the exemption list into name, address-range
 * and wildcard entries. For picks the HTTPS or HTTP server by whether the connection uses TLS, and
 * returns null when that server is unset or IsExempt matches the destination.
 */
#include "mitm/proxy_env.h"

// inet_pton and the address families, on every platform.
#include <boost/asio/detail/socket_types.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mitm/http.h"

namespace halvoran::mitm {
namespace {

// Lowers ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return out;
}

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // A '%' needs two more characters after it: "%4" at the end of the input fails, while "%41"
    // decodes to one byte.
    if (i + 2 >= s.size()) return Error("bad percent escape");
    int hi = hex(s[i + 1]);
    int lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return Error("bad percent escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string Base64(std::string_view in) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, so 5
  // input bytes need 8 + 1; the resize then drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The upper-case name wins only when it is set and non-empty; otherwise the lower-case value is
// used, or "" when that is unset too.
std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v && *v) return v;
  v = std::getenv(lower);
  return v ? v : "";
}

// Compares the first `bits` bits: for 20 bits, 2 whole bytes, then the third byte under the mask
// 0xf0.
bool PrefixMatch(const unsigned char* a, const unsigned char* b, int bits) {
  int bytes = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(bytes)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[bytes] & mask) == (b[bytes] & mask);
}

}  // namespace

// The scheme is optional, and only "http" is accepted; any path after the authority is ignored.
Result<ProxyServer> ParseProxyUrl(std::string_view url) {
  std::string_view rest = url;
  size_t sep = rest.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme = Lower(rest.substr(0, sep));
    if (scheme != "http") return Error("unsupported proxy scheme " + scheme);
    rest.remove_prefix(sep + 3);
  }
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos) rest = rest.substr(0, slash);
  ProxyServer out;
  // Userinfo ends at the last '@'; the user name ends at its first ':', and a missing password is
  // taken as empty.
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    auto pass = PercentDecode(colon == std::string_view::npos ? std::string_view()
                                                              : userinfo.substr(colon + 1));
    if (!user || !pass) return Error("bad proxy credentials");
    out.authorization = "Basic " + Base64(*user + ":" + *pass);
  }
  auto hp = ParseConnectTarget(rest);
  if (!hp) return Error::Wrap("bad proxy address", hp.error());
  out.host = hp->host;
  // A proxy given without a port is reached on port 80.
  out.port = hp->port.value_or(80);
  return out;
}

Result<ProxySettings> ProxySettings::Parse(std::string_view http_proxy,
                                           std::string_view https_proxy,
                                           std::string_view no_proxy) {
  ProxySettings s;
  if (!http_proxy.empty()) {
    auto p = ParseProxyUrl(http_proxy);
    if (!p) return Error::Wrap("bad http proxy", p.error());
    s.http_ = std::move(*p);
  }
  if (!https_proxy.empty()) {
    auto p = ParseProxyUrl(https_proxy);
    if (!p) return Error::Wrap("bad https proxy", p.error());
    s.https_ = std::move(*p);
  }
  size_t pos = 0;
  while (pos < no_proxy.size()) {
    // Entries are separated by commas or spaces, so ", " yields an empty entry, which is skipped.
    size_t end = no_proxy.find_first_of(", ", pos);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string entry = Lower(no_proxy.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    Exempt e;
    if (entry == "*") {
      e.all = true;
      s.exempt_.push_back(e);
      continue;
    }
    // Address or CIDR range.
    std::string addr = entry;
    int prefix = -1;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      addr = entry.substr(0, slash);
      prefix = std::atoi(entry.c_str() + slash + 1);
    }
    if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') {
      addr = addr.substr(1, addr.size() - 2);
    }
    if (inet_pton(AF_INET, addr.c_str(), e.addr) == 1) {
      e.family = AF_INET;
      // A missing or out-of-range prefix length makes the entry match the single address only.
      e.prefix = prefix < 0 || prefix > 32 ? 32 : prefix;
      e.is_cidr = true;
    } else if (inet_pton(AF_INET6, addr.c_str(), e.addr) == 1) {
      e.family = AF_INET6;
      e.prefix = prefix < 0 || prefix > 128 ? 128 : prefix;
      e.is_cidr = true;
    } else {
      // "*.example.com", ".example.com" and "example.com" all become the name "example.com".
      std::string_view name = entry;
      if (name.rfind("*.", 0) == 0) name.remove_prefix(1);
      if (!name.empty() && name.front() == '.') name.remove_prefix(1);
      // A port suffix restricts the entry to that port when it lies in 1..65535; otherwise it is
      // dropped and the entry matches any port.
      if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
        int port = std::atoi(std::string(name.substr(colon + 1)).c_str());
        if (port > 0 && port < 65536) e.port = static_cast<uint16_t>(port);
        name = name.substr(0, colon);
      }
      if (name.empty()) continue;
      e.name.assign(name);
    }
    s.exempt_.push_back(std::move(e));
  }
  return s;
}

ProxySettings ProxySettings::FromEnvironment() {
  ProxySettings s;
  std::string http = Env("HTTP_PROXY", "http_proxy");
  std::string https = Env("HTTPS_PROXY", "https_proxy");
  std::string no = Env("NO_PROXY", "no_proxy");
  // Each variable on its own, so one bad value does not disable the others.
  if (auto p = Parse(http, "", ""); p) s.http_ = p->http_;
  if (auto p = Parse("", https, ""); p) s.https_ = p->https_;
  if (auto p = Parse("", "", no); p) s.exempt_ = p->exempt_;
  return s;
}

bool ProxySettings::IsExempt(std::string_view host, uint16_t port) const {
  std::string h = Lower(host);
  unsigned char addr[16];
  int family = 0;
  // Only a literal IPv4 or IPv6 host gets a family, and CIDR entries match only such hosts,
  // whatever the port.
  if (inet_pton(AF_INET, h.c_str(), addr) == 1) {
    family = AF_INET;
  } else if (inet_pton(AF_INET6, h.c_str(), addr) == 1) {
    family = AF_INET6;
  }
  for (const auto& e : exempt_) {
    if (e.all) return true;
    if (e.is_cidr) {
      if (family == e.family && PrefixMatch(addr, e.addr, e.prefix)) return true;
      continue;
    }
    if (e.port && *e.port != port) continue;
    if (h == e.name) return true;
    // A suffix counts only at a label boundary: "a.example.com" matches "example.com", but
    // "badexample.com" does not.
    if (h.size() > e.name.size() &&
        h.compare(h.size() - e.name.size(), e.name.size(), e.name) == 0 &&
        h[h.size() - e.name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// The returned pointer refers into these settings and stays valid only as long as they do.
const ProxyServer* ProxySettings::For(bool tls, std::string_view host, uint16_t port) const {
  const auto& p = tls ? https_ : http_;
  if (!p || IsExempt(host, port)) return nullptr;
  return &*p;
}

}  // namespace halvoran::mitm
