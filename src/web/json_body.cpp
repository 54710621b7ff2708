/*
 * Reads typed fields from a JSON request body and gathers every shape error in one flag. The
 * constructor parses the body, each reader looks its key up through find(), and a mismatch clears
 * ok_, which is never set again, so callers can read all fields first and check once.
 */
#include "web/json_body.h"

#include <charconv>
#include <cmath>

namespace zz::web {

JsonBody::JsonBody(const Request& req) {
  auto body = req.jsonBody();
  if (!body || !(body->is_object() || body->is_null())) {
    ok_ = false;
    return;
  }
  if (body->is_object()) obj_ = std::move(*body);
}

const nlohmann::json* JsonBody::find(const char* key) const {
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

template <typename T, typename Check>
std::optional<T> JsonBody::read(const char* key, Check check) {
  const nlohmann::json* v = find(key);
  if (v == nullptr) return std::nullopt;
  // Checked before get(), which throws on most type mismatches.
  if (!check(*v)) {
    ok_ = false;
    return std::nullopt;
  }
  return v->get<T>();
}

std::optional<std::string> JsonBody::text(const char* key) {
  return read<std::string>(key, [](const nlohmann::json& v) { return v.is_string(); });
}

std::optional<bool> JsonBody::flag(const char* key) {
  return read<bool>(key, [](const nlohmann::json& v) { return v.is_boolean(); });
}

std::optional<std::int64_t> JsonBody::integer(const char* key) {
  const nlohmann::json* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 3.0 gives 3, while 3.5 is invalid. The bound keeps the cast inside the 64-bit range, which
    // ends near 9.22e18.
    if (std::trunc(d) == d && std::abs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  ok_ = false;
  return std::nullopt;
}

std::optional<double> JsonBody::number(const char* key) {
  return read<double>(key, [](const nlohmann::json& v) { return v.is_number(); });
}

std::optional<std::uint64_t> parseID(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  // "18446744073709551616" is all digits but one too large for 64 bits, so it is refused here.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return id;
}

}  // namespace zz::web
