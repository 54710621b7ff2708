#pragma once

#include <functional>
#include <vector>

#include "core/config.h"
#include "core/ip_prefix.h"

namespace zz {

// The gateway's own side: loopback, the LAN, the VLANs and the remote-access tunnel. The
// first-boot wizard answers only peers in these blocks, and so does the SNMP agent unless
// told otherwise. The application builds the full list from the running services.
using InsideNetworks = std::function<std::vector<net::IpPrefix>()>;

// Loopback (127.0.0.0/8, ::1) and the configured LAN subnet (network.lan.ip with its netmask,
// when both are valid). Takes the configuration's read lock.
std::vector<net::IpPrefix> baseInsideNetworks(Config& cfg);
// `inside` when set, else baseInsideNetworks.
std::vector<net::IpPrefix> insideNetworks(const InsideNetworks& inside, Config& cfg);

bool anyContains(const std::vector<net::IpPrefix>& prefixes, const net::IpAddress& address);

}  // namespace zz
