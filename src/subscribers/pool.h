#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/address.h"

// Address arithmetic of the PPPoE pools and the VLAN subnets.
namespace zz::subscribers {

// An IPv4 address, also when written as an IPv4-mapped IPv6 address ("::ffff:10.0.1.10").
std::optional<net::Ipv4> parseIPv4(std::string_view text);

// Number of addresses from first to last, both included; 240 when either is not an IPv4
// address or last comes before first.
std::int64_t ipPoolSize(std::string_view first, std::string_view last);

// addr + offset, wrapping at 2^32, as dotted text.
std::string incrementIP(net::Ipv4 addr, std::uint32_t offset);

// "a.b.c.0/24" of an IPv4 address; "" when the text is not one.
std::string derivePPPoESubnet(std::string_view addr);

}  // namespace zz::subscribers
