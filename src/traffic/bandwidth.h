#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/error.h"
#include "host/exec.h"

namespace zz::traffic {

// Per-client download and upload caps under a global cap, with tc.
//
// Download is shaped on the LAN device's egress: HTB root 1: with root class 1:1 and default
// class 1:99, one class 1:n per client with a CAKE leaf (fq_codel where CAKE is missing) and a
// u32 filter of priority n on the client's address. Upload is the same tree on an IFB device
// that receives everything arriving on the LAN device through an ingress mirred redirect.
// Download and upload class numbers are counted independently from 10, skip 99 and are
// reused last-in first-out. Rates are kbit/s.
//
// Every command runs through the shaper's own queue; mu_ guards only the client table, the
// counters and the free lists and is never held across a command.
class BandwidthManager {
 public:
  // The main shaper on the LAN interface, shaping upload through "ifb0". Values below 1 take
  // defaults: global down 100000, default down = global down, global up = global down, default
  // up 0 (no upload shaping).
  BandwidthManager(std::string lanInterface, std::int64_t globalDownKbps, std::int64_t globalUpKbps,
                   std::int64_t defaultUpKbps, std::int64_t defaultDownKbps,
                   host::CommandRunner& runner = host::systemRunner());

  BandwidthManager(const BandwidthManager&) = delete;
  BandwidthManager& operator=(const BandwidthManager&) = delete;

  // Builds the download tree (required) and, when default upload is above 0, the upload tree
  // (optional: its failure is only logged).
  Result<> Init();
  // Shapes one client; speeds below 1 take the defaults. A MAC that is already shaped is
  // re-shaped from scratch at the new speeds. Download-side failures are returned, upload-side
  // ones logged.
  Result<> AddClientShaping(const net::Mac& mac, net::Ipv4 ip, std::int64_t upKbps, std::int64_t downKbps);
  // Changes the HTB rates of a shaped client (its leaves keep their bandwidth).
  Result<> UpdateClientShaping(const net::Mac& mac, std::int64_t upKbps, std::int64_t downKbps);
  // Never fails; an unknown MAC is only logged.
  Result<> RemoveClientShaping(const net::Mac& mac);
  // Values below 1 keep the old ones (default down follows a new global down when not given).
  // Reshapes both trees and puts every shaped client on the new default speeds.
  void UpdateDefaults(std::int64_t globalDownKbps, std::int64_t globalUpKbps, std::int64_t defaultDownKbps,
                      std::int64_t defaultUpKbps);
  // Removes both trees, the ingress redirect and the IFB device; forgets every client. Never fails.
  Result<> Cleanup();

  std::int64_t GlobalDownKbps() const { return globalDownKbps_.load(); }
  std::int64_t DefaultDownKbps() const { return defaultDownKbps_.load(); }
  std::int64_t GlobalUpKbps() const { return globalUpKbps_.load(); }
  std::int64_t DefaultUpKbps() const { return defaultUpKbps_.load(); }
  bool UploadEnabled() const { return uploadEnabled_.load(); }
  const std::string& LanInterface() const { return lanInterface_; }
  const std::string& IFBDevice() const { return ifbDevice_; }

  // Shaped clients' class numbers (upload 0 when none), for status views and tests.
  struct ClientClasses {
    std::uint32_t classID = 0;
    std::uint32_t upClassID = 0;
    std::string ip;  // dotted text
  };
  std::optional<ClientClasses> Client(const net::Mac& mac) const;
  std::size_t ClientCount() const;

 private:
  friend std::unique_ptr<BandwidthManager> NewBandwidthManagerWithIFB(
      std::string device, std::int64_t globalDownKbps, std::int64_t globalUpKbps, std::int64_t defaultUpKbps,
      std::int64_t defaultDownKbps, std::string ifbDevice, host::CommandRunner& runner);

  BandwidthManager(std::string lanInterface, std::int64_t globalDownKbps, std::int64_t globalUpKbps,
                   std::int64_t defaultUpKbps, std::int64_t defaultDownKbps, std::string ifbDevice,
                   host::CommandRunner& runner);

  Result<> reshapeHTBTree(const std::string& device, const std::string& verb, std::int64_t rootKbps,
                          std::int64_t defaultKbps);
  Result<> initUploadShaping();
  // Deletes a removed client's filters, leaves and classes (errors ignored).
  void removeClientCommands(std::uint32_t classID, std::uint32_t upClassID);
  // Takes the client out of the table and returns its numbers to the free lists.
  std::optional<ClientClasses> releaseClientLocked(const net::Mac& mac);
  static std::uint32_t takeNumberLocked(std::uint32_t& next, std::vector<std::uint32_t>& free);

  const std::string lanInterface_;
  const std::string ifbDevice_;
  std::atomic<std::int64_t> globalDownKbps_;
  std::atomic<std::int64_t> defaultDownKbps_;
  std::atomic<std::int64_t> globalUpKbps_;
  std::atomic<std::int64_t> defaultUpKbps_;
  std::atomic<bool> uploadEnabled_{false};
  host::ExecQueue execQueue_;

  mutable std::mutex mu_;
  std::map<net::Mac, ClientClasses> clients_;     // guarded by mu_
  std::uint32_t nextClassID_ = 10;                 // guarded by mu_
  std::vector<std::uint32_t> freeClassIDs_;        // guarded by mu_
  std::uint32_t upNextClassID_ = 10;               // guarded by mu_
  std::vector<std::uint32_t> upFreeClassIDs_;      // guarded by mu_
};

// A shaper on another device (a VLAN interface) with an IFB device of its own.
std::unique_ptr<BandwidthManager> NewBandwidthManagerWithIFB(std::string device, std::int64_t globalDownKbps,
                                                             std::int64_t globalUpKbps, std::int64_t defaultUpKbps,
                                                             std::int64_t defaultDownKbps, std::string ifbDevice,
                                                             host::CommandRunner& runner = host::systemRunner());

}  // namespace zz::traffic
