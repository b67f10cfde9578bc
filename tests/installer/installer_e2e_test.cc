// Runs the built halvoran-installer against a temporary data directory
// ("ProgramData" pointed at a scratch directory) and a temporary trust store
// directory, and checks what it prints, its exit status and the files.
//
// Runs that need administrator rights need root and are skipped otherwise.
// Runs without them drop to the "nobody" account through setpriv when the
// test runs as root, so the program's own rights check is what is tested.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "installer_test_util.h"

namespace halvoran::installer::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kUsageBody[] =
    "  -api_port string\n"
    "    \tAPI port (string, default: 8085) (default \"8085\")\n"
    "  -cleanup\n"
    "    \tRemove certificates from trust store and delete ProgramData files (uninstall "
    "cleanup)\n"
    "  -debug\n"
    "    \tEnable debug mode\n"
    "  -install_cert\n"
    "    \tGenerate and install a Halvoran Root CA into LocalMachine ROOT (requires admin)\n"
    "  -overwrite-certs\n"
    "    \tReplace existing Halvoran CA in trust store and overwrite ProgramData files\n"
    "  -platform string\n"
    "    \tPlatform (default: sandbox) (default \"sandbox\")\n"
    "  -proxy_port string\n"
    "    \tProxy port (string, default: 8081) (default \"8081\")\n"
    "  -region string\n"
    "    \tRegion identifier (default: eu-west-1) (default \"eu-west-1\")\n"
    "  -token string\n"
    "    \tHalvoran project token (required)\n";

bool IsRoot() { return ::geteuid() == 0; }

