// An in-process stand-in for the cloud HTTP client, for unit tests of the
// components that call the cloud: requests are recorded and answered by
// handlers registered per URL (the part before any query).
//
//   auto http = std::make_shared<test::FakeHttpClient>();
//   http->Handle("http://cloud/ip", test::FakeHttpClient::Reply(200, R"({"ip":"1.2.3.4"})"));
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"

namespace halvoran::test {

class FakeHttpClient : public HttpClient {
 public:
  using Handler = std::function<Result<HttpResponse>(const HttpRequest&)>;

  // Answers requests whose URL without its query equals `url`. A later
  // registration replaces an earlier one. URLs without a handler fail as a
  // refused connection would.
  void Handle(const std::string& url, Handler handler);

  // A handler that always answers with this status and body.
  static Handler Reply(int status, std::string body);
  // A handler that always fails at the transport level with this text.
  static Handler Fail(std::string message);
  // A response with a proper status line ("HTTP/1.1 503 Service Unavailable").
  static HttpResponse Response(int status, std::string body);

  Result<HttpResponse> Do(const HttpRequest& request) override;

  // Every request so far, in the order they arrived.
  std::vector<HttpRequest> Requests() const;
  // Requests so far whose URL without its query equals `url`.
  size_t Count(const std::string& url) const;
  // Waits until Count(url) >= n; false when `limit` passes first (a guard
  // against hanging tests, not a timing check).
  bool WaitForCount(const std::string& url, size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  static std::string StripQuery(std::string_view url);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Handler> handlers_;
  std::vector<HttpRequest> requests_;
};

}  // namespace halvoran::test
