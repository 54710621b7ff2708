/*
 * Reads the host's network state on demand and shapes it as JSON for the caller. GetStatus copies
 * the configuration fields it needs under a shared lock, then works from that copy while it asks
 * the kernel for links and addresses, reads the hostapd and lease files and runs iw and ip. Link
 * state comes over a netlink socket and IPv4 addresses through an ioctl; probeInterface joins the
 * two. A probe that fails leaves its field empty or zero, so a report still comes out.
 * ApplyNetworkConfig stands apart: it runs the set-up script and returns its output on failure.
 */
#include "traffic/network.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "core/fs.h"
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
  // For name "eth0", both "eth0" and "eth0:1" match, but "eth01" does not, because the character
  // after the prefix must be a colon. The size test keeps that index inside the string.
  std::string_view e(entryName);
  return e == name || (e.size() > name.size() && e.starts_with(name) && e[name.size()] == ':');
}

}  // namespace

// nlohmann finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of their structs. ordered_json keeps the keys in the order written.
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

namespace {

// Flags and hardware address of one link, asked of the kernel by name: getifaddrs would list
// every link with its statistics, which costs tens of milliseconds with thousands of PPP links.
bool probeLink(const std::string& name, InterfaceInfo& info) {
  files::Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  // IFNAMSIZ counts the closing NUL, so a name that passes also fits the attribute space filled by
  // the memcpy below.
  if (!sock || name.size() >= IFNAMSIZ) return false;
  struct {
    nlmsghdr nh;
    ifinfomsg ifm;
    char attrs[RTA_SPACE(IFNAMSIZ)];
  } req{};
  auto* attr = reinterpret_cast<rtattr*>(req.attrs);
  attr->rta_type = IFLA_IFNAME;
  // The length covers the attribute header and the name with its NUL: "eth0" gives 4 + 5 = 9. The
  // message length takes it rounded up to 12, so 32 + 12 = 44 bytes are sent.
  attr->rta_len = RTA_LENGTH(name.size() + 1);
  std::memcpy(RTA_DATA(attr), name.c_str(), name.size() + 1);
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof req.ifm) + RTA_ALIGN(attr->rta_len);
  req.nh.nlmsg_type = RTM_GETLINK;
  // Without a dump flag the kernel answers for this one link, so a single recv is enough.
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.ifm.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return false;
  alignas(nlmsghdr) char buf[16 * 1024];
  const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
  if (n <= 0) return false;
  auto len = static_cast<unsigned>(n);
  auto* nh = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(nh, len) || nh->nlmsg_type != RTM_NEWLINK) return false;  // NLMSG_ERROR: no such link
  auto* ifm = static_cast<ifinfomsg*>(NLMSG_DATA(nh));
  // This is the administrative state: a port with no cable can still count as up.
  info.up = (ifm->ifi_flags & IFF_UP) != 0;
  // Must stay signed: RTA_NEXT subtracts the aligned length, which can take the rest below zero,
  // and RTA_OK then ends the loop.
  int attrLen = static_cast<int>(IFLA_PAYLOAD(nh));
  for (auto* a = IFLA_RTA(ifm); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
    if (a->rta_type != IFLA_ADDRESS) continue;
    const auto* hw = static_cast<const unsigned char*>(RTA_DATA(a));
    const std::size_t hwLen = RTA_PAYLOAD(a);
    // Loopback and point-to-point links have no (or an all-zero) hardware address.
    if (std::all_of(hw, hw + hwLen, [](unsigned char b) { return b == 0; })) break;
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < hwLen; ++i) {
      if (i) info.mac += ':';
      // High half first, so the byte 0x1f is written as "1f".
      info.mac += hex[hw[i] >> 4];
      info.mac += hex[hw[i] & 0xf];
    }
  }
  // The link was found even if no address attribute was; mac is then simply empty.
  return true;
}

// The first IPv4 address labelled with the interface or one of its aliases ("eth0:1"). The
// kernel's list of IPv4 addresses only, in the order getifaddrs would give them.
std::string firstIPv4(const std::string& name) {
  files::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return {};
  std::vector<ifreq> reqs(64);
  ifconf conf{};
  while (true) {
    // The ioctl overwrites ifc_len with the bytes it filled in, so the capacity has to be set
    // again on each pass.
    conf.ifc_len = static_cast<int>(reqs.size() * sizeof(ifreq));
    conf.ifc_req = reqs.data();
    if (::ioctl(sock.get(), SIOCGIFCONF, &conf) != 0) return {};
    // A completely full buffer looks the same as a truncated list. Exactly 64 entries therefore
    // lead to a second try with room for 128.
    if (static_cast<std::size_t>(conf.ifc_len) < reqs.size() * sizeof(ifreq)) break;
    reqs.resize(reqs.size() * 2);  // may have been cut short
  }
  const std::size_t count = static_cast<std::size_t>(conf.ifc_len) / sizeof(ifreq);
  for (std::size_t i = 0; i < count; ++i) {
    const ifreq& r = reqs[i];
    if (r.ifr_addr.sa_family != AF_INET || !sameInterface(r.ifr_name, name)) continue;
    char buf[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(&r.ifr_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return buf;
  }
  return {};
}

}  // namespace

// The link query decides whether the interface exists; an interface without an IPv4 address still
// exists, with an empty ip. An empty name, as from an unset configuration field, gives the default
// result without asking the kernel.
InterfaceInfo probeInterface(const std::string& name) {
  InterfaceInfo info;
  if (name.empty() || !probeLink(name, info)) return InterfaceInfo{};
  info.exists = true;
  info.ip = firstIPv4(name);
  return info;
}

// Owned copies of the configuration fields, so the slow probes run without holding the
// configuration lock.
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

// Outside bridge mode the hostapd file wins over the configured name. The prefix must open the
// line, so "ssid=Guest" gives "Guest" while "bssid=" and "#ssid=" lines are passed over.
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
    // This failure stands when the list of lease files is empty, so the error return below has
    // something to wrap.
    Result<std::string> text = fail("no lease files configured");
    // The first readable file wins, even an empty one, which then counts as zero clients.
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
  // iw prints one unindented "Station" line per client and indents its details, so the prefix
  // counts each client once.
  for (auto line : splitLines(*out)) count += line.starts_with("Station");
  return count;
}

std::int64_t NetworkManager::uniqueMACCount(const std::string& lan) {
  auto out = host::RunCmd(runner_, "ip", {"neigh", "show", "dev", lan}, host::kCommandTimeout);
  if (!out) return 0;
  // A device with several addresses has several neighbour lines but one MAC, which the set merges;
  // lines without "lladdr" add nothing. The views point into the command output, so out must
  // outlive the set.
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
  // A PPPoE session carries the address on its own link, so the first of these links that is up
  // replaces the interface and IP set above. If none is up, the configured interface stays and
  // PPPoEUp remains false.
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
    // The root error supplies the message and stays attached as the cause, next to the script's
    // output.
    const Error& cause = run.status.error().root();
    return fail(Error::withCause("network setup failed: " + cause.message() + " (output: " + run.output + ")", cause));
  }
  log::def().info("network: configuration applied successfully");
  return {};
}

}  // namespace zz::traffic
