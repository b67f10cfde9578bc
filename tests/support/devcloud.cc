/*
 * Starts halvoran-devcloud on a fresh data directory, with standard error appended to a file in a
 * second temporary directory, then reads its announced URLs from standard output. The first line
 * must read "listening on <url>". A second line, "services proxy on <url>", is read only when the
 * arguments include --services.
 */
#include "support/devcloud.h"

#include <algorithm>

namespace halvoran::test {

Result<std::unique_ptr<DevCloud>> DevCloud::Start(const std::vector<std::string>& args) {
  std::unique_ptr<DevCloud> c(new DevCloud());
  c->dir_ = std::make_unique<TempDir>();
  c->logs_ = std::make_unique<TempDir>();
  std::vector<std::string> argv = {BinPath("halvoran-devcloud"), "--data", c->dir_->path()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.stderr_path = c->logs_->File("stderr.log");
  auto p = Process::Start(argv, opts);
  if (!p) return p.error();
  c->process_ = std::move(*p);
  auto line = c->process_->ReadLine();
  // The captured standard error is quoted so that a bad flag or an early crash shows up in the
  // failure text.
  if (!line)
    return Error::Wrap("halvoran-devcloud did not start (" + c->Stderr() + ")", line.error());
  const std::string prefix = "listening on ";
  if (line->rfind(prefix, 0) != 0) return Error("unexpected first line: " + *line);
  c->url_ = line->substr(prefix.size());
  // Only an argument that equals "--services" exactly triggers reading the second line.
  if (std::find(args.begin(), args.end(), "--services") != args.end()) {
    auto second = c->process_->ReadLine();
    const std::string sp = "services proxy on ";
    if (!second || second->rfind(sp, 0) != 0) return Error("no services proxy line");
    c->services_url_ = second->substr(sp.size());
  }
  return c;
}

std::string DevCloud::Stderr() const { return logs_->Read("stderr.log"); }

}  // namespace halvoran::test
