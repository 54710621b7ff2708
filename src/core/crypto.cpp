/*
 * Passes string_view bytes to nettle without copying them: the one-shot digests build their
 * context on the stack, while Sha256 keeps one between calls so that input can arrive in pieces.
 */
#include "core/crypto.h"

#include <nettle/eddsa.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/memops.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace zz::crypto {
namespace {

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

Md5Digest md5(std::initializer_list<std::string_view> parts) {
  md5_ctx ctx;
  md5_init(&ctx);
  for (std::string_view p : parts) md5_update(&ctx, p.size(), bytes(p));
  Md5Digest out;
  md5_digest(&ctx, out.size(), out.data());
  return out;
}

Md5Digest hmacMd5(std::string_view key, std::string_view data) {
  hmac_md5_ctx ctx;
  hmac_md5_set_key(&ctx, key.size(), bytes(key));
  hmac_md5_update(&ctx, data.size(), bytes(data));
  Md5Digest out;
  hmac_md5_digest(&ctx, out.size(), out.data());
  return out;
}

Sha256Digest hmacSha256(std::string_view key, std::string_view data) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), bytes(key));
  hmac_sha256_update(&ctx, data.size(), bytes(data));
  Sha256Digest out;
  hmac_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

Sha256::Sha256() { sha256_init(&ctx_); }

void Sha256::update(std::string_view data) { sha256_update(&ctx_, data.size(), bytes(data)); }

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  // Nettle resets the context as it writes the digest, so the object can be fed again without a
  // new init.
  sha256_digest(&ctx_, out.size(), out.data());
  return out;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // Nettle takes no length for the key or signature, so a shorter view would be read past its end.
  if (publicKey.size() != ED25519_KEY_SIZE || signature.size() != ED25519_SIGNATURE_SIZE) return false;
  return ed25519_sha512_verify(bytes(publicKey), message.size(), bytes(message), bytes(signature)) == 1;
}

bool randomBytes(void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // On failure, out may already be partly filled.
    if (n <= 0) return false;
    // The kernel may give less than asked: if 300 are wanted and 256 arrive, the next pass asks
    // for 44.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // Equal sizes come first because memeql_sec reads a.size() bytes from both; two empty views
  // match without a call.
  return a.size() == b.size() && (a.empty() || memeql_sec(a.data(), b.data(), a.size()) == 1);
}

void wipe(std::string& secret) {
  // The string keeps its length and now holds zero bytes.
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
}

}  // namespace zz::crypto