bool IsUuid4(const std::string& s) {
  static const std::regex re(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// The .crt files of a store directory, searched recursively.
std::vector<fs::path> StoreFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".crt") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A self-signed certificate with the given common name, as PEM, made with
// the openssl command line tool.
std::string MakeCert(const fs::path& dir, const std::string& cn) {
  fs::path key = dir / "other.key", crt = dir / "other.crt";
  RunResult r = RunProgram(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
       "-out", crt.string(), "-days", "1", "-subj", "/O=Somebody/CN=" + cn},
      {}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string pem = ReadFile(crt);
  fs::remove(key);
  fs::remove(crt);
  return pem;
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    // Reachable for the unprivileged account the rights tests run as.
    fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    fs::create_directories(program_data());
    fs::create_directories(store());
    if (IsRoot()) {
      ASSERT_EQ(::chown(program_data().c_str(), 65534, 65534), 0);
    }
  }

  fs::path program_data() const { return scratch_.path() / "pd"; }
  fs::path data_dir() const { return program_data() / "Halvoran"; }
  fs::path config_path() const { return data_dir() / "config.json"; }
  fs::path cert_path() const { return data_dir() / "ca-cert.pem"; }
  fs::path key_path() const { return data_dir() / "ca-key.pem"; }
  fs::path store() const { return scratch_.path() / "store"; }
  fs::path refresh_marker() const { return scratch_.path() / "refreshed"; }
  std::string bin() const { return BinPath("halvoran-installer"); }
  std::string Usage() const { return "Usage of " + bin() + ":\n" + kUsageBody; }

  struct Options {
    bool as_user = false;
    std::string refresh_command;  // empty: record each refresh in refresh_marker()
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
  };

  RunResult Run(const std::vector<std::string>& args) { return Run(args, Options{}); }
  RunResult Run(const std::vector<std::string>& args, const Options& o) {
    std::vector<std::string> argv;
    if (o.as_user && IsRoot()) {
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    argv.push_back(bin());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::pair<std::string, std::string>> env = {
        {"ProgramData", program_data().string()},
        {"HALVORAN_CA_STORE_DIR", store().string()},
        {"HALVORAN_CA_UPDATE_COMMAND", o.refresh_command.empty()
                                           ? "/usr/bin/touch " + refresh_marker().string()
                                           : o.refresh_command}};
    for (const auto& kv : o.env) {
      std::erase_if(env, [&](const auto& e) { return e.first == kv.first; });
      env.push_back(kv);
    }
    std::vector<std::string> unset = o.unset;
    for (const auto& u : unset) std::erase_if(env, [&](const auto& e) { return e.first == u; });
    return RunProgram(argv, env, unset);
  }

  json::Value Config() {
    Result<json::Value> v = json::Parse(ReadFile(config_path()));
    EXPECT_TRUE(v.ok()) << ReadFile(config_path());
    return v.ok() ? *v : json::Value();
  }
  std::string DeviceId() {
    json::Value v = Config();
    const json::Value* id = v.Find("device_identifier");
    return id && id->is_string() ? id->as_string() : "";
  }

  std::string WroteLine() const { return "Wrote config to " + config_path().string() + "\n"; }
  std::string InstalledLines(bool replaced) const {
    return WroteLine() + "Starting certificate install...\n" +
           (replaced ? "Existing cert present: true\n"
                       "Deleting existing Halvoran Root CA from LocalMachine ROOT...\n"
                     : "Existing cert present: false\n") +
           "Installing certificate into LocalMachine ROOT...\n" +
           (replaced ? "Replaced existing certificate. Files: "
                     : "Installed certificate. Files: ") +
           cert_path().string() + ", " + key_path().string() + "\n";
  }
  std::string CleanupLines() const {
    return "Running cleanup...\n"
           "Removing Halvoran Root CA from LocalMachine ROOT...\n"
           "Certificate removed successfully.\n"
           "Removing " +
           data_dir().string() +
           "...\n"
           "Directory removed successfully.\n"
           "Cleanup complete.\n";
  }

  ScratchDir scratch_;
};

TEST_F(InstallerTest, ProvisioningWritesTheConfigurationFile) {
  struct Case {
    std::vector<std::string> args;
    std::string body;  // the file with ID in place of the identifier
  };
  const Case cases[] = {
      {{"-token", "tok"},
       "{\n    \"halvoran_project_token\": \"tok\",\n    \"region\": \"eu-west-1\",\n"
       "    \"platform\": \"sandbox\",\n    \"device_identifier\": \"ID\",\n"
       "    \"api_port\": 8085,\n    \"proxy_port\": 8081,\n    \"debug\": false\n}"},
      {{"--token=a<b>&\"c\"", "-region", "us-east-2", "-platform=prod", "-proxy_port", "70000",
        "-api_port=-3", "-debug"},
       "{\n    \"halvoran_project_token\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"\",\n"
       "    \"region\": \"us-east-2\",\n    \"platform\": \"prod\",\n"
       "    \"device_identifier\": \"ID\",\n    \"api_port\": -3,\n    \"proxy_port\": 70000,\n"
       "    \"debug\": true\n}"},
      {{"-token", "t", "-proxy_port", "+0081", "-api_port", "9223372036854775807", "-debug=false",
        "-region", "", "stop-here", "-platform", "ignored"},
       "{\n    \"halvoran_project_token\": \"t\",\n    \"region\": \"\",\n"
       "    \"platform\": \"sandbox\",\n    \"device_identifier\": \"ID\",\n"
       "    \"api_port\": 9223372036854775807,\n    \"proxy_port\": 81,\n    \"debug\": false\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::remove_all(data_dir());
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, WroteLine());
    EXPECT_EQ(r.err, "");
    std::string id = DeviceId();
    EXPECT_TRUE(IsUuid4(id)) << id;
    std::string want = c.body;
    want.replace(want.find("ID"), 2, id);
    EXPECT_EQ(ReadFile(config_path()), want);
    // It holds the project token: not readable by other accounts.
    EXPECT_EQ(FileMode(config_path()), 0600);
    EXPECT_FALSE(fs::exists(cert_path()));
    EXPECT_FALSE(fs::exists(key_path()));
    EXPECT_FALSE(fs::exists(refresh_marker()));
  }
}

TEST_F(InstallerTest, SecondProvisioningKeepsIdentifierAndReplacesTheRest) {
  RunResult first = Run({"-token", "one", "-region", "r1", "-platform", "p1", "-debug",
                         "-proxy_port", "1", "-api_port", "2"});
  ASSERT_EQ(first.status, 0) << first.err;
  std::string id = DeviceId();
  ASSERT_TRUE(IsUuid4(id));
  // Keys only the agent knows do not survive a rewrite.
  std::string with_extras = ReadFile(config_path());
  with_extras.insert(1, "\"user_identifier\": \"u\", \"transparent_mode\": true, ");
  WriteFile(config_path(), with_extras);

  RunResult second = Run({"-token", "two"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, WroteLine());
  EXPECT_EQ(ReadFile(config_path()),
            "{\n    \"halvoran_project_token\": \"two\",\n    \"region\": \"eu-west-1\",\n"
            "    \"platform\": \"sandbox\",\n    \"device_identifier\": \"" +
                id +
                "\",\n    \"api_port\": 8085,\n    \"proxy_port\": 8081,\n    \"debug\": false\n}");
}

TEST_F(InstallerTest, ExistingConfigurationDecidesTheIdentifier) {
  struct Case {
    std::string existing;
    std::string kept;  // empty: a new identifier is expected
  };
  const Case cases[] = {
      {"{\"device_identifier\": \"keep-me\"}", "keep-me"},
      {"{\"Device_Identifier\": \"first\", \"DEVICE_IDENTIFIER\": \"last\"}", "last"},
      {"{\"device_identifier\": \"id-1\", \"api_port\": \"not a number\", \"debug\": 3}", "id-1"},
      {"{\"device_identifier\": \"\"}", ""},
      {"{\"device_identifier\": null}", ""},
      {"{\"device_identifier\": 42}", ""},
      {"{\"device_identifier\": \"x\"", ""},
      {"{\"device_identifier\": \"x\"} trailing", ""},
      {"not json at all", ""},
      {"", ""},
      {"[\"device_identifier\"]", ""},
      {"null", ""},
  };
  std::vector<std::string> fresh;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    fs::create_directories(data_dir());
    WriteFile(config_path(), c.existing);
    RunResult r = Run({"-token", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, WroteLine());
    std::string id = DeviceId();
    if (c.kept.empty()) {
      EXPECT_TRUE(IsUuid4(id)) << id;
      fresh.push_back(id);
    } else {
      EXPECT_EQ(id, c.kept);
    }
  }
  std::sort(fresh.begin(), fresh.end());
  EXPECT_EQ(std::adjacent_find(fresh.begin(), fresh.end()), fresh.end()) << "identifiers repeat";
}

TEST_F(InstallerTest, BadPortsEndTheRunBeforeWriting) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-proxy_port", "80a"},
       "failed to parse proxy port as int: parsing \"80a\": invalid syntax\n"},
      {{"-proxy_port", ""}, "failed to parse proxy port as int: parsing \"\": invalid syntax\n"},
      {{"-proxy_port", " 80"},
       "failed to parse proxy port as int: parsing \" 80\": invalid syntax\n"},
      {{"-proxy_port", "9223372036854775808"},
       "failed to parse proxy port as int: parsing \"9223372036854775808\": value out of range\n"},
      {{"-api_port", "1.5"}, "failed to parse api port as int: parsing \"1.5\": invalid syntax\n"},
      {{"-api_port", "0x50"},
       "failed to parse api port as int: parsing \"0x50\": invalid syntax\n"},
      {{"-api_port", "-9223372036854775809"},
       "failed to parse api port as int: parsing \"-9223372036854775809\": value out of range\n"},
      {{"-api_port", "x", "-proxy_port", "y"},
       "failed to parse proxy port as int: parsing \"y\": invalid syntax\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"-token", "t", "-install_cert"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(config_path()));
  }
}

