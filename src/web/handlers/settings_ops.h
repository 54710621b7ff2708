#pragma once

#include "core/config.h"
#include "core/db/database.h"
#include "web/http.h"

namespace zz::traffic {
class FirewallManager;
class BandwidthManager;
class NetworkManager;
}  // namespace zz::traffic

namespace zz::web {

// The dashboard's network configuration and general settings.
class SettingsHandler {
 public:
  // Any of the services may be null; their part is then skipped.
  SettingsHandler(db::Database& db, Config& cfg, traffic::NetworkManager* network, traffic::FirewallManager* firewall,
                  traffic::BandwidthManager* shaper)
      : db_(db), cfg_(cfg), network_(network), firewall_(firewall), shaper_(shaper) {}

  void GetNetwork(Request& req, Response& res);
  void ApplyNetwork(Request& req, Response& res);
  void GetSettings(Request& req, Response& res);
  void UpdateSettings(Request& req, Response& res);

 private:
  db::Database& db_;
  Config& cfg_;
  traffic::NetworkManager* network_;
  traffic::FirewallManager* firewall_;
  traffic::BandwidthManager* shaper_;
};

}  // namespace zz::web
