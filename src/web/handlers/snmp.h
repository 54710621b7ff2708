#pragma once

#include "core/config.h"
#include "web/http.h"

namespace zz::snmp {
class SNMPAgent;
}

namespace zz::web {

// /api/admin/snmp: the agent's state and its run-time switch.
class SNMPHandler {
 public:
  // agent may be absent: the switch then answers 503.
  SNMPHandler(Config& cfg, snmp::SNMPAgent* agent);

  void SNMPStatus(Request& req, Response& res);
  void SNMPToggle(Request& req, Response& res);

 private:
  Config& cfg_;
  snmp::SNMPAgent* agent_;
};

}  // namespace zz::web
