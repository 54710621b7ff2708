#include "web/http.h"

#include <algorithm>
#include <cctype>

namespace zz::web {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes the three characters that could end a script or HTML context when the JSON lands
// in a page. Outside strings JSON never holds them, so a pass over the whole text is enough.
std::string escapeHTMLChars(std::string text) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return c == '<' || c == '>' || c == '&'; })) return text;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (sameName(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return sameName(f.first, name); });
}

void Headers::set(std::string_view name, std::string value) {
  erase(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

std::string Request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string Request::value(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

namespace {

// Calls fn(key, value) for each "key=value" pair of the query, decoded, until fn returns true.
template <class Fn>
void eachQueryPair(std::string_view query, Fn&& fn) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percentDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
    if (fn(key, value)) return;
  }
}

}  // namespace

std::string Request::queryParam(std::string_view key) const {
  std::string out;
  eachQueryPair(query, [&](const std::string& k, const std::string& v) {
    if (k != key) return false;
    out = v;
    return true;
  });
  return out;
}

bool Request::hasQueryParam(std::string_view key) const {
  bool found = false;
  eachQueryPair(query, [&](const std::string& k, const std::string&) { return found = (k == key); });
  return found;
}

std::optional<nlohmann::json> Request::jsonBody() const {
  if (bodyTooLarge) return std::nullopt;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

void Response::text(unsigned code, std::string text) {
  status = code;
  headers.set("Content-Type", "text/plain; charset=utf-8");
  body = std::move(text);
}

std::string encodeJSON(const nlohmann::ordered_json& value) {
  return escapeHTMLChars(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string encodeJSON(const nlohmann::json& value) {
  return escapeHTMLChars(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void writeJSON(Response& res, unsigned status, const nlohmann::ordered_json& value) {
  writeJSONText(res, status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void writeJSON(Response& res, unsigned status, const nlohmann::json& value) {
  writeJSONText(res, status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void writeJSONText(Response& res, unsigned status, std::string json) {
  res.status = status;
  res.headers.set("Content-Type", "application/json");
  res.body = escapeHTMLChars(std::move(json));
  res.body += '\n';
}

void writeError(Response& res, unsigned status, std::string_view message) {
  writeJSON(res, status, nlohmann::ordered_json{{"error", message}});
}

void writeSuccess(Response& res) { writeJSON(res, 200, nlohmann::ordered_json{{"success", "true"}}); }

std::string peerHost(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    auto close = peer.find(']');
    if (close != std::string_view::npos) return std::string(peer.substr(1, close - 1));
    return std::string(peer);
  }
  auto colon = peer.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || peer.find(':') != colon) return std::string(peer);
  return std::string(peer.substr(0, colon));
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string pathDecode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace zz::web
