#pragma once

// Reading the kernel's link messages, apart from the sockets that bring them (a datagram
// read from a netlink socket goes through these as it came).
#include <linux/netlink.h>

#include <cstddef>
#include <functional>

#include "snmp/netlink_links.h"

struct rtattr;

namespace zz::snmp::netlink {

// Hands each whole message of one received datagram to `each`, in order, until `each`
// returns false. A message whose length runs past the datagram ends the walk.
template <typename Each>
void forEachMessage(const char* buf, std::size_t size, Each each) {
  // Signed: NLMSG_NEXT subtracts the aligned length, which for the last message of a datagram
  // whose length is no multiple of 4 goes below zero; unsigned, the walk would go on past it.
  int left = static_cast<int>(size);
  for (auto* nh = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left))
    if (!each(nh)) return;
}

// The name, state and (when asked for) counters of one RTM_NEWLINK or RTM_DELLINK message;
// returns the interface index, or -1 for a message too short to be one.
int readLinkMessage(const nlmsghdr* nh, Link& link, bool* hasCounters);

// The 64-bit counters of one RTM_NEWSTATS message: `each(index, stats)` for its
// IFLA_STATS_LINK_64 attribute. Nothing for a message too short to be one.
void readStatsMessage(const nlmsghdr* nh, const std::function<void(int index, const InterfaceStats& stats)>& each);

}  // namespace zz::snmp::netlink
