/*
 * Exercises the issuing and verifying of HS256 tokens, the verifier that remembers tokens, and the
 * shape of generated UUIDs. Most cases pass in a fixed clock value, so expiry can be probed to the
 * millisecond without sleeping. Tokens that the generator would not produce are assembled by forge
 * out of b64url and hmac, and then go through the same verification as issued ones. errorOf turns
 * a result into one string, so a table row can check acceptance or the exact refusal text in the
 * same way.
 */
#include "host/tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>
#include <string>

namespace zz::host {
namespace {

using json = nlohmann::json;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

const std::string kKey = "3f1c9a52-7e0b-4d8e-9a61-0c2b7f4e5d18";
// A whole number of seconds, so secs(kNow) loses nothing and the expected iat and exp are exact.
const Time kNow = Time(std::chrono::seconds(1'740'000'000));

// Independent of the code under test: OpenSSL's base64, turned into unpadded base64url.
std::string b64url(const std::string& in) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. Four bytes of input need 4 * 2 + 1 = 9.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // The returned count leaves out the NUL. Without this cut, back() would be the NUL and the loop
  // below would leave the padding in place.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The MAC is binary and may contain zero bytes, so its length has to come from len: 32 for
  // SHA-256, 48 for SHA-384, 64 for SHA-512.
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
       &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// A token as an attacker or another library would build it.
std::string forge(const json& header, const json& claims, const EVP_MD* md = EVP_sha256(), const std::string& key = kKey) {
  // The MAC covers the encoded text including the dot, not the JSON itself.
  std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
  // A null md still leaves the second dot, so an unsigned token has three parts, the last one
  // empty.
  return input + "." + (md ? b64url(hmac(md, key, input)) : "");
}

json hs256() { return {{"alg", "HS256"}, {"typ", "JWT"}}; }
long long secs(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// The marker equals none of the expected messages, so an unwanted acceptance shows up as a
// readable mismatch.
std::string errorOf(const Result<json>& r) { return r ? "<accepted>" : r.error().message(); }

TEST(Token, RoundTripAndLifetime) {
  auto token = GenerateToken("admin", kKey, kNow);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->find('='), std::string::npos);
  // Compared byte for byte, so the order of the header's keys and the absence of spaces are fixed
  // too.
  EXPECT_EQ(token->substr(0, token->find('.')), b64url(R"({"alg":"HS256","typ":"JWT"})"));

  auto claims = VerifyToken(*token, kKey, kNow);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(*claims, json({{"sub", "admin"}, {"iat", secs(kNow)}, {"exp", secs(kNow) + 86400}}));

  // Good until the 24 hours are up, not a moment longer.
  EXPECT_TRUE(VerifyToken(*token, kKey, kNow + 24h - 1ms));
  // The limit is exclusive: exp is 1740086400, so 1740086399.999 passes and 1740086400 does not.
  EXPECT_EQ(errorOf(VerifyToken(*token, kKey, kNow + 24h)), "token is expired");

  EXPECT_EQ(errorOf(VerifyToken(*token, "another key", kNow)), "signature is invalid");

  // The wall-clock overloads agree with each other.
  auto fresh = GenerateToken("admin", kKey);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(VerifyToken(*fresh, kKey)) << errorOf(VerifyToken(*fresh, kKey));
}

// The HS384 and HS512 rows are correctly signed with the right key, and the RS256 and hs256 rows
// carry a genuine HS256 MAC. A bad signature therefore can't be the cause of a refusal; the alg
// value alone is. Its comparison is case-sensitive.
TEST(Token, RefusedSigningMethods) {
  const json claims = {{"sub", "admin"}, {"iat", secs(kNow)}, {"exp", secs(kNow) + 3600}};
  struct Case {
    std::string token;
    std::string want;
  } cases[] = {
      {forge({{"alg", "HS384"}, {"typ", "JWT"}}, claims, EVP_sha384()), "signing method HS384 is invalid"},
      {forge({{"alg", "HS512"}, {"typ", "JWT"}}, claims, EVP_sha512()), "signing method HS512 is invalid"},
      {forge({{"alg", "none"}, {"typ", "JWT"}}, claims, nullptr), "unexpected signing method: none"},
      {forge({{"alg", "RS256"}, {"typ", "JWT"}}, claims), "unexpected signing method: RS256"},
      {forge({{"alg", "hs256"}, {"typ", "JWT"}}, claims), "unexpected signing method: hs256"},
      {forge({{"typ", "JWT"}}, claims), "token is unverifiable: signing method (alg) is unspecified"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(VerifyToken(c.token, kKey, kNow)), c.want) << c.token;
}

// exp is exclusive and nbf inclusive, and a token without either is accepted. An exp of
// 1740000000.9 is cut to 1740000000, which equals now and so has expired. An exp of the wrong type
// is refused, not treated as absent.
TEST(Token, TimeClaims) {
  const long long now = secs(kNow);
  struct Case {
    json claims;
    std::string want;  // "" = accepted
  } cases[] = {
      {{{"sub", "admin"}, {"exp", now - 1}}, "token is expired"},
      {{{"sub", "admin"}, {"exp", now}}, "token is expired"},
      {{{"sub", "admin"}, {"exp", now + 1}}, ""},
      {{{"sub", "admin"}, {"exp", now + 0.9}}, "token is expired"},  // fractions are dropped
      {{{"sub", "admin"}, {"exp", std::to_string(now + 60)}}, "token has invalid claims: exp is invalid"},
      {{{"sub", "admin"}, {"nbf", now + 1}}, "token is not valid yet"},
      {{{"sub", "admin"}, {"nbf", now}}, ""},
      {{{"sub", "admin"}, {"iat", now + 3600}}, ""},  // iat is informational
      {{{"sub", "admin"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = VerifyToken(forge(hs256(), c.claims), kKey, kNow);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.claims.dump();
  }
}

TEST(Token, TamperedAndMalformed) {
  auto token = *GenerateToken("admin", kKey, kNow);
  std::size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  std::string header = token.substr(0, dot1), sig = token.substr(dot2 + 1);

  std::string otherClaims = b64url(json({{"sub", "root"}, {"iat", secs(kNow)}, {"exp", secs(kNow) + 86400}}).dump());
  EXPECT_EQ(errorOf(VerifyToken(header + "." + otherClaims + "." + sig, kKey, kNow)), "signature is invalid");
  std::string flipped = token;
  // dot2 + 5 is the signature's fifth character, where all six bits count, so the decoded MAC
  // really changes. The choice between 'A' and 'B' guarantees a different character.
  flipped[dot2 + 5] = flipped[dot2 + 5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(errorOf(VerifyToken(flipped, kKey, kNow)), "signature is invalid");

  // The signature's last character carries two spare bits; the same bytes spelt otherwise
  // are not the token that was issued.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string respelt = token;
  // 32 bytes are 256 bits, but 43 characters hold 258. Flipping the lowest bit of the index, such
  // as 'A' (0) to 'B' (1), touches a spare bit only, so a lenient decoder would see the same MAC.
  respelt.back() = alphabet[alphabet.find(token.back()) ^ 1];

  // Several rows also carry a signature that no longer fits their text. They must still be
  // reported as malformed, so a bad shape takes precedence over a bad signature.
  const std::string malformed[] = {
      respelt,
      "",
      header + "." + token.substr(dot1 + 1, dot2 - dot1 - 1),  // two parts
      token + ".x",                                            // four parts
      token + "=",                                             // padding
      header + "=." + token.substr(dot1 + 1),
      "!!!." + token.substr(dot1 + 1),
      b64url("not json") + token.substr(dot1),
      b64url("[1,2]") + token.substr(dot1),
      header + "." + b64url("[\"admin\"]") + "." + sig,  // claims must be an object
      header + "." + b64url("{\"sub\":") + "." + sig,
  };
  for (const auto& t : malformed) EXPECT_THAT(errorOf(VerifyToken(t, kKey, kNow)), StartsWith("token is malformed")) << t;
}

TEST(Token, EmptyKeyIsRefused) {
  EXPECT_FALSE(GenerateToken("admin", "", kNow));
  // The MAC is computed with the same empty key and would match, so the refusal has to come from
  // the key being empty.
  EXPECT_EQ(errorOf(VerifyToken(forge(hs256(), {{"sub", "admin"}}, EVP_sha256(), ""), "", kNow)), "key is invalid");
}

// The verifier remembers accepted tokens, so these check what remembering must not change.
TEST(TokenVerifier, RemembersOnlyWhatVerifiedAndKeepsCheckingTheWindow) {
  TokenVerifier verifier(kKey, /*capacity=*/2);
  const std::string token = GenerateToken("admin", kKey, kNow).value();

  // The first pass verifies the token in full; the second may be answered from memory and must
  // return the same claims.
  for (int i = 0; i < 2; ++i) {
    auto claims = verifier.Verify(token, kNow + 1h);
    ASSERT_TRUE(claims) << claims.error().message();
    EXPECT_EQ((*claims)["sub"], "admin");
  }
  // Known, but past its expiry now.
  EXPECT_EQ(errorOf(verifier.Verify(token, kNow + 24h)), "token is expired");
  EXPECT_EQ(errorOf(verifier.Verify(token, kNow + 25h)), "token is expired");

  // A token signed with another key, or altered after signing, is never let through.
  const std::string other = GenerateToken("admin", "another-key", kNow).value();
  EXPECT_EQ(errorOf(verifier.Verify(other, kNow)), "signature is invalid");
  std::string altered = token;
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(errorOf(verifier.Verify(altered, kNow)), "signature is invalid");
  // Refusing the lookalikes must not have spoilt the genuine token.
  EXPECT_TRUE(verifier.Verify(token, kNow));

  // More tokens than it keeps: each still verifies.
  for (const char* subject : {"a", "b", "c", "d"}) {
    // Four tokens against a capacity of two force some out, and asking twice in a row covers both
    // a new token and a recently seen one.
    const std::string t = GenerateToken(subject, kKey, kNow).value();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(verifier.Verify(t, kNow).value()["sub"], subject);
  }
}

TEST(UUID, Version4Shape) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = GenerateUUID();
    // Fatal on purpose, because the fixed positions 14 and 19 are read below.
    ASSERT_EQ(u.size(), 36u) << u;
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) EXPECT_EQ(u[k], '-') << u;
      else EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(u[k])) || (u[k] >= 'a' && u[k] <= 'f')) << u;
    }
    EXPECT_EQ(u[14], '4') << u;
    // Position 19 holds the variant, whose top two bits are 10, which leaves the digits 8, 9, a
    // and b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zz::host
