#pragma once

// The request and response as handlers see them: plain values, no sockets, so that handlers
// and their tests need nothing of the HTTP server.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zz::web {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first field of that name, "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field of that name.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void erase(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // "GET", ...
  std::string target;  // as sent: path and query
  std::string path;    // target up to "?", not decoded
  std::string query;   // after "?", not decoded
  Headers headers;
  std::string body;
  // The body passed the route's limit: it was dropped and reading it fails.
  bool bodyTooLarge = false;
  // The matched route's body limit (set by the router).
  std::size_t bodyLimit = 1 << 20;
  std::string peer;  // "10.0.0.10:51514", "[::1]:40000"
  unsigned version = 11;
  // Set by the server while only the header is in: the router runs the matched route's guards
  // and no handler. Set by the router once the guards passed, so they run once.
  bool headerOnly = false;
  bool guardPassed = false;
  // Set by the server while a loopFirst route's handler runs on the I/O thread: it must not
  // block, and sets Response::toWorker when it cannot answer without blocking.
  bool onLoop = false;

  std::unordered_map<std::string, std::string> params;  // path segments: "mac", "id"
  std::unordered_map<std::string, std::string> values;  // set by the layers: "clientIP", ...
  nlohmann::json admin;                                 // verified token claims

  std::string header(std::string_view name) const { return headers.get(name); }
  std::string param(const std::string& name) const;
  std::string value(const std::string& key) const;
  // The first value of a query parameter, percent-decoded; "" when absent.
  std::string queryParam(std::string_view key) const;
  bool hasQueryParam(std::string_view key) const;
  // The body as JSON: nullopt when it was too large or does not parse.
  std::optional<nlohmann::json> jsonBody() const;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // Sent as the body instead of `body` when set; removed after sending when `removeBodyFile`.
  std::optional<std::string> bodyFile;
  bool removeBodyFile = false;
  // Set by a websocket handler: once the handler returns, the server hands over the
  // connection's socket (a file descriptor the callee owns from then on) and the request.
  std::function<void(int fd, const Request&)> upgrade;
  // Set by a handler running on the I/O thread (Request::onLoop) that cannot answer there: the
  // server drops this response and runs the request again on a worker.
  bool toWorker = false;

  // A plain-text answer: "text/plain; charset=utf-8".
  void text(unsigned status, std::string body);
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// The JSON answer: "application/json", the status, the value and one newline, with "<", ">"
// and "&" written as \u003c, \u003e and \u0026.
void writeJSON(Response& res, unsigned status, const nlohmann::ordered_json& value);
void writeJSON(Response& res, unsigned status, const nlohmann::json& value);
// writeJSON for text already encoded as JSON (db::recordsJson): the same escapes and newline.
void writeJSONText(Response& res, unsigned status, std::string json);
// {"error": message}
void writeError(Response& res, unsigned status, std::string_view message);
// 200 {"success": "true"}
void writeSuccess(Response& res);
// The JSON text with "<", ">" and "&" escaped, no newline (also used by the hub).
std::string encodeJSON(const nlohmann::ordered_json& value);
std::string encodeJSON(const nlohmann::json& value);

// The host part of "host:port", "[v6]:port"; the whole text when it has no port.
std::string peerHost(std::string_view peer);
// Query-string decoding: "%xx" and "+" for a space.
std::string percentDecode(std::string_view text);
// Path decoding: "%xx" only ("+" stays); a malformed escape is kept as it is.
std::string pathDecode(std::string_view text);

}  // namespace zz::web
