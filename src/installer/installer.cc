/*
 * Implements the installer's commands on top of a few small standalone helpers. Run wraps Program,
 * whose Main registers the flags, parses them and then runs either Cleanup or Provision; both
 * reach the system only through the Environment. Provision keeps the device identifier from any
 * existing config.json, writes a new config, and only with -install_cert checks, deletes and
 * regenerates the root CA in the machine store. Cleanup removes the CA and the whole data
 * directory, reporting each failure as a warning.
 */
#include "installer/installer.h"

#include <fstream>
#include <limits>
#include <sstream>

#include "base/json.h"
#include "flags/flags.h"
#include "installer/system.h"

namespace halvoran::installer {

// Keys are written in this fixed order, whatever the struct's field order; the writer's second
// argument gives the four-space indent.
std::string EncodeConfig(const Config& c) {
  std::string out;
  json::Writer w(out, 4);
  w.BeginObject();
  w.Key("halvoran_project_token");
  w.String(c.HalvoranProjectToken);
  w.Key("region");
  w.String(c.Region);
  w.Key("platform");
  w.String(c.Platform);
  w.Key("device_identifier");
  w.String(c.DeviceIdentifier);
  w.Key("api_port");
  w.Int(c.APIPort);
  w.Key("proxy_port");
  w.Int(c.ProxyPort);
  w.Key("debug");
  w.Bool(c.Debug);
  w.EndObject();
  return out;
}

// A parse failure or a non-object document yields an empty string, which Provision treats as no
// identifier and replaces with a new UUID.
std::string ReadDeviceIdentifier(std::string_view text) {
  Result<json::Value> doc = json::Parse(text);
  if (!doc || !doc->is_object()) return "";
  // Only this key matters; other keys, whatever their values, are ignored.
  const json::Value* id = doc->FindFold("device_identifier");
  if (id == nullptr || !id->is_string()) return "";
  return id->as_string();
}

Result<int64_t> ParseInt64(std::string_view text) {
  // Built only on failure, so the message quotes the whole input rather than the part reached.
  auto syntax = [&] { return Error("parsing " + flags::Quote(text) + ": invalid syntax"); };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    i++;
  }
  // An empty string or a lone sign has no digits, so it is a syntax error.
  if (i == text.size()) return syntax();
  // Accumulate the magnitude as unsigned, then check it against the range.
  uint64_t magnitude = 0;
  // Overflow is only recorded and the loop still checks every character, so
  // "99999999999999999999x" reports invalid syntax rather than out of range.
  bool overflow = false;
  for (; i < text.size(); i++) {
    char c = text[i];
    if (c < '0' || c > '9') return syntax();
    uint64_t d = static_cast<uint64_t>(c - '0');
    // True exactly when magnitude*10+d would pass the uint64 maximum; the test comes before the
    // multiplication, so nothing wraps.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + d;
    }
  }
  // The negative side reaches one further: "-9223372036854775808" gives magnitude 2^63, equal to
  // its limit, while "9223372036854775808" exceeds 2^63-1 and is out of range.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || magnitude > limit) {
    return Error("parsing " + flags::Quote(text) + ": value out of range");
  }
  // Unsigned negation is well defined: 2^63 stays 2^63 and converts, modulo 2^64, to the int64
  // minimum with no signed overflow.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

std::filesystem::path ProgramDataHalvoran(std::string_view program_data,
                                          const std::filesystem::path& fallback_root) {
  // main passes an unset ProgramData as an empty string, so unset and empty both use the fallback.
  std::filesystem::path root =
      program_data.empty() ? fallback_root : std::filesystem::path(program_data);
  return (root / "Halvoran").lexically_normal();
}

namespace {

// The flag pointers point into the FlagSet local to Main, so Cleanup and Provision may only run
// while Main is active.
class Program {
 public:
  Program(const Environment& env, std::ostream& out, std::ostream& err)
      : env_(env), out_(out), err_(err) {}

  int Main(const std::vector<std::string>& argv);

