#include "traffic/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/if_packet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "core/log.h"
#include "core/text.h"

namespace zz::traffic {
namespace {

using text::fields;
using text::readFile;
using text::splitLines;
using text::trimSpace;

// Address entries carry the address label, which may be "eth0:1" for an alias of eth0.
bool sameInterface(const char* entryName, const std::string& name) {
  std::string_view e(entryName);
  return e == name || (e.size() > name.size() && e.starts_with(name) && e[name.size()] == ':');
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LANStatus& s) {
  j = nlohmann::ordered_json{{"interface", s.Interface}, {"ip", s.IP}, {"mac", s.MAC}, {"status", s.Status}};
}

void to_json(nlohmann::ordered_json& j, const WANStatus& s) {
  j = nlohmann::ordered_json{{"interface", s.Interface}, {"ip", s.IP},     {"gateway", s.Gateway},
                             {"dns", s.DNS},             {"type", s.Type}, {"pppoeUp", s.PPPoEUp},
                             {"vlan", s.VLAN}};
}

void to_json(nlohmann::ordered_json& j, const NetworkStatus& s) {
  j = nlohmann::ordered_json{{"mode", s.Mode},
                             {"lan", s.LAN},
                             {"wan", s.WAN},
                             {"clientCount", s.ClientCount},
                             {"uniqueMacCount", s.UniqueMACCount},
                             {"ssid", s.SSID}};
}

InterfaceInfo probeInterface(const std::string& name) {
  InterfaceInfo info;
  ifaddrs* list = nullptr;
  if (name.empty() || ::getifaddrs(&list) != 0) return info;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || !a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET && name == a->ifa_name) {
      // One link entry per interface: flags and hardware address.
      info.exists = true;
      info.up = (a->ifa_flags & IFF_UP) != 0;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
      bool nonzero = false;
      for (std::size_t i = 0; i < len; ++i) nonzero |= ll->sll_addr[i] != 0;
      // Loopback and point-to-point links have no (or an all-zero) hardware address.
      if (nonzero) {
        static constexpr char hex[] = "0123456789abcdef";
        for (std::size_t i = 0; i < len; ++i) {
          if (i) info.mac += ':';
          info.mac += hex[ll->sll_addr[i] >> 4];
          info.mac += hex[ll->sll_addr[i] & 0xf];
        }
      }
    } else if (family == AF_INET && info.ip.empty() && sameInterface(a->ifa_name, name)) {
      char buf[INET_ADDRSTRLEN];
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) info.ip = buf;
    }
  }
  ::freeifaddrs(list);
  if (!info.exists) return InterfaceInfo{};
  return info;
}

struct NetworkManager::Snapshot {
  std::string mode;
  std::string lanInterface;
  std::string ssid;
  std::string wanInterface;
  std::string wanGateway;
  std::string wanDNS;
  std::string wanType;
  std::int64_t wanVLAN = 0;
};

NetworkManager::NetworkManager(Config& cfg, host::CommandRunner& runner, NetworkPaths paths)
    : cfg_(cfg), runner_(runner), paths_(std::move(paths)) {}

NetworkManager::Snapshot NetworkManager::snapshot() {
  std::shared_lock lock(cfg_.mutex());
  const auto& n = cfg_.Network;
  return Snapshot{n.Mode, n.LAN.Interface, n.Hotspot.SSID, n.WAN.Interface, n.WAN.Gateway, n.WAN.DNS, n.WAN.Type,
                  n.WAN.VLAN};
}

std::string NetworkManager::ssid(const std::string& mode, const std::string& configured) {
  if (mode == "bridge") return configured;
  auto text = readFile(paths_.HostapdConf);
  if (!text) return configured;
  for (auto line : splitLines(*text))
    if (line.starts_with("ssid=")) return std::string(line.substr(5));
  return configured;
}

Result<std::int64_t> NetworkManager::connectedClients(const std::string& mode, const std::string& lan) {
  if (mode == "bridge") {
    Result<std::string> text = fail("no lease files configured");
    for (const auto& path : paths_.LeaseFiles)
      if ((text = readFile(path))) break;
    if (!text) return fail(Error::wrap("read dhcp leases", text.error()));
    auto body = trimSpace(*text);
    if (body.empty()) return 0;
    std::int64_t count = 0;
    for (auto line : splitLines(body)) count += !trimSpace(line).empty();
    return count;
  }
  auto out = host::RunCmd(runner_, "iw", {"dev", lan, "station", "dump"}, host::kCommandTimeout);
  if (!out) return fail(Error::wrap("iw station dump", out.error()));
  std::int64_t count = 0;
  for (auto line : splitLines(*out)) count += line.starts_with("Station");
  return count;
}

std::int64_t NetworkManager::uniqueMACCount(const std::string& lan) {
  auto out = host::RunCmd(runner_, "ip", {"neigh", "show", "dev", lan}, host::kCommandTimeout);
  if (!out) return 0;
  std::set<std::string_view> macs;
  for (auto line : splitLines(trimSpace(*out))) {
    auto f = fields(line);
    for (std::size_t i = 1; i < f.size(); ++i)
      if (f[i - 1] == "lladdr") macs.insert(f[i]);
  }
  return static_cast<std::int64_t>(macs.size());
}

Result<std::int64_t> NetworkManager::GetConnectedClients() {
  auto s = snapshot();
  return connectedClients(s.mode, s.lanInterface);
}

NetworkStatus NetworkManager::GetStatus() {
  auto s = snapshot();
  NetworkStatus st;
  st.Mode = s.mode;
  st.SSID = ssid(s.mode, s.ssid);

  auto lan = probeInterface(s.lanInterface);
  st.LAN = LANStatus{s.lanInterface, lan.ip, lan.mac, lan.exists && lan.up ? "up" : "down"};

  st.WAN.Interface = s.wanInterface;
  st.WAN.IP = probeInterface(s.wanInterface).ip;
  st.WAN.Gateway = s.wanGateway;
  st.WAN.DNS = s.wanDNS;
  st.WAN.Type = s.wanType;
  st.WAN.VLAN = s.wanVLAN;
  if (s.wanType == "pppoe") {
    for (const char* name : {"pppoe-zovadido_wan", "ppp0"}) {
      auto ppp = probeInterface(name);
      if (!ppp.exists || !ppp.up) continue;
      st.WAN.PPPoEUp = true;
      st.WAN.Interface = name;
      st.WAN.IP = ppp.ip;
      break;
    }
  }

  auto clients = connectedClients(s.mode, s.lanInterface);
  if (clients) {
    st.ClientCount = *clients;
  } else {
    log::def().warn("network: failed to get client count", {{"error", clients.error()}});
  }
  st.UniqueMACCount = uniqueMACCount(s.lanInterface);
  return st;
}

Result<> NetworkManager::ApplyNetworkConfig() {
  log::def().info("network: applying network configuration");
  host::RunOptions options;
  options.combineOutput = true;  // the operator reads the script's messages in the order written
  auto run = runner_.execute(paths_.SetupScript, {}, options);
  if (!run.status) {
    const Error& cause = run.status.error().root();
    return fail(Error::withCause("network setup failed: " + cause.message() + " (output: " + run.output + ")", cause));
  }
  log::def().info("network: configuration applied successfully");
  return {};
}

}  // namespace zz::traffic
