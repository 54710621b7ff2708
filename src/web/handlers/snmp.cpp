#include "web/handlers/snmp.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "snmp/agent.h"
#include "web/handlers/service_switch.h"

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
  switchService(req, res, cfg_, cfg_.SNMP.Enabled, "SNMP", [this] { return agent_->Start(); },
                [this] { agent_->Stop(); });
}

}  // namespace zz::web
