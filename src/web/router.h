#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/http.h"

namespace zz::web {

inline constexpr std::size_t kMaxBodyBytes = 1 << 20;  // 1 MiB
// Routes without a token guard read at most this much of a body, whatever their own limit.
inline constexpr std::size_t kOpenBodyBytes = 8 << 10;

struct RouteOptions {
  // Largest body the server reads for this route; past it the body is dropped and
  // Request::bodyTooLarge is set.
  std::size_t bodyLimit = kMaxBodyBytes;
  // The handler never blocks (no database, commands or outbound calls): the server may run
  // it on an I/O thread.
  bool nonBlocking = false;
  // The handler answers without blocking when it can (a kept answer) and needs a worker
  // otherwise: the server runs it on the I/O thread first, with Request::onLoop set.
  bool loopFirst = false;
  // The handler may wait seconds (outbound calls, host commands, bcrypt): it runs apart from
  // the quick handlers so that it never holds them up.
  bool slow = false;
  // Served on the connections kept back for the operator and monitoring when every other
  // connection is taken (health, login, the dashboard). Routes behind a token always are.
  bool essential = false;
};

// A check that needs only the request's header (the token layer): it runs as soon as the
// header is in, before the server reads any body. Returns false when it has answered.
using Guard = std::function<bool(Request&, Response&)>;

struct GroupOptions {
  std::vector<Guard> guards;  // run before the group's middleware, in order
  bool slow = false;          // every route of the group is slow
};

// Routes tried in registration order; the first whose path and method match handles the
// request. A group (sub-router) counts as one route at the place it was added and carries its
// own middleware, which runs only for requests that matched one of its routes.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // method "" = any method. Path segments "{name}" match one non-empty segment and are
  // passed as Request::params; everything else matches exactly.
  void handle(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
  // Every path that begins with `prefix`, any method.
  void handlePrefix(std::string prefix, Handler handler, RouteOptions options = {});
  // A sub-router whose patterns are relative to `prefix`.
  Router& group(std::string prefix, std::vector<Middleware> middleware = {}, GroupOptions options = {});
  // Middleware for every matched route of this router and its groups, outermost first.
  void use(Middleware middleware);
  // Path segments are percent-decoded once before matching; "{name}" params hold the decoded
  // text, and an encoded "/" stays inside its segment.
  // Builds every route's middleware chain once, so that requests do not; call it when the
  // table and its middleware are complete. Routes added later are wrapped per request.
  void freeze();

  struct Match {
    Handler handler;  // with every middleware that applies; empty when nothing matched
    bool methodNotAllowed = false;
    std::size_t bodyLimit = kMaxBodyBytes;
    bool nonBlocking = false;
    bool loopFirst = false;
    bool slow = false;
    bool essential = false;
    bool frozen = false;  // the handler already carries every layer
    std::vector<const Guard*> guards;  // outermost group first
  };
  // Fills req.params and req.bodyLimit on a match. A route without guards gets at most
  // kOpenBodyBytes of body.
  Match match(Request& req) const;
  // Runs the matched route's guards (unless they passed before: Request::guardPassed), then
  // its handler; or answers 405 (empty body) / 404 "404 page not found". With
  // Request::headerOnly set it stops after the guards.
  void serve(Request& req, Response& res) const;

 private:
  struct Entry;
  Match matchIn(Request& req, const std::string& rawPath, const std::vector<std::string>& path,
                bool& pathMatched) const;
  Handler wrap(Handler handler) const;
  void freezeWith(const std::vector<const Router*>& outer);

  std::string prefix_;
  std::vector<std::string> prefixSegments_;
  std::vector<Middleware> middleware_;
  GroupOptions options_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace zz::web
