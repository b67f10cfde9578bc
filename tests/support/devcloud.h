// Runs halvoran-devcloud for a test: a fresh data directory, the process on
// a system-chosen loopback port, its URL, and its standard error kept in
// the directory's parent so tests can look at what it logged.
//
//   auto cloud = test::DevCloud::Start({"--token", "t0k"});
//   cloud->dir().Write("rules.json", "{}");
//   ... requests to cloud->url() + "/config/config.json" ...
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvoran::test {

class DevCloud {
 public:
  // Starts halvoran-devcloud with `--data <fresh dir>` and `args`.
  static Result<std::unique_ptr<DevCloud>> Start(const std::vector<std::string>& args = {});

  const TempDir& dir() const { return *dir_; }
  // "http://127.0.0.1:PORT" or "https://..." with --tls.
  const std::string& url() const { return url_; }
  // The services proxy URL when started with --services.
  const std::string& services_url() const { return services_url_; }
  Process& process() { return *process_; }
  // Everything the process wrote to standard error so far.
  std::string Stderr() const;

 private:
  DevCloud() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<TempDir> logs_;
  std::unique_ptr<Process> process_;
  std::string url_;
  std::string services_url_;
};

}  // namespace halvoran::test
