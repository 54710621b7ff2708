#include "traffic/input_policy.h"

#include <shared_mutex>

#include "core/config.h"
#include "traffic/firewall.h"

namespace zz::traffic {
namespace {

std::vector<net::IpPrefix> parseAll(const std::vector<std::string>& texts) {
  std::vector<net::IpPrefix> out;
  for (const auto& t : texts)
    if (auto p = net::IpPrefix::parse(t)) out.push_back(*p);
  return out;
}

// "{ a, b }": one argument, as nft takes an anonymous set.
std::string setOf(const std::vector<net::IpPrefix>& prefixes) {
  std::string out = "{ ";
  for (std::size_t i = 0; i < prefixes.size(); ++i) out += (i ? ", " : "") + prefixes[i].str();
  return out + " }";
}

}  // namespace

InputPolicy InputPolicyFromConfig(Config& cfg) {
  std::shared_lock lock(cfg.mutex());
  InputPolicy p;
  p.adminFrom = parseAll(cfg.Admin.AllowFrom);
  p.snmpFrom = parseAll(cfg.SNMP.AllowFrom);
  if (cfg.SNMP.Port > 0 && cfg.SNMP.Port <= 65535) p.snmpPort = static_cast<std::uint16_t>(cfg.SNMP.Port);
  return p;
}

std::vector<std::string> InputPolicyArgs(const InputPolicy& policy) {
  std::vector<std::string> args;
  auto command = [&](std::initializer_list<std::string> words) {
    if (!args.empty()) args.emplace_back(";");
    args.insert(args.end(), words);
  };
  auto rule = [&](std::initializer_list<std::string> words) {
    if (!args.empty()) args.emplace_back(";");
    for (const char* w : {"add", "rule", "inet", kFirewallTable, "input"}) args.emplace_back(w);
    args.insert(args.end(), words);
  };
  const std::string admin = "{ " + std::to_string(kSSHPort) + ", " + std::to_string(kAdminPort) + " }";
  const std::string snmp = std::to_string(policy.snmpPort);

  command({"add", "chain", "inet", kFirewallTable, "input", "{ type filter hook input priority 0; policy accept; }"});
  rule({"ct", "state", "established,related", "accept"});
  for (bool v4 : {true, false}) {
    const char* family = v4 ? "ip" : "ip6";
    if (auto from = net::disjoint(policy.adminFrom, v4); !from.empty())
      rule({"iifname", "@wan_interfaces", family, "saddr", setOf(from), "tcp", "dport", admin, "accept"});
    if (auto from = net::disjoint(policy.snmpFrom, v4); !from.empty())
      rule({"iifname", "@wan_interfaces", family, "saddr", setOf(from), "udp", "dport", snmp, "accept"});
  }
  rule({"iifname", "@wan_interfaces", "tcp", "dport",
        "{ " + std::to_string(kSSHPort) + ", " + std::to_string(kPortalPort) + ", " + std::to_string(kAdminPort) + " }",
        "drop"});
  rule({"iifname", "@wan_interfaces", "udp", "dport", snmp, "drop"});
  return args;
}

}  // namespace zz::traffic
