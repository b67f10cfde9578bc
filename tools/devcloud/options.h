// Command line of halvoran-devcloud:
//
//   halvoran-devcloud --data DIR [--listen HOST:PORT] [--token TOKEN] [--tls]
//                     [--log-status 200|201] [--services HOST:PORT]
//
// Each option with a value takes it as the next argument or after "=" in the
// same one ("--listen=127.0.0.1:0"). HOST is an IPv4 address or an IPv6
// address in brackets; PORT 0 lets the system choose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvoran::devcloud {

struct Endpoint {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
};

struct Options {
  std::string data_dir;
  Endpoint listen;
  std::optional<std::string> token;
  bool tls = false;
  int log_status = 200;
  // The fake AI services proxy, when asked for.
  std::optional<Endpoint> services;
  bool help = false;
};

extern const char kUsage[];

// `args` excludes the program name.
Result<Options> ParseOptions(const std::vector<std::string>& args);

// "HOST:PORT" with HOST an IPv4 literal or a bracketed IPv6 literal.
Result<Endpoint> ParseEndpoint(std::string_view text);

}  // namespace halvoran::devcloud
