// The installer program: command line, provisioning of config.json and the
// device's root CA, and cleanup. Run() is the whole program behind main(),
// with the operating system reached through `Environment` so it can be
// exercised against temporary directories and stores.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/certs.h"
#include "installer/trust_store.h"

namespace halvoran::installer {

// The record written as config.json.
struct Config {
  std::string HalvoranProjectToken;
  std::string Region;
  std::string Platform;
  std::string DeviceIdentifier;
  int64_t APIPort = 0;
  int64_t ProxyPort = 0;
  bool Debug = false;
};

// config.json text: one key per line indented by four spaces, the seven keys
// in fixed order, HTML-safe string escapes, no line end after the brace.
std::string EncodeConfig(const Config& config);

// The "device_identifier" of an existing config.json text; empty when the
// text is not a JSON object or the key is absent, null, empty or not a text.
std::string ReadDeviceIdentifier(std::string_view text);

// A decimal integer with an optional sign within the signed 64-bit range.
Result<int64_t> ParseInt64(std::string_view text);

// The data directory: $ProgramData/Halvoran, or `fallback_root`/Halvoran when
// the variable's value is empty.
std::filesystem::path ProgramDataHalvoran(std::string_view program_data,
                                          const std::filesystem::path& fallback_root);

struct Environment {
  std::filesystem::path data_dir;
  std::function<bool()> is_admin;
  TrustStoreOpener* trust_store = nullptr;
  std::function<Result<std::string>()> uuid4;
  std::function<Result<CARoot>()> generate_ca;
};

// Runs the program with `argv` (argv[0] is the program's path as invoked).
// Progress goes to `out`, warnings and errors to `err`; returns the exit
// status.
int Run(const std::vector<std::string>& argv, const Environment& env, std::ostream& out,
        std::ostream& err);

}  // namespace halvoran::installer
