#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/exec.h"

namespace zz::traffic {

// The nftables table this manager owns (family inet).
inline constexpr const char* kFirewallTable = "zovadido";
// Comment of the anti-tethering rule in `forward`.
inline constexpr const char* kAntiHotspotComment = "anti-hotspot: block tethered devices";

// Whether a failed nft command may be treated as done: the element or object was already
// there, or already gone. Absent errors are not ignorable.
bool nftIgnorableError(const Error* err);
template <typename T>
bool nftIgnorableError(const Result<T>& r) {
  return !r.has_value() && nftIgnorableError(&r.error());
}

// Input checks. nft joins its arguments and parses them as one command text, so every
// outside value must be checked before it goes into a command.
//
// Dotted-quad IPv4, each part 0-255 in plain decimal (no leading zeros: nft reads "010" as octal).
bool isIPv4(std::string_view s);
// a.b.c.d/n with n 0-32.
bool isIPv4CIDR(std::string_view s);
// What an interval set takes: an address, a CIDR block or a range "a.b.c.d-e.f.g.h".
bool isIPv4Element(std::string_view s);
// Six pairs of hex digits separated by ':' or '-'.
bool isMAC(std::string_view s);
// 1-15 characters of [A-Za-z0-9_.-], not starting with '-'.
bool isInterfaceName(std::string_view s);
// A username as it appears in nftables identifiers and comments: [A-Za-z0-9] kept, every other
// byte (including '_') written as '_' and two lower-case hex digits. "ann" -> "ann",
// "a.b" -> "a_2eb". Injective, so two users never share a counter.
std::string nftName(std::string_view username);

// Owns the nftables table `inet zovadido`: client admission by MAC and IP, captive-portal
// redirection, walled garden, blocked sites, masquerade, per-client byte counters, and the
// feature rules (anti-tethering, DMZ, VLAN portals, PPPoE, speed-test counters). Every command
// runs through the manager's own ExecQueue.
class FirewallManager {
 public:
  // An empty gateway address falls back to 10.0.0.1 (with a warning).
  FirewallManager(std::string lanInterface, std::string wanInterface, std::string gatewayIP,
                  host::CommandRunner& runner = host::systemRunner());

  // Builds the whole ruleset from scratch (the old table is deleted first).
  Result<> Init();
  // Takes effect at the next Init; an empty gateway keeps the current one.
  void UpdateInterfaces(std::string lanInterface, std::string wanInterface, std::string gatewayIP);
  // Only records whether Init installs the anti-tethering rule; see ApplyAntiHotspot.
  void SetAntiHotspot(bool on) { antiHotspot_ = on; }
  bool IsAntiHotspot() const { return antiHotspot_; }

  // Admission of hotspot clients. The MAC is stored lower-cased; an empty IP leaves
  // allowed_ips alone.
  Result<> AllowClient(const std::string& mac, const std::string& ip);
  Result<> BlockClient(const std::string& mac, const std::string& ip);
  Result<bool> IsAllowed(const std::string& mac);
  // The admitted MACs, lower-cased.
  Result<std::set<std::string>> ListAllowedMACs();
  void FlushConntrack(const std::string& ip);

  // Address, CIDR block or range.
  Result<> AddWalledGardenIP(const std::string& ip);
  Result<> RemoveWalledGardenIP(const std::string& ip);
  Result<> AddBlockedDomainIP(const std::string& ip);
  Result<> RemoveBlockedDomainIP(const std::string& ip);

  // Per-client byte counters (both directions); Add and Remove always succeed.
  Result<> AddDataCounter(const std::string& ip);
  Result<std::int64_t> GetDataUsage(const std::string& ip);
  // Every counted address with what GetDataUsage would give for it, from one listing; an
  // address absent from the map has no counters (GetDataUsage gives 0).
  Result<std::map<std::string, std::int64_t>> GetAllDataUsage();
  Result<> RemoveDataCounter(const std::string& ip);

  // Removes the table, but only if this manager built it. Always succeeds.
  Result<> Cleanup();

  // Run-time features. Only ApplyAntiHotspot, SetDMZ, InitSpeedTestSet, ReadSpeedTestCounter
  // and ResetSpeedTestCounter report failures; the others log and succeed.
  Result<> ApplyAntiHotspot(bool on);
  Result<> SetDMZ(const std::string& hostIP);
  Result<> ClearDMZ();
  Result<> AddVLANRules(const std::string& iface, const std::string& gatewayIP);
  Result<> RemoveVLANRules(const std::string& iface);
  Result<> AllowPPPoEClient(const std::string& ip);
  Result<> BlockPPPoEClient(const std::string& ip);
  Result<> AddPPPoESubnet(const std::string& subnet);
  Result<> RemovePPPoESubnet(const std::string& subnet);
  Result<> AddWANInterface(const std::string& name);
  Result<> RemoveWANInterface(const std::string& name);
  Result<> InitSpeedTestSet(const std::vector<std::string>& servers);
  Result<> UpdateSpeedTestServers(const std::vector<std::string>& servers);
  Result<> AddSpeedTestCounter(const std::string& username, const std::string& ip);
  Result<> RemoveSpeedTestCounter(const std::string& username);
  Result<std::uint64_t> ReadSpeedTestCounter(const std::string& username);
  Result<> ResetSpeedTestCounter(const std::string& username);
  void CleanupSpeedTest();

 private:
  struct Interfaces {
    std::string lan, wan, gateway;
  };
  Interfaces interfaces() const;

  Result<std::string> nft(std::vector<std::string> args);
  std::string nftIgnore(std::vector<std::string> args);
  // `nft -a list chain inet zovadido <chain>`.
  Result<std::string> listChain(const std::string& chain);
  // Deletes every rule of `chain` whose line in `listing` contains `tag` (errors ignored).
  void deleteByTag(const std::string& chain, const std::string& listing, std::string_view tag);
  void addServers(const std::vector<std::string>& servers);
  // One walled-garden or blocked-site element change.
  Result<> changeAddressList(std::string_view logMessage, std::string_view verb, std::string_view set,
                             std::string_view errorPrefix, const std::string& ip);

  // `what "value"` with the value quoted and escaped, for rejected inputs.
  static Error invalid(std::string_view what, std::string_view value);
  // Logs a rejected input of an operation that cannot fail.
  static void warnInvalid(std::string_view op, const Error& err);
  // "add rule inet zovadido <chain> ..." style argument vectors.
  static std::vector<std::string> tableArgs(std::initializer_list<std::string_view> verb, std::string_view object,
                                            std::initializer_list<std::string_view> rest = {});

  mutable std::mutex mu_;
  std::string lanInterface_;  // guarded by mu_
  std::string wanInterface_;  // guarded by mu_
  std::string gatewayIP_;     // guarded by mu_
  std::atomic<bool> antiHotspot_{true};
  std::atomic<bool> initialized_{false};
  host::ExecQueue queue_;
};

}  // namespace zz::traffic
