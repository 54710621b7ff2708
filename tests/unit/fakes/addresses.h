#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "core/address.h"

// A test's literal addresses as the values the code takes. A literal that does not parse is a
// fault of the test itself, so it throws.
namespace zz::test {

inline net::Mac mac(std::string_view text) { return net::Mac::parse(text).value(); }
inline net::Ipv4 ip4(std::string_view text) { return net::Ipv4::parse(text).value(); }
// "" is no address.
inline std::optional<net::Ipv4> ipOrNone(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return ip4(text);
}
inline net::Ipv4Range range(std::string_view text) { return net::Ipv4Range::parse(text).value(); }
inline net::Ipv4Range subnet(std::string_view text) { return net::Ipv4Range::parseCidr(text).value(); }
inline std::vector<net::Ipv4Range> ranges(std::initializer_list<std::string_view> texts) {
  std::vector<net::Ipv4Range> out;
  for (auto t : texts) out.push_back(range(t));
  return out;
}

}  // namespace zz::test
