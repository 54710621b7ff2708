/*
 * Serves a scrape in three steps: an empty configured token hides the endpoint, a wrong bearer
 * token gets 401, and only a match has the agent's snapshot and the process figures rendered into
 * the body.
 */
#include "web/handlers/metrics.h"

#include <shared_mutex>

#include "snmp/agent.h"
#include "snmp/prometheus.h"
#include "web/middleware.h"

namespace zz::web {

MetricsHandler::MetricsHandler(Config& cfg, const snmp::SNMPAgent* agent) : cfg_(cfg), agent_(agent) {}

void MetricsHandler::Metrics(Request& req, Response& res) {
  std::string token;
  {
    // The token is copied under the shared lock, so comparing and rendering run without holding
    // the configuration.
    std::shared_lock lock(cfg_.mutex());
    token = cfg_.Metrics.Token;
  }
  // Switched off, the endpoint looks like any path the gateway does not have.
  if (token.empty()) return res.text(404, "404 page not found");
  const std::string auth = req.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!auth.starts_with(kBearer) || !constantTimeEquals(std::string_view(auth).substr(kBearer.size()), token)) {
    res.headers.set("WWW-Authenticate", "Bearer");
    return res.text(401, "unauthorized");
  }
  // Stays null when no agent is running; otherwise this shared pointer keeps the snapshot alive
  // while it is rendered.
  std::shared_ptr<const snmp::MibSnapshot> snapshot;
  if (agent_ && agent_->IsRunning()) snapshot = agent_->snapshot();
  res.status = 200;
  res.headers.set("Content-Type", snmp::kPrometheusContentType);
  res.body = snmp::renderMetrics(snapshot.get(), snmp::readProcessFigures());
}

}  // namespace zz::web
