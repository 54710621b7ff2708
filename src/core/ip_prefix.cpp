/*
 * Turns text into addresses and blocks in one normal form, so that comparison and containment can
 * work on plain bytes. Parsing folds mapped IPv6 addresses into IPv4, and the IpPrefix constructor
 * clears the host bits, so equal blocks have equal bytes however they were written. The netmask
 * helpers and disjoint() build on those two steps.
 */
#include "core/ip_prefix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "core/text.h"

namespace zz::net {
namespace {

constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error invalid(std::string_view what, std::string_view text) {
  return Error("invalid " + std::string(what) + " " + text::quote(text));
}

// 45 characters is INET6_ADDRSTRLEN without its terminator, so longer text is refused before it is
// copied.
bool parseV6(std::string_view text, std::array<std::uint8_t, 16>& out) {
  // inet_pton needs the terminator, and an embedded NUL must not cut the text short.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  return ::inet_pton(AF_INET6, s.c_str(), out.data()) == 1;
}

}  // namespace

IpAddress::IpAddress(Ipv4 v4) : v4_(true) {
  const std::uint32_t v = v4.value();
  bytes_ = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

Result<IpAddress> IpAddress::parse(std::string_view text) {
  if (auto v4 = Ipv4::parse(text)) return IpAddress(*v4);
  std::array<std::uint8_t, 16> b{};
  if (text.find(':') == std::string_view::npos || !parseV6(text, b)) return fail(invalid("IP address", text));
  if (std::memcmp(b.data(), kMapped, sizeof kMapped) == 0)
    return IpAddress(Ipv4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15]));
  IpAddress a;
  a.v4_ = false;
  a.bytes_ = b;
  return a;
}

Ipv4 IpAddress::v4() const {
  return Ipv4(std::uint32_t{bytes_[0]} << 24 | std::uint32_t{bytes_[1]} << 16 | std::uint32_t{bytes_[2]} << 8 |
              bytes_[3]);
}

std::string IpAddress::str() const {
  if (v4_) return v4().str();
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

IpPrefix::IpPrefix(const IpAddress& address, int length) : network_(address) {
  const int width = address.isV4() ? 32 : 128;
  length_ = std::clamp(length, 0, width);
  auto& bytes = network_.bytes_;
  for (int bit = length_; bit < width; ++bit) bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
}

Result<IpPrefix> IpPrefix::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address) return fail(invalid("address or prefix", text));
  const int width = address->isV4() ? 32 : 128;
  int length = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, length);
    // from_chars stops at the first character it cannot use, so ptr must reach the end: "24x" is
    // refused. "/0" passes, while "/024" fails on its leading zero.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0') || ec != std::errc() ||
        ptr != end || length < 0 || length > width)
      return fail(invalid("address or prefix", text));
  }
  return IpPrefix(*address, length);
}

bool IpPrefix::contains(const IpAddress& a) const {
  // Families never mix: even ::/0 does not hold an IPv4 address.
  if (a.isV4() != isV4()) return false;
  const auto& mine = network_.bytes();
  const auto& theirs = a.bytes();
  const int whole = length_ / 8;
  if (std::memcmp(mine.data(), theirs.data(), static_cast<std::size_t>(whole)) != 0) return false;
  // The remaining bits sit in the byte after the whole ones. A /26 compares 3 bytes, then 2 bits
  // under the mask 0xc0; a /24 ends after memcmp, and so does a /128, which has no byte left to
  // index.
  if (const int rest = length_ % 8; rest != 0) {
    const auto mask = static_cast<std::uint8_t>(0xffu << (8 - rest));
    if ((mine[whole] & mask) != (theirs[whole] & mask)) return false;
  }
  return true;
}

std::string IpPrefix::str() const {
  std::string out = network_.str();
  if (length_ != (isV4() ? 32 : 128)) out += "/" + std::to_string(length_);
  return out;
}

std::vector<IpPrefix> disjoint(std::vector<IpPrefix> prefixes, bool v4) {
  std::erase_if(prefixes, [v4](const IpPrefix& p) { return p.isV4() != v4; });
  // Wider blocks first, so a block is only kept when nothing already kept holds it.
  std::sort(prefixes.begin(), prefixes.end(),
            [](const IpPrefix& a, const IpPrefix& b) { return a.length() != b.length() ? a.length() < b.length() : a < b; });
  std::vector<IpPrefix> kept;
  for (const auto& p : prefixes)
    if (std::none_of(kept.begin(), kept.end(), [&](const IpPrefix& k) { return k.contains(p); })) kept.push_back(p);
  std::sort(kept.begin(), kept.end());
  return kept;
}

Result<int> netmaskLength(std::string_view netmask) {
  auto mask = Ipv4::parse(netmask);
  if (!mask) return fail(invalid("netmask", netmask));
  const std::uint32_t m = mask->value();
  const std::uint32_t inverse = ~m;
  if (m == 0 || (inverse & (inverse + 1)) != 0) return fail(invalid("netmask", netmask));
  return std::popcount(m);
}

Result<IpPrefix> subnetOf(std::string_view address, std::string_view netmask) {
  auto a = Ipv4::parse(address);
  if (!a) return fail(std::move(a.error()));
  auto length = netmaskLength(netmask);
  if (!length) return fail(std::move(length.error()));
  return IpPrefix(IpAddress(*a), *length);
}

}  // namespace zz::net
