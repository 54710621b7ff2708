#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ip_prefix.h"

namespace zz {
class Config;
}

namespace zz::traffic {

// The daemon's TCP ports besides the SNMP port: the admin API and dashboard, the portal
// listener, SSH.
inline constexpr std::uint16_t kAdminPort = 3000;
inline constexpr std::uint16_t kPortalPort = 80;
inline constexpr std::uint16_t kSSHPort = 22;

// What the chain `input` lets in from the WAN interfaces besides answers to connections the
// gateway opened: the admin API and SSH from `adminFrom`, the SNMP port from `snmpFrom`.
// Anything else from there to the daemon's ports is dropped without an answer. The chain's
// policy is accept: the host's other services and another firewall's chains are left alone,
// and the LAN side, the tunnel and loopback are never matched.
struct InputPolicy {
  std::vector<net::IpPrefix> adminFrom;
  std::vector<net::IpPrefix> snmpFrom;
  std::uint16_t snmpPort = 161;

  bool operator==(const InputPolicy&) const = default;
};

// From admin.allowFrom, snmp.allowFrom and snmp.port (161 unless it is a port number); an
// entry that does not parse is left out (loading refuses such a file). Takes the read lock.
InputPolicy InputPolicyFromConfig(Config& cfg);

// The arguments of one nft command that creates the chain with all its rules in a single
// transaction: it is there whole or not at all. The table and its set wan_interfaces must
// exist.
std::vector<std::string> InputPolicyArgs(const InputPolicy& policy);

}  // namespace zz::traffic
