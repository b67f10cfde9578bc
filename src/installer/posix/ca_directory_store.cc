/*
 * Provides a trust store that is a directory of PEM files made active by a refresh command. The
 * opener checks that the directory exists and gives each store a copy of the options. Add writes
 * one file named after the certificate's digest and runs the refresh command, removing the file
 * again if the command fails. Contains and DeleteAll share FindFirst, which scans every ".crt"
 * file under the directory and compares certificate subjects. RunCommand is the only place a child
 * process is started.
 */
#include "installer/posix/ca_directory_store.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "installer/system.h"

extern char** environ;

namespace halvoran::installer {
namespace {

// 1 MiB; a larger file is treated as holding no certificates.
constexpr std::uintmax_t kMaxCertFileSize = 1 << 20;

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// Runs `argv` with standard input from /dev/null and its output collected;
// an error when it cannot start or does not exit with status 0.
Status RunCommand(const std::vector<std::string>& argv) {
  // An empty refresh command has nothing to run and counts as success.
  if (argv.empty()) return Status::Ok();
  int fds[2];
  // Both ends close on exec; the dup2 copies onto descriptors 1 and 2 do not, so the child keeps
  // only those.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return Error("failed to run " + argv[0] + ": " + ErrnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns its error number instead of setting errno.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Error("failed to run " + argv[0] + ": " + ErrnoText(rc));
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
    // Only the last 8192 bytes are kept: 10000 bytes of output lose their first 1808.
    if (output.size() > 8192) output.erase(0, output.size() - 8192);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("failed to run " + argv[0] + ": " + ErrnoText(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status::Ok();
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                      : "ended by signal " + std::to_string(WTERMSIG(status));
  std::string msg = argv[0] + " " + how;
  if (!output.empty()) msg += ": " + output;
  return Error(std::move(msg));
}

// DER encodings of the PEM certificates in `path`; none when it cannot be
// read or holds no certificate.
std::vector<std::vector<uint8_t>> ReadCertificates(const std::filesystem::path& path) {
  std::vector<std::vector<uint8_t>> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string data;
  // One byte past the limit is requested so an oversized file shows up: exactly 1048576 bytes
  // pass, while a read of 1048577 means the file is too large.
  data.resize(kMaxCertFileSize + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxCertFileSize) return out;
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (bio == nullptr) return out;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    // The first call only measures the encoding; the second writes it into der and advances p.
    int len = i2d_X509(cert, nullptr);
    if (len > 0) {
      std::vector<uint8_t> der(static_cast<size_t>(len));
      unsigned char* p = der.data();
      if (i2d_X509(cert, &p) == len) out.push_back(std::move(der));
    }
    X509_free(cert);
  }
  BIO_free(bio);
  // The read that ends the loop leaves an error queued in OpenSSL; clearing it keeps that error
  // out of later OpenSSL error reports.
  ERR_clear_error();
  return out;
}

class CaDirectoryStore final : public TrustStore {
 public:
  explicit CaDirectoryStore(const CaDirectoryOptions& options) : options_(options) {}

  Status Add(const std::vector<uint8_t>& der) override {
    const unsigned char* p = der.data();
    // Parsing first means bytes that are not a certificate are rejected before anything is
    // written.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) {
      ERR_clear_error();
      return Error("failed to add certificate to trust store: not a DER certificate");
    }
    std::string pem;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr && PEM_write_bio_X509(bio, cert) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      if (n > 0 && data != nullptr) pem.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    X509_free(cert);
    if (pem.empty()) return Error("failed to add certificate to trust store: cannot encode PEM");

    // Named by the certificate's digest, so adding it again replaces it.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_Digest(der.data(), der.size(), md, &md_len, EVP_sha256(), nullptr) != 1) {
      ERR_clear_error();
      return Error("failed to add certificate to trust store: cannot hash certificate");
    }
    static const char kHex[] = "0123456789abcdef";
    std::string name = "halvoran-root-ca-";
    // Only the first 8 of the 32 SHA-256 bytes are used, giving 16 lowercase hex digits after the
    // prefix.
    for (unsigned i = 0; i < 8 && i < md_len; i++) {
      name.push_back(kHex[md[i] >> 4]);
      name.push_back(kHex[md[i] & 15]);
    }
    std::filesystem::path path = options_.dir / (name + ".crt");
    if (Status s = ReplaceFile(path, pem, FileAccess::kPublic); !s) {
      return Error::Wrap("failed to add certificate to trust store", s.error());
    }
    if (Status s = RunCommand(options_.refresh_command); !s) {
      // Not in effect: take the file away again so the store reads as before.
      std::error_code ec;
      std::filesystem::remove(path, ec);
      return Error::Wrap("failed to update trust store", s.error());
    }
    return Status::Ok();
  }

