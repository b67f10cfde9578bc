// halvoran-devcloud: the local development cloud. Serves the cloud
// endpoints from documents in a directory; see server.h for the files and
// faults.h, guardrails.h for their formats.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "base/log.h"
#include "devcloud/certs.h"
#include "devcloud/options.h"
#include "devcloud/server.h"

namespace {

// Returns the exit status: 2 for a bad command line, 1 when the data directory, the authority file
// or the listener cannot be set up, and 0 after --help or once a signal stops serving.
int Run(int argc, char** argv) {
  using namespace halvoran;
  using namespace halvoran::devcloud;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = ParseOptions(args);
  if (!options) {
    std::fprintf(stderr, "halvoran-devcloud: %s\n%s", options.error().message().c_str(), kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(options->data_dir, ec)) {
    std::fprintf(stderr, "halvoran-devcloud: not a directory: %s\n", options->data_dir.c_str());
    return 1;
  }

  std::shared_ptr<const CertAuthority> ca;
  // The services proxy needs the authority even without --tls; its certificate goes to
  // DIR/devcloud-ca.pem, replacing any earlier file.
  if (options->tls || options->services) {
    auto made = CertAuthority::New("Halvoran devcloud CA");
    if (!made) {
      std::fprintf(stderr, "halvoran-devcloud: %s\n", made.error().message().c_str());
      return 1;
    }
    ca = std::move(*made);
    std::string path = options->data_dir + "/devcloud-ca.pem";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << ca->cert_pem();
    out.close();
    // Checked after close, so a failure while flushing on close is also reported.
    if (!out) {
      std::fprintf(stderr, "halvoran-devcloud: cannot write %s\n", path.c_str());
      return 1;
    }
  }

  boost::asio::io_context io(1);
  Server server(io, *options, ca);
  auto url = server.Start();
  if (!url) {
    std::fprintf(stderr, "halvoran-devcloud: %s\n", url.error().message().c_str());
    return 1;
  }
  // The URL carries the bound port, which differs from the requested one when PORT is 0.
  std::printf("listening on %s\n", url->c_str());
  if (!server.services_url().empty()) {
    std::printf("services proxy on %s\n", server.services_url().c_str());
  }
  std::fflush(stdout);
  log::Info("Development cloud serving", {{"url", *url},
                                          {"data", options->data_dir},
                                          {"credential check", options->token.has_value()}});

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // SIGINT or SIGTERM stops the io_context, so io.run returns and Run exits with 0.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a socket the peer has closed fails on that connection instead
  // of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  return Run(argc, argv);
}
