#include "host/probes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "host/errno_text.h"

namespace zz::host {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Exactly xx?xx?xx?xx?xx?xx with each ? one of ':' and '-'.
bool macShaped(std::string_view s) {
  if (s.size() != 17) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i % 3 == 2) {
      if (s[i] != ':' && s[i] != '-') return false;
    } else if (!isHex(s[i])) {
      return false;
    }
  }
  return true;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename F>
void forEachLine(std::string_view text, F&& f) {
  while (true) {
    std::size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// The first MAC-shaped field of the lines that pass `keep`, canonical, or "".
template <typename Keep>
std::string firstMAC(std::string_view output, Keep&& keep) {
  std::string found;
  forEachLine(output, [&](std::string_view line) {
    if (!found.empty() || !keep(line)) return;
    for (auto f : fields(line))
      if (macShaped(f)) {
        found = NormalizeMAC(std::string(f));
        return;
      }
  });
  return found;
}

// Whole-file read with the error worded like "open /path: no such file or directory".
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (n < 0) return fail("read " + path + ": " + errnoText(err));
    return data;
  }
}

struct Board {
  const char* modelPart;
  const char* soc;
  const char* name;
};
// Matched in order; the first board whose text the model contains wins.
constexpr Board kBoards[] = {
    {"Orange Pi One", "H3", "orangepione"},
    {"Orange Pi Zero 3", "H618", "orangepizero3"},
    {"Raspberry Pi", "BCM", "rpi"},
};

}  // namespace

std::string NormalizeMAC(const std::string& text) {
  std::string s(trimSpace(text));
  for (char& c : s) {
    if (c == '-') c = ':';
    else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool IsValidMAC(const std::string& text) { return macShaped(trimSpace(text)); }

std::string MACFromIP(CommandRunner& runner, const std::string& ip) {
  // Any entry with a link-layer address counts, stale ones included; incomplete and failed
  // entries carry none and fall through to arp.
  if (auto out = RunCmd(runner, "ip", {"neigh", "show", ip})) {
    std::string mac = firstMAC(*out, [](std::string_view) { return true; });
    if (!mac.empty()) return mac;
  }
  auto out = RunCmd(runner, "arp", {"-n", ip});
  if (!out) return "";
  return firstMAC(*out, [&](std::string_view line) { return line.find(ip) != std::string_view::npos; });
}

std::string MACFromIP(const std::string& ip) { return MACFromIP(systemRunner(), ip); }

Result<BoardInfo> DetectBoard() { return DetectBoard(paths::kDeviceTreeModel, paths::kGPIOClassDir); }

Result<BoardInfo> DetectBoard(const std::string& modelFile, const std::string& gpioClassDir) {
  auto text = readFile(modelFile);
  if (!text) return fail(Error::wrap("read device-tree model", text.error()));

  BoardInfo info;
  info.Model = *text;
  while (!info.Model.empty() && (info.Model.back() == '\0' || info.Model.back() == '\n')) info.Model.pop_back();
  info.SoC = "unknown";
  for (const auto& b : kBoards)
    if (info.Model.find(b.modelPart) != std::string::npos) {
      info.SoC = b.soc;
      break;
    }

  if (info.SoC == "H3" || info.SoC == "H618") {
    for (int base : {512, 0}) {
      std::error_code ec;
      if (std::filesystem::exists(gpioClassDir + "/gpiochip" + std::to_string(base), ec)) {
        info.ChipBase = base;
        break;
      }
    }
  }

  log::def().info("gpio: board detected", {{"model", info.Model}, {"soc", info.SoC}, {"chipBase", info.ChipBase}});
  return info;
}

std::string DetectBoardName() { return DetectBoardName(paths::kDeviceTreeModel, paths::kGPIOClassDir); }

std::string DetectBoardName(const std::string& modelFile, const std::string& gpioClassDir) {
  auto board = DetectBoard(modelFile, gpioClassDir);
  if (!board) {
    log::def().warn("updater: board detection failed, using unknown", {{"error", board.error()}});
    return "unknown";
  }
  for (const auto& b : kBoards)
    if (board->SoC == b.soc) return b.name;
  return "unknown";
}

std::string DetectOSVersion() { return DetectOSVersion(paths::kOpenWrtRelease); }

std::string DetectOSVersion(const std::string& releaseFile) {
  auto text = readFile(releaseFile);
  if (!text) return "";
  std::string release;  // a later line with the key wins
  forEachLine(*text, [&](std::string_view line) {
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != "DISTRIB_RELEASE") return;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
    release = value;
  });
  return release.empty() ? "" : "ZovadiDo OS " + release;
}

std::string getWANIP() { return getWANIP("eth0"); }

std::string getWANIP(const std::string& interfaceName) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || interfaceName != a->ifa_name) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace zz::host
