/*
 * Turns command-line arguments into Options and HOST:PORT texts into Endpoints. ParseOptions walks
 * the arguments once and takes an option's value from an inline "=" or from the next argument. A
 * repeated option's last occurrence wins, and --listen and --services go through ParseEndpoint.
 * The first bad argument ends parsing with an error naming it, and --data is required unless help
 * was asked for.
 */
#include "devcloud/options.h"

#include <arpa/inet.h>

#include <charconv>

namespace halvoran::devcloud {

const char kUsage[] =
    "usage: halvoran-devcloud --data DIR [--listen HOST:PORT] [--token TOKEN] [--tls]\n"
    "                         [--log-status 200|201] [--services HOST:PORT]\n";

Result<Endpoint> ParseEndpoint(std::string_view text) {
  Endpoint ep;
  std::string_view host, port;
  // "[::1]:8080" gives host "::1" and port "8080"; the close + 1 test rejects "[::1]" and
  // "[::1]x80".
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Error("invalid address, want [IPv6]:PORT: " + std::string(text));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) {
      return Error("invalid IPv6 address: " + std::string(host));
    }
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return Error("invalid address, want HOST:PORT: " + std::string(text));
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr a4{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) {
      return Error("invalid IPv4 address: " + std::string(host));
    }
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Rejects an empty port, a sign or trailing text, and values above 65535 such as "65536".
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Error("invalid port: " + std::string(port));
  }
  ep.host = std::string(host);
  ep.port = static_cast<uint16_t>(value);
  return ep;
}

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  bool have_data = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> inline_value;
    // Only arguments starting with "--" split at their first '='; "-h=x" keeps its whole text as
    // the name and fails as unknown.
    if (size_t eq = arg.find('='); arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = std::string(arg.substr(eq + 1));
    }
    // Advances i past the consumed value; a value-taking option given as the last argument is an
    // error.
    auto value = [&]() -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return Error("option " + std::string(name) + " needs a value");
      return args[++i];
    };
    auto flag_without_value = [&]() -> Status {
      if (inline_value) return Error("option " + std::string(name) + " takes no value");
      return Status::Ok();
    };

    if (name == "--data") {
      auto v = value();
      if (!v) return v.error();
      // Refusing "--data=" keeps data_dir non-empty whenever have_data is set.
      if (v->empty()) return Error("option --data needs a directory");
      o.data_dir = *v;
      have_data = true;
    } else if (name == "--listen") {
      auto v = value();
      if (!v) return v.error();
      auto ep = ParseEndpoint(*v);
      if (!ep) return Error::Wrap("option --listen", ep.error());
      o.listen = *ep;
    } else if (name == "--services") {
      auto v = value();
      if (!v) return v.error();
      auto ep = ParseEndpoint(*v);
      if (!ep) return Error::Wrap("option --services", ep.error());
      o.services = *ep;
    } else if (name == "--token") {
      auto v = value();
      if (!v) return v.error();
      o.token = *v;
    } else if (name == "--log-status") {
      auto v = value();
      if (!v) return v.error();
      if (*v == "200") {
        o.log_status = 200;
      } else if (*v == "201") {
        o.log_status = 201;
      } else {
        return Error("option --log-status takes 200 or 201, not " + *v);
      }
    } else if (name == "--tls") {
      if (Status s = flag_without_value(); !s) return s.error();
      o.tls = true;
    } else if (name == "--help" || name == "-h") {
      o.help = true;
    } else {
      return Error("unknown argument: " + std::string(arg));
    }
  }
  if (!have_data && !o.help) return Error("option --data is required");
  return o;
}

}  // namespace halvoran::devcloud
