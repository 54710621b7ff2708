#include "host/tokens.h"


#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "core/base64.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"

namespace zz::host {
namespace {

using json = nlohmann::json;
using std::chrono::system_clock;

std::string base64url(std::string_view in) { return base64::encode(in, base64::Alphabet::Url); }
// Unpadded base64url only, in its one canonical spelling.
std::optional<std::string> unbase64url(std::string_view in) { return base64::decode(in, base64::Alphabet::Url); }

std::string hs256(std::string_view key, std::string_view data) {
  return std::string(crypto::view(crypto::hmacSha256(key, data)));
}

std::int64_t unixSeconds(system_clock::time_point t) {
  // floor rounds down for times before 1970 too, where a plain duration_cast would round towards
  // zero.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A NumericDate claim as whole seconds (fractions dropped), or nullopt when not a number.
std::optional<std::int64_t> numericDate(const json& v) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // Must come before the integer test, which is also true for unsigned values. Clamping keeps a
  // huge number in the far future instead of letting it wrap to a negative time.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > static_cast<std::uint64_t>(max) ? max : v.get<std::int64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = std::floor(v.get<double>());
    // Casting a double outside the range of int64 is undefined, so values are clamped at 9.2e18,
    // slightly inside the limit of about 9.22e18.
    if (d >= 9.2e18) return max;
    if (d <= -9.2e18) return min;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<json> parseObject(std::string_view text) {
  // The false turns exceptions off: bad JSON comes back as a discarded value, tested next.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Good while now < exp, and from nbf on. No leeway; iat is not checked.
Result<> checkWindow(const json& claims, system_clock::time_point now) {
  // A missing claim sets no limit. With exp 1000 a token passes at 999 and fails at 1000; with nbf
  // 1000 it fails at 999 and passes at 1000.
  std::int64_t nowSec = unixSeconds(now);
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    auto at = numericDate(*exp);
    if (!at) return fail("token has invalid claims: exp is invalid");
    if (nowSec >= *at) return fail("token is expired");
  }
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    auto at = numericDate(*nbf);
    if (!at) return fail("token has invalid claims: nbf is invalid");
    if (nowSec < *at) return fail("token is not valid yet");
  }
  return {};
}

}  // namespace

Result<std::string> GenerateToken(const std::string& subject, const std::string& key) {
  return GenerateToken(subject, key, system_clock::now());
}

Result<std::string> GenerateToken(const std::string& subject, const std::string& key, system_clock::time_point now) {
  return GenerateToken(subject, key, now, json::object());
}

Result<std::string> GenerateToken(const std::string& subject, const std::string& key, system_clock::time_point now,
                                  const json& extraClaims) {
  // An empty HMAC key is public knowledge: anyone could mint tokens with it.
  if (key.empty()) return fail("key is invalid");
  std::int64_t iat = unixSeconds(now);
  json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  json claims = {{"sub", subject}, {"iat", iat},
                 {"exp", iat + std::chrono::duration_cast<std::chrono::seconds>(kTokenLifetime).count()}};
  if (extraClaims.is_object())
    for (const auto& [name, value] : extraClaims.items())
      if (!claims.contains(name)) claims[name] = value;
  auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  std::string signingInput = base64url(dump(header)) + "." + base64url(dump(claims));
  return signingInput + "." + base64url(hs256(key, signingInput));
}

Result<json> VerifyToken(const std::string& token, const std::string& key) {
  return VerifyToken(token, key, system_clock::now());
}

Result<json> VerifyToken(const std::string& token, const std::string& key, system_clock::time_point now) {
  // 1. Three base64url parts: a JSON header object, a JSON claims object, the signature.
  std::size_t dot1 = token.find('.');
  // When the first dot is missing, npos is carried over, so one test below covers both a missing
  // first and a missing second dot.
  std::size_t dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos)
    return fail("token is malformed: token contains an invalid number of segments");
  std::string_view view(token);
  // The signature is checked over the text as received, not over re-encoded JSON, so the sender's
  // key order and spacing don't matter.
  std::string_view signingInput = view.substr(0, dot2);

  auto headerText = unbase64url(view.substr(0, dot1));
  if (!headerText) return fail("token is malformed: could not base64 decode header");
  auto header = parseObject(*headerText);
  if (!header) return fail("token is malformed: could not JSON decode header");
  auto claimsText = unbase64url(view.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claimsText) return fail("token is malformed: could not base64 decode claims");
  auto claims = parseObject(*claimsText);
  if (!claims) return fail("token is malformed: could not JSON decode claims");
  auto signature = unbase64url(view.substr(dot2 + 1));
  if (!signature) return fail("token is malformed: could not base64 decode signature");

  // 2./3. HS256 only; the other HMAC sizes are refused by name, any other family has no key.
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return fail("token is unverifiable: signing method (alg) is unspecified");
  // get_ref throws on a value of another type, so the is_string test above has to come first.
  const std::string& method = alg->get_ref<const std::string&>();
  if (method == "HS384" || method == "HS512") return fail("signing method " + method + " is invalid");
  if (method != "HS256") return fail("unexpected signing method: " + method);
  if (key.empty()) return fail("key is invalid");

  // 4. Signature, compared in constant time.
  if (!crypto::equalConstantTime(*signature, hs256(key, signingInput))) return fail("signature is invalid");

  // 5. Time window.
  if (auto r = checkWindow(*claims, now); !r) return fail(r.error());
  return std::move(*claims);
}

TokenVerifier::TokenVerifier(std::string key, std::size_t capacity) : key_(std::move(key)), capacity_(capacity) {}

Result<json> TokenVerifier::Verify(const std::string& token) const { return Verify(token, system_clock::now()); }

Result<json> TokenVerifier::Verify(const std::string& token, system_clock::time_point now) const {
  {
    // The lock is released before the full check, so slow signature work doesn't hold up other
    // threads. Two threads may then check the same new token at once; the later emplace leaves the
    // first entry in place.
    std::scoped_lock lock(mu_);
    // The token text alone is enough as the table key because one verifier holds one signing key.
    if (auto it = verified_.find(token); it != verified_.end()) {
      if (auto r = checkWindow(it->second, now); !r) {
        // Dropping the entry frees its place; if the token is sent again, it goes through the full
        // check.
        verified_.erase(it);
        return fail(r.error());
      }
      return it->second;
    }
  }
  auto claims = VerifyToken(token, key_, now);
  if (!claims) return claims;
  std::scoped_lock lock(mu_);
  // Only tokens signed with the key get here, so the table cannot be flooded from outside;
  // starting afresh when it is full keeps it small without bookkeeping.
  if (verified_.size() >= capacity_) verified_.clear();
  // The new entry goes in after any clearing, so even a capacity of 0 leaves the latest token
  // remembered.
  verified_.emplace(token, *claims);
  return claims;
}

std::string GenerateUUID() {
  unsigned char b[16];
  if (!crypto::randomBytes(b, sizeof b)) {
    log::def().error("generate uuid: random source failed", {{"error", text::errnoText(errno)}});
    std::abort();
  }
  // The masks keep the random low bits and fix the high ones: 0xab becomes 0x4b here, and 0xff
  // becomes 0xbf in byte 8.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 hyphens,
    // the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

}  // namespace zz::host
