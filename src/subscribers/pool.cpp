/*
 * Parses IPv4 text and does pool and subnet arithmetic on the 32-bit value; ipPoolSize and
 * derivePPPoESubnet read their text through parseIPv4, so they take mapped addresses too.
 */
#include "subscribers/pool.h"

namespace zz::subscribers {

std::optional<net::Ipv4> parseIPv4(std::string_view text) {
  if (auto a = net::Ipv4::parse(text)) return *a;
  // The mapped form of the address family that peers sometimes hand back.
  for (std::string_view prefix : {"::ffff:", "::FFFF:", "0:0:0:0:0:ffff:"}) {
    if (text.starts_with(prefix)) {
      if (auto a = net::Ipv4::parse(text.substr(prefix.size()))) return *a;
    }
  }
  return std::nullopt;
}

std::int64_t ipPoolSize(std::string_view first, std::string_view last) {
  constexpr std::int64_t kFallback = 240;
  auto f = parseIPv4(first), t = parseIPv4(last);
  if (!f || !t || t->value() < f->value()) return kFallback;
  return static_cast<std::int64_t>(t->value()) - f->value() + 1;
}

std::string incrementIP(net::Ipv4 addr, std::uint32_t offset) {
  return net::Ipv4(addr.value() + offset).str();  // unsigned arithmetic wraps
}

std::string derivePPPoESubnet(std::string_view addr) {
  auto a = parseIPv4(addr);
  if (!a) return "";
  return net::Ipv4(a->value() & 0xffffff00u).str() + "/24";
}

}  // namespace zz::subscribers
