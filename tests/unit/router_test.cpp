// The router, its layers and the JSON convention, driven without sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utime.h>

#include "fakes/test_support.h"
#include "host/tokens.h"
#include "web/middleware.h"
#include "web/router.h"
#include "web/routes.h"
#include "web/static_files.h"

namespace zz::web {
namespace {

using ::testing::HasSubstr;

// The target is split at its first "?": "/health?x=1" gives path "/health" and query "x=1".
// Without one, find returns npos and substr keeps the whole target. Nothing is percent-decoded
// here, so the router sees the path as a client would send it. The default peer is no loopback
// address; tests that care about the peer pass their own.
Request get(std::string method, std::string target, std::string peer = "10.0.0.10:40000") {
  Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.peer = std::move(peer);
  return r;
}

// The body is the route's name followed by each captured parameter, as in "kick mac=AA:BB", so one
// string comparison shows both which route won and how its segments were decoded. The name is
// captured by value because the handler outlives this call.
Handler named(std::string name) {
  return [name](Request& req, Response& res) {
    res.status = 200;
    res.body = name;
    for (auto& [k, v] : req.params) res.body += " " + k + "=" + v;
  };
}

// Records that it ran, then passes on.
Middleware marker(std::string name) {
  // The field is added before next is called, so the X-Layer fields stand in the order in which
  // the layers were entered, outermost first. A layer that never runs leaves no field.
  return [name](Handler next) -> Handler {
    return [name, next](Request& req, Response& res) {
      res.headers.add("X-Layer", name);
      next(req, res);
    };
  };
}

// Takes the request by value, so what the router writes into it is lost to the caller. Tests that
// look at the request afterwards, or serve it twice, call the router directly.
Response serve(const Router& r, Request req) {
  Response res;
  r.serve(req, res);
  return res;
}

// Registration order is part of this fixture: where two patterns fit the same path, the one
// registered first must answer, so moving a line in the constructor can change the expected table
// below.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    r.handle("GET", "/setup", named("setup-page"));
    r.handle("POST", "/setup", named("setup-save"));
    // An empty prefix leaves the paths as they are; the group exists only to put its layer around
    // its own routes.
    Router& portal = r.group("", {marker("client")});
    portal.handle("GET", "/generate_204", named("probe"));
    r.handle("POST", "/api/admin/login", named("login"));
    Router& admin = r.group("/api/admin", {marker("auth")});
    admin.handle("GET", "/dashboard", named("dashboard"));
    // Must stay ahead of "/chat/{mac}", whose parameter would also accept "unread" and answer
    // "chat mac=unread".
    admin.handle("GET", "/chat/unread", named("unread"));
    admin.handle("GET", "/chat/{mac}", named("chat"));
    admin.handle("POST", "/sessions/{mac}/kick", named("kick"));
    r.handle("GET", "/health", named("health"));
    // Takes no method, so a POST matches as well as a GET. Paths under "/api/admin" do not start
    // with "/admin" and are not caught by it.
    r.handlePrefix("/admin", named("dashboard-app"));
  }
  Router r;
};

// The misses are told apart: a path known under another method gives 405 with an empty body, an
// unknown path gives 404 with a text. No layer runs for either, which the empty layer lists check.
TEST_F(RouterTest, FirstMatchingRouteWinsAndGroupsRunTheirLayersOnlyForTheirRoutes) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
    std::vector<std::string> layers;
  } cases[] = {
      {"GET", "/setup", 200, "setup-page", {}},
      {"POST", "/setup", 200, "setup-save", {}},
      {"GET", "/generate_204", 200, "probe", {"client"}},
      {"POST", "/api/admin/login", 200, "login", {}},  // registered before the group: no token
      {"GET", "/api/admin/dashboard", 200, "dashboard", {"auth"}},
      {"GET", "/api/admin/chat/unread", 200, "unread", {"auth"}},
      {"GET", "/api/admin/chat/aa:bb:cc:dd:ee:ff", 200, "chat mac=aa:bb:cc:dd:ee:ff", {"auth"}},
      {"POST", "/api/admin/sessions/AA:BB/kick", 200, "kick mac=AA:BB", {"auth"}},
      {"GET", "/api/admin/nothing-here", 404, "404 page not found", {}},  // not 401
      {"DELETE", "/api/admin/dashboard", 405, "", {}},
      {"PUT", "/setup", 405, "", {}},
      {"GET", "/setup/", 404, "404 page not found", {}},  // no trailing-slash redirect
      {"GET", "/api/admin/chat/", 404, "404 page not found", {}},  // empty segment
      {"GET", "/health?x=1", 200, "health", {}},
      {"GET", "/admin/settings/users", 200, "dashboard-app", {}},
      {"POST", "/administrator", 200, "dashboard-app", {}},  // prefix, character by character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = serve(r, get(c.method, c.target));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // Comparing whole vectors checks the order and the number of layers, not just their presence.
    std::vector<std::string> layers;
    for (auto& [k, v] : res.headers.fields())
      if (k == "X-Layer") layers.push_back(v);
    EXPECT_EQ(layers, c.layers);
  }
}

