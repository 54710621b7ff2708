#include "core/base64.h"

#include <cstdint>

namespace zz::base64 {
namespace {

const char* digits(Alphabet a) {
  return a == Alphabet::Url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                            : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

int sextet(char c, Alphabet a) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (a == Alphabet::Url ? '-' : '+')) return 62;
  if (c == (a == Alphabet::Url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::string encode(std::string_view in, Alphabet alphabet) {
  const char* d = digits(alphabet);
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s : {18, 12, 6, 0}) out += d[(v >> s) & 63];
  }
  if (const std::size_t rest = in.size() - i) {
    const std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += d[(v >> 18) & 63];
    out += d[(v >> 12) & 63];
    if (rest == 2) out += d[(v >> 6) & 63];
    if (alphabet == Alphabet::Standard) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, Alphabet alphabet) {
  if (alphabet == Alphabet::Standard) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=", and only at the very end; any other "=" is refused below.
    for (int k = 0; k < 2 && text.ends_with('='); ++k) text.remove_suffix(1);
  }
  // One character left over would carry less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = sextet(c, alphabet);
    if (v < 0) return std::nullopt;
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Bits past the last whole byte must be zero (one spelling per value).
  if (acc & ((1u << bits) - 1)) return std::nullopt;
  return out;
}

}  // namespace zz::base64
