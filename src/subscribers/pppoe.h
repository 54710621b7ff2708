#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/db/database.h"
#include "core/db/records.h"
#include "core/error.h"
#include "host/background_loop.h"
#include "host/exec.h"
#include "host/supervisor.h"
#include "subscribers/vlan_pppoe.h"
#include "traffic/firewall.h"

namespace zz::subscribers {

// The market-speed detector as the PPPoE service talks to it.
class SpeedTestHandler {
 public:
  virtual ~SpeedTestHandler() = default;
  // sub carries the address just assigned.
  virtual void OnSubscriberConnect(const db::Subscriber& sub, const std::string& pppInterface) = 0;
  virtual void OnSubscriberDisconnect(const std::string& username) = 0;
  virtual Result<> Start() = 0;
  virtual void Stop() = 0;
};

// Where the service keeps its files and what it runs; tests point them elsewhere.
struct PPPoEPaths {
  std::string pppDir = "/etc/ppp";
  std::string scriptsDir = "/opt/zovadido/scripts";  // the installation's hook scripts
  std::string serverProgram = "pppoe-server";
  // Pauses before a server that ended by itself is started again.
  std::chrono::milliseconds minRestartDelay{1000};
  std::chrono::milliseconds maxRestartDelay{60000};
};

// Why a subscriber's name or password cannot go into the secrets file, or "" when it can:
// pppd reads the file as blank-separated words in double quotes with backslash escapes, so a
// quote, backslash, blank or control character would change what it reads.
std::string secretsTextProblem(std::string_view value);

// The gateway as a PPPoE access concentrator: the secrets file written from the active
// subscribers, pppoe-server kept running on the configured interface (and one per VLAN that
// asks for it), each link admitted and shaped while it is up, lapsed subscribers cut off.
class PPPoEService : public VLANPPPoE {
 public:
  PPPoEService(db::Database& db, Config& cfg, traffic::FirewallManager& fw,
               host::CommandRunner& runner = host::systemRunner(), PPPoEPaths paths = {});
  ~PPPoEService() override;
  PPPoEService(const PPPoEService&) = delete;
  PPPoEService& operator=(const PPPoEService&) = delete;

  Result<> Start();
  // Ends the servers and cuts every live link off (blocked, unshaped, marked offline).
  void Stop();
  // At process exit: ends the servers but leaves the links' records as they are, so the next
  // start finds the links that stayed up and carries them on.
  void Shutdown();
  bool IsRunning() const;
  Result<> Toggle(bool on);
  Result<> Restart();
  void SetSpeedTestDetector(SpeedTestHandler* detector) { speedtest_ = detector; }

  Result<> SyncChapSecrets();
  // Link events from the hook scripts. false when the event was refused (unknown or inactive
  // subscriber, address outside every pool); an error when the link is recorded but could not
  // be admitted or shaped (every step is still tried).
  Result<bool> HandleIPUp(const std::string& username, net::Ipv4 ip, const std::string& iface);
  void HandleIPDown(const std::string& username, const std::string& iface);

  Result<db::Subscriber> AddSubscriber(db::Subscriber sub);
  // Column name to value; only the columns an admin may change are accepted.
  using ColumnValues = std::vector<std::pair<std::string, db::Value>>;
  Result<> UpdateSubscriber(std::int64_t id, const ColumnValues& values);
  Result<> RemoveSubscriber(std::int64_t id);
  Result<> DisconnectSubscriber(std::int64_t id);
  void CheckExpired();
  void RecoverSessions();
  nlohmann::ordered_json GetStatus() const;
  Result<std::vector<db::Subscriber>> ListSubscribers();
  // Reshapes a live link; values of 0 or less leave that direction as it is.
  void SetSubscriberBandwidth(const std::string& iface, std::int64_t downKbps, std::int64_t upKbps);

  // Per-VLAN servers.
  Result<> StartVLANInstance(std::int64_t vlanID, const std::string& iface, const std::string& localIP,
                             const std::string& poolStart, const std::string& poolEnd) override;
  void StopVLANInstance(std::int64_t vlanID) override;
  nlohmann::json GetVLANInstances() const;

  // The columns UpdateSubscriber accepts.
  static bool IsUpdatableColumn(std::string_view column);

 private:
  struct Instance {
    std::int64_t vlanID = 0;
    std::string iface, localIP, poolStart, poolEnd;
    std::unique_ptr<host::SupervisedProcess> process;
  };

  void stop(bool endLinks);
  Result<> startServer();
  Result<> bringUp();
  void installHooks();
  Result<> syncChapSecretsLocked();
  std::string optionsText() const;
  std::unique_ptr<host::SupervisedProcess> makeServer(std::vector<std::string> args, std::string exitMessage,
                                                      std::int64_t vlanID);
  void disconnectSubscriber(const db::Subscriber& sub);
  // Logs each failure; the first one is returned.
  Result<> applyBandwidthShaping(const std::string& iface, std::int64_t downKbps, std::int64_t upKbps);
  void removeBandwidthShaping(const std::string& iface);
  void clearConnection(const std::string& where, const db::Params& params);
  // Blocks and unshapes the links of the rows matching liveWhere, then marks the rows
  // matching clearWhere offline.
  void cutLinks(const std::string& liveWhere, const std::string& clearWhere, const db::Params& params);
  std::string optionsPath(std::int64_t vlanID) const;
  // Ends an instance's server, its masquerade rule and its options file (caller holds mu_).
  void retireInstance(Instance& inst);
  bool inSomePool(net::Ipv4 ip) const;

  db::Database& db_;
  Config& cfg_;
  traffic::FirewallManager& fw_;
  SpeedTestHandler* speedtest_ = nullptr;
  host::ExecQueue exec_;
  const PPPoEPaths paths_;

  mutable std::shared_mutex mu_;  // the servers, the instances and the secrets file
  std::unique_ptr<host::SupervisedProcess> server_;  // guarded by mu_
  std::map<std::int64_t, Instance> vlanInstances_;    // guarded by mu_
  host::BackgroundLoop expiry_;
};

}  // namespace zz::subscribers
