#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/db/database.h"
#include "core/inside_networks.h"
#include "host/exec.h"
#include "web/http.h"
#include "web/templates.h"
#include "web/validate.h"

namespace zz::web {

// The installation's script that applies the saved network settings to the host.
inline constexpr const char* kNetworkSetupScript = "/opt/zovadido/scripts/network-setup.sh";

// Whether the first-boot wizard is still pending: true unless the setting
// "first_boot_complete" reads as a true boolean ("1", "t", "true", ...). A database that
// cannot be read counts as pending.
bool IsFirstBoot(db::Database& db);

// What a SetupHandler is given besides its stores.
struct SetupOptions {
  // Runs on a thread of its own after a setup has been stored (may be empty).
  std::function<void()> onComplete;
  // Run without arguments after the settings are saved; tests point it elsewhere.
  std::string networkScript = kNetworkSetupScript;
  // The peers answered; empty: loopback and the configured LAN.
  InsideNetworks inside;
  // Where time-zone names are looked up.
  std::string zoneinfoDir = kZoneinfoDir;
};

// GET and POST /setup: the first-boot wizard. Unauthenticated, open only until setup has been
// completed once, and only to peers on the gateway's own side (403 to everyone else).
class SetupHandler {
 public:
  // Loads <baseDir>/web/templates/portal/base.html (the page layout) and
  // <baseDir>/web/templates/setup/*.html; failures are logged and leave the page unrenderable.
  SetupHandler(db::Database& db, Config& cfg, std::string baseDir, SetupOptions options = {},
               host::CommandRunner& runner = host::systemRunner());
  // Waits for a completion callback that is still running.
  ~SetupHandler();
  SetupHandler(const SetupHandler&) = delete;
  SetupHandler& operator=(const SetupHandler&) = delete;

  void SetupPage(Request& req, Response& res);
  void SaveSetup(Request& req, Response& res);

 private:
  void startCompletion();
  bool fromInside(const Request& req) const;

  db::Database& db_;
  Config& cfg_;
  const SetupOptions options_;
  host::CommandRunner& runner_;
  TemplateSet templates_;

  std::mutex threadsMu_;
  std::vector<std::thread> completionThreads_;  // guarded by threadsMu_
};

}  // namespace zz::web
