#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.h"
#include "core/error.h"

// Addresses of either family and address blocks, for source filters: which peers may reach
// what. Their texts go into nft rules, so they are always written in the canonical form that
// inet_ntop gives, never as they came in.
namespace zz::net {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 address.
class IpAddress {
 public:
  IpAddress() = default;
  explicit IpAddress(Ipv4 v4);

  // Dotted quad (as Ipv4::parse reads it) or IPv6 text. Error: `invalid IP address "<text>"`.
  static Result<IpAddress> parse(std::string_view text);

  bool isV4() const { return v4_; }
  // The IPv4 value; only for isV4().
  Ipv4 v4() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::string str() const;

  auto operator<=>(const IpAddress&) const = default;

 private:
  friend class IpPrefix;
  bool v4_ = true;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four bytes
};

// An address block: an address and a prefix length (32 or 128 for a single address). The
// host bits are cleared when it is made.
class IpPrefix {
 public:
  // "a.b.c.d", "a.b.c.d/n", "x::y" or "x::y/n". Error: `invalid address or prefix "<text>"`.
  static Result<IpPrefix> parse(std::string_view text);
  // The block of `length` bits around an address (length capped at the family's width).
  IpPrefix(const IpAddress& address, int length);

  bool isV4() const { return network_.isV4(); }
  const IpAddress& network() const { return network_; }
  int length() const { return length_; }
  bool contains(const IpAddress& a) const;
  bool contains(const IpPrefix& p) const { return p.length_ >= length_ && p.isV4() == isV4() && contains(p.network_); }
  // "10.0.0.0/24", "2001:db8::/32"; a single address without the "/n".
  std::string str() const;

  auto operator<=>(const IpPrefix&) const = default;

 private:
  IpPrefix() = default;
  IpAddress network_;
  int length_ = 0;
};

// The blocks of one family without those inside another block of the list, sorted: what an
// nft anonymous set takes without complaining about overlaps.
std::vector<IpPrefix> disjoint(std::vector<IpPrefix> prefixes, bool v4);

// The IPv4 block of a LAN-style address and dotted netmask ("10.0.0.1", "255.255.255.0");
// an error when either is not IPv4 or the mask is not contiguous.
Result<IpPrefix> subnetOf(std::string_view address, std::string_view netmask);
// The prefix length of a contiguous dotted netmask of at least one bit ("255.255.255.0" -> 24).
Result<int> netmaskLength(std::string_view netmask);

}  // namespace zz::net
