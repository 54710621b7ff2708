#include "web/middleware.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "core/text.h"
#include "host/probes.h"
#include "host/tokens.h"
#include "web/token_epochs.h"

namespace zz::web {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters of b as a has. The casts
  // keep bytes above 127 from reaching tolower as negative numbers, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The three refusals are written without the shared writer: fixed bodies, no newline.
void refuse(Response& res, std::string_view body) {
  res.status = 401;
  res.headers.set("Content-Type", "application/json");
  res.body = std::string(body);
}

// from_chars must consume the whole text, so "12abc" and " 7" give the fallback, as does a number
// too large for int. A value outside lo..hi is replaced, not clamped: limit=500 yields 25, not
// 100.
int queryInt(const Request& req, std::string_view key, int fallback, int lo, int hi) {
  const std::string text = req.queryParam(key);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return fallback;
  return v;
}

}  // namespace

Middleware ClientIdentify(bool devMode) {
  return [devMode](Handler next) -> Handler {
    return [devMode, next = std::move(next)](Request& req, Response& res) {
      std::string ip = peerHost(req.peer);
      if (ip == "127.0.0.1" || ip == "::1") {
        // Only a proxy on the gateway itself may say whom it forwards for.
        const std::string forwarded = req.header("X-Forwarded-For");
        if (!forwarded.empty()) ip = std::string(text::trimSpace(std::string_view(forwarded).substr(0, forwarded.find(','))));
      }
      std::string mac;
      if (devMode) {
        const std::string testMAC = req.header("X-Test-MAC");
        if (!testMAC.empty()) mac = host::NormalizeMAC(testMAC);
      }
      if (mac.empty()) mac = host::MACFromIP(ip);
      req.values["clientIP"] = ip;
      req.values["clientMAC"] = mac;
      req.values["clientUserAgent"] = req.header("User-Agent");
      req.values["clientAcceptLang"] = req.header("Accept-Language");
      next(req, res);
    };
  };
}

Guard AuthGuard(std::string secret, const TokenEpochs* epochs) {
  auto verifier = std::make_shared<host::TokenVerifier>(std::move(secret));
  return [verifier, epochs](Request& req, Response& res) {
    const std::string header = req.header("Authorization");
    if (header.empty()) return refuse(res, R"({"error":"missing authorization header"})"), false;
    const auto space = header.find(' ');
    if (space == std::string::npos || !equalsIgnoreCase(std::string_view(header).substr(0, space), "Bearer"))
      return refuse(res, R"({"error":"invalid authorization format"})"), false;
    auto claims = verifier->Verify(header.substr(space + 1));
    if (!claims || (epochs && !epochs->accepts(*claims)))
      return refuse(res, R"({"error":"invalid or expired token"})"), false;
    req.admin = std::move(*claims);
    return true;
  };
}

Middleware Auth(std::string secret, const TokenEpochs* epochs) {
  return [guard = AuthGuard(std::move(secret), epochs)](Handler next) -> Handler {
    return [guard, next = std::move(next)](Request& req, Response& res) {
      if (guard(req, res)) next(req, res);
    };
  };
}

Middleware MaxBodyMiddleware() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      // Router::matchIn has put the matched route's limit into bodyLimit before this runs. A body
      // of exactly the limit passes. A longer one is emptied but the handler still runs, so it
      // must look at bodyTooLarge to tell this from a body that was empty.
      if (req.body.size() > req.bodyLimit) {
        req.bodyTooLarge = true;
        req.body.clear();
      }
      next(req, res);
    };
  };
}

Handler Cors(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    const bool hasOrigin = req.headers.has("Origin");
    if (req.method == "OPTIONS" && req.headers.has("Access-Control-Request-Method")) {
      // Status and Vary are set before the checks, so each early return below still answers 204,
      // only without the Allow headers; the browser reads their absence as a refusal.
      res.status = 204;
      res.body.clear();
      res.headers.add("Vary", "Origin");
      res.headers.add("Vary", "Access-Control-Request-Method");
      res.headers.add("Vary", "Access-Control-Request-Headers");
      if (!hasOrigin) return;
      std::string method = req.header("Access-Control-Request-Method");
      std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
      static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
      if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) return;
      // Every asked header must be one of the two allowed.
      std::vector<std::string> asked;
      const std::string askedHeaders = req.header("Access-Control-Request-Headers");
      std::string_view rest = askedHeaders;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string name(text::trimSpace(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (name.empty()) continue;
        if (!equalsIgnoreCase(name, "Authorization") && !equalsIgnoreCase(name, "Content-Type")) return;
        asked.push_back(name);
      }
      res.headers.set("Access-Control-Allow-Origin", "*");
      res.headers.set("Access-Control-Allow-Methods", method);
      if (!asked.empty()) {
        std::string list;
        for (auto& a : asked) list += (list.empty() ? "" : ", ") + a;
        res.headers.set("Access-Control-Allow-Headers", list);
      }
      return;
    }
    // Added even when no Origin came: the answer differs with that header, and a shared cache must
    // not hand one form to the other kind of request.
    res.headers.add("Vary", "Origin");
    if (hasOrigin) res.headers.set("Access-Control-Allow-Origin", "*");
    next(req, res);
  };
}

std::pair<int, int> parsePagination(const Request& req) {
  return {queryInt(req, "page", 1, 1, std::numeric_limits<int>::max()), queryInt(req, "limit", 25, 1, 100)};
}

bool isLocalhost(const Request& req) {
  const std::string host = peerHost(req.peer);
  return host == "127.0.0.1" || host == "::1";
}

std::string GetClientMAC(const Request& req) { return req.value("clientMAC"); }
std::string GetClientIP(const Request& req) { return req.value("clientIP"); }

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are OR-ed together and the loop never stops early: 'a' against 'b' leaves 3 in
  // diff, and no later byte can clear it.
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

}  // namespace zz::web
