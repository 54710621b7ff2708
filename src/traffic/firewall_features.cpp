// Run-time features on top of the base ruleset: anti-tethering switch, DMZ, VLAN portal rules,
// PPPoE admission and pool masquerade, extra WAN interfaces and speed-test counters. Rules that
// must be found again carry a comment tag and are removed by handle after listing their chain.
#include <charconv>
#include <string_view>

#include "core/log.h"
#include "core/text.h"
#include "traffic/firewall.h"
#include "traffic/nft_listing.h"

namespace zz::traffic {
namespace {

using namespace std::string_view_literals;

using nft::allDigits;
using nft::brace;
using nft::quoted;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether `token` stands in the line on its own: bounded by blanks, double quotes or the line's
// ends. Keeps 10.0.1.0/24 from matching inside 110.0.1.0/24.
bool containsToken(std::string_view line, std::string_view token) {
  // An empty token would be found at position 0 of any line, so it is refused up front.
  if (token.empty()) return false;
  auto boundary = [](char c) { return isBlank(c) || c == '"'; };
  for (std::size_t at = line.find(token); at != std::string_view::npos; at = line.find(token, at + 1)) {
    std::size_t end = at + token.size();
    if ((at == 0 || boundary(line[at - 1])) && (end == line.size() || boundary(line[end]))) return true;
  }
  return false;
}

// One prefix for every user's counter object, as in "speedtest_ann"; ReadSpeedTestCounters uses it
// to tell these from other counters in the table.
std::string counterName(std::string_view username) { return "speedtest_" + nftName(username); }
// The quotes belong to the tag, so that searching for the rules of "ann" does not also hit those
// of "anna".
std::string counterTag(std::string_view username) { return quoted("st:" + nftName(username)); }

}  // namespace

Result<> FirewallManager::ApplyAntiHotspot(bool on) {
  antiHotspot_ = on;
  auto listing = listChain("forward");
  if (!listing) return fail(Error::wrap("list forward chain", listing.error()));
  deleteByTag("forward", *listing, "anti-hotspot");

  if (!on) {
    log::def().info("firewall: anti-hotspot disabled");
    return {};
  }

  // The rules go where Init puts them: before the rule that refuses IPv6, or, in a ruleset
  // without that one, before the admitted-client accept rule.
  auto again = listChain("forward");
  std::string_view position;
  if (again) {
    for (auto line : text::splitLines(*again)) {
      if (line.find("anti-hotspot") != std::string_view::npos) continue;
      const bool refuse = line.find("admin-prohibited") != std::string_view::npos;
      const bool admit =
          line.find("@allowed_clients") != std::string_view::npos && line.find("accept") != std::string_view::npos;
      if (!refuse && !admit) continue;
      position = nft::ruleHandle(line);
      if (!position.empty()) break;
    }
  }
  if (!position.empty()) {
    for (bool ipv6 : {false, true}) {
      auto args = tableArgs({"insert", "rule"}, "forward", {"position", position});
      auto rule = antiHotspotRule(ipv6);
      args.insert(args.end(), rule.begin(), rule.end());
      if (auto r = nft(std::move(args)); !r) return fail(Error::wrap("insert anti-hotspot rule", r.error()));
    }
  }
  log::def().info("firewall: anti-hotspot enabled");
  return {};
}

Result<> FirewallManager::SetDMZ(std::string_view text) {
  // Parsed before the old DMZ is cleared, so a bad request leaves the current one in place.
  auto host = net::Ipv4::parse(text);
  if (!host) return fail(Error::wrap("set DMZ to " + std::string(text), host.error()));
  return SetDMZ(*host);
}

// A DMZ takes two rules: one in prerouting rewrites the destination of traffic from the WAN, and
// one in forward lets it through. Rewriting happens first, so forward already sees the DMZ host as
// the destination and can match on it.
Result<> FirewallManager::SetDMZ(net::Ipv4 addr) {
  const std::string host = addr.str();
  log::def().info("firewall: setting DMZ host", {{"ip", host}});
  // Clearing first means a new host replaces the old one. Otherwise the earlier dnat rule would
  // still match first and keep the traffic.
  ClearDMZ();

  if (auto r = nft(tableArgs({"add", "rule"}, "prerouting",
                             {"iifname", "@wan_interfaces", "dnat", "ip", "to", host, "comment", "\"dmz\""}));
      !r)
    return fail(Error::wrap("set DMZ to " + host, r.error()));
  // Ahead of the rule that drops everything else arriving from the upstream side.
  if (auto r = nft(tableArgs({"insert", "rule"}, "forward",
                             {"iifname", "@wan_interfaces", "ip", "daddr", host, "accept", "comment", "\"dmz\""}));
      !r)
    return fail(Error::wrap("set DMZ forward to " + host, r.error()));
  log::def().info("firewall: DMZ set", {{"hostIP", host}});
  return {};
}

// Lists and cleans each chain separately, so a chain that can't be listed does not keep the other
// from being cleaned.
Result<> FirewallManager::ClearDMZ() {
  log::def().info("firewall: clearing DMZ rules");
  // Matched with the keyword, so an interface that happens to be called "dmz" is left alone.
  for (const char* chain : {"prerouting", "forward"})
    if (auto listing = listChain(chain)) deleteByTag(chain, *listing, "comment \"dmz\"");
  log::def().info("firewall: DMZ cleared");
  return {};
}

Result<> FirewallManager::AddVLANRules(const std::string& iface, net::Ipv4 gatewayIP) {
  if (!isInterfaceName(iface)) {
    warnInvalid("add vlan rules", invalid("interface name", iface));
    return {};
  }
  const std::string gateway = gatewayIP.str();
  const std::string tag = quoted("vlan:" + iface);
  const std::string dns = gateway + ":53", http = gateway + ":80";
  auto rule = [&](std::initializer_list<std::string_view> middle) {
    auto args = tableArgs({"add", "rule"}, "prerouting", {"iifname", iface});
    args.insert(args.end(), middle.begin(), middle.end());
    args.emplace_back("comment");
    args.push_back(tag);
    nftIgnore(std::move(args));
  };
  rule({"ether", "saddr", ".", "ip", "saddr", "@allowed_clients", "accept"});
  rule({"ether", "saddr", "@allowed_macs_noip", "accept"});
  rule({"ip", "daddr", "@walled_garden", "accept"});
  rule({"ip", "daddr", gateway, "accept"});
  rule({"udp", "dport", "53", "dnat", "ip", "to", dns});
  rule({"tcp", "dport", "53", "dnat", "ip", "to", dns});
  rule({"tcp", "dport", "80", "dnat", "ip", "to", http});
  rule({"tcp", "dport", "443", "dnat", "ip", "to", http});
  log::def().info("firewall: added VLAN rules", {{"interface", iface}, {"gateway", gateway}});
  return {};
}

Result<> FirewallManager::RemoveVLANRules(const std::string& iface) {
  if (!isInterfaceName(iface)) {
    warnInvalid("remove vlan rules", invalid("interface name", iface));
    return {};
  }
  auto listing = listChain("prerouting");
  if (!listing) return {};
  // With the quotes, eth0.1 does not match the rules of eth0.10.
  deleteByTag("prerouting", *listing, quoted("vlan:" + iface));
  log::def().info("firewall: removed VLAN rules", {{"interface", iface}});
  return {};
}

Result<> FirewallManager::AllowPPPoEClient(net::Ipv4 addr) {
  const std::string ip = addr.str();
  log::def().info("firewall: allowing PPPoE client", {{"ip", ip}});
  // Adding an element that is there already succeeds: any failure means not admitted.
  if (auto r = nft(tableArgs({"add", "element"}, "allowed_ips", {brace(ip)})); !r)
    return fail(Error::wrap("allow PPPoE client " + ip, r.error()));
  return {};
}

Result<> FirewallManager::BlockPPPoEClient(net::Ipv4 addr) {
  const std::string ip = addr.str();
  log::def().info("firewall: blocking PPPoE client", {{"ip", ip}});
  nftIgnore(tableArgs({"delete", "element"}, "allowed_ips", {brace(ip)}));
  return {};
}

// The subnet appears in the match and again in the comment. RemovePPPoESubnet searches for the
// subnet text and does not need the comment's wording.
Result<> FirewallManager::AddPPPoESubnet(const net::Ipv4Range& block) {
  const std::string subnet = block.str();
  log::def().info("firewall: adding PPPoE subnet masquerade", {{"subnet", subnet}});
  nftIgnore(tableArgs({"add", "rule"}, "postrouting",
                      {"oifname", "@wan_interfaces", "ip", "saddr", subnet, "masquerade", "comment",
                       quoted("zovadido: pppoe NAT " + subnet)}));
  return {};
}

Result<> FirewallManager::RemovePPPoESubnet(const net::Ipv4Range& block) {
  const std::string subnet = block.str();
  log::def().info("firewall: removing PPPoE subnet masquerade", {{"subnet", subnet}});
  auto listing = nft({"--handle", "list", "chain", "inet", kFirewallTable, "postrouting"});
  if (!listing) return {};
  // Both the pool's tagged rule and the start-up rule for the same block show the subnet.
  for (auto line : text::splitLines(*listing)) {
    // containsToken accepts a double quote as a boundary, so the subnet at the end of a quoted
    // comment is recognised as well as the one in the match.
    if (!containsToken(line, subnet) || line.find("handle") == std::string_view::npos) continue;
    std::size_t at = line.find("handle ");
    // A line must show "handle " exactly once. With a second one it is unclear which number is the
    // rule's, and a wrong guess would delete some other rule.
    if (at == std::string_view::npos || line.find("handle ", at + 1) != std::string_view::npos) continue;
    // A line ending in "# handle 31" leaves "31" once the seven characters of "handle " are cut
    // off.
    std::string_view h = text::trimSpace(line.substr(at + "handle "sv.size()));
    if (allDigits(h)) nftIgnore(tableArgs({"delete", "rule"}, "postrouting", {"handle", h}));
  }
  return {};
}

// The rules refer to the set @wan_interfaces and not to a name, so one new element brings the
// interface under the drop, accept, reject and masquerade rules at once. A refused name is logged
// and still returns success.
Result<> FirewallManager::AddWANInterface(const std::string& name) {
  if (!isInterfaceName(name)) {
    warnInvalid("add wan interface", invalid("interface name", name));
    return {};
  }
  log::def().info("firewall: adding WAN interface", {{"interface", name}});
  nftIgnore(tableArgs({"add", "element"}, "wan_interfaces", {brace(quoted(name))}));
  return {};
}

Result<> FirewallManager::RemoveWANInterface(const std::string& name) {
  if (!isInterfaceName(name)) {
    warnInvalid("remove wan interface", invalid("interface name", name));
    return {};
  }
  log::def().info("firewall: removing WAN interface", {{"interface", name}});
  nftIgnore(tableArgs({"delete", "element"}, "wan_interfaces", {brace(quoted(name))}));
  return {};
}

// One command per entry, so a server that nft rejects, for instance because it overlaps another
// range, does not hold back the rest.
void FirewallManager::addServers(const std::vector<net::Ipv4Range>& servers) {
  for (const auto& a : servers) nftIgnore(tableArgs({"add", "element"}, "speedtest_servers", {brace(a.str())}));
}

// Creates the server set, then the chain, then the jump, as the jump needs a chain to point at.
// The chain has no hook of its own and sees packets just through that jump. "add" accepts a set or
// chain that already exists, so starting again is no error.
Result<> FirewallManager::InitSpeedTestSet(const std::vector<net::Ipv4Range>& servers) {
  if (auto r = nft(tableArgs({"add", "set"}, "speedtest_servers", {"{ type ipv4_addr; flags interval; }"})); !r)
    return fail(Error::wrap("create speedtest_servers set", r.error()));
  addServers(servers);
  if (auto r = nft(tableArgs({"add", "chain"}, "speedtest_monitor")); !r)
    return fail(Error::wrap("create speedtest_monitor chain", r.error()));
  // First in forward, so every forwarded packet is counted before any verdict; once only,
  // however often the detector is started.
  auto forward = listChain("forward");
  if (!forward) return fail(Error::wrap("list forward chain", forward.error()));
  // nft would add an equal jump a second time, and each packet would then pass the counting rules
  // twice.
  if (forward->find("jump speedtest_monitor") == std::string::npos) {
    if (auto r = nft(tableArgs({"insert", "rule"}, "forward", {"jump", "speedtest_monitor"})); !r)
      return fail(Error::wrap("add speedtest_monitor jump", r.error()));
  }
  log::def().info("firewall: speed test detection initialized", {{"servers", servers.size()}});
  return {};
}

Result<> FirewallManager::UpdateSpeedTestServers(const std::vector<net::Ipv4Range>& servers) {
  // The set is emptied and refilled in place, so the rules that refer to it stay valid. Byte
  // totals are kept in the named counters and survive the change; traffic between the flush and
  // the refill is not counted.
  nftIgnore(tableArgs({"flush", "set"}, "speedtest_servers"));
  addServers(servers);
  log::def().info("firewall: updated speed test servers", {{"count", servers.size()}});
  return {};
}

// Both directions feed one named counter, so its byte count is upload and download together. The
// address is fixed in the rules: when a user gets another one, RemoveSpeedTestCounter must come
// first, or the old address keeps counting for that user.
Result<> FirewallManager::AddSpeedTestCounter(const std::string& username, net::Ipv4 addr) {
  const std::string ip = addr.str();
  const std::string name = counterName(username), tag = counterTag(username);
  // The counter object comes first, because a rule can't name one that does not exist.
  nftIgnore(tableArgs({"add", "counter"}, name));
  nftIgnore(tableArgs({"add", "rule"}, "speedtest_monitor",
                      {"ip", "saddr", ip, "ip", "daddr", "@speedtest_servers", "counter", "name", name, "comment", tag}));
  nftIgnore(tableArgs({"add", "rule"}, "speedtest_monitor",
                      {"ip", "daddr", ip, "ip", "saddr", "@speedtest_servers", "counter", "name", name, "comment", tag}));
  log::def().info("firewall: added speed test counter", {{"username", username}, {"ip", ip}});
  return {};
}

Result<> FirewallManager::RemoveSpeedTestCounter(const std::string& username) {
  // Rules go before the counter, since nft refuses to delete an object that a rule still uses.
  if (auto listing = listChain("speedtest_monitor")) deleteByTag("speedtest_monitor", *listing, counterTag(username));
  nftIgnore(tableArgs({"delete", "counter"}, counterName(username)));
  log::def().info("firewall: removed speed test counter", {{"username", username}});
  return {};
}

std::string FirewallManager::SpeedTestCounterName(std::string_view username) { return counterName(username); }

Result<std::map<std::string, std::uint64_t>> FirewallManager::ReadSpeedTestCounters() {
  // table inet zovadido {
  //         counter speedtest_ann {
  //                 packets 3 bytes 180
  //         }
  auto out = nft({"list", "counters", "table", "inet", kFirewallTable});
  if (!out) return fail(out.error());
  std::map<std::string, std::uint64_t> counts;
  // Carries the name from a counter's header line to the line with its numbers, as the two arrive
  // separately.
  std::string current;
  for (auto line : text::splitLines(*out)) {
    auto words = text::fields(line);
    if (words.size() >= 2 && words[0] == "counter") {
      current = std::string(words[1]);
      continue;
    }
    // In "packets 3 bytes 180" the match is at index 2 and the value at 3, giving speedtest_ann
    // 180. The bound i + 1 keeps the lookup of the value inside the line.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "bytes" || current.empty()) continue;
      std::uint64_t bytes = 0;
      // On unreadable or oversized digits from_chars leaves the value untouched, so the entry is
      // 0.
      std::from_chars(words[i + 1].data(), words[i + 1].data() + words[i + 1].size(), bytes);
      if (current.starts_with("speedtest_")) counts[current] = bytes;
      // Clearing the name means a counter takes one value, and later numbers without a header are
      // ignored.
      current.clear();
    }
  }
  return counts;
}

