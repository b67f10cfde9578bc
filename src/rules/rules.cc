/*
 * Decodes and re-encodes the rules document, and classifies a request against its patterns. A
 * Classifier compiles each pattern once into compiled_, with regexes as RE2 and body locations and
 * filter paths as JSONPath. Classify then visits every pattern whose hostname matches the
 * normalized host, filling in the consumption name, the request body, the model, the prompt and
 * the type of the first fragment with a passing filter. Work holds the per-call state, so the body
 * is parsed and the URL built at most once. Model and prompt stay pointers into the parsed body
 * until the end, when their text is moved out.
 */
#include "rules/rules.h"

#include <re2/re2.h>

#include <utility>

#include "base/log.h"
#include "jsonpath/jsonpath.h"

namespace halvoran::rules {

// ---- Document ---------------------------------------------------------------

Status DecodeJson(const json::Value& v, Constants& out) {
  json::ObjectReader r(v, "Constants");
  // The JSON key LOG_MAX_TIME_MS fills LogMaxAgeMS, and Marshal writes it back under the same key.
  r.Field("REMOTE_CACHE_TIMEOUT_MS", out.RemoteCacheTimeoutMS)
      .Field("LOCAL_CACHE_TIMEOUT_MS", out.LocalCacheTimeoutMS)
      .Field("INFORM_DEBOUNCE_PERIOD_MS", out.InformDebouncePeriodMS)
      .Field("POLICY_UPDATE_INTERVAL_MS", out.PolicyUpdateIntervalMS)
      .Field("LOG_MAX_SIZE", out.LogMaxSize)
      .Field("LOG_MAX_ITEMS", out.LogMaxItems)
      .Field("LOG_MAX_TIME_MS", out.LogMaxAgeMS);
  return r.status();
}

Status DecodeJson(const json::Value& v, Filter& out) {
  json::ObjectReader r(v, "Filter");
  r.Field("match", out.Match)
      .Field("regex", out.Regex)
      .Field("json-path", out.JSONPath)
      .Field("type", out.Type);
  return r.status();
}

Status DecodeJson(const json::Value& v, Fragment& out) {
  json::ObjectReader r(v, "Fragment");
  r.Field("type", out.Type).Field("filters", out.Filters);
  return r.status();
}

Status DecodeJson(const json::Value& v, Pattern& out) {
  json::ObjectReader r(v, "Pattern");
  r.Field("name", out.Name)
      .Field("hostname", out.Hostname)
      .Field("modelLocation", out.ModelLocation)
      .Field("promptLocation", out.PromptLocation)
      .Field("fragments", out.Fragments);
  return r.status();
}

Status DecodeJson(const json::Value& v, Rules& out) {
  json::ObjectReader r(v, "Rules");
  r.Field("CONSTANTS", out.Constants)
      .Field("SENSITIVE_HEADERS", out.SensitiveHeaders)
      .Field("BLOCK_RULES", out.BlockRules)
      .Field("PATTERNS", out.Patterns);
  return r.status();
}

Result<Rules> ParseRules(std::string_view body) {
  Rules rules;
  if (Status s = json::DecodeDocument(body, rules, "Rules"); !s) return s.error();
  return rules;
}

namespace {

void WriteOptional(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.Key(key);
  w.String(*v);
}

void WriteList(json::Writer& w, std::string_view key, const std::vector<json::Value>& list) {
  // Key and array are written even for an empty list, giving []; WriteOptional instead leaves an
  // absent value out.
  w.Key(key);
  w.BeginArray();
  for (const json::Value& v : list) w.Write(v);
  w.EndArray();
}

}  // namespace

// Uses the same keys DecodeJson reads. Every constant is always present; optional pattern and
// filter fields are written only when set.
Result<std::string> Marshal(const Rules& rules) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("CONSTANTS");
  w.BeginObject();
  const Constants& c = rules.Constants;
  w.Key("REMOTE_CACHE_TIMEOUT_MS");
  w.Int(c.RemoteCacheTimeoutMS);
  w.Key("LOCAL_CACHE_TIMEOUT_MS");
  w.Int(c.LocalCacheTimeoutMS);
  w.Key("INFORM_DEBOUNCE_PERIOD_MS");
  w.Int(c.InformDebouncePeriodMS);
  w.Key("POLICY_UPDATE_INTERVAL_MS");
  w.Int(c.PolicyUpdateIntervalMS);
  w.Key("LOG_MAX_SIZE");
  w.Int(c.LogMaxSize);
  w.Key("LOG_MAX_ITEMS");
  w.Int(c.LogMaxItems);
  w.Key("LOG_MAX_TIME_MS");
  w.Int(c.LogMaxAgeMS);
  w.EndObject();
  WriteList(w, "SENSITIVE_HEADERS", rules.SensitiveHeaders);
  WriteList(w, "BLOCK_RULES", rules.BlockRules);
  w.Key("PATTERNS");
  w.BeginArray();
  for (const Pattern& p : rules.Patterns) {
    w.BeginObject();
    w.Key("name");
    w.String(p.Name);
    w.Key("hostname");
    w.String(p.Hostname);
    WriteOptional(w, "modelLocation", p.ModelLocation);
    WriteOptional(w, "promptLocation", p.PromptLocation);
    w.Key("fragments");
    w.BeginArray();
    for (const Fragment& f : p.Fragments) {
      w.BeginObject();
      w.Key("type");
      w.String(f.Type);
      w.Key("filters");
      w.BeginArray();
      for (const Filter& fl : f.Filters) {
        w.BeginObject();
        w.Key("match");
        w.String(fl.Match);
        WriteOptional(w, "regex", fl.Regex);
        WriteOptional(w, "json-path", fl.JSONPath);
        WriteOptional(w, "type", fl.Type);
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

// ---- Hosts and requests -----------------------------------------------------

std::string_view NormalizeHost(std::string_view host) {
  host = host.substr(0, host.find(':'));
  if (host.substr(0, 4) == "www.") host.remove_prefix(4);
  return host;
}

bool HostMatchesPattern(std::string_view host, std::string_view hostname) {
  if (host == hostname) return true;
  // A suffix counts only at a label boundary: "api.example.com" matches "example.com", but
  // "myexample.com" does not, since the byte before the suffix is 'y', not '.'.
  return host.size() > hostname.size() && host.substr(host.size() - hostname.size()) == hostname &&
         host[host.size() - hostname.size() - 1] == '.';
}

std::string Request::URL() const {
  std::string url;
  url.reserve(scheme.size() + 3 + host.size() + target.size());
  url.append(scheme).append("://").append(host).append(target);
  return url;
}

// ---- Classification ---------------------------------------------------------

namespace detail {

// A compiled JSONPath expression, or the error that its text gave.
using CompiledPath = std::optional<Result<jsonpath::Path>>;

// path is set exactly when the filter has both JSONPath and Type, the same test FilterPasses makes
// before dereferencing it; regex is set whenever Regex is.
struct CompiledFilter {
  // Set when the filter has a regular expression; an expression that did
  // not compile is kept and fails every test.
  std::shared_ptr<const RE2> regex;
  CompiledPath path;
};

struct CompiledPattern {
  CompiledPath model;
  CompiledPath prompt;
  std::vector<std::vector<CompiledFilter>> fragments;
};

}  // namespace detail

namespace {

using detail::CompiledFilter;
using detail::CompiledPath;
using detail::CompiledPattern;

constexpr std::string_view kBodyPrefix = "request.body.";

// The expression of a location: "request.body.x" becomes "$.x"; other
// locations name nothing.
CompiledPath CompileLocation(const std::optional<std::string>& location) {
  // Example: "request.body.messages[0].content" compiles to "$.messages[0].content". A missing
  // location, or one with any other prefix, gives no path.
  if (!location || location->substr(0, kBodyPrefix.size()) != kBodyPrefix) return std::nullopt;
  return jsonpath::Path::Parse("$." + location->substr(kBodyPrefix.size()));
}

CompiledPattern Compile(const Pattern& p) {
  CompiledPattern out;
  out.model = CompileLocation(p.ModelLocation);
  out.prompt = CompileLocation(p.PromptLocation);
  out.fragments.reserve(p.Fragments.size());
  for (const Fragment& f : p.Fragments) {
    std::vector<CompiledFilter> filters;
    filters.reserve(f.Filters.size());
    for (const Filter& fl : f.Filters) {
      CompiledFilter cf;
      if (fl.Regex) {
        RE2::Options opts;
        // A bad expression is kept without logging; its ok() is false, and FilterPasses then fails
        // the filter.
        opts.set_log_errors(false);
        cf.regex = std::make_shared<const RE2>(*fl.Regex, opts);
      }
      if (fl.JSONPath && fl.Type) cf.path = jsonpath::Path::Parse(*fl.JSONPath);
      filters.push_back(std::move(cf));
    }
    out.fragments.push_back(std::move(filters));
  }
  return out;
}

// The state of one classification: the body decoded at most once and the
// URL formed at most once.
class Work {
 public:
  Work(const Request& req, const ClassificationResult& result) : req_(req), result_(result) {}

  const json::Value* Body() {
    if (!parsed_) {
      parsed_ = true;
      // Reads result_.requestBody, so the body must already be in the result before the first
      // call. The first outcome is kept: a body that fails to parse stays unavailable for the rest
      // of the classification.
      Result<json::Value> v = json::Parse(result_.requestBody);
      if (v) body_ = std::move(*v);
      ok_ = v.ok();
    }
    return ok_ ? &body_ : nullptr;
  }

  // The text of a string of the decoded body, moved out: only once
  // classification has no more use for the body.
  std::string TakeString(const json::Value* v) {
    // The node lives in body_, which this Work owns. After the move its text is left moved-from,
    // so each node may be taken only once, after all reads of it.
    return std::move(const_cast<std::string&>(v->as_string()));
  }

  const std::string& URL() {
    if (!url_) url_ = req_.URL();
    return *url_;
  }

  const Request& req() const { return req_; }

 private:
  const Request& req_;
  const ClassificationResult& result_;
  bool parsed_ = false;
  bool ok_ = false;
  json::Value body_;
  std::optional<std::string> url_;
};

// Evaluates a location; nullptr unless it names a value.
const json::Value* Locate(const CompiledPath& path, Work& work,
                          std::vector<const json::Value*>& nodes) {
  if (!path || !path->ok()) return nullptr;
  const json::Value* body = work.Body();
  if (body == nullptr) return nullptr;
  Result<std::vector<const json::Value*>> sel = (*path)->Select(*body);
  if (!sel) return nullptr;
  // nodes is scratch space reused by every call. The returned pointer points into the body, not
  // into nodes, so it stays valid when nodes is overwritten.
  nodes = std::move(*sel);
  return nodes.empty() ? nullptr : nodes[0];
}

bool FilterPasses(const Filter& f, const CompiledFilter& cf, Work& work,
                  const ClassificationResult& result) {
  std::string_view target;
  if (f.Match == kMatchURL) {
    target = work.URL();
  } else if (f.Match == kMatchRequestBody) {
    target = result.requestBody;
  } else if (f.Match == kMatchRequestMethod) {
    target = work.req().method;
  } else {
    return false;
  }
  if (f.Regex) {
    // PartialMatch finds the expression anywhere in the target; an expression that did not compile
    // fails the filter.
    if (!cf.regex->ok() || !RE2::PartialMatch(target, *cf.regex)) return false;
  }
  // The path test reads the decoded body whatever Match chose, and it must pass together with the
  // regex when both are set. A filter with neither passes on a known Match alone.
  if (f.JSONPath && f.Type) {
    const json::Value* body = work.Body();
    if (body == nullptr || !cf.path->ok()) return false;
    const jsonpath::Path& path = **cf.path;
    Result<std::vector<const json::Value*>> sel = path.Select(*body);
    if (!sel) return false;
    // An expression that names one place gives that value; any other gives
    // the list of what it matched.
    bool is_array = !path.definite() || (*sel)[0]->is_array();
    bool is_string = path.definite() && (*sel)[0]->is_string();
    if (path.definite() && (*sel)[0]->is_null()) return false;
    // An indefinite path such as "$.messages[*].content" passes "array" whenever selection
    // succeeds. A definite path passes "array" only when its value is an array, and "string" only
    // when it is a string; other types fail.
    if (*f.Type == "array") return is_array;
    if (*f.Type == "string") return is_string;
    return false;
  }
  return true;
}

}  // namespace

Classifier::Classifier(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {
  compiled_.reserve(rules_->Patterns.size());
  for (const Pattern& p : rules_->Patterns) compiled_.push_back(Compile(p));
}

Classifier::~Classifier() = default;

ClassificationResult Classifier::Classify(const Request& req) const {
  return Classify(req, nullptr);
}

ClassificationResult Classifier::Classify(Request&& req) const {
  std::string* take = req.body ? &*req.body : nullptr;
  return Classify(req, take);
}

ClassificationResult Classifier::Classify(const Request& req, std::string* take) const {
  ClassificationResult result;
  std::string_view strippedHost = NormalizeHost(req.host);
  Work work(req, result);
  std::vector<const json::Value*> nodes;
  bool bodyRead = false;
  // Strings of the decoded body that become the model and the prompt; they
  // are moved out of it at the end.
  const json::Value* model = nullptr;
  const json::Value* prompt = nullptr;
  for (size_t i = 0; i < rules_->Patterns.size(); i++) {
    const Pattern& p = rules_->Patterns[i];
    if (!HostMatchesPattern(strippedHost, p.Hostname)) continue;
    const CompiledPattern& cp = compiled_[i];
    // Every pattern whose host matches is visited. The last one sets the name, and model, prompt
    // and type are overwritten only where a later pattern finds them.
    result.consumptionName = p.Name;
    // The body is held in memory, so reading it leaves it in place for the
    // next reader; its bytes are the same for every pattern.
    if (req.body && !bodyRead) {
      // The body is copied or moved once, on the first host match and before Locate needs it. A
      // host that matches no pattern leaves requestBody empty.
      if (take != nullptr) {
        result.requestBody = std::move(*take);
        take->clear();
      } else {
        result.requestBody = *req.body;
      }
      bodyRead = true;
    }

    if (const json::Value* v = Locate(cp.model, work, nodes)) {
      // Only an expression that names one place can give a text.
      if ((*cp.model)->definite() && v->is_string()) model = v;
    }
    if (const json::Value* v = Locate(cp.prompt, work, nodes)) {
      const json::Value* taken = nullptr;
      if ((*cp.prompt)->definite()) {
        if (v->is_string()) {
          taken = v;
        } else if (v->is_array() && !v->items().empty() && v->items()[0].is_string()) {
          taken = &v->items()[0];
        }
      } else if (v->is_string()) {
        taken = v;  // the first of the matched values
      }
      if (taken != nullptr) {
        prompt = taken;
        result.promptNotFound = false;
      }
    }

    bool found = false;
    // Fragments are tried in order, and the filters within one are alternatives. The first passing
    // filter gives the type, and later fragments of this pattern are not tried.
    for (size_t f = 0; f < p.Fragments.size() && !found; f++) {
      const Fragment& frag = p.Fragments[f];
      for (size_t k = 0; k < frag.Filters.size(); k++) {
        if (FilterPasses(frag.Filters[k], cp.fragments[f][k], work, result)) {
          result.consumptionType = frag.Type;
          found = true;
          break;
        }
      }
    }
  }
  if (model != nullptr)
    result.modelName = model == prompt ? model->as_string() : work.TakeString(model);
  if (prompt != nullptr) result.prompt = work.TakeString(prompt);
  log::Debug("Rules classified request", {{"host", strippedHost},
                                          {"consumptionName", result.consumptionName},
                                          {"consumptionType", result.consumptionType},
                                          {"modelName", result.modelName},
                                          {"prompt", result.prompt},
                                          {"requestBody", result.requestBody}});
  return result;
}

ClassificationResult classifyRequest(const Rules& rules, const Request& req) {
  // The caller keeps the document alive for the call.
  Classifier c(std::shared_ptr<const Rules>(std::shared_ptr<const Rules>(), &rules));
  return c.Classify(req);
}

}  // namespace halvoran::rules
