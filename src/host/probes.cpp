/*
 * Gathers facts about the device from small text files, command output and the system's interface
 * list. The MAC lookup asks one command after the other and hands their output to one shared scan
 * for MAC-shaped fields. Board detection turns the model text into a SoC by way of a table, and
 * the board name is then looked up from that SoC in the same table. The overloads with fewer
 * arguments only fill in the system's runner, paths or interface. Failures come back as "" or
 * "unknown", except from DetectBoard, which returns the error.
 */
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

#include "core/address.h"
#include "core/log.h"
#include "core/text.h"

namespace zz::host {
namespace {

// The first MAC-shaped field of the lines that pass `keep`, canonical, or "".
template <typename Keep>
std::string firstMAC(std::string_view output, Keep&& keep) {
  // Each field of a kept line is tried as a MAC, so the column it stands in doesn't matter and
  // differing command layouts need no parsers of their own.
  for (auto line : text::splitLines(output)) {
    if (!keep(line)) continue;
    for (auto f : text::fields(line))
      if (auto mac = net::Mac::parse(f)) return mac->str();
  }
  return "";
}

// modelPart is searched for in the model text and gives soc; DetectBoardName later goes from soc
// back to name. Two rows with the same soc would therefore both get the first row's name.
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

std::string NormalizeMAC(const std::string& mac) {
  if (auto m = net::Mac::parse(mac)) return m->str();
  // Not a MAC: altered the same way all the same.
  std::string s(text::trimSpace(mac));
  // Characters outside a-z and '-' stay as they are: "ab-xyz" becomes "AB:XYZ".
  for (char& c : s) {
    if (c == '-') c = ':';
    else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool IsValidMAC(const std::string& mac) { return net::Mac::parse(mac).has_value(); }

std::string MACFromIP(CommandRunner& runner, const std::string& ip) {
  // Any entry with a link-layer address counts, stale ones included; incomplete and failed
  // entries carry none and fall through to arp.
  if (auto out = RunCmd(runner, "ip", {"neigh", "show", ip})) {
    // The command was already given the address to select by, so no line needs filtering here.
    std::string mac = firstMAC(*out, [](std::string_view) { return true; });
    if (!mac.empty()) return mac;
  }
  auto out = RunCmd(runner, "arp", {"-n", ip});
  if (!out) return "";
  // Only lines that contain the address text are searched, so a heading or an unrelated entry
  // without it can't supply the MAC.
  return firstMAC(*out, [&](std::string_view line) { return line.find(ip) != std::string_view::npos; });
}

std::string MACFromIP(const std::string& ip) { return MACFromIP(systemRunner(), ip); }

Result<BoardInfo> DetectBoard() { return DetectBoard(paths::kDeviceTreeModel, paths::kGPIOClassDir); }

Result<BoardInfo> DetectBoard(const std::string& modelFile, const std::string& gpioClassDir) {
  auto model = text::readFile(modelFile);
  if (!model) return fail(Error::wrap("read device-tree model", model.error()));

  BoardInfo info;
  // Device-tree strings end in a NUL byte, which would otherwise stay in the reported and logged
  // text. Trailing NULs and newlines are stripped in any mix; a model made of nothing else ends up
  // empty and matches no board.
  info.Model = *model;
  while (!info.Model.empty() && (info.Model.back() == '\0' || info.Model.back() == '\n')) info.Model.pop_back();
  info.SoC = "unknown";
  for (const auto& b : kBoards)
    if (info.Model.find(b.modelPart) != std::string::npos) {
      info.SoC = b.soc;
      break;
    }

  if (info.SoC == "H3" || info.SoC == "H618") {
    // gpiochip512 is tried before gpiochip0, so 512 wins where both exist. With neither, ChipBase
    // stays 0. The error_code form of exists doesn't throw, and a failed check counts as absent.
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
  // A SoC of "unknown" equals no row and falls through to the final return.
  for (const auto& b : kBoards)
    if (board->SoC == b.soc) return b.name;
  return "unknown";
}

std::string DetectOSVersion() { return DetectOSVersion(paths::kOpenWrtRelease); }

std::string DetectOSVersion(const std::string& releaseFile) {
  auto content = text::readFile(releaseFile);
  if (!content) return "";
  std::string release;  // a later line with the key wins
  for (auto line : text::splitLines(*content)) {
    // The key must fill the line from its start to the first '=', without blanks.
    // DISTRIB_RELEASE='1.2' yields 1.2 once the quotes are stripped, and the result reads
    // "ZovadiDo OS 1.2".
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != "DISTRIB_RELEASE") continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
    release = value;
  }
  return release.empty() ? "" : "ZovadiDo OS " + release;
}

std::string getWANIP() { return getWANIP("eth0"); }

std::string getWANIP(const std::string& interfaceName) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    // An interface entry may have no address at all, so the null test must come before the family
    // is read. Entries of other families are passed over, as the list holds one entry per address.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || interfaceName != a->ifa_name) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // The text is copied into found, so it outlives both buf and the list freed below.
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace zz::host
