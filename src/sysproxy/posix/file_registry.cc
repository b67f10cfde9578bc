/*
 * Emulates the per-user registry hive on a directory tree. Each key below dir_/HKEY_USERS is a
 * directory, its subkeys are subdirectories, and its values live in a values.json object that maps
 * each name to its type and data. OpenUsersKey turns a backslash path into that directory and
 * returns a FileKey, which enumerates subdirectories and rewrites values.json through a temporary
 * file renamed over it. Option notifications are appended to notifications.log, and
 * CreateUserProfile makes the Internet Settings key for one user.
 */
#include "sysproxy/posix/file_registry.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "sysproxy/sysproxy.h"

namespace halvoran::sysproxy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHive = "HKEY_USERS";
constexpr std::string_view kValuesFile = "values.json";

Error fsError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  return Error(std::string(op) + " " + p.string() + ": " + ec.message());
}

// Splits a backslash-separated key path into directory names; rejects names
// that would leave the hive or that a directory cannot hold.
Result<std::vector<std::string>> splitKeyPath(std::string_view path) {
  // An empty path is the hive itself and gives no names, while "Software\Microsoft" gives two. A
  // doubled, leading or trailing backslash makes an empty name and is rejected, as are "." and
  // "..", which would climb out of the hive.
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      return Error("invalid key name \"" + std::string(part) + "\"");
    }
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

Result<json::Value> readValues(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A key that has never had a value written has no values.json and reads as an empty object.
    if (!fs::exists(file, ec)) return json::Value::Object();
    return Error("open " + file.string() + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  Result<json::Value> v = json::Parse(text.str());
  if (!v) return Error::Wrap("reading " + file.string(), v.error());
  if (!v->is_object()) return Error("reading " + file.string() + ": not a JSON object");
  return v;
}

// Indents by two spaces and keeps members in their stored order, so a rewrite leaves existing
// values where they were; the final newline ends the file.
std::string encodeValues(const json::Value& values) {
  std::string out;
  json::Writer w(out, 2);
  w.BeginObject();
  for (const auto& [name, value] : values.members()) {
    w.Key(name);
    w.BeginObject();
    for (const auto& [k, v] : value.members()) {
      w.Key(k);
      w.Write(v);
    }
    w.EndObject();
  }
  w.EndObject();
  out += '\n';
  return out;
}

// Writes `content` to a unique file beside `file` and renames it over
// `file`, so a reader never sees half a file and two writers never share a
// temporary file.
Status replaceFile(const fs::path& file, const std::string& content) {
  // The process id keeps writers in different processes apart and the counter keeps threads in
  // this one apart, giving names like "values.json.tmp.4242.0". The temporary file sits in the
  // same directory, so the rename stays on one file system and replaces the file in one step.
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = file;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return Error("create " + tmp.string() + ": " + std::strerror(errno));
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  // errno is saved before fclose can change it. A close failure is reported only when the write
  // itself succeeded, so the first error is the one reported.
  int saved = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    // The temporary file is removed on every failure path, so none is left behind.
    std::remove(tmp.c_str());
    return Error("write " + tmp.string() + ": " + std::strerror(saved));
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    std::remove(tmp.c_str());
    return fsError("rename", file, ec);
  }
  return Status::Ok();
}

// A key is a directory. exists_ is false only for a hive root that has no directory; such a key
// lists no subkeys and refuses every write.
class FileKey final : public RegistryKey {
 public:
  FileKey(fs::path dir, bool exists) : dir_(std::move(dir)), exists_(exists) {}

  Result<std::optional<std::string>> EnumSubkey(uint32_t index) override {
    // The subkeys are listed once, on the first call, and kept; later calls index that list, so
    // subkeys made afterwards are not seen. An empty optional past the end tells the caller to
    // stop.
    if (!listed_) {
      Status s = list();
      if (!s) return s.error();
    }
    if (index >= subkeys_.size()) return std::optional<std::string>();
    return std::optional<std::string>(subkeys_[index]);
  }

  Status SetDWORD(std::string_view name, uint32_t value) override {
    return set(name, "REG_DWORD", json::Value::Uint(value));
  }

  Status SetString(std::string_view name, std::string_view value) override {
    return set(name, "REG_SZ", json::Value::String(std::string(value)));
  }

