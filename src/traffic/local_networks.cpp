#include "traffic/local_networks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>
#include <shared_mutex>

#include "core/db/orm.h"
#include "core/db/records.h"
#include "core/ip_prefix.h"

namespace zz::traffic {
namespace {

constexpr const char* kDefaultNetmask = "255.255.255.0";
constexpr std::uint32_t kFallbackPoolSize = 240;  // what the PPPoE server is told for a pool it cannot size

std::optional<net::Ipv4Range> block(net::Ipv4 a, int prefix) {
  auto r = net::Ipv4Range::parseCidr(a.str() + "/" + std::to_string(prefix));
  if (!r) return std::nullopt;
  return *r;
}

// first..last, or the fallback size from first when last is missing or before it.
std::optional<net::Ipv4Range> pool(std::string_view first, std::string_view last) {
  auto f = net::Ipv4::parse(first);
  if (!f) return std::nullopt;
  auto l = net::Ipv4::parse(last);
  net::Ipv4 end = l && *l >= *f ? *l : net::Ipv4(f->value() + kFallbackPoolSize - 1);
  if (end < *f) end = net::Ipv4(0xffffffffu);
  if (end == *f) return net::Ipv4Range::single(*f);
  auto r = net::Ipv4Range::parse(f->str() + "-" + end.str());
  if (!r) return std::nullopt;
  return *r;
}

struct Sections {
  std::string lanIP, lanMask, poolStart, poolEnd, wanIP, wanMask, wanType;
};

Sections read(Config& cfg) {
  std::shared_lock lock(cfg.mutex());
  const auto& n = cfg.Network;
  return {n.LAN.IP, n.LAN.Netmask, cfg.PPPoE.IPPoolStart, cfg.PPPoE.IPPoolEnd, n.WAN.IP, n.WAN.Netmask, n.WAN.Type};
}

void addLAN(std::vector<LocalNetwork>& out, const Sections& s) {
  if (auto b = blockOf(s.lanIP, s.lanMask.empty() ? kDefaultNetmask : s.lanMask))
    out.push_back({"LAN", *b, net::Ipv4::parse(s.lanIP).value()});
}

// The interface gets gateway/24 whatever the subnet says, so the hosts are there; the subnet
// as written counts as taken too where asked.
void addVLAN(std::vector<LocalNetwork>& out, const db::VLAN& v, bool declaredToo) {
  const std::string name = "VLAN " + std::to_string(v.VlanID);
  auto gateway = net::Ipv4::parse(v.GatewayIP);
  std::optional<net::Ipv4> own;
  if (gateway) own = *gateway;
  if (declaredToo)
    if (auto subnet = net::Ipv4Range::parseCidr(v.Subnet)) out.push_back({name, *subnet, own});
  if (gateway)
    if (auto b = block(net::Ipv4(gateway->value() & 0xffffff00u), 24)) out.push_back({name, *b, own});
}

}  // namespace

std::optional<net::Ipv4Range> blockOf(std::string_view address, std::string_view netmask) {
  auto a = net::Ipv4::parse(address);
  auto length = net::netmaskLength(netmask);
  if (!a || !length) return std::nullopt;
  return block(*a, *length);
}

std::vector<LocalNetwork> hostNetworks(Config& cfg, db::Database& db) {
  std::vector<LocalNetwork> out;
  addLAN(out, read(cfg));
  if (auto vlans = db::findAll<db::VLAN>(db, {.where = "enabled = ?", .params = {true}}))
    for (const auto& v : *vlans) addVLAN(out, v, false);
  return out;
}

std::vector<LocalNetwork> networksInUse(Config& cfg, db::Database& db, const std::vector<net::Ipv4Range>& wanBlocks) {
  const Sections s = read(cfg);
  std::vector<LocalNetwork> out;
  addLAN(out, s);
  if (auto p = pool(s.poolStart, s.poolEnd)) out.push_back({"PPPoE pool", *p, std::nullopt});
  if (auto vlans = db::findAll<db::VLAN>(db)) {
    for (const auto& v : *vlans) {
      addVLAN(out, v, true);
      if (v.PPPoEEnabled)
        if (auto p = pool(v.PPPoEPoolStart, v.PPPoEPoolEnd))
          out.push_back({"VLAN " + std::to_string(v.VlanID) + " PPPoE pool", *p, std::nullopt});
    }
  }
  for (const auto& b : wanBlocks) out.push_back({"WAN", b, std::nullopt});
  if (s.wanType == "static")
    if (auto b = blockOf(s.wanIP, s.wanMask.empty() ? kDefaultNetmask : s.wanMask)) out.push_back({"WAN", *b, std::nullopt});
  return out;
}

std::vector<net::Ipv4Range> interfaceBlocks(const std::string& iface) {
  std::vector<net::Ipv4Range> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask || a->ifa_addr->sa_family != AF_INET || iface != a->ifa_name) continue;
    const auto addr = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    const auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    if (auto b = block(net::Ipv4(addr), std::countl_one(mask))) out.push_back(*b);
  }
  ::freeifaddrs(list);
  return out;
}

std::string dmzHostProblem(net::Ipv4 host, const std::vector<LocalNetwork>& hostNets) {
  for (const auto& n : hostNets) {
    if (!n.range.contains(host)) continue;
    // Every connection from the WAN goes to the DMZ host: the gateway itself would open the
    // admin interface to the internet, and a network or broadcast address reaches no one.
    const bool edge = n.range.prefix() < 31 && (host == n.range.first() || host == n.range.last());
    if (edge || (n.gateway && host == *n.gateway))
      return "hostIP must be a device on its subnet, not the gateway or the subnet's network or broadcast address";
    return "";
  }
  return "hostIP must lie inside the LAN or a VLAN subnet";
}

}  // namespace zz::traffic
