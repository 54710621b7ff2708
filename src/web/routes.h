#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/db/database.h"
#include "core/inside_networks.h"
#include "web/router.h"

namespace zz::hotspot {
class SessionManager;
}
namespace zz::subscribers {
class VLANService;
class RadiusService;
}
namespace zz::snmp {
class SNMPAgent;
}
namespace zz::maintenance {
class Updater;
}
namespace zz::traffic {
class FirewallManager;
class BandwidthManager;
class NetworkManager;
}  // namespace zz::traffic
namespace zz::subscribers {
class PPPoEService;
}

namespace zz::web {

class Hub;
class ChatService;
class ChatHandler;
class PortalPPPoE;
class WispPortalHandler;
class SetupHandler;
class SystemHandler;
class PlatformHandler;
class AdminAuthHandler;
class SubscriberHandler;
class ScheduleHandler;
class UpdateHandler;
class AdminOpsHandler;
class FirewallOpsHandler;
class SettingsHandler;
class VLANHandler;
class RadiusHandler;
class SNMPHandler;
class MetricsHandler;
class TokenEpochs;

// What the router's handlers are built over. Services this gateway does not run yet are left
// out; their routes join the table with them.
struct WispDeps {
  db::Database& DB;
  Config& Cfg;
  std::string BaseDir;
  hotspot::SessionManager* SessionMgr = nullptr;
  traffic::FirewallManager* Firewall = nullptr;
  traffic::BandwidthManager* Bandwidth = nullptr;
  traffic::NetworkManager* Network = nullptr;
  PortalPPPoE* PPPoE = nullptr;  // may be absent
  subscribers::PPPoEService* PPPoEServer = nullptr;  // the subscriber endpoints answer 503 without it
  // Names of the applied VLANs' interfaces (PPPoE-capable besides the LAN); may be empty.
  std::function<std::vector<std::string>()> VLANInterfaces;
  ChatService* Chat = nullptr;   // may be absent: the chat routes then answer 503
  Hub* LiveHub = nullptr;
  maintenance::Updater* Updater = nullptr;  // may be absent: the update routes then say so
  subscribers::VLANService* VLAN = nullptr;  // may be absent: the VLAN routes then answer 503
  subscribers::RadiusService* RADIUS = nullptr;  // may be absent: status says so, toggle answers 503
  snmp::SNMPAgent* SNMP = nullptr;  // may be absent: the switch then answers 503
  // The gateway's own side, the only peers the setup wizard answers; may be empty (loopback
  // and the configured LAN then).
  InsideNetworks Inside;
  std::string JWTSecret;
  bool DevMode = false;
};

// The router and the handlers it calls, which live as long as it does.
struct WispApp {
  WispApp();
  ~WispApp();
  WispApp(WispApp&&) noexcept;
  WispApp& operator=(WispApp&&) noexcept;

  std::unique_ptr<Router> router;
  std::unique_ptr<TokenEpochs> tokenEpochs;  // before the handlers and guards that use it
  std::unique_ptr<SetupHandler> setup;
  std::unique_ptr<SystemHandler> system;
  std::unique_ptr<PlatformHandler> platform;
  std::unique_ptr<AdminAuthHandler> admin;
  std::unique_ptr<WispPortalHandler> portal;
  std::unique_ptr<ChatHandler> chat;
  std::unique_ptr<SubscriberHandler> subscribers;
  std::unique_ptr<ScheduleHandler> schedules;
  std::unique_ptr<UpdateHandler> updates;
  std::unique_ptr<AdminOpsHandler> ops;
  std::unique_ptr<FirewallOpsHandler> firewallOps;
  std::unique_ptr<SettingsHandler> settings;
  std::unique_ptr<VLANHandler> vlans;
  std::unique_ptr<RadiusHandler> radius;
  std::unique_ptr<SNMPHandler> snmp;
  std::unique_ptr<MetricsHandler> metrics;
};

// Builds every route in its order. The caller adds MaxBodyMiddleware and the cross-origin
// layer, then serves it.
WispApp SetupRouter(const WispDeps& deps);

// The health check's fixed answer.
void Health(Request& req, Response& res);

}  // namespace zz::web
