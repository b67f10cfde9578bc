// The cloud HTTP client: every call the agent makes to its own cloud goes
// through here (libcurl underneath). TLS is verified against the system's
// trusted roots (SSL_CERT_FILE and SSL_CERT_DIR honoured), the standard proxy
// environment variables apply, and connections are reused between calls.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace halvoran {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Overall limit for the whole exchange; none when absent.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  int status = 0;
  std::string status_line;  // "HTTP/1.1 200 OK"
  HttpHeaders headers;
  std::string body;

  // First header with this name, compared without regard to letter case.
  std::optional<std::string> Header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Transport failures (refused, time-out, TLS) come back as an Error whose
  // text holds the cause; any HTTP status is a response.
  virtual Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

// The libcurl-backed client.
std::shared_ptr<HttpClient> NewHttpClient();

}  // namespace halvoran
