#pragma once

#include <functional>
#include <string>

#include "core/config.h"
#include "core/db/database.h"
#include "host/exec.h"
#include "web/http.h"
#include "web/kept_answer.h"

namespace zz::traffic {
class FirewallManager;
class NetworkManager;
}  // namespace zz::traffic

namespace zz::web {

// The first IPv4 address of a domain, or "" when it does not resolve.
std::string resolveIPv4(const std::string& domain);

// Applies the saved game-port priority: the game_priority chain in the firewall's table,
// marking matching forwarded packets EF (DSCP 46), or no chain when it is off.
void ApplyPortPriority(Config& cfg, host::ExecQueue& queue);

// The dashboard's figures, the walled garden and blocked sites, game-port priority and the DMZ.
class FirewallOpsHandler {
 public:
  using Resolver = std::function<std::string(const std::string& domain)>;
  // firewall and network may be null (a gateway without them; their parts are skipped).
  FirewallOpsHandler(db::Database& db, Config& cfg, traffic::FirewallManager* firewall,
                     traffic::NetworkManager* network, host::CommandRunner& runner = host::systemRunner(),
                     Resolver resolve = resolveIPv4);

  void Dashboard(Request& req, Response& res);
  void ListWalledGarden(Request& req, Response& res);
  void AddWalledGarden(Request& req, Response& res);
  void DeleteWalledGarden(Request& req, Response& res);
  void ListSiteBlocks(Request& req, Response& res);
  void AddSiteBlock(Request& req, Response& res);
  void DeleteSiteBlock(Request& req, Response& res);
  void GetPortPriority(Request& req, Response& res);
  void UpdatePortPriority(Request& req, Response& res);
  void GetDMZ(Request& req, Response& res);
  void SetDMZ(Request& req, Response& res);

 private:
  template <typename Row>
  void list(Request& req, Response& res, KeptAnswer& kept, const char* what);
  template <typename Row>
  void add(Request& req, Response& res, bool garden);
  template <typename Row>
  void remove(Request& req, Response& res, bool garden);

  db::Database& db_;
  Config& cfg_;
  traffic::FirewallManager* firewall_;
  traffic::NetworkManager* network_;
  host::ExecQueue priorityQueue_;  // the game_priority chain's own
  const Resolver resolve_;
  KeptAnswer gardenAnswer_{db_};
  KeptAnswer blocksAnswer_{db_};
};

}  // namespace zz::web
