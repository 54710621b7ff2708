/*
 * Keeps a tree of routes and finds the handler for a request. Registration fills an ordered list
 * of entries, in which a sub-router is an entry like any route. Matching walks that list depth
 * first, and a match found in a group gathers middleware and guards from the inside out on its way
 * back to the root. serve then runs the guards, outermost first, and after them the wrapped
 * handler. Freezing after registration stores the wrapped handlers, so that matching copies them
 * instead of building them.
 */
#include "web/router.h"

#include <algorithm>
#include <utility>

namespace zz::web {

namespace {

// The pieces between slashes, empty ones kept: "/a/b" gives "", "a", "b" and "/a/" gives "", "a",
// "", so a trailing slash makes a different path. Even "" yields one empty segment.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Split first, then decode: an encoded "/" never starts a new segment.
std::vector<std::string> decodedSegments(std::string_view path) {
  auto out = split(path);
  for (auto& s : out)
    if (s.find('%') != std::string::npos) s = pathDecode(s);
  return out;
}

bool isParam(std::string_view w) { return w.size() > 2 && w.front() == '{' && w.back() == '}'; }

// Exact match by segment, with "{name}" segments matching one non-empty segment.
bool matchPattern(const std::vector<std::string>& want, const std::vector<std::string>& got,
                  std::unordered_map<std::string, std::string>& params) {
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    if (isParam(w)) {
      if (got[i].empty()) return false;
    } else if (w != got[i]) {
      return false;
    }
  }
  // Written only after a full match, so a pattern that fails at its last segment leaves no
  // parameters behind. "{mac}" is stored under "mac".
  for (std::size_t i = 0; i < want.size(); ++i)
    if (isParam(want[i])) params[want[i].substr(1, want[i].size() - 2)] = got[i];
  return true;
}

// The path begins with every segment of the prefix ("" has none).
bool startsWith(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] != path[i]) return false;
  return true;
}

}  // namespace

struct Router::Entry {
  std::string method;   // "" = any
  std::string pattern;  // full path (group prefix included)
  std::vector<std::string> segments;  // of the pattern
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
  e->segments = split(e->pattern);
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

Router& Router::group(std::string prefix, std::vector<Middleware> middleware, GroupOptions options) {
  auto e = std::make_unique<Entry>();
  e->group = std::make_unique<Router>();
  e->group->prefix_ = prefix_ + prefix;
  // An empty prefix leaves prefixSegments_ empty, so startsWith accepts any path; split("") would
  // leave one empty segment to compare.
  if (!e->group->prefix_.empty()) e->group->prefixSegments_ = split(e->group->prefix_);
  e->group->middleware_ = std::move(middleware);
  // slow is inherited here, once, from the parent. Guards are not merged: matchIn adds the outer
  // ones as a match comes back.
  options.slow = options.slow || options_.slow;
  e->group->options_ = std::move(options);
  // Entry and Router both live on the heap, so this reference stays valid when entries_ grows.
  Router& g = *e->group;
  entries_.push_back(std::move(e));
  return g;
}

void Router::use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

Handler Router::wrap(Handler handler) const {
  // Wraps from the last to the first, so [A, B] gives A(B(handler)), with A outermost.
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
    // chain runs from the root to this router; walking it backwards puts this router's layers
    // inside and the root's outside. Middleware added by use() afterwards is not in the stored
    // handler.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = (*it)->wrap(std::move(h));
    e->chained = std::move(h);
  }
}

Router::Match Router::matchIn(Request& req, const std::string& rawPath, const std::vector<std::string>& path,
                              bool& pathMatched) const {
  for (const auto& e : entries_) {
    if (e->group) {
      if (!startsWith(path, e->group->prefixSegments_)) continue;
      Match m = e->group->matchIn(req, rawPath, path, pathMatched);
      if (m.handler) {
        // A frozen handler already holds this router's layers; wrapping it again would apply them
        // twice.
        if (!m.frozen) m.handler = wrap(std::move(m.handler));
        std::vector<const Guard*> outer;
        for (const auto& g : options_.guards) outer.push_back(&g);
        m.guards.insert(m.guards.begin(), outer.begin(), outer.end());
        return m;
      }
      continue;
    }
    std::unordered_map<std::string, std::string> params;
    // Prefix routes (files) compare the path as sent and decode it themselves.
    const bool hit = e->prefix ? rawPath.compare(0, e->pattern.size(), e->pattern) == 0
                               : matchPattern(e->segments, path, params);
    if (!hit) continue;
    if (!e->method.empty() && e->method != req.method) {
      // Remembered, not final: a later entry may have the same path with the right method. Only
      // when nothing matches does match() turn this into a 405.
      pathMatched = true;
      continue;
    }
    for (auto& [k, v] : params) req.params[k] = std::move(v);
    Match m{e->chained ? e->chained : wrap(e->handler), false, e->options.bodyLimit, e->options.nonBlocking,
            e->options.loopFirst, e->options.slow || options_.slow, e->options.essential, bool(e->chained)};
    for (const auto& g : options_.guards) m.guards.push_back(&g);
    return m;
  }
  return {};
}

Router::Match Router::match(Request& req) const {
  bool pathMatched = false;
  const auto segments = decodedSegments(req.path);
  Match m = matchIn(req, req.path, segments, pathMatched);
  if (!m.handler) {
    m.methodNotAllowed = pathMatched;
    m.bodyLimit = kOpenBodyBytes;
  } else if (m.guards.empty()) {
    // A route left at the 1 MiB default is cut to 8 KiB here; a smaller limit of its own stays.
    m.bodyLimit = std::min(m.bodyLimit, kOpenBodyBytes);
  } else {
    m.essential = true;  // the token decides
  }
  req.bodyLimit = m.bodyLimit;
  return m;
}

void Router::serve(Request& req, Response& res) const {
  Match m = match(req);
  if (m.handler) {
    if (!req.guardPassed) {
      for (const Guard* g : m.guards)
        if (!(*g)(req, res)) return;
      req.guardPassed = true;
    }
    if (req.headerOnly) return;
    m.handler(req, res);
  } else if (m.methodNotAllowed) {
    res.status = 405;
    res.body.clear();
  } else {
    res.text(404, "404 page not found");
  }
}

}  // namespace zz::web
