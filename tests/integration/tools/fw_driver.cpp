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
#include <optional>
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

Answer failed(const std::string& context, const zz::Error& e) { return {false, zz::Error::wrap(context, e).message()}; }

// Arguments are text from the test: parsed here, once, a bad one answered with the parse
// error under the operation's name.
template <typename T, typename Use>
Answer withParsed(const std::string& context, const zz::Result<T>& value, Use&& use) {
  if (!value) return failed(context, value.error());
  return use(*value);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// allow/block MAC [IP], worded as the firewall's admission errors.
template <typename Op>
Answer admission(const std::string& op, const std::string& macText, const std::string& ipText, Op&& call) {
  auto mac = zz::net::Mac::parse(macText);
  if (!mac) return failed(op + " mac " + lower(macText), mac.error());
  std::optional<zz::net::Ipv4> ip;
  if (!ipText.empty()) {
    auto a = zz::net::Ipv4::parse(ipText);
    if (!a) return failed(op + " ip " + ipText, a.error());
    ip = *a;
  }
  return from(call(*mac, ip));
}

Answer run(FirewallManager& fw, const std::vector<std::string>& w) {
  if (w.empty()) return {false, "empty command"};
  const std::string& verb = w[0];
  auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
  // Speed-test servers that do not parse are left out, one by one.
  auto list = [&](std::size_t i) {
    std::vector<zz::net::Ipv4Range> out;
    if (i < w.size() && !w[i].empty())
      for (const auto& t : split(w[i], ','))
        if (auto r = zz::net::Ipv4Range::parse(t)) out.push_back(*r);
    return out;
  };
  using zz::net::Ipv4;
  using zz::net::Ipv4Range;
  using zz::net::Mac;
  auto ip = [&](std::size_t i) { return Ipv4::parse(arg(i)); };
  auto onOff = [&](std::size_t i) { return arg(i) == "on"; };

  if (verb == "init") return from(fw.Init());
  if (verb == "cleanup") return from(fw.Cleanup());
  if (verb == "setah") return fw.SetAntiHotspot(onOff(1)), Answer{true, ""};
  if (verb == "isah") return {true, fw.IsAntiHotspot() ? "true" : "false"};
  if (verb == "antihotspot") return from(fw.ApplyAntiHotspot(onOff(1)));
  if (verb == "allow")
    return admission("allow client", arg(1), arg(2), [&](const Mac& m, auto i) { return fw.AllowClient(m, i); });
  if (verb == "block")
    return admission("block client", arg(1), arg(2), [&](const Mac& m, auto i) { return fw.BlockClient(m, i); });
  if (verb == "isallowed")
    return withParsed(verb, Mac::parse(arg(1)), [&](const Mac& m) { return from(fw.IsAllowed(m)); });
  if (verb == "list") return from(fw.ListAllowedMACs());
  if (verb == "flush") return withParsed(verb, ip(1), [&](Ipv4 a) { return fw.FlushConntrack(a), Answer{true, ""}; });
  if (verb == "wg-add") return from(fw.AddWalledGardenIP(arg(1)));
  if (verb == "wg-del") return from(fw.RemoveWalledGardenIP(arg(1)));
  if (verb == "block-add") return from(fw.AddBlockedDomainIP(arg(1)));
  if (verb == "block-del") return from(fw.RemoveBlockedDomainIP(arg(1)));
  if (verb == "addcounter") return withParsed(verb, ip(1), [&](Ipv4 a) { return from(fw.AddDataCounter(a)); });
  if (verb == "usage") return withParsed(verb, ip(1), [&](Ipv4 a) { return from(fw.GetDataUsage(a)); });
  if (verb == "delcounter") return withParsed(verb, ip(1), [&](Ipv4 a) { return from(fw.RemoveDataCounter(a)); });
  if (verb == "dmz") return from(fw.SetDMZ(arg(1)));
  if (verb == "cleardmz") return from(fw.ClearDMZ());
  if (verb == "vlan-add") return withParsed(verb, ip(2), [&](Ipv4 a) { return from(fw.AddVLANRules(arg(1), a)); });
  if (verb == "vlan-del") return from(fw.RemoveVLANRules(arg(1)));
  if (verb == "pppoe-allow") return withParsed(verb, ip(1), [&](Ipv4 a) { return from(fw.AllowPPPoEClient(a)); });
  if (verb == "pppoe-block") return withParsed(verb, ip(1), [&](Ipv4 a) { return from(fw.BlockPPPoEClient(a)); });
  if (verb == "subnet-add")
    return withParsed(verb, Ipv4Range::parseCidr(arg(1)), [&](const Ipv4Range& s) { return from(fw.AddPPPoESubnet(s)); });
  if (verb == "subnet-del")
    return withParsed(verb, Ipv4Range::parseCidr(arg(1)),
                      [&](const Ipv4Range& s) { return from(fw.RemovePPPoESubnet(s)); });
  if (verb == "wan-add") return from(fw.AddWANInterface(arg(1)));
  if (verb == "wan-del") return from(fw.RemoveWANInterface(arg(1)));
  if (verb == "st-init") return from(fw.InitSpeedTestSet(list(1)));
  if (verb == "st-update") return from(fw.UpdateSpeedTestServers(list(1)));
  if (verb == "st-add") return withParsed(verb, ip(2), [&](Ipv4 a) { return from(fw.AddSpeedTestCounter(arg(1), a)); });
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
