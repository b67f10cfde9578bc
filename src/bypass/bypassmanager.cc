/*
 * Holds the bypass state in three concurrent maps (marks by consumption name, pending requests by
 * one-time token, last offer time by name) and answers the local API through a LocalServer. Start
 * builds the manager, then the server, whose handler reaches HandleAPIRequest through a raw
 * pointer. OpenBypassPageInDefaultBrowser stores a pending request and opens /bypasspage with its
 * token; that route hands the request out once, and /bypass sets or clears marks.
 */
#include "bypass/bypassmanager.h"

#include "base/json.h"
#include "base/log.h"
#include "base/uuid.h"
#include "bypass/api_parse.h"
#include "pages/pages.h"

namespace halvoran::bypass {
namespace {

// Error answers: plain text with the message and a line feed.
ApiResponse ErrorAnswer(int status, std::string_view message, HeaderList headers = {}) {
  // Caller headers, such as the CORS ones, come first so error answers keep them.
  ApiResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

std::string BypassAnswerBody(bool bypassed, std::string_view consumption_name) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("bypassed");
  w.Bool(bypassed);
  w.Key("consumption_name");
  w.String(consumption_name);
  w.Key("message");
  w.String("Consumption type bypass set successfully");
  w.Key("success");
  w.Bool(true);
  w.EndObject();
  out.push_back('\n');
  return out;
}

}  // namespace

BypassManager::BypassManager(int64_t api_port, BypassManagerOptions options)
    : options_(std::move(options)), apiPort_(api_port) {
  // A caller may pass a null clock or browser; both are filled in so later code can dereference
  // them.
  if (!options_.clock) options_.clock = SystemClock::Shared();
  if (!options_.browser) options_.browser = NewPlatformBrowserOpener();
}

// LocalServer's destructor stops its event loop and joins its thread, so after this reset no
// handler is still running.
BypassManager::~BypassManager() {
  // Stop serving before the maps the handlers use go away.
  server_.reset();
}

Result<std::unique_ptr<BypassManager>> BypassManager::Start(int64_t api_port,
                                                            BypassManagerOptions options) {
  ServerOptions server_options = options.server;
  std::unique_ptr<BypassManager> m(new BypassManager(api_port, std::move(options)));
  BypassManager* raw = m.get();
  Result<std::unique_ptr<LocalServer>> server = LocalServer::Start(
      api_port, std::move(server_options),
      [raw](const ApiRequest& request) { return raw->HandleAPIRequest(request); });
  if (!server) return server.error();
  m->server_ = std::move(*server);
  // With api_port 0 the kernel picks the port, say 53012; from here on that port is what page URLs
  // and the origin check use.
  m->apiPort_ = m->server_->port();
  return m;
}

std::unique_ptr<BypassManager> NewBypassManager(int64_t api_port, BypassManagerOptions options) {
  // A default on_fatal makes a later failure of the accept loop fatal as well, not only a failed
  // start.
  if (!options.server.on_fatal) {
    options.server.on_fatal = [](const Error& err) {
      log::Fatal("local API server failed: " + err.message());
    };
  }
  Result<std::unique_ptr<BypassManager>> m = BypassManager::Start(api_port, std::move(options));
  if (!m) log::Fatal("local API server failed: " + m.error().message());
  return std::move(*m);
}

bool BypassManager::IsBypassed(std::string_view consumption_name) const {
  return bypassedConsumptionTypes_.Contains(consumption_name);
}

void BypassManager::SetBypass(std::string_view consumption_name, bool bypassed) {
  // Clearing deletes the entry instead of storing false, so presence alone means bypassed.
  if (bypassed) {
    bypassedConsumptionTypes_.Store(consumption_name, true);
  } else {
    bypassedConsumptionTypes_.Delete(consumption_name);
  }
}

std::string BypassManager::CreatePendingBypassToken(std::string_view consumption_name,
                                                    std::string_view consumption_type,
                                                    std::string_view ui_message,
                                                    std::string_view original_destination) {
  Result<std::string> token = NewUUID4();
  if (!token) log::Fatal("failed to create bypass token: " + token.error().message());
  // The entry stays until handleBypassPage takes it with this token.
  pendingBypassRequests_.Store(
      *token, PendingBypass{std::string(consumption_name), std::string(consumption_type),
                            std::string(ui_message), std::string(original_destination)});
  return *token;
}

void BypassManager::OpenBypassPageInDefaultBrowser(std::string_view consumption_name,
                                                   std::string_view consumption_type,
                                                   std::string_view ui_message,
                                                   std::string_view original_destination) {
  const Clock::time_point now = options_.clock->Now();
  // LoadOrStore makes the first offer for a name atomic: it stores now and returns none. Later
  // calls compare against the stored time, and a skipped call leaves it unchanged. Example: offers
  // at 0 s and 31 s go out, one at 10 s does not.
  std::optional<Clock::time_point> last =
      lastBypassRequestByConsumptionName_.LoadOrStore(consumption_name, now);
  if (last) {
    if (now - *last < kBypassOfferInterval) return;
    lastBypassRequestByConsumptionName_.Store(consumption_name, now);
  }
  std::string token = CreatePendingBypassToken(consumption_name, consumption_type, ui_message,
                                               original_destination);
  // The page is served at the manager's own localhost port, an origin IsAllowedOrigin lets call
  // /bypass.
  std::string url = "http://localhost:" + std::to_string(apiPort_) + "/bypasspage?token=" + token;
  BrowserOpener& browser = *options_.browser;
  if (!browser.Supported()) {
    log::Warn("Unsupported platform for opening browser", {{"os", browser.OSName()}});
    return;
  }
  // The address holds the token, so only the error is logged; Open's contract keeps the address
  // out of it.
  Status opened = browser.Open(url);
  if (!opened) log::Warn("Failed to open browser", {{"err", opened.error()}});
}

ApiResponse BypassManager::HandleAPIRequest(const ApiRequest& request) {
  Target target = ParseTarget(request.target);
  // Routing goes by decoded path only, so "/bypasspage?token=t" reaches handleBypassPage; each
  // handler checks the method.
  if (target.path == "/bypass") return handleBypass(request);
  if (target.path == "/bypasspage") return handleBypassPage(request);
  return ErrorAnswer(404, "404 page not found");
}

ApiResponse BypassManager::handleBypass(const ApiRequest& request) {
  HeaderList cors;
  std::vector<std::string_view> origins = request.HeaderValues("Origin");
  bool allowed = true;
  // No Origin header gets a wildcard. With one, it must parse and be allowed; more than one leaves
  // origin empty, which denies the request.
  if (origins.empty()) {
    cors.emplace_back("Access-Control-Allow-Origin", "*");
  } else {
    std::optional<Origin> origin;
    if (origins.size() == 1) origin = ParseOrigin(origins[0]);
    allowed = origin && IsAllowedOrigin(*origin, apiPort_, options_.is_served_host);
    if (allowed) cors.emplace_back("Access-Control-Allow-Origin", std::string(origins[0]));
  }
  cors.emplace_back("Access-Control-Allow-Methods", "POST, OPTIONS");
  cors.emplace_back("Access-Control-Allow-Headers", "Content-Type");
  // The allow-origin answer depends on Origin, so caches must key on it; these headers go on every
  // answer below, 403 included.
  cors.emplace_back("Vary", "Origin");
  if (!allowed) return ErrorAnswer(403, "Origin not allowed", std::move(cors));

  if (request.method == "OPTIONS") {
    // Pages on public sites calling the loopback API need the browser's
    // private-network pre-flight granted as well.
    for (std::string_view v : request.HeaderValues("Access-Control-Request-Private-Network")) {
      // The private-network grant is given only to requests that sent an Origin.
      if (v == "true" && !origins.empty()) {
        cors.emplace_back("Access-Control-Allow-Private-Network", "true");
        break;
      }
    }
    return ApiResponse{200, std::move(cors), ""};
  }
  if (request.method != "POST") return ErrorAnswer(405, "Method not allowed", std::move(cors));

  Result<BypassRequestBody> body = ParseBypassRequestBody(request.body);
  if (!body) return ErrorAnswer(400, "Invalid JSON", std::move(cors));
  if (body->consumption_name.empty()) {
    return ErrorAnswer(400, "consumption_name is required", std::move(cors));
  }
  // An absent "bypassed" means set the mark, so {"consumption_name":"x"} turns x's bypass on.
  bool bypassed = body->bypassed.value_or(true);
  SetBypass(body->consumption_name, bypassed);

  ApiResponse r{200, std::move(cors), BypassAnswerBody(bypassed, body->consumption_name)};
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

ApiResponse BypassManager::handleBypassPage(const ApiRequest& request) {
  // HEAD requests also get 405 here, because the server passes them on with their own method.
  if (request.method != "GET") return ErrorAnswer(405, "Method not allowed");
  std::optional<std::string> token =
      QueryFirstValue(ParseTarget(request.target).raw_query, "token");
  if (!token || token->empty()) return ErrorAnswer(400, "Token is required");
  // LoadAndDelete makes the token single-use: a second GET with it gets the invalid-token answer.
  std::optional<PendingBypass> pending = pendingBypassRequests_.LoadAndDelete(*token);
  if (!pending) return ErrorAnswer(400, "Invalid or expired token");
  std::string page = pages::render(
      pages::BypassPageTemplate,
      pages::BypassPageData{pending->uiMessage, pending->consumptionName, pending->consumptionType,
                            pending->originalDestination, apiPort_, "close"});
  ApiResponse r{200, {{"Content-Type", "text/html"}}, std::move(page)};
  return r;
}

}  // namespace halvoran::bypass
