#include "traffic/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/text.h"

extern char** environ;

namespace zz::traffic {
namespace {

using text::errnoText;
using text::fields;
using text::readFile;
using text::splitLines;
using text::trimSpace;

// Address entries carry the address label, which may be "eth0:1" for an alias of eth0.
bool sameInterface(const char* entryName, const std::string& name) {
  std::string_view e(entryName);
  return e == name || (e.size() > name.size() && e.starts_with(name) && e[name.size()] == ':');
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LANStatus& s) {
  j = nlohmann::ordered_json{{"interface", s.Interface}, {"ip", s.IP}, {"mac", s.MAC}, {"status", s.Status}};
}

void to_json(nlohmann::ordered_json& j, const WANStatus& s) {
  j = nlohmann::ordered_json{{"interface", s.Interface}, {"ip", s.IP},     {"gateway", s.Gateway},
                             {"dns", s.DNS},             {"type", s.Type}, {"pppoeUp", s.PPPoEUp},
                             {"vlan", s.VLAN}};
}

void to_json(nlohmann::ordered_json& j, const NetworkStatus& s) {
  j = nlohmann::ordered_json{{"mode", s.Mode},
                             {"lan", s.LAN},
                             {"wan", s.WAN},
                             {"clientCount", s.ClientCount},
                             {"uniqueMacCount", s.UniqueMACCount},
                             {"ssid", s.SSID}};
}

InterfaceInfo probeInterface(const std::string& name) {
  InterfaceInfo info;
  ifaddrs* list = nullptr;
  if (name.empty() || ::getifaddrs(&list) != 0) return info;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || !a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET && name == a->ifa_name) {
      // One link entry per interface: flags and hardware address.
      info.exists = true;
      info.up = (a->ifa_flags & IFF_UP) != 0;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
      bool nonzero = false;
      for (std::size_t i = 0; i < len; ++i) nonzero |= ll->sll_addr[i] != 0;
      // Loopback and point-to-point links have no (or an all-zero) hardware address.
      if (nonzero) {
        static constexpr char hex[] = "0123456789abcdef";
        for (std::size_t i = 0; i < len; ++i) {
          if (i) info.mac += ':';
          info.mac += hex[ll->sll_addr[i] >> 4];
          info.mac += hex[ll->sll_addr[i] & 0xf];
        }
      }
    } else if (family == AF_INET && info.ip.empty() && sameInterface(a->ifa_name, name)) {
      char buf[INET_ADDRSTRLEN];
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) info.ip = buf;
    }
  }
  ::freeifaddrs(list);
  if (!info.exists) return InterfaceInfo{};
  return info;
}

