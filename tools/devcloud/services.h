// Fake AI services for demonstrations: an HTTP proxy that plays every host
// it is asked for. A CONNECT to any host is answered with 200, then TLS is
// served with a certificate for that host signed by the development cloud's
// CA, and each request inside gets a canned answer: an HTML page for GET, a
// chat-completion style JSON answer for other methods. Plain proxy requests
// ("GET http://host/path") get the same answers. Every request is recorded
// as "<UTC time> <host> <method> <target> <status>" in DIR/services.log.
//
// Point a program's HTTPS_PROXY at it (with NO_PROXY for the cloud's own
// address) and let it trust DIR/devcloud-ca.pem, and the fictional hosts of
// the sample rules answer without any DNS entry or privileged port.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "base/result.h"
#include "devcloud/certs.h"
#include "devcloud/options.h"

namespace halvoran::devcloud {

class ServicesProxy {
 public:
  static Result<std::unique_ptr<ServicesProxy>> Start(boost::asio::io_context& io,
                                                      const Endpoint& listen,
                                                      std::shared_ptr<const CertAuthority> ca,
                                                      std::string data_dir);
  ~ServicesProxy();
  // "http://127.0.0.1:40124"
  const std::string& url() const { return url_; }

  struct State;

 private:
  ServicesProxy() = default;
  std::shared_ptr<State> state_;
  std::string url_;
};

// The canned answer body and content type for a request to a fake service.
struct CannedAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};
CannedAnswer AnswerFor(std::string_view host, std::string_view method, std::string_view body);

}  // namespace halvoran::devcloud
