#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// The addresses a PPPoE server hands out: `size` of them from `first`.
struct AddressPool {
  net::Ipv4 first;
  std::uint32_t size = 0;

  // From the texts of the pool's first and last address (ipPoolSize's rules); none when first
  // is not an IPv4 address.
  static std::optional<AddressPool> of(std::string_view first, std::string_view last);
  bool contains(net::Ipv4 a) const { return a.value() - first.value() < size; }
};

// One subscriber that goes into the secrets file.
struct AddressRequest {
  std::int64_t pool = 0;           // key of its pool
  std::optional<net::Ipv4> fixed;  // the address it was given before
  std::optional<net::Ipv4> live;   // the address its link holds now
};

// The secrets file's address of every request, in their order; none when its pool is missing
// or has no address left. An address once given stays with its subscriber while it lies in
// the subscriber's pool and no other link holds it; a connected subscriber without one keeps
// the address of its link; everyone else gets the lowest free address. Free means: given to
// nobody here, held by no link (`heldElsewhere`: links of subscribers outside the requests),
// and not remembered by a subscriber who is out of the file for now (`remembered`), unless the
// pool has nothing else left.
std::vector<std::optional<net::Ipv4>> assignStableAddresses(const std::vector<AddressRequest>& requests,
                                                            const std::map<std::int64_t, AddressPool>& pools,
                                                            const std::set<net::Ipv4>& heldElsewhere,
                                                            const std::set<net::Ipv4>& remembered);

}  // namespace zz::subscribers
