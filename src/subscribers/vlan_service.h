#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/config.h"
#include "core/db/database.h"
#include "core/db/records.h"
#include "core/error.h"
#include "host/exec.h"
#include "hotspot/vlan_provider.h"
#include "subscribers/vlan_pppoe.h"
#include "traffic/bandwidth.h"
#include "traffic/firewall.h"

namespace zz::subscribers {

// True when either network contains the other's network address.
bool subnetsOverlap(const net::Ipv4Range& a, const net::Ipv4Range& b);

// 802.1Q VLANs on the LAN interface: validated rows in the database, and for every enabled
// one the kernel interface, its UCI network/DHCP/firewall sections, the captive-portal rules,
// a shaper of its own and optionally a PPPoE server. Host commands run through the service's
// own queue with their failures only logged, so applying and removing never fail.
//
// mu_ guards the applied table and is held for writing across every apply and remove; the
// lookups the session manager makes take it for reading and never call back out.
class VLANService : public hotspot::VLANProvider {
 public:
  VLANService(db::Database& db, Config& cfg, traffic::FirewallManager& firewall,
              traffic::BandwidthManager& bandwidth, host::CommandRunner& runner = host::systemRunner());
  ~VLANService() override;
  VLANService(const VLANService&) = delete;
  VLANService& operator=(const VLANService&) = delete;

  // Applies every enabled row; fails only when the rows cannot be read.
  Result<> Start();
  // Takes every applied VLAN off the host.
  void Stop();
  // nullptr: VLANs get no PPPoE server of their own.
  void SetPPPoEService(VLANPPPoE* pppoe);

  // The stored record (new row ID, time stamps), applied when enabled.
  Result<db::VLAN> CreateVLAN(db::VLAN vlan);
  // Replaces every column of the row; the old definition leaves the host first.
  Result<db::VLAN> UpdateVLAN(std::int64_t id, db::VLAN vlan);
  Result<> DeleteVLAN(std::int64_t id);
  // Ordered by tag.
  Result<std::vector<db::VLAN>> ListVLANs();
  Result<db::VLAN> GetVLAN(std::int64_t id);

  std::optional<db::VLAN> GetVLANForIP(const std::string& ip) override;
  traffic::BandwidthManager* GetActiveBandwidth(std::int64_t vlanID) override;
  // Kernel interface names of the applied VLANs, in no fixed order.
  std::vector<std::string> GetActiveVLANInterfaces();
  // The applied definitions, ordered by tag.
  std::vector<db::VLAN> GetActiveVLANs();

 private:
  struct ActiveVLAN {
    db::VLAN vlan;
    std::string ifName;
    traffic::BandwidthManager* bwManager = nullptr;  // owned by shapers_
  };

  Result<> validate(const db::VLAN& vlan, std::int64_t excludeID);
  // Caller holds mu_ for writing. False when the row's values could not be turned into
  // commands (then nothing ran).
  bool applyVLANLocked(const db::VLAN& vlan);
  Result<> removeVLANLocked(std::int64_t vlanID);

  db::Database& db_;
  Config& cfg_;
  traffic::FirewallManager& firewall_;
  traffic::BandwidthManager& bandwidth_;  // held for callers that want the main shaper
  host::CommandRunner& runner_;
  host::ExecQueue execQueue_;

  std::shared_mutex mu_;
  VLANPPPoE* pppoe_ = nullptr;                 // guarded by mu_
  std::map<std::int64_t, ActiveVLAN> active_;  // by tag; guarded by mu_
  // Every shaper ever built. The session manager holds the pointers GetActiveBandwidth hands
  // out only briefly and without our lock, so a removed VLAN's shaper (already cleaned up)
  // stays allocated until the service goes.
  std::vector<std::unique_ptr<traffic::BandwidthManager>> shapers_;  // guarded by mu_
};

}  // namespace zz::subscribers
