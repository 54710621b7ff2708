#include "snmp/netlink_links.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "core/fs.h"

namespace zz::snmp {

const char* operStateText(unsigned state) {
  static constexpr const char* names[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};
  return state < std::size(names) ? names[state] : "unknown";
}

namespace {

// Sends one dump request and hands every answer message to `each` until the dump ends. False
// when the kernel refuses the request or the socket fails.
template <typename Each>
bool dump(int sock, const void* request, std::size_t size, std::uint16_t answerType, Each each) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock, request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
  constexpr std::size_t kBuf = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  while (true) {
    const ssize_t n = ::recv(sock, buf.get(), kBuf, 0);
    if (n <= 0) return false;
    auto len = static_cast<std::size_t>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.get()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_type == NLMSG_DONE) return true;
      if (nh->nlmsg_type == NLMSG_ERROR) return false;
      if (nh->nlmsg_type == answerType) each(nh);
    }
  }
}

void setCounters(InterfaceStats& stats, const rtattr* a) {
  if (RTA_PAYLOAD(a) < sizeof(rtnl_link_stats64)) return;
  rtnl_link_stats64 st;
  std::memcpy(&st, RTA_DATA(a), sizeof st);
  stats.RxBytes = st.rx_bytes;
  stats.TxBytes = st.tx_bytes;
  stats.RxPackets = st.rx_packets;
  stats.TxPackets = st.tx_packets;
  stats.RxErrors = st.rx_errors;
  stats.TxErrors = st.tx_errors;
}

// Names, states and counters. With `light`, the kernel leaves out the IPv6 and VF statistics,
// which are most of the work of a dump with thousands of links; `counted` tells whether every
// link still came with its 64-bit counters.
bool dumpLinkMessages(int sock, bool light, std::vector<Link>& links, bool& counted) {
  struct {
    nlmsghdr nh;
    ifinfomsg ifm;
    char mask[RTA_SPACE(sizeof(std::uint32_t))];
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof req.ifm);
  req.nh.nlmsg_type = RTM_GETLINK;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.ifm.ifi_family = AF_UNSPEC;
  if (light) {
    auto* attr = reinterpret_cast<rtattr*>(req.mask);
    attr->rta_type = IFLA_EXT_MASK;
    attr->rta_len = RTA_LENGTH(sizeof(std::uint32_t));
    const std::uint32_t mask = RTEXT_FILTER_SKIP_STATS;
    std::memcpy(RTA_DATA(attr), &mask, sizeof mask);
    req.nh.nlmsg_len += RTA_SPACE(sizeof mask);
  }
  counted = true;
  return dump(sock, &req, req.nh.nlmsg_len, RTM_NEWLINK, [&](nlmsghdr* nh) {
    auto* ifm = static_cast<ifinfomsg*>(NLMSG_DATA(nh));
    bool hasCounters = false;
    Link link;
    link.stats.OperStatus = "unknown";
    int attrLen = static_cast<int>(IFLA_PAYLOAD(nh));
    for (auto* a = IFLA_RTA(ifm); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
      switch (a->rta_type) {
        case IFLA_IFNAME:
          link.name.assign(static_cast<const char*>(RTA_DATA(a)), ::strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
          break;
        case IFLA_OPERSTATE:
          if (RTA_PAYLOAD(a) >= 1) link.stats.OperStatus = operStateText(*static_cast<const unsigned char*>(RTA_DATA(a)));
          break;
        case IFLA_STATS64:
          hasCounters = RTA_PAYLOAD(a) >= sizeof(rtnl_link_stats64);
          setCounters(link.stats, a);
          break;
        default:
          break;
      }
    }
    if (link.name.empty()) return;
    counted = counted && hasCounters;
    links.push_back(std::move(link));
  });
}

}  // namespace

std::optional<std::vector<Link>> dumpLinks() {
  files::Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) return std::nullopt;
  std::vector<Link> links;
  bool counted = false;
  // A kernel that left the link counters out too is asked again for everything.
  if (dumpLinkMessages(sock.get(), true, links, counted) && counted) return links;
  links.clear();
  files::Fd again(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!again || !dumpLinkMessages(again.get(), false, links, counted)) return std::nullopt;
  return links;
}

}  // namespace zz::snmp
