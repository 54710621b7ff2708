#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/error.h"
#include "core/paths.h"
#include "host/background_loop.h"
#include "host/http_client.h"
#include "host/probes.h"
#include "remote/health.h"

namespace zz::remote {

// The outcome of the heartbeats so far, as the system page shows it.
struct HeartbeatDiag {
  std::int64_t count = 0;  // heartbeats attempted
  bool ok = false;         // last outcome
  std::string message;     // last outcome's text

  nlohmann::ordered_json json() const { return {{"count", count}, {"ok", ok}, {"message", message}}; }
};

struct HeartbeatOptions {
  std::function<std::string()> wanIP = [] { return host::getWANIP(); };
  std::string machineIDFile = paths::kMachineIDFile;
  std::string systemMachineIDFile = paths::kSystemMachineIDFile;
  std::chrono::milliseconds period = std::chrono::minutes(3);
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// Reports this gateway to the cloud every three minutes; the answer may carry a tunnel
// assignment, which goes to the assign callback when it differs from the stored one or the
// tunnel is down.
class HeartbeatService {
 public:
  using AssignFn = std::function<Result<>(const std::string& address, const std::string& endpoint,
                                          const std::string& serverKey)>;
  using RunningFn = std::function<bool()>;
  using HealthFn = std::function<HealthSnapshot()>;

  HeartbeatService(Config& cfg, host::HttpClient& http, HeartbeatOptions options = {});
  ~HeartbeatService();

  void SetVersion(std::string version);
  void SetHardwareInfo(std::string model, std::string osVersion);
  void SetWireGuardPublicKey(std::string key);
  void SetWireGuardCallback(AssignFn assign, RunningFn running);
  void SetHealthFn(HealthFn fn);

  // Sends one heartbeat now and then one every period until Stop; nothing at all without a
  // cloud address.
  void StartHeartbeat();
  void Stop() noexcept;

  // One heartbeat on the caller's thread (the loop's step); a request in flight is given up
  // when `stop` is set.
  void SendHeartbeat(std::stop_token stop = {});

  remote::HeartbeatDiag HeartbeatDiag() const;

  // cloud.machineUuid, else this system's identity file, else /etc/machine-id, else a new
  // identity stored in the identity file for later heartbeats.
  std::string MachineID();

 private:
  nlohmann::ordered_json buildBody();
  void record(bool ok, std::string message);

  Config& cfg_;
  host::HttpClient& http_;
  const HeartbeatOptions options_;
  host::BackgroundLoop loop_;

  mutable std::shared_mutex mu_;
  std::string version_;       // guarded by mu_
  std::string hardware_;      // guarded by mu_
  std::string osVersion_;     // guarded by mu_
  std::string wgPublicKey_;   // guarded by mu_
  AssignFn onWgAssigned_;     // guarded by mu_
  RunningFn wgRunningFn_;     // guarded by mu_
  HealthFn healthFn_;         // guarded by mu_
  remote::HeartbeatDiag diag_;  // guarded by mu_
};

}  // namespace zz::remote