TEST_F(InstallerTest, CommandLineErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"-token", "t", "--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-token"}, "flag needs an argument: -token"},
      {{"-debug", "-proxy_port"}, "flag needs an argument: -proxy_port"},
      {{"---token", "t"}, "bad flag syntax: ---token"},
      {{"-=t"}, "bad flag syntax: -=t"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-install_cert="}, "invalid boolean value \"\" for -install_cert: parse error"},
      {{"-cleanup=2"}, "invalid boolean value \"2\" for -cleanup: parse error"},
      {{"-overwrite-certs=\x01"},
       "invalid boolean value \"\\x01\" for -overwrite-certs: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + Usage());
    EXPECT_FALSE(fs::exists(data_dir()));
  }
}

TEST_F(InstallerTest, HelpPrintsUsageAndSucceeds) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"-token", "t", "-install_cert", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, Usage());
    EXPECT_FALSE(fs::exists(data_dir()));
  }
}

TEST_F(InstallerTest, TokenIsRequired) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"-token="}, {"--", "-token", "t"}, {"install", "-token", "t"}, {"-install_cert"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "-token is required\n");
    EXPECT_FALSE(fs::exists(data_dir()));
  }
}

TEST_F(InstallerTest, DataDirectoryComesFromProgramData) {
  // Without the variable (or with it empty) the system location is used; an
  // unprivileged run shows the path in the error without touching it.
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "unset" : "empty");
    Options o;
    o.as_user = true;
    if (unset) {
      o.unset = {"ProgramData"};
    } else {
      o.env = {{"ProgramData", ""}};
    }
    if (!IsRoot() && ::access("/var/lib", W_OK) == 0) GTEST_SKIP() << "/var/lib is writable";
    if (fs::exists("/var/lib/Halvoran")) GTEST_SKIP() << "/var/lib/Halvoran exists on this machine";
    RunResult r = Run({"-token", "t"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "failed to create output dir: mkdir /var/lib/Halvoran: Permission denied\n");
  }
  // A trailing separator on the variable is not doubled.
  Options o;
  o.env = {{"ProgramData", program_data().string() + "/"}};
  RunResult r = Run({"-token", "t"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, WroteLine());
}

