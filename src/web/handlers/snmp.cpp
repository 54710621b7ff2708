/*
 * Reports the SNMP agent's configuration and state and switches the agent on or off at run time.
 * The switch first stores the wanted state in the shared Config, so it outlasts a restart, and
 * then starts or stops the agent. Neither method calls the agent while holding the configuration
 * lock.
 */
#include "web/handlers/snmp.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "snmp/agent.h"
#include "web/json_body.h"

namespace zz::web {

SNMPHandler::SNMPHandler(Config& cfg, snmp::SNMPAgent* agent) : cfg_(cfg), agent_(agent) {}

void SNMPHandler::SNMPStatus(Request&, Response& res) {
  nlohmann::ordered_json out;
  {
    std::shared_lock lock(cfg_.mutex());
    out["enabled"] = cfg_.SNMP.Enabled;
    // Reserves the key's place in the ordered output; the real value is filled in after the lock
    // is released.
    out["running"] = false;
    out["port"] = cfg_.SNMP.Port;
    out["community"] = cfg_.SNMP.Community;
  }
  // Outside the configuration lock: the agent takes it too.
  out["running"] = agent_ != nullptr && agent_->IsRunning();
  writeJSON(res, 200, out);
}

void SNMPHandler::SNMPToggle(Request& req, Response& res) {
  if (!agent_) return writeError(res, 503, "SNMP not available");
  // "enabled" must be given: a body without it is not taken as "switch off".
  JsonBody body(req);
  const auto enabled = body.flag("enabled");
  if (!body.ok() || !enabled) return writeError(res, 400, "invalid request");
  {
    // Ends before Start or Stop is called: the agent takes this lock itself, and holding it here
    // would deadlock.
    std::scoped_lock lock(cfg_.mutex());
    cfg_.SNMP.Enabled = *enabled;
    if (auto saved = cfg_.SaveLocked(); !saved) {
      log::def().error("admin: failed to save SNMP config", {{"error", saved.error()}});
      return writeError(res, 500, "failed to save config");
    }
  }
  if (*enabled) {
    if (auto started = agent_->Start(); !started) return writeError(res, 500, started.error().message());
  } else {
    agent_->Stop();
  }
  writeSuccess(res);
}

}  // namespace zz::web
