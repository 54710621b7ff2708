#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/fs.h"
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

// The same answer for a caller that asks again and again (the SNMP table's rebuild). Names and
// states change seldom, so they are kept, from one RTM_GETLINK dump and then from the kernel's
// link notifications; each call asks only for the counters (RTM_GETSTATS), a small part of the
// kernel's work of a link dump. Lost notifications, a link it has not heard of, or a kernel
// without RTM_GETSTATS: it takes the whole dump again. Works in the network namespace of the
// thread that first calls it.
class LinkWatch {
 public:
  std::optional<std::vector<Link>> links();

 private:
  struct Known {
    std::string name;
    std::string operStatus = "unknown";
  };
  // Subscribes (once) and reads every link's name and state.
  bool resync();
  // Applies the notifications waiting; false when some were lost.
  bool drain();

  std::mutex mu_;
  files::Fd events_;  // bound to the link notifications
  bool synced_ = false;
  bool noStats_ = false;  // the kernel refused RTM_GETSTATS
  std::unordered_map<int, Known> known_;  // by interface index
};

// "up", "down", ... as /sys/class/net/X/operstate writes the kernel's IF_OPER_* value.
const char* operStateText(unsigned state);

}  // namespace zz::snmp