CombinedOutput runCombined(const std::string& path) {
  CombinedOutput result;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    result.status = fail("pipe: " + errnoText(errno));
    return result;
  }
  // Keep the pipe's numbers clear of 0-2 so the dup2s below cannot collide with them.
  for (int& fd : p) {
    if (fd > STDERR_FILENO) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    fd = moved;
  }
  int readFd = p[0], writeFd = p[1];
  if (readFd < 0 || writeFd < 0) {
    if (readFd >= 0) ::close(readFd);
    if (writeFd >= 0) ::close(writeFd);
    result.status = fail("pipe: " + errnoText(errno));
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Both streams share one pipe, so the output keeps the order it was written in.
  posix_spawn_file_actions_adddup2(&actions, writeFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeFd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(writeFd);
  if (rc != 0) {
    ::close(readFd);
    result.status = fail("fork/exec " + path + ": " + errnoText(rc));
    return result;
  }
  ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);

  // Read until the pipe ends or the script has ended. A daemon the script started (a DHCP
  // client, say) may inherit the pipe and keep it open for good, so once the script itself
  // has exited only what is already buffered is taken.
  auto drain = [&]() -> bool {  // false at end of pipe
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::read(readFd, buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
  };
  int status = 0;
  int waitErr = 0;
  bool reaped = false;
  bool open = true;
  while (!reaped) {
    if (open) {
      pollfd pfd{readFd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) > 0) open = drain();
    }
    pid_t r;
    // Once the pipe has ended, block in waitpid instead of polling.
    while ((r = ::waitpid(pid, &status, open ? WNOHANG : 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) waitErr = errno;
    if (r == pid || r < 0) reaped = true;
  }
  if (open) drain();
  ::close(readFd);

  if (waitErr != 0) {
    // Without an exit status the outcome is unknown; never report it as a success.
    result.status = fail("wait: " + errnoText(waitErr));
    return result;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return result;
  result.status = fail(host::exitStatusText(status));
  return result;
}

struct NetworkManager::Snapshot {
  std::string mode;
  std::string lanInterface;
  std::string ssid;
  std::string wanInterface;
  std::string wanGateway;
  std::string wanDNS;
  std::string wanType;
  std::int64_t wanVLAN = 0;
};

NetworkManager::NetworkManager(Config& cfg, host::CommandRunner& runner, NetworkPaths paths, CombinedRunner runScript)
    : cfg_(cfg), runner_(runner), paths_(std::move(paths)), runScript_(std::move(runScript)) {}

NetworkManager::Snapshot NetworkManager::snapshot() {
  std::shared_lock lock(cfg_.mutex());
  const auto& n = cfg_.Network;
  return Snapshot{n.Mode, n.LAN.Interface, n.Hotspot.SSID, n.WAN.Interface, n.WAN.Gateway, n.WAN.DNS, n.WAN.Type,
                  n.WAN.VLAN};
}

std::string NetworkManager::ssid(const std::string& mode, const std::string& configured) {
  if (mode == "bridge") return configured;
  auto text = readFile(paths_.HostapdConf);
  if (!text) return configured;
  for (auto line : splitLines(*text))
    if (line.starts_with("ssid=")) return std::string(line.substr(5));
  return configured;
}

Result<std::int64_t> NetworkManager::connectedClients(const std::string& mode, const std::string& lan) {
  if (mode == "bridge") {
    Result<std::string> text = fail("no lease files configured");
    for (const auto& path : paths_.LeaseFiles)
      if ((text = readFile(path))) break;
    if (!text) return fail(Error::wrap("read dhcp leases", text.error()));
    auto body = trimSpace(*text);
    if (body.empty()) return 0;
    std::int64_t count = 0;
    for (auto line : splitLines(body)) count += !trimSpace(line).empty();
    return count;
  }
  auto out = host::RunCmd(runner_, "iw", {"dev", lan, "station", "dump"}, host::kCommandTimeout);
  if (!out) return fail(Error::wrap("iw station dump", out.error()));
  std::int64_t count = 0;
  for (auto line : splitLines(*out)) count += line.starts_with("Station");
  return count;
}

std::int64_t NetworkManager::uniqueMACCount(const std::string& lan) {
  auto out = host::RunCmd(runner_, "ip", {"neigh", "show", "dev", lan}, host::kCommandTimeout);
  if (!out) return 0;
  std::set<std::string_view> macs;
  for (auto line : splitLines(trimSpace(*out))) {
    auto f = fields(line);
    for (std::size_t i = 1; i < f.size(); ++i)
      if (f[i - 1] == "lladdr") macs.insert(f[i]);
  }
  return static_cast<std::int64_t>(macs.size());
}

Result<std::int64_t> NetworkManager::GetConnectedClients() {
  auto s = snapshot();
  return connectedClients(s.mode, s.lanInterface);
}

Result<NetworkStatus> NetworkManager::GetStatus() {
  auto s = snapshot();
  NetworkStatus st;
  st.Mode = s.mode;
  st.SSID = ssid(s.mode, s.ssid);

  auto lan = probeInterface(s.lanInterface);
  st.LAN = LANStatus{s.lanInterface, lan.ip, lan.mac, lan.exists && lan.up ? "up" : "down"};

  st.WAN.Interface = s.wanInterface;
  st.WAN.IP = probeInterface(s.wanInterface).ip;
  st.WAN.Gateway = s.wanGateway;
  st.WAN.DNS = s.wanDNS;
  st.WAN.Type = s.wanType;
  st.WAN.VLAN = s.wanVLAN;
  if (s.wanType == "pppoe") {
    for (const char* name : {"pppoe-zovadido_wan", "ppp0"}) {
      auto ppp = probeInterface(name);
      if (!ppp.exists || !ppp.up) continue;
      st.WAN.PPPoEUp = true;
      st.WAN.Interface = name;
      st.WAN.IP = ppp.ip;
      break;
    }
  }

  auto clients = connectedClients(s.mode, s.lanInterface);
  if (clients) {
    st.ClientCount = *clients;
  } else {
    log::def().warn("network: failed to get client count", {{"error", clients.error()}});
  }
  st.UniqueMACCount = uniqueMACCount(s.lanInterface);
  return st;
}

Result<> NetworkManager::ApplyNetworkConfig() {
  log::def().info("network: applying network configuration");
  auto run = runScript_(paths_.SetupScript);
  if (!run.status)
    return fail(Error::withCause(
        "network setup failed: " + run.status.error().message() + " (output: " + run.output + ")",
        run.status.error()));
  log::def().info("network: configuration applied successfully");
  return {};
}

}  // namespace zz::traffic
