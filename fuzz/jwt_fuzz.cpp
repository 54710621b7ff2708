// Bearer tokens as they reach the admin routes before any login: the Authorization header
// through the guard, and the token verifier itself. The first byte picks the shape: a raw
// header value, or header and claims JSON texts (split at the first newline) signed with the
// key, so that mutations reach the claims and the time window past the signature check.
#include <chrono>
#include <cstdint>

#include "core/crypto.h"
#include "fuzz_support.h"
#include "host/tokens.h"
#include "web/middleware.h"

namespace {

using namespace zz;
using std::chrono::system_clock;

const std::string kKey = "fuzz-jwt-secret";
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1'767'225'600));

std::string base64url(std::string_view in) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    for (int s : {18, 12, 6, 0}) out += a[(v >> s) & 63];
  }
  if (std::size_t rest = in.size() - i) {
    std::uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (rest == 2) out += a[(v >> 6) & 63];
  }
  return out;
}

std::string signedToken(std::string_view header, std::string_view claims) {
  std::string input = base64url(header) + "." + base64url(claims);
  return input + "." + base64url(crypto::view(crypto::hmacSha256(kKey, input)));
}

// What the guard promises: it either passes with a claims object or refuses with 401 and a
// fixed JSON text.
void throughGuard(const std::string& authorization) {
  static const web::Guard guard = web::AuthGuard(kKey);
  web::Request req;
  req.method = "GET";
  req.path = req.target = "/api/admin/sessions";
  req.headers.add("Authorization", authorization);
  web::Response res;
  if (guard(req, res)) {
    if (!req.admin.is_object()) fuzz::violated("guard passed without a claims object");
  } else if (res.status != 401 || nlohmann::json::parse(res.body, nullptr, false).is_discarded()) {
    fuzz::violated("guard refused without a 401 JSON answer");
  }
}

void verify(const std::string& token) {
  auto direct = host::VerifyToken(token, kKey, kNow);
  if (direct && !direct->is_object()) fuzz::violated("claims that are not an object");
  // The remembering verifier agrees with the plain one, the second time too.
  static host::TokenVerifier verifier(kKey, 64);
  for (int i = 0; i < 2; ++i) {
    auto kept = verifier.Verify(token, kNow);
    if (kept.has_value() != direct.has_value() || (kept && *kept != *direct))
      fuzz::violated("token verifier and VerifyToken disagree");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(data, size);
  const std::uint8_t shape = in.byte();
  if (shape % 2 == 0) {
    const std::string header(in.rest());
    throughGuard(header);
    if (auto space = header.find(' '); space != std::string::npos) verify(header.substr(space + 1));
    else verify(header);
    return 0;
  }
  const std::string_view header = in.until('\n');
  const std::string token = signedToken(header, in.rest());
  verify(token);
  throughGuard("Bearer " + token);
  // A token that verified was signed over exactly these texts: any other key refuses it.
  if (host::VerifyToken(token, kKey, kNow) && host::VerifyToken(token, kKey + "x", kNow))
    fuzz::violated("token verified under another key");
  return 0;
}
