#include "web/router.h"

#include <utility>

namespace zz::web {

namespace {

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Exact match, with "{name}" segments matching one non-empty segment.
bool matchPattern(std::string_view pattern, std::string_view path,
                  std::unordered_map<std::string, std::string>& params) {
  if (pattern.find('{') == std::string_view::npos) return pattern == path;
  auto want = segments(pattern);
  auto got = segments(path);
  if (want.size() != got.size()) return false;
  std::unordered_map<std::string, std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto w = want[i];
    if (w.size() > 2 && w.front() == '{' && w.back() == '}') {
      if (got[i].empty()) return false;
      found.emplace(std::string(w.substr(1, w.size() - 2)), std::string(got[i]));
    } else if (w != got[i]) {
      return false;
    }
  }
  for (auto& [k, v] : found) params[k] = std::move(v);
  return true;
}

}  // namespace

struct Router::Entry {
  std::string method;   // "" = any
  std::string pattern;  // full path (group prefix included)
  bool prefix = false;
  Handler handler;
  RouteOptions options;
  std::unique_ptr<Router> group;  // set for a sub-router
  Handler chained;                // the handler inside every layer that applies, once frozen
};

Router::Router() = default;
Router::~Router() = default;

void Router::handle(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  auto e = std::make_unique<Entry>();
  e->method = std::move(method);
  e->pattern = prefix_ + pattern;
  e->handler = std::move(handler);
  e->options = options;
  entries_.push_back(std::move(e));
}

void Router::handlePrefix(std::string prefix, Handler handler, RouteOptions options) {
  auto e = std::make_unique<Entry>();
  e->pattern = prefix_ + prefix;
  e->prefix = true;
  e->handler = std::move(handler);
  e->options = options;
  entries_.push_back(std::move(e));
}

Router& Router::group(std::string prefix, std::vector<Middleware> middleware) {
  auto e = std::make_unique<Entry>();
  e->group = std::make_unique<Router>();
  e->group->prefix_ = prefix_ + prefix;
  e->group->middleware_ = std::move(middleware);
  Router& g = *e->group;
  entries_.push_back(std::move(e));
  return g;
}

void Router::use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

Handler Router::wrap(Handler handler) const {
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

void Router::freeze() { freezeWith({}); }

void Router::freezeWith(const std::vector<const Router*>& outer) {
  std::vector<const Router*> chain = outer;
  chain.push_back(this);
  for (auto& e : entries_) {
    if (e->group) {
      e->group->freezeWith(chain);
      continue;
    }
    Handler h = e->handler;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = (*it)->wrap(std::move(h));
    e->chained = std::move(h);
  }
}

Router::Match Router::matchIn(Request& req, const std::string& path, bool& pathMatched) const {
  for (const auto& e : entries_) {
    if (e->group) {
      if (path.compare(0, e->group->prefix_.size(), e->group->prefix_) != 0) continue;
      Match m = e->group->matchIn(req, path, pathMatched);
      if (m.handler) {
        if (!m.frozen) m.handler = wrap(std::move(m.handler));
        return m;
      }
      continue;
    }
    std::unordered_map<std::string, std::string> params;
    const bool hit = e->prefix ? path.compare(0, e->pattern.size(), e->pattern) == 0
                               : matchPattern(e->pattern, path, params);
    if (!hit) continue;
    if (!e->method.empty() && e->method != req.method) {
      pathMatched = true;
      continue;
    }
    for (auto& [k, v] : params) req.params[k] = std::move(v);
    req.bodyLimit = e->options.bodyLimit;
    if (e->chained) return {e->chained, false, e->options.bodyLimit, e->options.nonBlocking, true};
    return {wrap(e->handler), false, e->options.bodyLimit, e->options.nonBlocking};
  }
  return {};
}

Router::Match Router::match(Request& req) const {
  bool pathMatched = false;
  Match m = matchIn(req, req.path, pathMatched);
  if (!m.handler) m.methodNotAllowed = pathMatched;
  return m;
}

void Router::serve(Request& req, Response& res) const {
  Match m = match(req);
  if (m.handler) {
    m.handler(req, res);
  } else if (m.methodNotAllowed) {
    res.status = 405;
    res.body.clear();
  } else {
    res.text(404, "404 page not found");
  }
}

}  // namespace zz::web
