#include "snmp/netlink_links.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "core/fs.h"
#include "snmp/netlink_messages.h"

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
    std::optional<bool> ended;
    netlink::forEachMessage(buf.get(), static_cast<std::size_t>(n), [&](const nlmsghdr* nh) {
      if (nh->nlmsg_type == NLMSG_DONE) {
        ended = true;
      } else if (nh->nlmsg_type == NLMSG_ERROR) {
        if (nh->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) errno = -static_cast<const nlmsgerr*>(NLMSG_DATA(nh))->error;
        ended = false;
      } else if (nh->nlmsg_type == answerType) {
        each(nh);
      }
      return !ended;
    });
    if (ended) return *ended;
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

}  // namespace

int netlink::readLinkMessage(const nlmsghdr* nh, Link& link, bool* hasCounters) {
  link.stats.OperStatus = "unknown";
  // A message cut short (or one that some other process sent) carries no link.
  if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return -1;
  const auto* ifm = static_cast<const ifinfomsg*>(NLMSG_DATA(nh));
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
        if (hasCounters == nullptr) break;
        *hasCounters = RTA_PAYLOAD(a) >= sizeof(rtnl_link_stats64);
        setCounters(link.stats, a);
        break;
      default:
        break;
    }
  }
  return ifm->ifi_index;
}

void netlink::readStatsMessage(const nlmsghdr* nh, const std::function<void(int, const InterfaceStats&)>& each) {
  if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(if_stats_msg))) return;
  const auto* ifsm = static_cast<const if_stats_msg*>(NLMSG_DATA(nh));
  int attrLen = static_cast<int>(nh->nlmsg_len - NLMSG_LENGTH(sizeof(if_stats_msg)));
  auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(ifsm) + NLMSG_ALIGN(sizeof(if_stats_msg)));
  for (; RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
    if (a->rta_type != IFLA_STATS_LINK_64 || RTA_PAYLOAD(a) < sizeof(rtnl_link_stats64)) continue;
    InterfaceStats stats;
    setCounters(stats, a);
    each(static_cast<int>(ifsm->ifindex), stats);
  }
}

namespace {

using netlink::readLinkMessage;

// Every link's RTM_NEWLINK message, with its interface index. With `light`, the kernel leaves
// out the IPv6 and VF statistics, which are most of the work of a dump with thousands of links.
template <typename Each>
bool dumpLinkMessages(int sock, bool light, Each each) {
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
  return dump(sock, &req, req.nh.nlmsg_len, RTM_NEWLINK, each);
}

// Names, states and counters; `counted` tells whether every link came with its 64-bit counters.
bool dumpLinksWithCounters(int sock, bool light, std::vector<Link>& links, bool& counted) {
  counted = true;
  return dumpLinkMessages(sock, light, [&](const nlmsghdr* nh) {
    Link link;
    bool hasCounters = false;
    readLinkMessage(nh, link, &hasCounters);
    if (link.name.empty()) return;
    counted = counted && hasCounters;
    links.push_back(std::move(link));
  });
}

// Every link's 64-bit counters by interface index: one RTM_GETSTATS dump. `refused` tells a
// kernel that does not know the request from a failure of the moment.
template <typename Each>
bool dumpCounters(int sock, bool& refused, Each each) {
  struct {
    nlmsghdr nh;
    if_stats_msg ifsm;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof req.ifsm);
  req.nh.nlmsg_type = RTM_GETSTATS;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 2;
  req.ifsm.family = AF_UNSPEC;
  req.ifsm.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
  bool answered = false;
  const bool ok = dump(sock, &req, req.nh.nlmsg_len, RTM_NEWSTATS, [&](const nlmsghdr* nh) {
    answered = true;
    netlink::readStatsMessage(nh, each);
  });
  refused = !ok && !answered && (errno == EOPNOTSUPP || errno == EINVAL);
  return ok;
}

}  // namespace

std::optional<std::vector<Link>> LinkWatch::links() {
  std::scoped_lock lock(mu_);
  if (noStats_) return dumpLinks();
  if (synced_ && !drain()) synced_ = false;
  if (!synced_ && !resync()) return dumpLinks();

  files::Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) return std::nullopt;
  std::vector<Link> out;
  out.reserve(known_.size());
  bool unknown = false, refused = false;
  const bool ok = dumpCounters(sock.get(), refused, [&](int index, const InterfaceStats& stats) {
    auto it = known_.find(index);
    if (it == known_.end()) {
      unknown = true;  // made after the notifications were read, or one was missed
      return;
    }
    Link& link = out.emplace_back();
    link.name = it->second.name;
    link.stats = stats;
    link.stats.OperStatus = it->second.operStatus;
  });
  if (!ok) {
    noStats_ = refused;
    return dumpLinks();
  }
  // Next time from the start: the kept table may be missing more than this one link.
  if (unknown) synced_ = false;
  return out;
}

bool LinkWatch::resync() {
  if (!events_) {
    events_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!events_) return false;
    // Room for a burst: thousands of PPP links going down at once.
    const int size = 1 << 20;
    (void)::setsockopt(events_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (::bind(events_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      events_.reset();
      return false;
    }
  }
  // Notifications already waiting tell of states older than the dump: read them away first (an
  // overflow is reported once, then the rest is read). Those that come during the dump are
  // applied after it, in order, so the last word on each link is the newest.
  for (int tries = 0; tries < 4 && !drain(); ++tries) {
  }
  files::Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) return false;
  std::unordered_map<int, Known> known;
  const bool ok = dumpLinkMessages(sock.get(), true, [&](const nlmsghdr* nh) {
    Link link;
    const int index = readLinkMessage(nh, link, nullptr);
    if (index >= 0 && !link.name.empty()) known[index] = {std::move(link.name), std::move(link.stats.OperStatus)};
  });
  if (!ok) return false;
  known_ = std::move(known);
  synced_ = true;
  return true;
}

bool LinkWatch::drain() {
  constexpr std::size_t kBuf = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  for (;;) {
    const ssize_t n = ::recv(events_.get(), buf.get(), kBuf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;  // ENOBUFS: some were lost
    if (n == 0) return false;
    netlink::forEachMessage(buf.get(), static_cast<std::size_t>(n), [&](const nlmsghdr* nh) {
      if (nh->nlmsg_type != RTM_NEWLINK && nh->nlmsg_type != RTM_DELLINK) return true;
      Link link;
      const int index = readLinkMessage(nh, link, nullptr);
      if (index < 0) return true;
      if (nh->nlmsg_type == RTM_DELLINK) known_.erase(index);
      else if (!link.name.empty()) known_[index] = {std::move(link.name), std::move(link.stats.OperStatus)};
      return true;
    });
  }
}

std::optional<std::vector<Link>> dumpLinks() {
  files::Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) return std::nullopt;
  std::vector<Link> links;
  bool counted = false;
  // A kernel that left the link counters out too is asked again for everything.
  if (dumpLinksWithCounters(sock.get(), true, links, counted) && counted) return links;
  links.clear();
  files::Fd again(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!again || !dumpLinksWithCounters(again.get(), false, links, counted)) return std::nullopt;
  return links;
}

}  // namespace zz::snmp
