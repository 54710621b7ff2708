#pragma once

#include <string>
#include <utility>

#include "web/http.h"
#include "web/router.h"

namespace zz::web {

class TokenEpochs;

// Identifies the device behind a portal request: "clientIP" (the peer, or the first
// X-Forwarded-For element when the peer is the loopback), "clientMAC" (X-Test-MAC in
// development mode, else the neighbour table; may be ""), "clientUserAgent",
// "clientAcceptLang". Never refuses a request.
Middleware ClientIdentify(bool devMode);
// Bearer token under `secret` whose epoch is its subject's current one (when `epochs` is given);
// the claims go to Request::admin.
Middleware Auth(std::string secret, const TokenEpochs* epochs = nullptr);
// The same check as a guard: groups carry it so that it runs before any body is read.
Guard AuthGuard(std::string secret, const TokenEpochs* epochs = nullptr);
// Marks a body longer than the matched route's limit (1 MiB unless the route says otherwise)
// as unreadable.
Middleware MaxBodyMiddleware();

// Cross-origin handling around the whole router: answers preflights itself (204) and adds
// "Access-Control-Allow-Origin: *" to answers to requests that carry an Origin.
Handler Cors(Handler next);

// page from "page" (1 when absent, not a number or below 1); limit from "limit" (25 when
// absent, not a number, below 1 or above 100).
std::pair<int, int> parsePagination(const Request& req);
// The peer's host is exactly 127.0.0.1 or ::1.
bool isLocalhost(const Request& req);
std::string GetClientMAC(const Request& req);
std::string GetClientIP(const Request& req);

// Equal length and bytes, in time that depends on the length only.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace zz::web
