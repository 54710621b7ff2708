#pragma once

#include <optional>
#include <string>
#include <vector>

#include "snmp/host_metrics.h"

namespace zz::snmp {

struct Link {
  std::string name;
  InterfaceStats stats;  // Speed is not part of the dump: 0
};

// Every link of this network namespace with its state and 64-bit counters, from one
// RTM_GETLINK dump: with thousands of PPP links this costs a few milliseconds, where reading
// eight sysfs files per link costs a hundred. Nothing when the dump fails.
std::optional<std::vector<Link>> dumpLinks();

// "up", "down", ... as /sys/class/net/X/operstate writes the kernel's IF_OPER_* value.
const char* operStateText(unsigned state);

}  // namespace zz::snmp
