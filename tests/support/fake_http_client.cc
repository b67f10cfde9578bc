/*
 * Maps query-stripped URLs to handler functions and records every request in arrival order. Do
 * looks up the handler under the mutex and wakes any WaitForCount waiter. It then runs the handler
 * outside the lock, so a handler may block or call back into this client.
 */
#include "support/fake_http_client.h"

#include <utility>

namespace halvoran::test {
namespace {

// Gives reason phrases for the statuses tests use. Any other status yields "", and Response then
// writes a status line with no phrase.
std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace

std::string FakeHttpClient::StripQuery(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

void FakeHttpClient::Handle(const std::string& url, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[url] = std::move(handler);
}

HttpResponse FakeHttpClient::Response(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.status_line = "HTTP/1.1 " + std::to_string(status);
  std::string_view reason = Reason(status);
  if (!reason.empty()) r.status_line += " " + std::string(reason);
  r.body = std::move(body);
  return r;
}

FakeHttpClient::Handler FakeHttpClient::Reply(int status, std::string body) {
  // The body is moved into the closure once and copied into each response, so the handler can
  // answer any number of requests.
  return [status, body = std::move(body)](const HttpRequest&) -> Result<HttpResponse> {
    return Response(status, body);
  };
}

FakeHttpClient::Handler FakeHttpClient::Fail(std::string message) {
  return [message = std::move(message)](const HttpRequest&) -> Result<HttpResponse> {
    return Error(message);
  };
}

// The request is recorded even when no handler matches, so Count and WaitForCount also see calls
// that fail.
Result<HttpResponse> FakeHttpClient::Do(const HttpRequest& request) {
  Handler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    auto it = handlers_.find(StripQuery(request.url));
    if (it != handlers_.end()) h = it->second;
  }
  cv_.notify_all();
  // An unregistered URL fails at the transport level, as an unreachable server would, rather than
  // answering 404.
  if (!h) return Error("dial tcp: connection refused");
  return h(request);
}

std::vector<HttpRequest> FakeHttpClient::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeHttpClient::Count(const std::string& url) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const HttpRequest& r : requests_) n += StripQuery(r.url) == url;
  return n;
}

bool FakeHttpClient::WaitForCount(const std::string& url, size_t n,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    size_t c = 0;
    for (const HttpRequest& r : requests_) c += StripQuery(r.url) == url;
    return c >= n;
  });
}

}  // namespace halvoran::test
