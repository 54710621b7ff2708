#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/address.h"
#include "core/error.h"
#include "host/exec.h"
#include "traffic/input_policy.h"

namespace zz::traffic {

// The nftables table this manager owns (family inet).
inline constexpr const char* kFirewallTable = "zovadido";
// Comment of the anti-tethering rule in `forward`.
inline constexpr const char* kAntiHotspotComment = "anti-hotspot: block tethered devices";

// nft prints "Error: Could not process rule: <reason>" before every error the kernel returns
// (a missing element, out of memory, busy), so that prefix says nothing about what happened.
// Only these two outcomes of nft itself having run count as done:
//   nftNotFound: the element, set or table is absent ("No such file or directory"), so a
//                delete has nothing left to remove;
//   nftExists:   the element is already there ("File exists"), so an add has nothing to add.
// Absent errors are neither.
bool nftNotFound(const Error* err);
bool nftExists(const Error* err);
template <typename T>
bool nftNotFound(const Result<T>& r) {
  return !r.has_value() && nftNotFound(&r.error());
}
template <typename T>
bool nftExists(const Result<T>& r) {
  return !r.has_value() && nftExists(&r.error());
}

// What the admission sets hold, as listed by ListAdmitted.
struct AdmittedSets {
  std::set<std::string> macs;                           // allowed_macs: every admitted MAC, lower case
  std::set<std::pair<std::string, net::Ipv4>> clients;  // allowed_clients: MAC . IPv4 pairs
  std::set<std::string> macsNoIP;                       // allowed_macs_noip: admitted without an address
  std::set<net::Ipv4> addresses;                        // allowed_ips: connected PPPoE subscribers
};

// nft joins its arguments and parses them as one command text, so every outside value must be
// checked before it goes into a command: addresses arrive as net:: values (parsed where the
// text came in), interface names are checked here.
//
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
  // What Init lets in from the WAN side (default: nothing but answers); takes effect at the
  // next Init.
  void SetInputPolicy(InputPolicy policy);

  // Admission of hotspot clients as the pair MAC + IP: the MAC goes into allowed_macs (the
  // anti-tethering rules key on it), the pair into allowed_clients, which is what lets the
  // client out and past the portal. A client without an address is admitted by its MAC
  // alone (allowed_macs_noip). MACs are stored lower-cased.
  Result<> AllowClient(const net::Mac& mac, const std::optional<net::Ipv4>& ip);
  // Removes the pair (or the address-less admission), then the MAC; an element that is not
  // there counts as removed, any other failure is returned.
  Result<> BlockClient(const net::Mac& mac, const std::optional<net::Ipv4>& ip);
  Result<bool> IsAllowed(const net::Mac& mac);
  // The admitted MACs as text, lower-cased.
  Result<std::set<std::string>> ListAllowedMACs();
  // Every admission set at once (four listings).
  Result<AdmittedSets> ListAdmitted();
  // Single removals for the reconciliation, with BlockClient's rule: absent counts as removed.
  Result<> RemoveAllowedMAC(const net::Mac& mac);
  Result<> RemoveAllowedPair(const net::Mac& mac, net::Ipv4 ip);
  Result<> RemoveAllowedMACNoIP(const net::Mac& mac);
  Result<> RemovePPPoEAddress(net::Ipv4 ip);
  void FlushConntrack(net::Ipv4 ip);

  // Walled garden and blocked sites: an address, a block or a range.
  Result<> AddWalledGardenIP(const net::Ipv4Range& ip);
  Result<> RemoveWalledGardenIP(const net::Ipv4Range& ip);
  Result<> AddBlockedDomainIP(const net::Ipv4Range& ip);
  Result<> RemoveBlockedDomainIP(const net::Ipv4Range& ip);
  // The same for text from a row or a request: parsed here, once. A text that is not an
  // address or range fails as "<operation> ip <text>: invalid IPv4 address or range "<text>"".
  Result<> AddWalledGardenIP(std::string_view text);
  Result<> RemoveWalledGardenIP(std::string_view text);
  Result<> AddBlockedDomainIP(std::string_view text);
  Result<> RemoveBlockedDomainIP(std::string_view text);

