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

std::optional<std::vector<Link>> dumpLinks() {
  files::Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) return std::nullopt;
  struct {
    nlmsghdr nh;
    ifinfomsg ifm;
  } req{};
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = RTM_GETLINK;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.ifm.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  std::vector<Link> links;
  constexpr std::size_t kBuf = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  while (true) {
    const ssize_t n = ::recv(sock.get(), buf.get(), kBuf, 0);
    if (n <= 0) return std::nullopt;
    auto len = static_cast<std::size_t>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.get()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_type == NLMSG_DONE) return links;
      if (nh->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (nh->nlmsg_type != RTM_NEWLINK) continue;
      auto* ifm = static_cast<ifinfomsg*>(NLMSG_DATA(nh));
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
            if (RTA_PAYLOAD(a) >= sizeof(rtnl_link_stats64)) {
              rtnl_link_stats64 st;
              std::memcpy(&st, RTA_DATA(a), sizeof st);
              link.stats.RxBytes = st.rx_bytes;
              link.stats.TxBytes = st.tx_bytes;
              link.stats.RxPackets = st.rx_packets;
              link.stats.TxPackets = st.tx_packets;
              link.stats.RxErrors = st.rx_errors;
              link.stats.TxErrors = st.tx_errors;
            }
            break;
          default:
            break;
        }
      }
      if (!link.name.empty()) links.push_back(std::move(link));
    }
  }
}

}  // namespace zz::snmp
