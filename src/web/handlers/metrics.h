#pragma once

#include "core/config.h"
#include "web/http.h"

namespace zz::snmp {
class SNMPAgent;
}

namespace zz::web {

// GET /metrics: the SNMP agent's current snapshot and the daemon's process figures in the
// Prometheus text format, for a scraper holding `metrics.token` (empty token: no endpoint).
class MetricsHandler {
 public:
  MetricsHandler(Config& cfg, const snmp::SNMPAgent* agent);
  void Metrics(Request& req, Response& res);

 private:
  Config& cfg_;
  const snmp::SNMPAgent* agent_;
};

}  // namespace zz::web