TEST_F(InstallerTest, UnusableDataDirectoryIsFatal) {
  fs::path file = scratch_.path() / "plainfile";
  WriteFile(file, "x");
  Options o;
  o.env = {{"ProgramData", file.string()}};
  RunResult r = Run({"-token", "t"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "failed to create output dir: mkdir " + file.string() + ": Not a directory\n");
}

TEST_F(InstallerTest, InstallCertNeedsAdministratorButConfigStays) {
  Options o;
  o.as_user = true;
  RunResult r = Run({"-token", "t", "-install_cert", "-overwrite-certs"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, WroteLine() + "Starting certificate install...\n");
  EXPECT_EQ(r.err, "install_cert requires Administrator\n");
  EXPECT_TRUE(IsUuid4(DeviceId()));
  EXPECT_FALSE(fs::exists(cert_path()));
  EXPECT_FALSE(fs::exists(key_path()));
  EXPECT_TRUE(StoreFiles(store()).empty());
}

TEST_F(InstallerTest, CleanupNeedsAdministrator) {
  ASSERT_EQ(Run({"-token", "t"}).status, 0);
  Options o;
  o.as_user = true;
  RunResult r = Run({"-cleanup"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Running cleanup...\n");
  EXPECT_EQ(r.err, "cleanup requires Administrator");
  EXPECT_TRUE(fs::exists(config_path()));
}

class AdminInstallerTest : public InstallerTest {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs administrator rights (root)";
    InstallerTest::SetUp();
  }
};

TEST_F(AdminInstallerTest, InstallsCertificateFilesAndStoreEntry) {
  RunResult r = Run({"-token", "t", "-install_cert"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, InstalledLines(false));
  EXPECT_EQ(FileMode(cert_path()), 0644);
  EXPECT_EQ(FileMode(key_path()), 0600);
  std::string cert = ReadFile(cert_path());
  std::string key = ReadFile(key_path());
  EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(key.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);

  // The key belongs to the certificate.
  BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(X509_check_private_key(x, k), 1);
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);

  std::vector<fs::path> entries = StoreFiles(store());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(ReadFile(entries[0]), cert);
  EXPECT_TRUE(fs::exists(refresh_marker())) << "the store was not refreshed";
}

TEST_F(AdminInstallerTest, ExistingCertificateIsKeptWithoutOverwrite) {
  ASSERT_EQ(Run({"-token", "t", "-install_cert"}).status, 0);
  std::string cert = ReadFile(cert_path()), key = ReadFile(key_path());
  std::vector<fs::path> entries = StoreFiles(store());
  fs::remove(refresh_marker());

  RunResult r = Run({"-token", "t2", "-install_cert"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, WroteLine() +
                       "Starting certificate install...\n"
                       "Existing cert present: true\n"
                       "Halvoran Root CA already present; skipping install. Use -overwrite-certs "
                       "to replace.\n");
  EXPECT_EQ(ReadFile(cert_path()), cert);
  EXPECT_EQ(ReadFile(key_path()), key);
  EXPECT_EQ(StoreFiles(store()), entries);
  EXPECT_FALSE(fs::exists(refresh_marker()));
  // The configuration was rewritten all the same.
  EXPECT_NE(ReadFile(config_path()).find("\"t2\""), std::string::npos);
}

TEST_F(AdminInstallerTest, OverwriteReplacesEveryMatchingCertificate) {
  ASSERT_EQ(Run({"-token", "t", "-install_cert"}).status, 0);
  std::string cert = ReadFile(cert_path()), key = ReadFile(key_path());
  // More roots that match, from earlier installs, and one that does not.
  fs::create_directories(store() / "older");
  WriteFile(store() / "older" / "lower.crt", MakeCert(scratch_.path(), "halvoran root ca"));
  WriteFile(store() / "numbered.crt", MakeCert(scratch_.path(), "Halvoran Root CA 2"));
  std::string unrelated = MakeCert(scratch_.path(), "Unrelated Root");
  WriteFile(store() / "unrelated.crt", unrelated);
  // A key file with loose permissions is replaced by a private one.
  fs::permissions(key_path(), fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);

  RunResult r = Run({"-token", "t", "-install_cert", "-overwrite-certs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, InstalledLines(true));
  std::string new_cert = ReadFile(cert_path()), new_key = ReadFile(key_path());
  EXPECT_NE(new_cert, cert);
  EXPECT_NE(new_key, key);
  EXPECT_EQ(FileMode(key_path()), 0600);
  EXPECT_EQ(FileMode(cert_path()), 0644);
  std::vector<fs::path> entries = StoreFiles(store());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(ReadFile(entries[0]), new_cert);
  EXPECT_EQ(entries[1], store() / "unrelated.crt");
  EXPECT_EQ(ReadFile(entries[1]), unrelated);
}

TEST_F(AdminInstallerTest, FailedStoreStepsAreFatal) {
  struct Case {
    std::string name;
    std::string store_dir;
    std::string refresh;
    std::string out;
    std::string err;
    bool files;
  };
  const std::string missing = (scratch_.path() / "no-store").string();
  const Case cases[] = {
      {"missing store", missing, "", WroteLine() + "Starting certificate install...\n",
       "failed to check existing certificates: failed to open trust store: " + missing +
           ": No such file or directory\n",
       false},
      {"refresh fails", store().string(), "/bin/false",
       WroteLine() + "Starting certificate install...\nExisting cert present: false\n"
                     "Installing certificate into LocalMachine ROOT...\n",
       "failed to install certificate into LocalMachine ROOT: failed to update trust store: "
       "/bin/false exited with status 1\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    Options o;
    o.env = {{"HALVORAN_CA_STORE_DIR", c.store_dir}};
    o.refresh_command = c.refresh;
    RunResult r = Run({"-token", "t", "-install_cert"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(fs::exists(config_path()));
    // CA files written before a failed store step stay.
    EXPECT_EQ(fs::exists(cert_path()), c.files);
    EXPECT_EQ(fs::exists(key_path()), c.files);
    EXPECT_TRUE(StoreFiles(store()).empty());
  }
}

TEST_F(AdminInstallerTest, CleanupRemovesCertificateAndDataDirectory) {
  struct Case {
    std::string name;
    bool provisioned;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"after install", true, {}},
      {"with other flags", true, {"-token", "t", "-install_cert", "-proxy_port", "80a"}},
      {"never provisioned", false, {}},
      {"never provisioned, other flags", false, {"-install_cert", "-overwrite-certs"}},
  };
  std::string unrelated = MakeCert(scratch_.path(), "Unrelated Root");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(store() / "unrelated.crt", unrelated);
    if (c.provisioned) {
      ASSERT_EQ(Run({"-token", "t", "-install_cert"}).status, 0);
      ASSERT_EQ(StoreFiles(store()).size(), 2u);
    }
    fs::remove(refresh_marker());
    std::vector<std::string> args = {"-cleanup"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, CleanupLines());
    EXPECT_FALSE(fs::exists(data_dir()));
    EXPECT_TRUE(fs::exists(program_data()));
    EXPECT_EQ(StoreFiles(store()), std::vector<fs::path>{store() / "unrelated.crt"});
    // The store is refreshed only when something was taken out of it.
    EXPECT_EQ(fs::exists(refresh_marker()), c.provisioned);
  }
}

TEST_F(AdminInstallerTest, CleanupWarnsAndCompletes) {
  // A store that cannot be opened and a data directory that cannot be
  // removed (its parent is a plain file) give warnings, not a failure.
  fs::path file = scratch_.path() / "plainfile";
  WriteFile(file, "x");
  const std::string missing = (scratch_.path() / "no-store").string();
  Options o;
  o.env = {{"HALVORAN_CA_STORE_DIR", missing}, {"ProgramData", file.string()}};
  RunResult r = Run({"-cleanup"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Running cleanup...\n"
            "Removing Halvoran Root CA from LocalMachine ROOT...\n"
            "Removing " +
                (file / "Halvoran").string() +
                "...\n"
                "Cleanup complete.\n");
  EXPECT_EQ(r.err, "Warning: failed to delete certificate: failed to open trust store: " + missing +
                       ": No such file or directory\n" +
                       "Warning: failed to remove directory: remove " +
                       (file / "Halvoran").string() + ": Not a directory\n");
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace halvoran::installer::testing