TEST_F(RouterTest, MiddlewareOfTheMainRouterWrapsTheGroupsFromOutside) {
  // The fixture has already registered its groups and routes, so this also shows that a layer
  // added late still applies to them.
  r.use(marker("body-limit"));
  // The same checks run before and after freeze(), which must not change the order or number of
  // layers. "/health" belongs to no group and so carries the outer layer alone.
  for (bool frozen : {false, true}) {
    if (frozen) r.freeze();
    Response res = serve(r, get("GET", "/api/admin/dashboard"));
    ASSERT_EQ(res.headers.fields().size(), 2u);
    EXPECT_EQ(res.headers.fields()[0].second, "body-limit");
    EXPECT_EQ(res.headers.fields()[1].second, "auth");
    EXPECT_EQ(serve(r, get("GET", "/health")).headers.fields().size(), 1u);
  }
}

// Each segment is decoded once, after the path is split.
TEST_F(RouterTest, PathSegmentsAreDecodedOnceBeforeMatching) {
  // The handler echoes the decoded parameter, which makes the decoding visible. In "%2541" the
  // "%25" turns into "%" and the "41" stays, giving "%41"; a second pass would give "A".
  // "/api/admin/sessions/a%2Fkick" has four segments where the kick route needs five, hence the
  // 404.
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"GET", "/api/admin/chat/AA%3ABB%3ACC%3ADD%3AEE%3AFF", 200, "chat mac=AA:BB:CC:DD:EE:FF"},
      {"GET", "/api/admin/chat/aa%3abb", 200, "chat mac=aa:bb"},                        // lower-case hex
      {"POST", "/api/admin/sessions/AA%3ABB/kick", 200, "kick mac=AA:BB"},
      {"GET", "/api/admin/chat/a%2Fb", 200, "chat mac=a/b"},                            // "/" stays in its segment
      {"POST", "/api/admin/sessions/a%2Fkick/kick", 200, "kick mac=a/kick"},
      {"POST", "/api/admin/sessions/a%2Fkick", 404, "404 page not found"},              // never two segments
      {"GET", "/api/admin/chat/%2541", 200, "chat mac=%41"},                            // once, not twice
      {"GET", "/api/admin/chat/a+b%20c", 200, "chat mac=a+b c"},                        // "+" is no space here
      {"GET", "/api/admin/chat/%zz%4", 200, "chat mac=%zz%4"},                          // malformed: kept
      {"GET", "/api/admin/chat/%75nread", 200, "unread"},                               // fixed paths too
      {"GET", "/api/%61dmin/dashboard", 200, "dashboard"},                              // and group prefixes
      {"GET", "/%73etup", 200, "setup-page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = serve(r, get(c.method, c.target));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

// A guard answers alone; once passed it does not run again, and with only the header in no
// handler runs.
TEST(GuardTest, RunsBeforeTheLayersOnceAndAloneWhileOnlyTheHeaderIsIn) {
  Router r;
  int checks = 0;
  // A guard returns true to let the request through. When it returns false, whatever it has
  // written to the response is the whole answer. The counter is shared by both requests below.
  Guard token = [&](Request& req, Response& res) {
    ++checks;
    if (req.header("Authorization") == "ok") return true;
    res.status = 401;
    res.body = "no";
    return false;
  };
  // The guard belongs to the group, so "/upload" inherits it, while "/open", registered on the
  // main router, has none.
  Router& g = r.group("/api/admin", {marker("auth-layer")}, {.guards = {token}});
  g.handle("POST", "/upload", named("upload"));
  r.handle("POST", "/open", named("open"));

  Request refused = get("POST", "/api/admin/upload");
  // Stands for the moment when the header has arrived and the body has not. The refusal must
  // already be complete at that point.
  refused.headerOnly = true;
  Response res = serve(r, refused);
  EXPECT_EQ(res.status, 401u);
  EXPECT_EQ(res.body, "no");
  EXPECT_TRUE(res.headers.fields().empty());  // no layer ran

  Request early = get("POST", "/api/admin/upload");
  early.headers.add("Authorization", "ok");
  early.headerOnly = true;
  Response none;
  // Called directly, not through the helper, because guardPassed has to stay in this request for
  // the second run.
  r.serve(early, none);
  EXPECT_TRUE(early.guardPassed);
  EXPECT_EQ(none.body, "");  // the handler waits for the body
  early.headerOnly = false;
  // A fresh response, so that the body checked next can only come from the second run.
  none = Response{};
  r.serve(early, none);
  EXPECT_EQ(none.body, "upload");
  // The refused request counts one, the first run of the accepted one counts another, and its
  // second run adds nothing.
  EXPECT_EQ(checks, 2);  // once per request: the second run of the accepted one skipped it

  EXPECT_EQ(r.match(refused).guards.size(), 1u);
  EXPECT_TRUE(r.match(refused).slow == false);
  Request open = get("POST", "/open");
  EXPECT_TRUE(r.match(open).guards.empty());
}

// The slow option can be set on a route or come from its group, and it passes down through nested
// groups: "/p/x" sets nothing itself and neither does its own group, yet it is slow because the
// portal group is.
TEST(RouteOptionsTest, SlowRoutesAndGroups) {
  Router r;
  r.handle("GET", "/quick", named("quick"));
  r.handle("POST", "/login", named("login"), {.slow = true});
  Router& portal = r.group("", {}, {.slow = true});
  portal.handle("GET", "/api/portal/session", named("session"));
  Router& nested = portal.group("/p");
  nested.handle("GET", "/x", named("x"));
  for (auto [path, method, slow] : {std::tuple{"/quick", "GET", false}, std::tuple{"/login", "POST", true},
                                    std::tuple{"/api/portal/session", "GET", true}, std::tuple{"/p/x", "GET", true}}) {
    SCOPED_TRACE(path);
    Request req = get(method, path);
    auto m = r.match(req);
    // Stops here when no route was found, since the slow flag would then say nothing about the
    // route.
    ASSERT_TRUE(m.handler);
    EXPECT_EQ(m.slow, slow);
  }
}

// The layer is applied straight to a handler, with no router involved. The refusals are checked in
// stages: no header, a header of the wrong form, and a token that does not verify.
TEST(AuthTest, ThreeRefusalsAndABearerOfAnyCase) {
  const std::string key = "signing-key";
  const std::string token = host::GenerateToken("admin", key).value();
  // Same subject, different key: only the signature can make this one fail.
  const std::string foreign = host::GenerateToken("admin", "other-key").value();
  // The handler answers with the "sub" claim found in req.admin, so a body of "admin" proves that
  // the layer handed the token's claims on to the next handler.
  Handler h = Auth(key)([](Request& req, Response& res) {
    res.status = 200;
    res.body = req.admin.value("sub", "");
  });
  // The error text shows how far each header got. "Bearer" with nothing after it already fails on
  // form, whereas two spaces before a good token pass the form check and fail as a token. The
  // scheme's name is compared without regard to case, the token itself is used as sent.
  struct Case {
    std::string header;
    unsigned status;
    std::string body;
  } cases[] = {
      {"", 401, R"({"error":"missing authorization header"})"},
      {"Token " + token, 401, R"({"error":"invalid authorization format"})"},
      {"Bearer", 401, R"({"error":"invalid authorization format"})"},
      {"Bearer " + foreign, 401, R"({"error":"invalid or expired token"})"},
      {"Bearer  " + token, 401, R"({"error":"invalid or expired token"})"},
      {"bearer " + token, 200, "admin"},
      {"BEARER " + token, 200, "admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Request req = get("GET", "/api/admin/dashboard");
    // The empty case adds no field at all, so it tests a missing header rather than an empty one.
    if (!c.header.empty()) req.headers.add("Authorization", c.header);
    Response res;
    h(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (c.status == 401) EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  }
}

TEST(ClientIdentifyTest, ForwardedAddressOnlyFromLoopbackAndTestMACOnlyInDevMode) {
  // The request is copied from inside the wrapped handler, so the copy holds what the layer stored
  // in it. The GetClient functions then read that copy after the call is over.
  auto identify = [](bool dev, std::string peer, std::vector<std::pair<std::string, std::string>> headers) {
    Request seen;
    Handler h = ClientIdentify(dev)([&](Request& req, Response&) { seen = req; });
    Request req = get("GET", "/", std::move(peer));
    for (auto& [k, v] : headers) req.headers.add(k, v);
    Response res;
    h(req, res);
    return seen;
  };
  EXPECT_EQ(GetClientIP(identify(false, "127.0.0.1:5000", {{"X-Forwarded-For", " 10.0.0.23 , 10.0.0.1"}})), "10.0.0.23");
  EXPECT_EQ(GetClientIP(identify(false, "[::1]:5000", {{"X-Forwarded-For", "10.0.0.24"}})), "10.0.0.24");
  EXPECT_EQ(GetClientIP(identify(false, "10.0.0.50:5000", {{"X-Forwarded-For", "10.0.0.23"}})), "10.0.0.50");

  auto dev = identify(true, "192.0.2.77:5000",
                      {{"X-Test-MAC", "aa-bb-cc-dd-ee-ff"}, {"User-Agent", "phone"}, {"Accept-Language", "fil"}});
  // The address is brought to one form, upper case with colons, whatever separator the header
  // used.
  EXPECT_EQ(GetClientMAC(dev), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(dev.value("clientUserAgent"), "phone");
  EXPECT_EQ(dev.value("clientAcceptLang"), "fil");
  // Without development mode the header is ignored; 192.0.2.77 is in nobody's neighbour table.
  EXPECT_EQ(GetClientMAC(identify(false, "192.0.2.77:5000", {{"X-Test-MAC", "aa-bb-cc-dd-ee-ff"}})), "");
  EXPECT_EQ(GetClientMAC(get("GET", "/")), "");  // not identified at all
}

TEST(RequestFunctionsTest, PaginationLocalhostAndPeerHosts) {
  // A value out of range falls back to the default instead of being clamped: a limit of 100 is
  // kept, while 150 and 500 give 25, not 100. Page and limit are judged separately, so
  // "page=x&limit=1" still keeps its limit. Trailing letters void a number, so "2a" is page 1.
  struct Case {
    std::string query;
    int page, limit;
  } cases[] = {{"", 1, 25},          {"page=0&limit=500", 1, 25}, {"page=3&limit=100", 3, 100},
               {"limit=150", 1, 25}, {"page=x&limit=1", 1, 1},    {"page=-2&limit=0", 1, 25},
               {"page=2a", 1, 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parsePagination(get("GET", "/x?" + c.query)), std::make_pair(c.page, c.limit));
  }
  EXPECT_TRUE(isLocalhost(get("GET", "/", "127.0.0.1:1")));
  EXPECT_TRUE(isLocalhost(get("GET", "/", "[::1]:1")));
  EXPECT_TRUE(isLocalhost(get("GET", "/", "::1")));
  EXPECT_FALSE(isLocalhost(get("GET", "/", "127.0.0.2:1")));
  EXPECT_FALSE(isLocalhost(get("GET", "/", "[::ffff:10.0.0.1]:1")));
  // The first of several equal names wins. In a query "+" does mean a space, unlike in a path
  // segment. A name without "=" still counts as present.
  EXPECT_EQ(get("GET", "/q?a=1&b=x%20y+z&b=2&c").queryParam("b"), "x y z");
  EXPECT_TRUE(get("GET", "/q?a=1&c").hasQueryParam("c"));
  EXPECT_FALSE(get("GET", "/q?a=1&c").hasQueryParam("d"));
}

TEST(JSONTest, EscapesMarkupCharactersAndEndsWithANewline) {
  Response res;
  // ordered_json keeps the order of insertion, so "z" must come out before "a"; the plain json
  // type would sort the keys.
  writeJSON(res, 201, nlohmann::ordered_json{{"z", "<b>&</b>"}, {"a", 1}});
  EXPECT_EQ(res.status, 201u);
  EXPECT_EQ(res.headers.get("content-type"), "application/json");
  EXPECT_EQ(res.body, "{\"z\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"a\":1}\n");
  // The same response is used again, so these checks also show that each writer replaces the body
  // instead of appending to it. The success value is the string "true", not a boolean.
  writeSuccess(res);
  EXPECT_EQ(res.body, "{\"success\":\"true\"}\n");
  writeError(res, 400, "invalid request body");
  EXPECT_EQ(res.body, "{\"error\":\"invalid request body\"}\n");
}

TEST(LayersTest, PreflightIsAnsweredByTheCrossOriginLayerAndBodiesPastTheLimitAreUnreadable) {
  bool reached = false;
  Handler h = Cors([&](Request& req, Response& res) {
    reached = true;
    res.status = req.jsonBody() ? 200 : 400;
  });
  // A preflight is an OPTIONS request that also names the method it asks about. The layer answers
  // that itself with 204, and the handler must not run.
  Request pre = get("OPTIONS", "/api/admin/dashboard");
  pre.headers.add("Origin", "http://dash.example");
  pre.headers.add("Access-Control-Request-Method", "GET");
  pre.headers.add("Access-Control-Request-Headers", "authorization, content-type");
  Response res;
  h(pre, res);
  EXPECT_FALSE(reached);
  EXPECT_EQ(res.status, 204u);
  EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.headers.get("Access-Control-Allow-Methods"), "GET");

  // Without Access-Control-Request-Method this is an ordinary request: it reaches the handler and
  // still gets the origin field.
  Request plainOptions = get("OPTIONS", "/api/admin/dashboard");
  plainOptions.headers.add("Origin", "http://dash.example");
  Response res2;
  h(plainOptions, res2);
  EXPECT_TRUE(reached);
  EXPECT_EQ(res2.headers.get("Access-Control-Allow-Origin"), "*");

  // Both bodies are valid JSON, of 7 and 9 bytes, so with a limit of 8 only their size can explain
  // the different status.
  Handler limited = MaxBodyMiddleware()([](Request& req, Response& res) { res.status = req.jsonBody() ? 200 : 400; });
  for (auto [body, status] : {std::pair{std::string("[1,2,3]"), 200u}, {std::string("[1,2,3,4]"), 400u}}) {
    Request req = get("PUT", "/api/admin/settings");
    req.bodyLimit = 8;  // as a route with that limit would set it
    req.body = body;
    Response out;
    limited(req, out);
    EXPECT_EQ(out.status, status) << body;
  }
}

TEST(HealthTest, FixedBodyWithoutNewline) {
  Request req = get("GET", "/health");
  Response res;
  Health(req, res);
  EXPECT_EQ(res.body, R"({"status":"ok","product":"zazozozuro"})");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
}

// secret.txt lies next to the theme directory, not in it, so a path that climbs out of the root
// would show up as the body "outside".
class StaticFilesTest : public ::testing::Test {
 protected:
  StaticFilesTest() {
    dir.write("theme/bg.png", "PNGDATA0123456789");
    dir.write("theme/sub/index.html", "<p>index</p>");
    dir.write("theme/list/a.css", "a{}");
    dir.write("secret.txt", "outside");
    dir.write("app/index.html", "<app>");
    dir.write("app/assets/app.js", "console.log(1)");
    // A fixed modification time for the conditional requests.
    struct utimbuf t {1700000000, 1700000000};
    ::utime(dir.file("theme/bg.png").c_str(), &t);
  }
  Response fetch(const Handler& h, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req = get("GET", std::move(target));
    for (auto& [k, v] : headers) req.headers.add(k, v);
    Response res;
    h(req, res);
    return res;
  }
  // A handler may name a file in bodyFile instead of filling body. This reads whichever was used;
  // the range and listing checks look at body directly because those answers are built in memory.
  static std::string bodyOf(const Response& res) {
    if (!res.bodyFile) return res.body;
    std::ifstream in(*res.bodyFile);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  test::TempDir dir;
};

TEST_F(StaticFilesTest, FilesTypesRangesConditionsDirectoriesAndNothingOutsideTheRoot) {
  Handler theme = StaticFiles("/theme/", dir.file("theme"));
  Response png = fetch(theme, "/theme/bg.png");
  EXPECT_EQ(png.status, 200u);
  EXPECT_EQ(png.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(bodyOf(png), "PNGDATA0123456789");
  EXPECT_EQ(png.headers.get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  // An equal time counts as not modified; a time one day earlier gets the file again.
  EXPECT_EQ(fetch(theme, "/theme/bg.png", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}).status, 304u);
  EXPECT_EQ(fetch(theme, "/theme/bg.png", {{"If-Modified-Since", "Mon, 13 Nov 2023 22:13:20 GMT"}}).status, 200u);

  // Both ends are included: bytes 3 to 6 of the 17 are "DATA". "-4" means the last four bytes, and
  // a start of 99 lies past the end, hence 416.
  Response part = fetch(theme, "/theme/bg.png", {{"Range", "bytes=3-6"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "DATA");
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 3-6/17");
  EXPECT_EQ(fetch(theme, "/theme/bg.png", {{"Range", "bytes=-4"}}).body, "6789");
  EXPECT_EQ(fetch(theme, "/theme/bg.png", {{"Range", "bytes=99-"}}).status, 416u);

  // A directory with an index serves it under its name with a slash and redirects without one.
  // "list" has no index and yields a listing.
  EXPECT_EQ(bodyOf(fetch(theme, "/theme/sub/")), "<p>index</p>");
  EXPECT_EQ(fetch(theme, "/theme/sub").status, 301u);
  Response listing = fetch(theme, "/theme/list/");
  EXPECT_THAT(listing.body, HasSubstr("<a href=\"a.css\">a.css</a>"));

  for (std::string evil : {"/theme/../secret.txt", "/theme/%2e%2e/secret.txt", "/theme/sub/../../secret.txt"}) {
    Response res = fetch(theme, evil);
    EXPECT_NE(bodyOf(res), "outside") << evil;
  }
  EXPECT_EQ(fetch(theme, "/theme/missing.png").status, 404u);
  EXPECT_EQ(fetch(theme, "/theme/missing.png").body, "404 page not found");
}

TEST_F(StaticFilesTest, DashboardServesItsFilesAndItsIndexForEverythingElse) {
  Handler app = Dashboard(dir.file("app"));
  Response js = fetch(app, "/admin/assets/app.js");
  EXPECT_EQ(bodyOf(js), "console.log(1)");
  EXPECT_EQ(js.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  // None of these names a file, so each gets the index with status 200 instead of a 404.
  for (std::string target : {"/admin", "/admin/", "/admin/settings/users"}) {
    Response res = fetch(app, target);
    EXPECT_EQ(res.status, 200u) << target;
    EXPECT_EQ(bodyOf(res), "<app>") << target;
    EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8") << target;
  }
  // With neither directory present the answer is admin/dist; once admin-wisp/dist has an index,
  // the next call prefers it. The write between the two calls is what is tested.
  EXPECT_EQ(chooseDashboardDir(dir.path), dir.path / "admin" / "dist");
  dir.write("admin-wisp/dist/index.html", "x");
  EXPECT_EQ(chooseDashboardDir(dir.path), dir.path / "admin-wisp" / "dist");
}

TEST(CleanPathTest, NeverAboveTheRoot) {
  EXPECT_EQ(cleanPath(""), "/");
  // "." is dropped, ".." takes "b" away, and the trailing slash goes too. At the root ".." has
  // nothing to remove and is dropped.
  EXPECT_EQ(cleanPath("/a/./b/../c/"), "/a/c");
  EXPECT_EQ(cleanPath("/../../etc/passwd"), "/etc/passwd");
  EXPECT_EQ(cleanPath("a//b"), "/a/b");
}

}  // namespace
}  // namespace zz::web
