// Netlink datagrams as the link table reads them: link dumps and notifications (RTM_NEWLINK,
// RTM_DELLINK) and counter dumps (RTM_NEWSTATS). The fuzzer's bytes are one received datagram;
// reading it stays inside it, whatever the lengths in it say.
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "fuzz_support.h"
#include "snmp/netlink_messages.h"

using namespace zz;
using namespace zz::snmp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the datagram's size, aligned as a receive buffer is, so that a read past
  // its end is one past the allocation.
  std::unique_ptr<char[]> buf(new char[size]);
  if (size) std::memcpy(buf.get(), data, size);

  std::unordered_map<int, std::string> known;
  std::size_t messages = 0;
  netlink::forEachMessage(buf.get(), size, [&](const nlmsghdr* nh) {
    const char* start = reinterpret_cast<const char*>(nh);
    if (start < buf.get() || start + nh->nlmsg_len > buf.get() + size) fuzz::violated("message past the datagram");
    ++messages;
    switch (nh->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        Link link;
        bool counted = false;
        const int index = netlink::readLinkMessage(nh, link, &counted);
        if (link.name.find('\0') != std::string::npos) fuzz::violated("link name with a NUL");
        if (index < 0) break;
        if (nh->nlmsg_type == RTM_DELLINK) known.erase(index);
        else if (!link.name.empty()) known[index] = link.name;
        break;
      }
      case RTM_NEWSTATS:
        netlink::readStatsMessage(nh, [&](int index, const InterfaceStats& st) {
          (void)known.count(index);
          (void)st;
        });
        break;
      default:
        break;
    }
    return nh->nlmsg_type != NLMSG_DONE;
  });
  if (messages > size / sizeof(nlmsghdr)) fuzz::violated("more messages than fit");
  return 0;
}
