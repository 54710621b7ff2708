#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "core/error.h"

namespace zz::host {

// Admin bearer tokens: compact HS256 JSON Web Tokens carrying "sub", "iat" and "exp"
// (24 hours after issue).
inline constexpr std::chrono::hours kTokenLifetime{24};

Result<std::string> GenerateToken(const std::string& subject, const std::string& key);
Result<std::string> GenerateToken(const std::string& subject, const std::string& key,
                                  std::chrono::system_clock::time_point now);
// With further claims beside "sub", "iat" and "exp" (which they cannot replace).
Result<std::string> GenerateToken(const std::string& subject, const std::string& key,
                                  std::chrono::system_clock::time_point now, const nlohmann::json& extraClaims);

// The claims object of a token that is well formed, HS256, correctly signed under `key` and
// inside its "nbf"/"exp" window. Callers show clients a fixed text, never the error.
Result<nlohmann::json> VerifyToken(const std::string& token, const std::string& key);
Result<nlohmann::json> VerifyToken(const std::string& token, const std::string& key,
                                   std::chrono::system_clock::time_point now);

// VerifyToken under one key, remembering the tokens it has accepted: a dashboard sends the
// same token with every request, and checking the signature and decoding the claims again
// each time would cost more than most requests themselves. The time window is checked on
// every use. Safe to share between threads.
class TokenVerifier {
 public:
  explicit TokenVerifier(std::string key, std::size_t capacity = 1024);
  Result<nlohmann::json> Verify(const std::string& token) const;
  Result<nlohmann::json> Verify(const std::string& token, std::chrono::system_clock::time_point now) const;

 private:
  std::string key_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, nlohmann::json> verified_;  // guarded by mu_
};

// A random version-4 UUID, lower-case, 36 characters. Stops the process if the system's
// random source fails.
std::string GenerateUUID();

}  // namespace zz::host
