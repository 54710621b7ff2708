// Drives one FirewallManager on the real host for the integration tests and benchmarks.
//
//   fw_driver [LAN WAN GATEWAY]      (default eth1 eth0 10.0.0.1)
//
// Reads one command per line on standard input and answers each with one line, "ok [result]"
// or "err <message>" (newlines in messages shown as \n):
//   init | cleanup | setah on|off | antihotspot on|off | isah
//   allow MAC [IP] | block MAC [IP] | isallowed MAC | list | flush IP
//   wg-add X | wg-del X | block-add X | block-del X
//   addcounter IP | usage IP | delcounter IP
//   dmz HOST | cleardmz | vlan-add IFACE GW | vlan-del IFACE
//   pppoe-allow IP | pppoe-block IP | subnet-add CIDR | subnet-del CIDR | wan-add IF | wan-del IF
//   st-init [A,B,...] | st-update [A,B,...] | st-add USER IP | st-del USER | st-read USER
//   st-reset USER | st-cleanup
//   time <command>   runs the command and answers "ok <microseconds>" (or its "err ...")
// Arguments are separated by single blanks; "-" stands for an empty argument.
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "traffic/firewall.h"

namespace {

using zz::traffic::FirewallManager;

std::string oneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur == "-" ? "" : cur);
  return out;
}

struct Answer {
  bool ok;
  std::string text;
};

template <typename T>
Answer from(const zz::Result<T>& r) {
  if (!r) return {false, r.error().message()};
  if constexpr (std::is_void_v<T>) {
    return {true, ""};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {true, *r ? "true" : "false"};
  } else if constexpr (std::is_arithmetic_v<T>) {
    return {true, std::to_string(*r)};
  } else {
    std::string joined;
    for (const auto& m : *r) joined += (joined.empty() ? "" : " ") + m;
    return {true, joined};
  }
}

Answer run(FirewallManager& fw, const std::vector<std::string>& w) {
  if (w.empty()) return {false, "empty command"};
  const std::string& verb = w[0];
  auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
  auto list = [&](std::size_t i) { return i < w.size() && !w[i].empty() ? split(w[i], ',') : std::vector<std::string>{}; };
  auto onOff = [&](std::size_t i) { return arg(i) == "on"; };

  if (verb == "init") return from(fw.Init());
  if (verb == "cleanup") return from(fw.Cleanup());
  if (verb == "setah") return fw.SetAntiHotspot(onOff(1)), Answer{true, ""};
  if (verb == "isah") return {true, fw.IsAntiHotspot() ? "true" : "false"};
  if (verb == "antihotspot") return from(fw.ApplyAntiHotspot(onOff(1)));
  if (verb == "allow") return from(fw.AllowClient(arg(1), arg(2)));
  if (verb == "block") return from(fw.BlockClient(arg(1), arg(2)));
  if (verb == "isallowed") return from(fw.IsAllowed(arg(1)));
  if (verb == "list") return from(fw.ListAllowedMACs());
  if (verb == "flush") return fw.FlushConntrack(arg(1)), Answer{true, ""};
  if (verb == "wg-add") return from(fw.AddWalledGardenIP(arg(1)));
  if (verb == "wg-del") return from(fw.RemoveWalledGardenIP(arg(1)));
  if (verb == "block-add") return from(fw.AddBlockedDomainIP(arg(1)));
  if (verb == "block-del") return from(fw.RemoveBlockedDomainIP(arg(1)));
  if (verb == "addcounter") return from(fw.AddDataCounter(arg(1)));
  if (verb == "usage") return from(fw.GetDataUsage(arg(1)));
  if (verb == "delcounter") return from(fw.RemoveDataCounter(arg(1)));
  if (verb == "dmz") return from(fw.SetDMZ(arg(1)));
  if (verb == "cleardmz") return from(fw.ClearDMZ());
  if (verb == "vlan-add") return from(fw.AddVLANRules(arg(1), arg(2)));
  if (verb == "vlan-del") return from(fw.RemoveVLANRules(arg(1)));
  if (verb == "pppoe-allow") return from(fw.AllowPPPoEClient(arg(1)));
  if (verb == "pppoe-block") return from(fw.BlockPPPoEClient(arg(1)));
  if (verb == "subnet-add") return from(fw.AddPPPoESubnet(arg(1)));
  if (verb == "subnet-del") return from(fw.RemovePPPoESubnet(arg(1)));
  if (verb == "wan-add") return from(fw.AddWANInterface(arg(1)));
  if (verb == "wan-del") return from(fw.RemoveWANInterface(arg(1)));
  if (verb == "st-init") return from(fw.InitSpeedTestSet(list(1)));
  if (verb == "st-update") return from(fw.UpdateSpeedTestServers(list(1)));
  if (verb == "st-add") return from(fw.AddSpeedTestCounter(arg(1), arg(2)));
  if (verb == "st-del") return from(fw.RemoveSpeedTestCounter(arg(1)));
  if (verb == "st-read") return from(fw.ReadSpeedTestCounter(arg(1)));
  if (verb == "st-reset") return from(fw.ResetSpeedTestCounter(arg(1)));
  if (verb == "st-cleanup") return fw.CleanupSpeedTest(), Answer{true, ""};
  if (verb == "time") {
    std::vector<std::string> rest(w.begin() + 1, w.end());
    auto start = std::chrono::steady_clock::now();
    Answer a = run(fw, rest);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    return a.ok ? Answer{true, std::to_string(us.count())} : a;
  }
  return {false, "unknown command " + verb};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1 && argc != 4) {
    std::cerr << "usage: fw_driver [LAN WAN GATEWAY]\n";
    return 2;
  }
  FirewallManager fw(argc == 4 ? argv[1] : "eth1", argc == 4 ? argv[2] : "eth0", argc == 4 ? argv[3] : "10.0.0.1");
  std::string line;
  while (std::getline(std::cin, line)) {
    Answer a = run(fw, split(line, ' '));
    if (a.ok) std::cout << (a.text.empty() ? "ok" : "ok " + oneLine(a.text)) << std::endl;
    else std::cout << "err " << oneLine(a.text) << std::endl;
  }
  return 0;
}
