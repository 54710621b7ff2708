#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.h"

namespace zz::host {

// Admin bearer tokens: compact HS256 JSON Web Tokens carrying "sub", "iat" and "exp"
// (24 hours after issue).
inline constexpr std::chrono::hours kTokenLifetime{24};

Result<std::string> GenerateToken(const std::string& subject, const std::string& key);
Result<std::string> GenerateToken(const std::string& subject, const std::string& key,
                                  std::chrono::system_clock::time_point now);

// The claims object of a token that is well formed, HS256, correctly signed under `key` and
// inside its "nbf"/"exp" window. Callers show clients a fixed text, never the error.
Result<nlohmann::json> VerifyToken(const std::string& token, const std::string& key);
Result<nlohmann::json> VerifyToken(const std::string& token, const std::string& key,
                                   std::chrono::system_clock::time_point now);

// A random version-4 UUID, lower-case, 36 characters. Stops the process if the system's
// random source fails.
std::string GenerateUUID();

}  // namespace zz::host
