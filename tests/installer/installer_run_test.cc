// The installer's flows in process, so they also run under the sanitizers,
// and the failures that the real program cannot be made to show (no random
// bytes, no key) through injected generators.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "installer/posix/ca_directory_store.h"
#include "installer_test_util.h"

namespace halvoran::installer {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScratchDir;

// Each test gets its own data root and CA directory store, both scratch directories that are
// deleted when the fixture is destroyed.
class RunTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, and store_ is declared before opener_, so
  // store_.path() is already set here.
  RunTest() : opener_(NewCaDirectoryTrustStoreOpener({store_.path(), {}})) {
    env_.data_dir = pd_.path() / "Halvoran";
    // is_admin reads admin_ on every call, so a test can flip admin_ between runs.
    env_.is_admin = [this] { return admin_; };
    env_.trust_store = opener_.get();
    // A fixed identifier keeps config.json byte-exact across runs.
    env_.uuid4 = [] {
      return Result<std::string>(std::string("11111111-2222-4333-8444-555555555555"));
    };
    // Generation is real, and the replace test expects two installs to produce different PEM
    // files.
    env_.generate_ca = [] { return GenerateSelfSignedCARoot(); };
  }
  // The program name is prepended as argv[0], and both streams are cleared so each call's output
  // can be compared whole.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "halvoran-installer");
    out_.str("");
    err_.str("");
    return installer::Run(args, env_, out_, err_);
  }
  // The exact stdout line printed once config.json has been written.
  std::string Wrote() const {
    return "Wrote config to " + (env_.data_dir / "config.json").string() + "\n";
  }

  ScratchDir pd_, store_;
  std::unique_ptr<TrustStoreOpener> opener_;
  Environment env_;
  bool admin_ = true;
  std::ostringstream out_, err_;
};

TEST_F(RunTest, GeneratorFailuresAreFatal) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool uuid_fails;
    bool ca_fails;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"identifier",
       {"-token", "t"},
       true,
       false,
       "",
       "failed to generate device identifier: no randomness\n"},
      {"certificate",
       {"-token", "t", "-install_cert"},
       false,
       true,
       "Starting certificate install...\nExisting cert present: false\n",
       "failed to generate certificate: no key\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no data directory, so a config.json from the previous case cannot
    // satisfy the existence check.
    fs::remove_all(env_.data_dir);
    // The lambdas capture c by reference and are called only by the Run inside this iteration,
    // while c is alive.
    env_.uuid4 = [&]() -> Result<std::string> {
      if (c.uuid_fails) return Error("no randomness");
      return std::string("11111111-2222-4333-8444-555555555555");
    };
    env_.generate_ca = [&]() -> Result<CARoot> {
      if (c.ca_fails) return Error("no key");
      return GenerateSelfSignedCARoot();
    };
    EXPECT_EQ(Run(c.args), 1);
    // When identifier generation fails, nothing is written and there is no "Wrote config" line.
    // The certificate case writes config first and fails later, during install.
    EXPECT_EQ(out_.str(), (c.uuid_fails ? "" : Wrote()) + c.out);
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_EQ(fs::exists(env_.data_dir / "config.json"), !c.uuid_fails);
    // Neither kind of failure may leave a CA file in the data directory.
    EXPECT_FALSE(fs::exists(env_.data_dir / "ca-cert.pem"));
  }
}

TEST_F(RunTest, InstallReplaceAndCleanup) {
  ASSERT_EQ(Run({"-token", "t", "-install_cert"}), 0) << err_.str();
  EXPECT_NE(out_.str().find("Installed certificate. Files: "), std::string::npos);
  std::string first = ReadFile(env_.data_dir / "ca-cert.pem");
  // With -overwrite-certs, a second install must report a replacement rather than refuse.
  ASSERT_EQ(Run({"-token", "t", "-install_cert", "-overwrite-certs"}), 0) << err_.str();
  EXPECT_NE(out_.str().find("Replaced existing certificate. Files: "), std::string::npos);
  std::string second = ReadFile(env_.data_dir / "ca-cert.pem");
  EXPECT_NE(first, second);
  // Keys come in fixed order with a four-space indent and no trailing newline; region, platform,
  // ports and debug are defaults this run did not set.
  EXPECT_EQ(ReadFile(env_.data_dir / "config.json"),
            "{\n    \"halvoran_project_token\": \"t\",\n    \"region\": \"eu-west-1\",\n"
            "    \"platform\": \"sandbox\",\n"
            "    \"device_identifier\": \"11111111-2222-4333-8444-555555555555\",\n"
            "    \"api_port\": 8085,\n    \"proxy_port\": 8081,\n    \"debug\": false\n}");

  admin_ = false;
  // Without admin, cleanup exits 1 and writes its message with no trailing newline.
  EXPECT_EQ(Run({"-cleanup"}), 1);
  EXPECT_EQ(err_.str(), "cleanup requires Administrator");
  admin_ = true;
  // Passing -token along with -cleanup is accepted. Cleanup must remove the data directory and
  // empty the CA store directory.
  EXPECT_EQ(Run({"-cleanup", "-token", "x"}), 0);
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(fs::exists(env_.data_dir));
  EXPECT_TRUE(fs::is_empty(store_.path()));
}

}  // namespace
}  // namespace halvoran::installer
