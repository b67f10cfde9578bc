// The development cloud's HTTP(S) server: the five cloud endpoints served
// from documents in a data directory, with request checks, recording, the
// credential check and fault injection.
//
// Files in the data directory (read at every request):
//   rules.json       answer of GET /config/config.json, sent as it is
//   policies.json    answer of POST /policy-engine/device/policy
//   ip.json          answer of GET /ip (optional; else {"ip":"<client address>"})
//   guardrails.json  verdict rules of POST /policy-engine/guardrails
//   faults.json      injected faults (see faults.h)
// Files it appends to:
//   policy-requests.ndjson, guardrail-requests.ndjson  accepted request bodies
//   logs.ndjson      every line of every accepted log batch, unchanged
//   requests.log     "<UTC time> <method> <target> <status>" per request
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "base/result.h"
#include "devcloud/certs.h"
#include "devcloud/options.h"

namespace halvoran::devcloud {

class Server {
 public:
  // `ca` is needed for --tls and --services; it may be null otherwise.
  Server(boost::asio::io_context& io, Options options, std::shared_ptr<const CertAuthority> ca);
  ~Server();

  // Binds the listener(s) and starts accepting. Returns the cloud's URL
  // ("http://127.0.0.1:40123").
  Result<std::string> Start();
  // URL of the fake AI services proxy, when it was asked for.
  const std::string& services_url() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halvoran::devcloud