// A failed command, such as for a counter that does not exist, is an error, whereas a listing
// without a usable number gives 0.
Result<std::uint64_t> FirewallManager::ReadSpeedTestCounter(const std::string& username) {
  auto out = nft(tableArgs({"list", "counter"}, counterName(username)));
  if (!out) return fail(out.error());
  std::size_t at = out->find("bytes ");
  if (at == std::string::npos) return 0;
  std::string_view rest = std::string_view(*out).substr(at + 6);
  std::size_t start = 0;
  while (start < rest.size() && (rest[start] < '0' || rest[start] > '9')) ++start;
  std::size_t end = start;
  while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
  std::uint64_t bytes = 0;
  auto [p, ec] = std::from_chars(rest.data() + start, rest.data() + end, bytes);
  if (end == start || ec != std::errc() || p != rest.data() + end) return 0;
  return bytes;
}

// Sets the counter back to zero and leaves its rules in place, so counting simply goes on.
Result<> FirewallManager::ResetSpeedTestCounter(const std::string& username) {
  if (auto r = nft(tableArgs({"reset", "counter"}, counterName(username))); !r) return fail(r.error());
  return {};
}

// Takes things down in the reverse order of their use: the jump, the rules in the chain, the
// chain, and at last the set those rules looked up. nft refuses to delete a chain or set that is
// still referenced. The users' named counters are left to RemoveSpeedTestCounter.
void FirewallManager::CleanupSpeedTest() {
  if (auto listing = listChain("forward")) deleteByTag("forward", *listing, "speedtest_monitor");
  nftIgnore(tableArgs({"flush", "chain"}, "speedtest_monitor"));
  nftIgnore(tableArgs({"delete", "chain"}, "speedtest_monitor"));
  nftIgnore(tableArgs({"flush", "set"}, "speedtest_servers"));
  nftIgnore(tableArgs({"delete", "set"}, "speedtest_servers"));
  log::def().info("firewall: speed test detection cleaned up");
}

}  // namespace zz::traffic
