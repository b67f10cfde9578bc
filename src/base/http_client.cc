/*
 * Implements HttpClient over libcurl. Do checks the request's method and header bytes, then takes
 * an easy handle from a small idle pool and sets it up for one exchange. After the transfer runs,
 * Collector's callbacks hold the status line, headers and body. All handles use one curl share
 * object for connections, DNS results and TLS sessions, and its lock callbacks choose a mutex by
 * data kind. After each exchange the handle is reset and returned to the pool, or freed when
 * kMaxIdle handles are already idle.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace halvoran {
namespace {

// ASCII-only case folding: only A-Z are lowered, and every other byte must match exactly, so
// "CONTENT-type" equals "content-type".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Spaces and tabs are removed at the front, and also CR and LF at the back, because header lines
// arrive from libcurl still ending in "\r\n".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A header name is an HTTP token; a value holds no line breaks or NULs.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Refuses controls, space, DEL and every byte from 0x80 up, along with ':' and ';', the two
    // separators BuildHeaders gives a meaning in a header line.
    if (u <= 0x20 || u >= 0x7f || c == ':' || c == ';') return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (char c : value) {
    // A NUL would cut the C string handed to libcurl, and CR or LF would start another header
    // line.
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

void GlobalInit() {
  static std::once_flag once;
  // call_once makes concurrent first constructions run the global init a single time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Collects the answer of one exchange. A new status line (after a 1xx
// answer) starts the header list again.
struct Collector {
  HttpResponse response;

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Collector*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    // Each status line empties the header list, so after a 1xx answer only the final answer's
    // headers remain.
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      self->response.status_line = std::string(Trim(line));
      self->response.headers.clear();
      return len;
    }
    std::string_view t = Trim(line);
    // The blank line ending a header block and any line without a colon are skipped. Every
    // callback returns the full length, because any other value makes libcurl abort the transfer.
    if (t.empty()) return len;
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) return len;
    self->response.headers.emplace_back(std::string(t.substr(0, colon)),
                                        std::string(Trim(t.substr(colon + 1))));
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Collector*>(user);
    self->response.body.append(data, size * n);
    return size * n;
  }
};

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() {
    GlobalInit();
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHttpClient::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHttpClient::Unlock);
      // The lock callbacks get this client as userdata, so the share must not outlive the client;
      // the destructor cleans it up last.
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~CurlHttpClient() override {
    // Handles first: they hold references into the share.
    for (CURL* h : idle_) curl_easy_cleanup(h);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Result<HttpResponse> Do(const HttpRequest& request) override {
    for (const auto& [name, value] : request.headers) {
      if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
        return Error("invalid request header: " + std::string(name));
      }
    }
    if (!ValidHeaderName(request.method)) {
      return Error("invalid request method: " + request.method);
    }

    CURL* h = Acquire();
    if (h == nullptr) return Error("cannot create an HTTP request handle");

    Collector collector;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    curl_slist* headers = BuildHeaders(request);
    // Configure stores pointers to collector, errbuf, headers and the request's strings. All of
    // them stay alive until the reset below clears them from the handle.
    Configure(h, request, headers, collector, errbuf.data());

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    // On a transport failure status stays 0, but the Error path below returns before it is used.
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    // Nothing of this exchange outlives the call: the handle goes back to
    // the pool without its per-request settings.
    curl_easy_reset(h);
    curl_slist_free_all(headers);
    Release(h);

    if (rc != CURLE_OK) {
      std::string text = curl_easy_strerror(rc);
      std::string_view detail = Trim(std::string_view(errbuf.data()));
      // The error buffer's detail is appended only when it adds something to the generic libcurl
      // text, giving "<code text>: <detail>".
      if (!detail.empty() && detail != text) text += ": " + std::string(detail);
      return Error(std::move(text));
    }
    collector.response.status = static_cast<int>(status);
    return std::move(collector.response);
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlHttpClient*>(user)->MutexFor(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlHttpClient*>(user)->MutexFor(data).unlock();
  }
  std::mutex& MutexFor(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    // Any curl_lock_data value of 8 or more falls back to mutex 0.
    return share_locks_[i < share_locks_.size() ? i : 0];
  }

  CURL* Acquire() {
    {
      std::lock_guard<std::mutex> lock(pool_mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    // A new handle is created outside the pool lock; it may be null, which Do reports as an error.
    return curl_easy_init();
  }

  void Release(CURL* h) {
    std::lock_guard<std::mutex> lock(pool_mu_);
    // At most kMaxIdle (16) handles are kept; under heavier concurrency the extras are freed on
    // release.
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  static curl_slist* BuildHeaders(const HttpRequest& request) {
    curl_slist* list = nullptr;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      has_content_type = has_content_type || EqualFold(name, "Content-Type");
      // "Name:" would make libcurl drop the header; "Name;" sends it empty.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    // Send only the caller's headers: no form content type of libcurl's own
    // and no "Expect: 100-continue" round trip for large bodies.
    if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    return list;
  }

  void Configure(CURL* h, const HttpRequest& request, curl_slist* headers, Collector& collector,
                 char* errbuf) {
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // If curl_share_init failed, handles run without a share and reuse only their own cached
    // connections.
    if (share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 keeps the status line with its reason phrase, which callers
    // report ("503 Service Unavailable").
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // Headers of a proxy's CONNECT answer are left out, so Collector sees only the origin's
    // answer.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Collector::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collector::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector);

    // HEAD sends no body, and GET without a body is a plain GET. Every other case, including GET
    // with a body, posts the body with an explicit size so NULs survive, and sends the method
    // string as given.
    if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      // POSTFIELDS keeps a pointer, not a copy, so request.body must stay unchanged until
      // curl_easy_perform returns, which Do's const reference ensures.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // An absent timeout gives 0, which libcurl takes as no limit. A present 0 ms or negative limit
    // becomes 1 ms: for example, a timeout of -5 ms gives timeout_ms = 1.
    long timeout_ms = request.timeout ? static_cast<long>(request.timeout->count()) : 0L;
    // A zero or negative limit would mean "none" to libcurl; keep it a limit.
    if (request.timeout && timeout_ms <= 0) timeout_ms = 1;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);

    // Trusted roots: the system's, or those OpenSSL's variables name.
    // libcurl has its bundle compiled in and reads neither variable itself.
    std::string cert_file = EnvOrEmpty("SSL_CERT_FILE");
    std::string cert_dir = EnvOrEmpty("SSL_CERT_DIR");
    if (!cert_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, cert_file.c_str());
    if (!cert_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, cert_dir.c_str());
    // Peer and host verification are set on every request, because curl_easy_reset would otherwise
    // restore the defaults silently.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Proxies: libcurl reads http_proxy, https_proxy, all_proxy and
    // no_proxy (either case, except HTTP_PROXY) for each request.
  }

  static constexpr size_t kMaxIdle = 16;

  CURLSH* share_ = nullptr;
  std::array<std::mutex, 8> share_locks_;
  std::mutex pool_mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

// Linear scan that returns the first match in arrival order, so of repeated headers only the first
// is seen.
std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::shared_ptr<HttpClient> NewHttpClient() { return std::make_shared<CurlHttpClient>(); }

}  // namespace halvoran
