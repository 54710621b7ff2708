#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/config.h"
#include "core/db/database.h"

// The address blocks the gateway itself uses, for checks on addresses that come from
// elsewhere (an operator's DMZ host, the cloud's tunnel assignment).
namespace zz::traffic {

struct LocalNetwork {
  std::string name;               // "LAN", "VLAN 20", "PPPoE pool", "VLAN 20 PPPoE pool", "WAN"
  net::Ipv4Range range;
  std::optional<net::Ipv4> gateway;  // the gateway's own address in it, where it has one
};

// Where the gateway's own hosts live: the LAN (network.lan.ip with its netmask) and every
// enabled VLAN (the /24 its interface is given).
std::vector<LocalNetwork> hostNetworks(Config& cfg, db::Database& db);

// Everything a route elsewhere must not cover: the LAN, every VLAN (enabled or not), the
// PPPoE pools (the main one and the VLANs'), and the WAN (wanBlocks: the WAN interface's
// addresses as the kernel has them, plus a configured static address).
std::vector<LocalNetwork> networksInUse(Config& cfg, db::Database& db, const std::vector<net::Ipv4Range>& wanBlocks);

// The IPv4 blocks (address/prefix) of an interface; none when it has none or is missing.
std::vector<net::Ipv4Range> interfaceBlocks(const std::string& iface);

inline bool rangesOverlap(const net::Ipv4Range& a, const net::Ipv4Range& b) {
  return a.first() <= b.last() && b.first() <= a.last();
}

// Why host cannot be the DMZ host, or "" when it can: it must be a device on one of
// hostNetworks (not the gateway's own address, nor a network or broadcast address).
std::string dmzHostProblem(net::Ipv4 host, const std::vector<LocalNetwork>& hostNets);

// "a.b.c.d/n" from an address and a dotted netmask; none when either is not valid.
std::optional<net::Ipv4Range> blockOf(std::string_view address, std::string_view netmask);

}  // namespace zz::traffic
