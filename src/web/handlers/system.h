#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/db/database.h"
#include "core/paths.h"
#include "host/exec.h"
#include "web/http.h"

namespace zz::web {

// State of the remote-access tunnel as the system page shows it.
struct WireGuardInfo {
  bool Running = false;
  std::string PublicKey;
};

// Every host path the system handler reads or changes; tests point them at temporary files.
struct SystemPaths {
  std::string installDir = paths::kInstallDir;
  // Used when the handler has no database (its own path wins otherwise).
  std::string databaseFile = std::string(paths::kDataDir) + "/" + paths::kDatabaseFile;
  std::string uptimeFile = "/proc/uptime";
  std::string meminfoFile = "/proc/meminfo";
  std::string thermalFile = "/sys/class/thermal/thermal_zone0/temp";
};

// Largest restore upload the route should accept (the server drops longer bodies).
inline constexpr std::size_t kRestoreMaxBody = 50u << 20;

// Bounds on what a restore archive may unpack to.
struct RestoreLimits {
  std::int64_t maxEntries = 10'000;
  std::int64_t maxBytes = std::int64_t{1} << 30;
};

// The /api/system endpoints: facts about the machine, its log, reboot, backup and restore of
// the installation directory, and factory reset. Reboots run on a background thread once the
// handler has returned, after a short delay so the reply leaves first. The database, when
// given, goes into backups as a consistent copy and is replaced by restores on its live
// connection.
class SystemHandler {
 public:
  explicit SystemHandler(Config& cfg, db::Database* db = nullptr, host::CommandRunner& runner = host::systemRunner(),
                         SystemPaths paths = {});
  ~SystemHandler();
  SystemHandler(const SystemHandler&) = delete;
  SystemHandler& operator=(const SystemHandler&) = delete;

  void SystemInfo(Request& req, Response& res);
  void SystemLogs(Request& req, Response& res);
  void Reboot(Request& req, Response& res);
  void Backup(Request& req, Response& res);
  void Restore(Request& req, Response& res);
  void FactoryReset(Request& req, Response& res);

  // Optional providers; absent ones leave their fields out.
  void SetWireGuardInfo(std::function<WireGuardInfo()> fn);
  void SetHeartbeatDiag(std::function<nlohmann::json()> fn);

  // Pause between a reply and the reboot it announces (1 s by default).
  void SetRebootDelay(std::chrono::milliseconds delay) { rebootDelay_ = delay; }
  void SetRestoreLimits(RestoreLimits limits) { restoreLimits_ = limits; }
  // Blocks until every background reboot started so far has run.
  void WaitBackground();

 private:
  void rebootInBackground(std::string failureMessage);

  Config& cfg_;
  db::Database* db_;
  host::CommandRunner& runner_;
  SystemPaths paths_;
  std::chrono::milliseconds rebootDelay_{1000};
  RestoreLimits restoreLimits_;

  std::mutex fnMu_;
  std::function<WireGuardInfo()> wgInfoFn_;       // guarded by fnMu_
  std::function<nlohmann::json()> heartbeatFn_;   // guarded by fnMu_

  std::mutex bgMu_;
  std::condition_variable bgDone_;
  int bgRunning_ = 0;  // guarded by bgMu_
};

}  // namespace zz::web