 private:
  // Writes the message and a line end to standard error; the exit status 1.
  int Fatalf(const std::string& message) {
    err_ << message << "\n";
    err_.flush();
    return 1;
  }
  void Println(const std::string& line) { out_ << line << "\n"; }

  int Cleanup();
  int Provision();

  const Environment& env_;
  std::ostream& out_;
  std::ostream& err_;

  std::string* token_ = nullptr;
  std::string* proxy_port_ = nullptr;
  std::string* api_port_ = nullptr;
  bool* debug_ = nullptr;
  std::string* region_ = nullptr;
  std::string* platform_ = nullptr;
  bool* install_cert_ = nullptr;
  bool* overwrite_certs_ = nullptr;
  bool* cleanup_ = nullptr;
};

int Program::Main(const std::vector<std::string>& argv) {
  flags::FlagSet fs(argv.empty() ? std::string() : argv[0]);
  token_ = fs.String("token", "", "Halvoran project token (required)");
  proxy_port_ = fs.String("proxy_port", "8081", "Proxy port (string, default: 8081)");
  api_port_ = fs.String("api_port", "8085", "API port (string, default: 8085)");
  debug_ = fs.Bool("debug", false, "Enable debug mode");
  region_ = fs.String("region", "eu-west-1", "Region identifier (default: eu-west-1)");
  platform_ = fs.String("platform", "sandbox", "Platform (default: sandbox)");
  install_cert_ =
      fs.Bool("install_cert", false,
              "Generate and install a Halvoran Root CA into LocalMachine ROOT (requires admin)");
  overwrite_certs_ =
      fs.Bool("overwrite-certs", false,
              "Replace existing Halvoran CA in trust store and overwrite ProgramData files");
  cleanup_ = fs.Bool(
      "cleanup", false,
      "Remove certificates from trust store and delete ProgramData files (uninstall cleanup)");

  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  flags::FlagSet::ParseResult parsed = fs.Parse(args);
  switch (parsed.outcome) {
    case flags::FlagSet::Outcome::kOk:
      break;
    // Help exits 0 and a bad command line exits 2, so callers can tell the two cases apart.
    case flags::FlagSet::Outcome::kHelp:
      err_ << parsed.output;
      return 0;
    case flags::FlagSet::Outcome::kError:
      err_ << parsed.output;
      return 2;
  }
  // -cleanup takes precedence; the token and ports are then never checked.
  return *cleanup_ ? Cleanup() : Provision();
}

int Program::Cleanup() {
  Println("Running cleanup...");
  // Flushing out before any write to err keeps progress and warnings in order when both go to one
  // console.
  out_.flush();
  if (!env_.is_admin()) {
    err_ << "cleanup requires Administrator";
    return 1;
  }
  Println("Removing Halvoran Root CA from LocalMachine ROOT...");
  // A failed delete is only a warning: the directory is still removed and the exit status stays 0.
  if (Status s = DeleteCertificatesBySubjectCN(*env_.trust_store, true, kRootSubjectCN); !s) {
    out_.flush();
    err_ << "Warning: failed to delete certificate: " << s.error().message() << "\n";
  } else {
    Println("Certificate removed successfully.");
  }
  Println("Removing " + env_.data_dir.string() + "...");
  std::error_code ec;
  // remove_all reports no error for a missing directory, so running cleanup twice succeeds.
  std::filesystem::remove_all(env_.data_dir, ec);
  if (ec) {
    out_.flush();
    err_ << "Warning: failed to remove directory: remove " << env_.data_dir.string() << ": "
         << ec.message() << "\n";
  } else {
    Println("Directory removed successfully.");
  }
  Println("Cleanup complete.");
  return 0;
}

int Program::Provision() {
  // Checked before any file is touched, so a run without a token changes nothing on disk.
  if (token_->empty()) return Fatalf("-token is required");

  if (Status s = MakeDirs(env_.data_dir); !s) {
    return Fatalf("failed to create output dir: " + s.error().message());
  }
  const std::filesystem::path config_path = env_.data_dir / "config.json";

  // An existing file's identifier is kept; anything unreadable is ignored.
  std::string device_id;
  {
    // A missing file leaves device_id empty; keeping an existing identifier lets a device be
    // provisioned again with new flags and keep its identity.
    std::ifstream in(config_path, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      device_id = ReadDeviceIdentifier(text.str());
    }
  }
  if (device_id.empty()) {
    Result<std::string> id = env_.uuid4();
    if (!id) return Fatalf("failed to generate device identifier: " + id.error().message());
    device_id = std::move(*id);
  }

  // A non-numeric port such as "80a" stops the run before config.json is written.
  Result<int64_t> proxy_port = ParseInt64(*proxy_port_);
  if (!proxy_port)
    return Fatalf("failed to parse proxy port as int: " + proxy_port.error().message());
  Result<int64_t> api_port = ParseInt64(*api_port_);
  if (!api_port) return Fatalf("failed to parse api port as int: " + api_port.error().message());

  Config config;
  config.HalvoranProjectToken = *token_;
  config.Region = *region_;
  config.Platform = *platform_;
  config.DeviceIdentifier = device_id;
  config.APIPort = *api_port;
  config.ProxyPort = *proxy_port;
  config.Debug = *debug_;
  const std::string encoded = EncodeConfig(config);

  // The file holds the project token: readable by its owner and the
  // administrators only, like the CA key.
  if (Status s = ReplaceFile(config_path, encoded, FileAccess::kPrivate); !s) {
    return Fatalf("failed to write config.json: " + s.error().message());
  }
  Println("Wrote config to " + config_path.string());
  // config.json is written before any certificate step, so it remains even if a later certificate
  // step fails; without -install_cert the run ends here.
  if (!*install_cert_) return 0;

  Println("Starting certificate install...");
  out_.flush();
  if (!env_.is_admin()) return Fatalf("install_cert requires Administrator");

  Result<bool> exists = CertificateExistsBySubjectCN(*env_.trust_store, true, kRootSubjectCN);
  if (!exists) return Fatalf("failed to check existing certificates: " + exists.error().message());
  Println(std::string("Existing cert present: ") + (*exists ? "true" : "false"));
  // An existing root is kept, with exit status 0, unless -overwrite-certs is given.
  if (*exists && !*overwrite_certs_) {
    Println("Halvoran Root CA already present; skipping install. Use -overwrite-certs to replace.");
    return 0;
  }
  if (*exists) {
    Println("Deleting existing Halvoran Root CA from LocalMachine ROOT...");
    out_.flush();
    if (Status s = DeleteCertificatesBySubjectCN(*env_.trust_store, true, kRootSubjectCN); !s) {
      return Fatalf("failed to delete existing Halvoran Root CA: " + s.error().message());
    }
  }
  Result<CARoot> ca = env_.generate_ca();
  if (!ca) return Fatalf("failed to generate certificate: " + ca.error().message());
  // overwrite is always true here, because the newly generated key must replace older files;
  // otherwise ca-key.pem would not match the installed certificate.
  Result<CertPaths> paths = WriteCertFiles(env_.data_dir, ca->cert_pem, ca->key_pem, true);
  if (!paths) return Fatalf("failed to write cert files: " + paths.error().message());
  Println("Installing certificate into LocalMachine ROOT...");
  out_.flush();
  if (Status s = InstallIntoLocalMachineRoot(*env_.trust_store, ca->der); !s) {
    return Fatalf("failed to install certificate into LocalMachine ROOT: " + s.error().message());
  }
  Println(std::string(*exists ? "Replaced existing certificate. Files: "
                              : "Installed certificate. Files: ") +
          paths->cert.string() + ", " + paths->key.string());
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& argv, const Environment& env, std::ostream& out,
        std::ostream& err) {
  Program program(env, out, err);
  int status = program.Main(argv);
  out.flush();
  err.flush();
  return status;
}

}  // namespace halvoran::installer