  // A file that cannot be read or parsed counts as no match.
  bool Contains(std::string_view subject_text) override {
    return FindFirst(subject_text).has_value();
  }

  Status DeleteAll(std::string_view subject_text) override {
    int deleted = 0;
    Status result;
    // Each pass rescans the directory and removes the first matching file, until nothing matches
    // or a removal fails. A file holding several certificates is removed whole if any one of them
    // matches.
    while (auto path = FindFirst(subject_text)) {
      std::error_code ec;
      // remove returning false means the file was already gone; this is reported as ENOENT.
      if (!std::filesystem::remove(*path, ec) || ec) {
        int err = ec ? ec.value() : ENOENT;
        result = Error("failed to delete certificate from trust store: remove " + path->string() +
                       ": " + ErrnoText(err));
        break;
      }
      deleted++;
    }
    // The refresh runs once, and only if something was removed; its failure is reported only when
    // no removal failed, so the first error is the one returned.
    if (deleted > 0) {
      if (Status s = RunCommand(options_.refresh_command); !s && result.ok()) {
        result = Error::Wrap("failed to update trust store", s.error());
      }
    }
    return result;
  }

 private:
  // The first file, in path order, holding a certificate that matches.
  std::optional<std::filesystem::path> FindFirst(std::string_view subject_text) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // Subdirectories that deny permission are skipped; any other iteration error ends the scan
    // quietly, keeping what was already collected.
    auto it = std::filesystem::recursive_directory_iterator(
        options_.dir, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const auto& entry = *it;
      std::error_code type_ec;
      // is_regular_file follows symlinks, so links to certificate files count; if it fails, the
      // entry is skipped.
      if (entry.path().extension() == ".crt" && entry.is_regular_file(type_ec)) {
        files.push_back(entry.path());
      }
    }
    // Sorting makes "first" independent of the order the directory lists its entries.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      for (const auto& der : ReadCertificates(file)) {
        Result<std::string> subject = SubjectSimpleName(der);
        if (subject && ContainsFold(*subject, subject_text)) return file;
      }
    }
    return std::nullopt;
  }

  const CaDirectoryOptions options_;
};

class CaDirectoryOpener final : public TrustStoreOpener {
 public:
  explicit CaDirectoryOpener(CaDirectoryOptions options) : options_(std::move(options)) {}

  Result<std::unique_ptr<TrustStore>> OpenRoot(bool local_machine) override {
    if (!local_machine) {
      return Error("failed to open trust store: no per-user root store on this system");
    }
    std::error_code ec;
    auto st = std::filesystem::status(options_.dir, ec);
    if (ec) {
      return Error("failed to open trust store: " + options_.dir.string() + ": " + ec.message());
    }
    if (!std::filesystem::is_directory(st)) {
      return Error("failed to open trust store: " + options_.dir.string() + ": " +
                   ErrnoText(ENOTDIR));
    }
    return std::unique_ptr<TrustStore>(std::make_unique<CaDirectoryStore>(options_));
  }

 private:
  CaDirectoryOptions options_;
};

// Splits on runs of whitespace with no quoting: "update-ca-certificates --fresh" gives two words,
// and an empty value gives none.
std::vector<std::string> SplitSpaces(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

}  // namespace

std::unique_ptr<TrustStoreOpener> NewCaDirectoryTrustStoreOpener(CaDirectoryOptions options) {
  return std::make_unique<CaDirectoryOpener>(std::move(options));
}

CaDirectoryOptions SystemCaDirectoryOptions() {
  CaDirectoryOptions o;
  o.dir = "/usr/local/share/ca-certificates";
  o.refresh_command = {"update-ca-certificates"};
  // An empty directory variable is ignored and the default directory is kept.
  if (const char* dir = std::getenv("HALVORAN_CA_STORE_DIR"); dir != nullptr && *dir != '\0') {
    o.dir = dir;
  }
  // A set but empty command is honoured, unlike the directory, and disables refreshing.
  if (const char* cmd = std::getenv("HALVORAN_CA_UPDATE_COMMAND"); cmd != nullptr) {
    o.refresh_command = SplitSpaces(cmd);
  }
  return o;
}

std::unique_ptr<TrustStoreOpener> NewSystemTrustStoreOpener() {
  return NewCaDirectoryTrustStoreOpener(SystemCaDirectoryOptions());
}

}  // namespace halvoran::installer
