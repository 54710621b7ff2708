/*
 * Supplies the address blocks that count as inside, from the caller's function when one is set and
 * otherwise from loopback plus the LAN, and tests addresses against them.
 */
#include "core/inside_networks.h"

#include <algorithm>
#include <shared_mutex>

namespace zz {

std::vector<net::IpPrefix> baseInsideNetworks(Config& cfg) {
  std::vector<net::IpPrefix> out = {net::IpPrefix::parse("127.0.0.0/8").value(), net::IpPrefix::parse("::1").value()};
  std::shared_lock lock(cfg.mutex());
  // An address or netmask that does not parse leaves loopback alone.
  if (auto lan = net::subnetOf(cfg.Network.LAN.IP, cfg.Network.LAN.Netmask)) out.push_back(*lan);
  return out;
}

std::vector<net::IpPrefix> insideNetworks(const InsideNetworks& inside, Config& cfg) {
  return inside ? inside() : baseInsideNetworks(cfg);
}

bool anyContains(const std::vector<net::IpPrefix>& prefixes, const net::IpAddress& address) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const net::IpPrefix& p) { return p.contains(address); });
}

}  // namespace zz
