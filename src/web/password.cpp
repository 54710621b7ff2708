#include "web/password.h"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "core/text.h"
#include "web/middleware.h"

namespace zz::web {
namespace {

constexpr std::size_t kMaxKeyBytes = 72;  // bcrypt ignores everything after this
constexpr std::size_t kHashLength = 60;   // "$2b$" + "10" + "$" + 22 salt + 31 hash characters
constexpr std::size_t kSaltRandomBytes = 16;

// The part of the password bcrypt reads, as a C string; nullopt when it holds a NUL byte,
// which crypt would take for the end of the password.
std::optional<std::string> bcryptKey(std::string_view password) {
  std::string key(password.substr(0, kMaxKeyBytes));
  if (key.find('\0') != std::string::npos) return std::nullopt;
  return key;
}

bool isBcryptHash(std::string_view hash) {
  if (hash.size() != kHashLength) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) return false;
  return hash.find('\0') == std::string_view::npos;
}

// crypt_rn with its large work area on the heap; "" when crypt refuses the setting.
std::string runCrypt(const std::string& key, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(key.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // Failures come back as NULL or as a string starting with '*'.
  if (out == nullptr || out[0] == '*') return {};
  return std::string(out);
}

bool readRandom(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  auto key = bcryptKey(password);
  if (!key) return fail("hash password: password contains a NUL byte");

  unsigned char random[kSaltRandomBytes];
  if (!readRandom(random, sizeof random)) return fail("hash password: read random bytes: " + text::errnoText(errno));

  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(random),
                       static_cast<int>(sizeof random), setting, sizeof setting) == nullptr)
    return fail("hash password: make salt: " + text::errnoText(errno));

  std::string hash = runCrypt(*key, setting);
  if (hash.empty()) return fail("hash password: crypt failed");
  return hash;
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  if (!isBcryptHash(hash)) return false;
  auto key = bcryptKey(password);
  if (!key) return false;
  std::string computed = runCrypt(*key, std::string(hash));
  if (computed.empty()) return false;
  return constantTimeEquals(computed, hash);
}

}  // namespace zz::web
