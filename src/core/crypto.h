#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// The hashes, MACs, signature check and random bytes the daemon needs, over nettle.
namespace zz::crypto {

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// MD5 over the concatenation of parts.
Md5Digest md5(std::initializer_list<std::string_view> parts);
Md5Digest hmacMd5(std::string_view key, std::string_view data);
Sha256Digest hmacSha256(std::string_view key, std::string_view data);

// SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  // The digest of everything fed so far; the hash starts afresh afterwards.
  Sha256Digest finish();

 private:
  sha256_ctx ctx_;
};

// Whether signature (64 bytes) is publicKey's (32 bytes) Ed25519 signature of message.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// Fills out from the kernel's random source; false only when the kernel cannot give any.
bool randomBytes(void* out, std::size_t size);

// Compares in a time that depends on the sizes only, never on where the bytes differ.
bool equalConstantTime(std::string_view a, std::string_view b);

// Overwrites a secret with zeros in a way the compiler cannot leave out.
void wipe(std::string& secret);

template <std::size_t N>
std::string_view view(const std::array<std::uint8_t, N>& digest) {
  return {reinterpret_cast<const char*>(digest.data()), N};
}

}  // namespace zz::crypto
