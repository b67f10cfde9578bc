// Installs into and removes from the machine's real trust store
// (/usr/local/share/ca-certificates with update-ca-certificates). Runs only
// as root and always leaves the store as it found it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "installer_test_util.h"

namespace halvoran::installer::testing {
namespace {

namespace fs = std::filesystem;

// The directory the installer copies into, and the bundle that update-ca-certificates rebuilds
// from it.
const fs::path kStore = "/usr/local/share/ca-certificates";
const fs::path kBundle = "/etc/ssl/certs/ca-certificates.crt";

// Store files whose names start with the installer's prefix. A missing or unreadable directory
// gives an empty list, because ec ends the loop.
std::vector<fs::path> OurFiles() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(kStore, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().rfind("halvoran-root-ca-", 0) == 0) {
      out.push_back(it->path());
    }
  }
  return out;
}

// PEM body without the begin and end lines, as the bundle holds it.
std::string Body(const std::string& pem) {
  // Skips the first (BEGIN) line and stops before the END marker. This assumes a PEM holding a
  // single certificate.
  size_t start = pem.find('\n') + 1;
  size_t end = pem.rfind("-----END");
  return pem.substr(start, end - start);
}

class SystemStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing the store and running update-ca-certificates both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!fs::is_directory(kStore) || !fs::exists("/usr/sbin/update-ca-certificates")) {
      GTEST_SKIP() << "no update-ca-certificates store here";
    }
    // A root that was already installed is recorded so that TearDown never removes files this test
    // did not create.
    had_ours_ = !OurFiles().empty();
  }
  void TearDown() override {
    // TearDown still runs after GTEST_SKIP in SetUp, so the root check is repeated here.
    if (::geteuid() != 0 || had_ours_) return;
    // Take away whatever the test left, whatever happened.
    bool removed = false;
    for (const auto& f : OurFiles()) removed = fs::remove(f) || removed;
    // The bundle is rebuilt only when a file was actually removed.
    if (removed) RunProgram({"/usr/sbin/update-ca-certificates"}, {}, {});
  }
  RunResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BinPath("halvoran-installer")};
    argv.insert(argv.end(), args.begin(), args.end());
    // ProgramData sends the data directory into scratch, and both override variables are removed
    // so the real store and the real update command are used.
    return RunProgram(argv, {{"ProgramData", scratch_.path().string()}},
                      {"HALVORAN_CA_STORE_DIR", "HALVORAN_CA_UPDATE_COMMAND"});
  }
  ScratchDir scratch_;
  bool had_ours_ = false;
};

TEST_F(SystemStoreTest, InstallThenCleanup) {
  if (had_ours_) GTEST_SKIP() << "a Halvoran root is already installed on this machine";
  RunResult install = Run({"-token", "t", "-install_cert", "-overwrite-certs"});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.err, "");
  // The installed store file must be byte-identical to the PEM kept in the data directory.
  std::string cert = ReadFile(scratch_.path() / "Halvoran" / "ca-cert.pem");
  ASSERT_FALSE(cert.empty());
  std::vector<fs::path> files = OurFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadFile(files[0]), cert);
  EXPECT_NE(ReadFile(kBundle).find(Body(cert)), std::string::npos) << "not in the system bundle";

  RunResult cleanup = Run({"-cleanup"});
  EXPECT_EQ(cleanup.status, 0);
  EXPECT_EQ(cleanup.err, "");
  // Cleanup must remove the store file, rebuild the bundle without the certificate, and delete the
  // data directory.
  EXPECT_TRUE(OurFiles().empty());
  EXPECT_EQ(ReadFile(kBundle).find(Body(cert)), std::string::npos) << "still in the bundle";
  EXPECT_FALSE(fs::exists(scratch_.path() / "Halvoran"));
}

}  // namespace
}  // namespace halvoran::installer::testing