  // Per-client byte counters (both directions); Add and Remove always succeed.
  Result<> AddDataCounter(net::Ipv4 ip);
  Result<std::int64_t> GetDataUsage(net::Ipv4 ip);
  // Every counted address with what GetDataUsage would give for it, from one listing; an
  // address absent from the map has no counters (GetDataUsage gives 0).
  Result<std::map<net::Ipv4, std::int64_t>> GetAllDataUsage();
  Result<> RemoveDataCounter(net::Ipv4 ip);

  // Removes the table, but only if this manager built it. Always succeeds.
  Result<> Cleanup();

  // Run-time features. Only ApplyAntiHotspot, SetDMZ, AllowPPPoEClient, InitSpeedTestSet,
  // ReadSpeedTestCounter and ResetSpeedTestCounter report failures; the others log and succeed.
  Result<> ApplyAntiHotspot(bool on);
  Result<> SetDMZ(net::Ipv4 host);
  // For the saved setting's text: parsed here, once ("set DMZ to <text>: invalid IPv4 address ...").
  Result<> SetDMZ(std::string_view text);
  Result<> ClearDMZ();
  Result<> AddVLANRules(const std::string& iface, net::Ipv4 gateway);
  Result<> RemoveVLANRules(const std::string& iface);
  Result<> AllowPPPoEClient(net::Ipv4 ip);
  Result<> BlockPPPoEClient(net::Ipv4 ip);
  // A pool's block (net::Ipv4Range::parseCidr).
  Result<> AddPPPoESubnet(const net::Ipv4Range& subnet);
  Result<> RemovePPPoESubnet(const net::Ipv4Range& subnet);
  Result<> AddWANInterface(const std::string& name);
  Result<> RemoveWANInterface(const std::string& name);
  Result<> InitSpeedTestSet(const std::vector<net::Ipv4Range>& servers);
  Result<> UpdateSpeedTestServers(const std::vector<net::Ipv4Range>& servers);
  Result<> AddSpeedTestCounter(const std::string& username, net::Ipv4 ip);
  Result<> RemoveSpeedTestCounter(const std::string& username);
  Result<std::uint64_t> ReadSpeedTestCounter(const std::string& username);
  // Every speed-test counter in one listing: byte counts by SpeedTestCounterName.
  Result<std::map<std::string, std::uint64_t>> ReadSpeedTestCounters();
  static std::string SpeedTestCounterName(std::string_view username);
  Result<> ResetSpeedTestCounter(const std::string& username);
  void CleanupSpeedTest();

 private:
  struct Interfaces {
    std::string lan, wan, gateway;
  };
  Interfaces interfaces() const;
  InputPolicy inputPolicy() const;

  Result<std::string> nft(std::vector<std::string> args);
  std::string nftIgnore(std::vector<std::string> args);
  // `nft -a list chain inet zovadido <chain>`.
  Result<std::string> listChain(const std::string& chain);
  // Deletes every rule of `chain` whose line in `listing` contains `tag` (errors ignored).
  void deleteByTag(const std::string& chain, const std::string& listing, std::string_view tag);
  void addServers(const std::vector<net::Ipv4Range>& servers);
  // One walled-garden or blocked-site element change.
  Result<> changeAddressList(std::string_view logMessage, std::string_view verb, std::string_view set,
                             std::string_view errorPrefix, const net::Ipv4Range& ip);

  // `nft delete element inet zovadido <set> { element }`, absent counting as done; the
  // failure is wrapped as "<context>: %w".
  Result<> removeElement(std::string_view set, const std::string& element, const std::string& context);
  Result<std::string> listSet(std::string_view set);

  // The anti-tethering rule after "add rule inet zovadido forward", for one address family.
  static std::vector<std::string> antiHotspotRule(bool ipv6);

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
  InputPolicy inputPolicy_;   // guarded by mu_
  std::atomic<bool> antiHotspot_{true};
  std::atomic<bool> initialized_{false};
  host::ExecQueue queue_;
};

}  // namespace zz::traffic
