#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/paths.h"
#include "host/exec.h"
#include "remote/tunnel_assignment.h"

namespace zz::remote {

inline constexpr const char* kTunnelInterface = "wg0";
inline constexpr const char* kTunnelAllowedIPs = kTunnelNetwork;
inline constexpr const char* kTunnelKeepalive = "25";

// The gateway's WireGuard key pair and the remote-access interface wg0. The private key never
// leaves its file under the key directory (0700, file 0600): `wg pubkey` reads it on standard
// input and `wg set` is given the file's path.
class WireGuardService {
 public:
  explicit WireGuardService(Config& cfg, host::CommandRunner& runner = host::systemRunner(),
                            std::string keyDir = paths::kWireGuardDir);

  // Makes the key pair when there is none, loads the public key and brings the tunnel up when
  // the configuration holds an assignment.
  Result<> Start();
  // Takes wg0 down when it is up; the keys stay.
  void Stop();

  // What the tunnel network must not cover (the LAN, VLANs, PPPoE pools, WAN); asked afresh
  // for every assignment, outside the configuration's lock. Without it nothing is checked.
  using NetworksFn = std::function<std::vector<traffic::LocalNetwork>()>;
  void SetNetworksInUse(NetworksFn fn);

  std::string PublicKey() const;  // empty until loaded
  bool IsRunning() const;

  // Saves a new assignment (empty endpoint or key keep the stored ones) and brings the tunnel
  // up with it. Values that are not a valid assignment are refused before anything is saved.
  Result<> AssignIP(const std::string& address, const std::string& endpoint, const std::string& serverKey);

  std::string privateKeyPath() const { return keyDir_ + "/private.key"; }
  std::string publicKeyPath() const { return keyDir_ + "/public.key"; }

 private:
  Result<> ensureKeys();
  Result<std::string> derivePublicKey(const std::string& privateKey);
  Result<> loadPublicKey();
  Result<> bringUp(const TunnelAssignment& a);
  void setRunning(bool running);

  // A valid assignment whose network is clear of the gateway's own.
  Result<TunnelAssignment> check(std::string_view address, std::string_view endpoint, std::string_view serverKey,
                                 const std::vector<traffic::LocalNetwork>& inUse) const;
  std::vector<traffic::LocalNetwork> networksInUse() const;

  Config& cfg_;
  host::CommandRunner& runner_;
  const std::string keyDir_;
  NetworksFn networks_;  // set before Start

  std::mutex opMu_;  // one key or interface change at a time (Start, AssignIP, Stop)
  mutable std::shared_mutex mu_;
  bool running_ = false;   // guarded by mu_
  std::string publicKey_;  // guarded by mu_
};

}  // namespace zz::remote