 private:
  Status list() {
    subkeys_.clear();
    if (exists_) {
      std::error_code ec;
      fs::directory_iterator it(dir_, ec);
      if (ec) return fsError("list", dir_, ec);
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fsError("list", dir_, ec);
        std::error_code type_ec;
        // Only directories count as subkeys; values.json and any entry whose type cannot be read
        // are skipped.
        if (it->is_directory(type_ec)) subkeys_.push_back(it->path().filename().string());
      }
      if (ec) return fsError("list", dir_, ec);
      // Sorted because directory order is unspecified; this keeps each index pointing at the same
      // name between calls.
      std::sort(subkeys_.begin(), subkeys_.end());
    }
    listed_ = true;
    return Status::Ok();
  }

  Status set(std::string_view name, std::string_view type, json::Value data) {
    if (!exists_) return Error("write " + dir_.string() + ": key does not exist");
    fs::path file = dir_ / kValuesFile;
    // Reads the whole file, replaces or appends one entry and writes it all back. An existing name
    // keeps its position, and names are compared byte for byte.
    Result<json::Value> values = readValues(file);
    if (!values) return values.error();
    json::Value entry = json::Value::Object(
        {{"type", json::Value::String(std::string(type))}, {"data", std::move(data)}});
    auto& members = values->members();
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const json::Value::Member& m) { return m.first == name; });
    if (it != members.end()) {
      it->second = std::move(entry);
    } else {
      members.emplace_back(std::string(name), std::move(entry));
    }
    return replaceFile(file, encodeValues(*values));
  }

  fs::path dir_;
  bool exists_;
  bool listed_ = false;
  std::vector<std::string> subkeys_;
};

std::string_view optionName(uint32_t option) {
  switch (option) {
    case kInternetOptionSettingsChanged:
      return "SettingsChanged";
    case kInternetOptionRefresh:
      return "Refresh";
    default:
      return "Other";
  }
}

}  // namespace

Result<std::unique_ptr<RegistryKey>> FileRegistry::OpenUsersKey(std::string_view path,
                                                                uint32_t access) {
  Result<std::vector<std::string>> parts = splitKeyPath(path);
  if (!parts) return parts.error();
  fs::path dir = fs::path(dir_) / kHive;
  for (const std::string& p : *parts) dir /= p;
  std::error_code ec;
  // Existence is tested before ec because a missing path also sets ec; in the other order a
  // missing key would be reported as a plain file-system error instead of "no such key".
  fs::file_status st = fs::status(dir, ec);
  if (!fs::exists(st)) {
    // The hive itself exists even when nothing has been loaded into it.
    if (parts->empty()) return std::unique_ptr<RegistryKey>(new FileKey(dir, false));
    return Error("open " + dir.string() + ": no such key");
  }
  if (ec) return fsError("open", dir, ec);
  if (!fs::is_directory(st)) return Error("open " + dir.string() + ": not a key");
  return std::unique_ptr<RegistryKey>(new FileKey(dir, true));
}

Status FileRegistry::InternetSetOption(uint32_t option) {
  // Each call appends a line holding the option number and its label, such as "Refresh". Failures
  // to open or write are ignored, and the call still succeeds.
  std::string line = std::to_string(option) + " " + std::string(optionName(option)) + "\n";
  fs::path file = fs::path(dir_) / "notifications.log";
  if (FILE* f = std::fopen(file.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  return Status::Ok();
}

std::string InternetSettingsValuesPath(const std::string& dir, std::string_view sid) {
  fs::path p = fs::path(dir) / kHive / std::string(sid) / "Software" / "Microsoft" / "Windows" /
               "CurrentVersion" / "Internet Settings" / kValuesFile;
  return p.string();
}

Status CreateUserProfile(const std::string& dir, std::string_view sid) {
  Result<std::vector<std::string>> parts = splitKeyPath(sid);
  if (!parts) return parts.error();
  // The sid must be exactly one key name: an empty sid gives none and one with a backslash gives
  // several, and both are rejected.
  if (parts->size() != 1) return Error("invalid key name \"" + std::string(sid) + "\"");
  fs::path p = fs::path(InternetSettingsValuesPath(dir, sid)).parent_path();
  std::error_code ec;
  // Only the directories are made; values.json appears on the first write and reads as empty until
  // then.
  fs::create_directories(p, ec);
  if (ec) return fsError("create", p, ec);
  return Status::Ok();
}

}  // namespace halvoran::sysproxy
