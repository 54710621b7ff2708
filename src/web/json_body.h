#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "web/http.h"

namespace zz::web {

// The fields of a JSON object body, read the way a typed decoder reads them: an absent or
// null key leaves the field empty, a value of another type makes the whole body invalid. A
// body of null counts as an empty object; any other non-object body is invalid.
//
//   JsonBody body(req);
//   auto name = body.text("name");
//   if (!body.ok()) return writeError(res, 400, "invalid request body");
class JsonBody {
 public:
  explicit JsonBody(const Request& req);

  std::optional<std::string> text(const char* key);
  std::optional<bool> flag(const char* key);
  // A whole number (a JSON integer, or a float with no fraction part).
  std::optional<std::int64_t> integer(const char* key);
  std::optional<double> number(const char* key);
  // The key is present with a non-null value.
  bool has(const char* key) const { return find(key) != nullptr; }

  // False once the body or any field read so far had the wrong shape.
  bool ok() const { return ok_; }
  // The whole object (empty for a null body), for decoders of nested shapes.
  const nlohmann::json& object() const { return obj_; }

 private:
  const nlohmann::json* find(const char* key) const;
  template <typename T, typename Check>
  std::optional<T> read(const char* key, Check check);

  bool ok_ = true;
  nlohmann::json obj_ = nlohmann::json::object();
};

// Row ids in paths are unsigned decimal numbers: "12", not "-1", "1a", "" or " 1".
std::optional<std::uint64_t> parseID(std::string_view text);

}  // namespace zz::web
