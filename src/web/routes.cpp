/*
 * Builds the route table and the handler objects behind it. SetupRouter stores the handlers in a
 * WispApp and binds their member functions to routes, which hold raw pointers to them, so the
 * WispApp must live as long as its router serves requests. Registration order is precedence, since
 * the router takes the first match. Routes in a token group are guarded before their body is read;
 * those registered directly on the root router get no guard. When the setup wizard completes, a
 * callback advances the admin token epoch and restarts the firewall and shaper.
 */
#include "web/routes.h"

#include <filesystem>
#include <shared_mutex>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "traffic/bandwidth.h"
#include "traffic/firewall.h"
#include "web/handlers/accounts.h"
#include "web/handlers/admin_ops.h"
#include "web/handlers/chat.h"
#include "web/handlers/firewall_ops.h"
#include "web/handlers/metrics.h"
#include "web/handlers/platform.h"
#include "web/handlers/portal.h"
#include "web/handlers/schedules.h"
#include "web/handlers/updates.h"
#include "web/handlers/radius.h"
#include "web/handlers/settings_ops.h"
#include "web/handlers/setup.h"
#include "web/handlers/subscribers.h"
#include "web/handlers/snmp.h"
#include "web/handlers/system.h"
#include "web/handlers/vlans.h"
#include "web/hub.h"
#include "web/middleware.h"
#include "web/static_files.h"
#include "web/token_epochs.h"

namespace zz::web {

namespace {

// 50 MiB, or 52,428,800 bytes. It takes effect only because the restore route sits in a group with
// guards: Router::match cuts the limit of an unguarded route to 8 KiB.
constexpr std::size_t kRestoreBodyLimit = 50u << 20;  // the restore's own limit

// After the wizard: the firewall and the shaper start again on the interfaces just chosen.
void reinitialiseTraffic(const WispDeps& deps) {
  auto& logger = log::def();
  logger.info("post-setup: reinitializing firewall and bandwidth with new config");
  // Firewall and Bandwidth may each be null and are then skipped. Without a firewall the port
  // priority is not applied either, as that call sits inside this block.
  if (deps.Firewall) {
    // Cleanup comes before UpdateInterfaces, while the firewall object still has its earlier
    // interface names. A failure here or in a later step is logged and the sequence goes on, so
    // the caller learns of it only from the log.
    if (auto r = deps.Firewall->Cleanup(); !r) logger.warn("post-setup: firewall cleanup", {{"error", r.error()}});
    std::string lan, wan, gateway;
    {
      // The three values are copied under one shared lock, so they belong to the same state of the
      // config. The block ends the lock before the firewall calls, which therefore do not hold up
      // a config writer.
      std::shared_lock lock(deps.Cfg.mutex());
      lan = deps.Cfg.Network.LAN.Interface;
      wan = deps.Cfg.Network.WAN.Interface;
      gateway = deps.Cfg.Network.LAN.IP;
    }
    deps.Firewall->UpdateInterfaces(lan, wan, gateway);
    if (auto r = deps.Firewall->Init(); !r) logger.warn("post-setup: firewall reinit", {{"error", r.error()}});
    // The new table has no game_priority chain: the operator's choice goes back in.
    host::ExecQueue queue;
    ApplyPortPriority(deps.Cfg, queue);
  }
  if (deps.Bandwidth) {
    if (auto r = deps.Bandwidth->Cleanup(); !r) logger.warn("post-setup: bandwidth cleanup", {{"error", r.error()}});
    if (auto r = deps.Bandwidth->Init(); !r) logger.warn("post-setup: bandwidth reinit", {{"error", r.error()}});
  }
}

// Turns a member function into a Handler. The lambda copies the raw pointer h and does not own the
// object, so h must outlive the routes made from it. For the handlers below WispApp sees to that.
template <class H>
Handler bind(H* h, void (H::*fn)(Request&, Response&)) {
  return [h, fn](Request& req, Response& res) { (h->*fn)(req, res); };
}

}  // namespace

// Defaulted in this file, where the handler types are complete, as deleting them needs. A move
// passes on ownership of the heap objects without relocating them, so pointers held by routes stay
// valid.
WispApp::WispApp() = default;
WispApp::~WispApp() = default;
WispApp::WispApp(WispApp&&) noexcept = default;
WispApp& WispApp::operator=(WispApp&&) noexcept = default;

// A fixed answer that reads neither the request nor any shared state, which is what allows its
// route to be nonBlocking. It shows that requests are being served and says nothing about the
// database or the firewall.
void Health(Request&, Response& res) {
  res.status = 200;
  res.headers.set("Content-Type", "application/json");
  res.body = R"({"status":"ok","product":"zazozozuro"})";
}

// Creates the handlers first and registers routes second, because bind takes their addresses.
// Optional services in deps change the table: without LiveHub, for example, neither websocket
// route exists and both paths fall through to later routes or a 404.
WispApp SetupRouter(const WispDeps& deps) {
  WispApp app;
  app.router = std::make_unique<Router>();
  Router& r = *app.router;

  // Created ahead of the handlers because its raw pointer goes into the setup callback, the admin
  // handler, the token guard and the admin websocket route. All of these check or advance the same
  // epochs, so a second instance must not be made for one of them.
  app.tokenEpochs = std::make_unique<TokenEpochs>(deps.DB);
  TokenEpochs* epochs = app.tokenEpochs.get();
  // Admin websockets checked their token once, at the upgrade: a revoked token ends them too.
  if (Hub* hub = deps.LiveHub) epochs->onAdvance([hub](const std::string&) { hub->CloseAdminSockets(); });
  // The callback captures deps by value, so it does not depend on the caller's object still
  // existing when the wizard finishes. The epoch is advanced first; if that fails the error is
  // logged and the traffic restart still runs.
  app.setup = std::make_unique<SetupHandler>(
      deps.DB, deps.Cfg, deps.BaseDir,
      SetupOptions{.onComplete =
                       [deps, epochs] {
                         // The wizard set the password: tokens from a bootstrap login end with the old one.
                         if (auto r = epochs->advance("admin"); !r)
                           log::def().error("setup: failed to end earlier tokens", {{"error", r.error()}});
                         reinitialiseTraffic(deps);
                       },
                   .inside = deps.Inside});
  app.platform = std::make_unique<PlatformHandler>(deps.Cfg);
  app.system = std::make_unique<SystemHandler>(deps.Cfg, &deps.DB);
  app.admin = std::make_unique<AdminAuthHandler>(deps.DB, deps.Cfg, epochs);
  app.chat = std::make_unique<ChatHandler>(deps.Chat);
  app.schedules = std::make_unique<ScheduleHandler>(deps.DB);
  app.updates = std::make_unique<UpdateHandler>(deps.Updater);
  app.ops = std::make_unique<AdminOpsHandler>(deps.DB, deps.SessionMgr);
  app.firewallOps = std::make_unique<FirewallOpsHandler>(deps.DB, deps.Cfg, deps.Firewall, deps.Network);
  app.settings = std::make_unique<SettingsHandler>(deps.DB, deps.Cfg, deps.Network, deps.Firewall, deps.Bandwidth);
  app.subscribers =
      std::make_unique<SubscriberHandler>(deps.PPPoEServer, deps.Cfg, deps.JWTSecret, deps.VLANInterfaces);
  app.vlans = std::make_unique<VLANHandler>(deps.VLAN);
  app.radius = std::make_unique<RadiusHandler>(deps.RADIUS, deps.DB, deps.Cfg);
  app.snmp = std::make_unique<SNMPHandler>(deps.Cfg, deps.SNMP);
  app.metrics = std::make_unique<MetricsHandler>(deps.Cfg, deps.SNMP);
  app.portal = std::make_unique<WispPortalHandler>(deps.DB, deps.SessionMgr, deps.PPPoE, deps.Cfg, deps.LiveHub,
                                                   deps.BaseDir);

  // The token is checked as soon as a request's header is in, before its body is read.
  const GroupOptions tokenGroup{.guards = {AuthGuard(deps.JWTSecret, epochs)}};
  // Outbound calls, host commands and bcrypt take from milliseconds to seconds.
  constexpr RouteOptions slow{.slow = true};
  // Lists kept in memory between writes (KeptAnswer) are answered on the I/O thread.
  constexpr RouteOptions loopFirst{.loopFirst = true};
  const Middleware client = ClientIdentify(deps.DevMode);

  SetupHandler* setup = app.setup.get();
  r.handle("GET", "/setup", bind(setup, &SetupHandler::SetupPage));
  r.handle("POST", "/setup", bind(setup, &SetupHandler::SaveSetup), slow);

  Router& platform = r.group("/api/platform");
  platform.handle("POST", "/ssh", bind(app.platform.get(), &PlatformHandler::SSHToggle), slow);
  platform.handle("GET", "/ssh", bind(app.platform.get(), &PlatformHandler::SSHStatus), slow);

  // The portal group is consulted for every path. Identifying a device asks the neighbour
  // table (a command) on every request.
  Router& portal = r.group("", {client}, {.slow = true});
  WispPortalHandler* portalHandler = app.portal.get();
  // Well-known paths that phones and computers fetch to find out whether they have internet
  // access. The group's prefix is empty, so they match at the root of the host, exactly and for
  // GET only.
  for (const char* probe : {"/hotspot-detect.html", "/library/test/success.html", "/generate_204", "/gen_204",
                            "/connecttest.txt", "/ncsi.txt", "/canonical.html", "/success.txt"})
    portal.handle("GET", probe, bind(portalHandler, &WispPortalHandler::CaptivePortalDetect));
  // Routes added in here join the portal group, so they get the ClientIdentify middleware and the
  // slow flag. They also come ahead of everything registered below, and would win over a later
  // route with the same path and method.
  portalHandler->RegisterRoutes(portal);
  ChatHandler* chat = app.chat.get();
  portal.handle("GET", "/api/portal/chat", bind(chat, &ChatHandler::PortalGetChatMessages));
  portal.handle("POST", "/api/portal/chat", bind(chat, &ChatHandler::PortalSendChatMessage));
  if (deps.LiveHub) {
    Hub* hub = deps.LiveHub;
    portal.handle("", "/ws/portal", [hub](Request& req, Response& res) { hub->HandlePortalWS(req, res); });
  }

  AdminAuthHandler* admin = app.admin.get();
  // This route and the two after it are on the root router, not in adminGroup, so they match
  // without a guard and can be called without a token. Two things follow from Router::match: their
  // bodies are limited to 8 KiB, and essential has to be set by hand, as it is automatic only for
  // guarded routes.
  r.handle("POST", "/api/admin/login", bind(admin, &AdminAuthHandler::Login), {.slow = true, .essential = true});
  r.handle("POST", "/api/admin/forgot-password", bind(admin, &AdminAuthHandler::ForgotPassword), slow);
  r.handle("POST", "/api/admin/reset-password", bind(admin, &AdminAuthHandler::ResetPassword), slow);

  // The guard comes with a match, so it runs for the routes registered here and not for the bare
  // prefix: an unknown path below "/api/admin" gets its 404 without a token check. A new admin
  // route must be added to this group to be guarded.
  Router& adminGroup = r.group("/api/admin", {}, tokenGroup);
  FirewallOpsHandler* fwOps = app.firewallOps.get();
  adminGroup.handle("GET", "/dashboard", bind(fwOps, &FirewallOpsHandler::Dashboard), slow);
  adminGroup.handle("POST", "/change-password", bind(admin, &AdminAuthHandler::ChangePassword), slow);
  // Session actions run firewall and shaper commands.
  AdminOpsHandler* ops = app.ops.get();
  adminGroup.handle("GET", "/sessions", bind(ops, &AdminOpsHandler::ListSessions));
  // For "/api/admin/sessions/aa%3Abb/kick" the path is split into six segments and then decoded,
  // so the handler finds "aa:bb" in req.params under "mac". The router checks only that the
  // segment is not empty, not that it is a MAC address.
  adminGroup.handle("POST", "/sessions/{mac}/kick", bind(ops, &AdminOpsHandler::KickSession), slow);
  adminGroup.handle("POST", "/sessions/{mac}/pause", bind(ops, &AdminOpsHandler::PauseSession), slow);
  adminGroup.handle("POST", "/sessions/{mac}/resume", bind(ops, &AdminOpsHandler::ResumeSession), slow);
  adminGroup.handle("POST", "/sessions/{mac}/extend", bind(ops, &AdminOpsHandler::ExtendSession), slow);
  adminGroup.handle("POST", "/sessions/{mac}/transfer", bind(ops, &AdminOpsHandler::TransferSession), slow);
  adminGroup.handle("GET", "/clients", bind(ops, &AdminOpsHandler::ListClients));
  adminGroup.handle("POST", "/clients/{mac}/block", bind(ops, &AdminOpsHandler::BlockClient), slow);
  adminGroup.handle("POST", "/clients/{mac}/unblock", bind(ops, &AdminOpsHandler::UnblockClient));
  SettingsHandler* settings = app.settings.get();
  adminGroup.handle("GET", "/network", bind(settings, &SettingsHandler::GetNetwork), slow);
  adminGroup.handle("POST", "/network", bind(settings, &SettingsHandler::ApplyNetwork), slow);
  adminGroup.handle("GET", "/settings", bind(settings, &SettingsHandler::GetSettings));
  // Shares its path with the GET above. A PUT meets that entry first, is noted as a path match
  // with the wrong method, and goes on to this one.
  adminGroup.handle("PUT", "/settings", bind(settings, &SettingsHandler::UpdateSettings), slow);
  // Adding resolves the domain; both run nft.
  adminGroup.handle("GET", "/walled-garden", bind(fwOps, &FirewallOpsHandler::ListWalledGarden), loopFirst);
  adminGroup.handle("POST", "/walled-garden", bind(fwOps, &FirewallOpsHandler::AddWalledGarden), slow);
  // "{id}" needs at least one character: "/walled-garden/" ends in an empty segment, so it does
  // not match here, and "/walled-garden" is one segment short. The id arrives as text.
  adminGroup.handle("DELETE", "/walled-garden/{id}", bind(fwOps, &FirewallOpsHandler::DeleteWalledGarden), slow);
  adminGroup.handle("GET", "/site-blocks", bind(fwOps, &FirewallOpsHandler::ListSiteBlocks), loopFirst);
  adminGroup.handle("POST", "/site-blocks", bind(fwOps, &FirewallOpsHandler::AddSiteBlock), slow);
  adminGroup.handle("DELETE", "/site-blocks/{id}", bind(fwOps, &FirewallOpsHandler::DeleteSiteBlock), slow);
  ScheduleHandler* schedules = app.schedules.get();
  adminGroup.handle("GET", "/schedules", bind(schedules, &ScheduleHandler::ListSchedules), loopFirst);
  adminGroup.handle("POST", "/schedules", bind(schedules, &ScheduleHandler::CreateSchedule));
  adminGroup.handle("DELETE", "/schedules/{id}", bind(schedules, &ScheduleHandler::DeleteSchedule));
  // Checking fetches the manifest; rollback restarts the service.
  UpdateHandler* updates = app.updates.get();
  adminGroup.handle("GET", "/updates/check", bind(updates, &UpdateHandler::CheckUpdate), slow);
  adminGroup.handle("POST", "/updates/install", bind(updates, &UpdateHandler::InstallUpdate));
  adminGroup.handle("GET", "/updates/progress", bind(updates, &UpdateHandler::UpdateProgress));
  adminGroup.handle("POST", "/updates/rollback", bind(updates, &UpdateHandler::Rollback), slow);
  adminGroup.handle("GET", "/port-priority", bind(fwOps, &FirewallOpsHandler::GetPortPriority));
  adminGroup.handle("POST", "/port-priority", bind(fwOps, &FirewallOpsHandler::UpdatePortPriority), slow);
  adminGroup.handle("GET", "/accounts", bind(admin, &AdminAuthHandler::ListAdminAccounts), loopFirst);
  adminGroup.handle("POST", "/accounts", bind(admin, &AdminAuthHandler::CreateAdminAccount), slow);
  adminGroup.handle("PUT", "/accounts/{id}", bind(admin, &AdminAuthHandler::UpdateAdminAccount), slow);
  adminGroup.handle("DELETE", "/accounts/{id}", bind(admin, &AdminAuthHandler::DeleteAdminAccount));
  // Before "/chat/{mac}", which would take "unread" for a MAC address.
  adminGroup.handle("GET", "/chat/unread", bind(chat, &ChatHandler::ChatUnreadCount));
  adminGroup.handle("GET", "/chat/{mac}", bind(chat, &ChatHandler::GetChatMessages));
  adminGroup.handle("POST", "/chat/{mac}", bind(chat, &ChatHandler::SendChatMessage));
  // Cannot collide with "/chat/{mac}" whatever the order, since a pattern matches only paths with
  // the same number of segments, here six against five.
  adminGroup.handle("POST", "/chat/{mac}/read", bind(chat, &ChatHandler::MarkChatRead));
  adminGroup.handle("DELETE", "/chat/{mac}", bind(chat, &ChatHandler::DeleteChatConversation));
  adminGroup.handle("GET", "/dmz", bind(fwOps, &FirewallOpsHandler::GetDMZ));
  adminGroup.handle("POST", "/dmz", bind(fwOps, &FirewallOpsHandler::SetDMZ), slow);
  // Subscriber changes rewrite the secrets file and run tc; the server switch starts processes.
  SubscriberHandler* subs = app.subscribers.get();
  adminGroup.handle("GET", "/subscribers", bind(subs, &SubscriberHandler::ListSubscribers));
  adminGroup.handle("POST", "/subscribers", bind(subs, &SubscriberHandler::CreateSubscriber), slow);
  adminGroup.handle("PUT", "/subscribers/{id}", bind(subs, &SubscriberHandler::UpdateSubscriber), slow);
  adminGroup.handle("DELETE", "/subscribers/{id}", bind(subs, &SubscriberHandler::DeleteSubscriber), slow);
  adminGroup.handle("POST", "/subscribers/{id}/disconnect", bind(subs, &SubscriberHandler::DisconnectSubscriber),
                    slow);
  adminGroup.handle("GET", "/pppoe/status", bind(subs, &SubscriberHandler::PPPoEStatus));
  adminGroup.handle("POST", "/pppoe/toggle", bind(subs, &SubscriberHandler::PPPoEToggle), slow);
  adminGroup.handle("GET", "/pppoe/interfaces", bind(subs, &SubscriberHandler::PPPoEInterfaces));
  adminGroup.handle("POST", "/pppoe/config", bind(subs, &SubscriberHandler::UpdatePPPoEConfig), slow);

  VLANHandler* vlans = app.vlans.get();
  adminGroup.handle("GET", "/vlans", bind(vlans, &VLANHandler::ListVLANs));
  // Applying and removing a VLAN runs host commands.
  adminGroup.handle("POST", "/vlans", bind(vlans, &VLANHandler::CreateVLAN), slow);
  adminGroup.handle("PUT", "/vlans/{id}", bind(vlans, &VLANHandler::UpdateVLAN), slow);
  adminGroup.handle("DELETE", "/vlans/{id}", bind(vlans, &VLANHandler::DeleteVLAN), slow);

  RadiusHandler* radius = app.radius.get();
  adminGroup.handle("GET", "/radius/status", bind(radius, &RadiusHandler::RADIUSStatus));
  // Stopping waits for requests in hand to be answered.
  adminGroup.handle("POST", "/radius/toggle", bind(radius, &RadiusHandler::RADIUSToggle), slow);
  adminGroup.handle("GET", "/radius/accounting", bind(radius, &RadiusHandler::ListRADIUSAccounting));

  // Starting the agent builds its first table (database and sysfs reads).
  SNMPHandler* snmpHandler = app.snmp.get();
  adminGroup.handle("GET", "/snmp/status", bind(snmpHandler, &SNMPHandler::SNMPStatus));
  adminGroup.handle("POST", "/snmp/toggle", bind(snmpHandler, &SNMPHandler::SNMPToggle), slow);

  // The PPPoE hook scripts; they carry the internal token, not an admin token.
  r.handle("POST", "/api/internal/pppoe/ip-up", bind(subs, &SubscriberHandler::PPPoEIPUp), slow);
  // No guard runs for either hook, so the router itself checks no token; that is left to the two
  // handler functions. Being unguarded also limits their bodies to 8 KiB.
  r.handle("POST", "/api/internal/pppoe/ip-down", bind(subs, &SubscriberHandler::PPPoEIPDown), slow);

  SystemHandler* system = app.system.get();
  // Commands, log readers and archives.
  Router& systemGroup = r.group("/api/system", {}, {.guards = tokenGroup.guards, .slow = true});
  // The routes here need no slow flag of their own: matchIn combines the route's flag with the
  // group's.
  systemGroup.handle("GET", "/info", bind(system, &SystemHandler::SystemInfo));
  systemGroup.handle("GET", "/logs", bind(system, &SystemHandler::SystemLogs));
  systemGroup.handle("POST", "/reboot", bind(system, &SystemHandler::Reboot));
  systemGroup.handle("POST", "/backup", bind(system, &SystemHandler::Backup));
  // A real gateway's backup is larger than the general limit.
  systemGroup.handle("POST", "/restore", bind(system, &SystemHandler::Restore), {.bodyLimit = kRestoreBodyLimit, .slow = true});
  systemGroup.handle("POST", "/factory-reset", bind(system, &SystemHandler::FactoryReset));

  if (deps.LiveHub) {
    Hub* hub = deps.LiveHub;
    // Registered without a guard; the secret and the epochs are handed to HandleAdminWS instead,
    // so the token is its concern. The lambda keeps its own copy of the secret but only pointers
    // to the hub and the epochs, which must both outlive the router.
    r.handle(
        "", "/ws/admin",
        [hub, key = deps.JWTSecret, epochs](Request& req, Response& res) { hub->HandleAdminWS(req, res, key, epochs); },
        {.essential = true});
  }

  r.handle("GET", "/health", Health, {.nonBlocking = true, .essential = true});
  // Its own bearer token (metrics.token), not an admin's.
  r.handle("GET", "/metrics", bind(app.metrics.get(), &MetricsHandler::Metrics));
  r.handlePrefix("/theme/", StaticFiles("/theme/", std::string(paths::kDataDir) + "/theme"), {.nonBlocking = true});
  // A prefix route compares the path as sent, before decoding, and takes any method. The trailing
  // slash matters: "/static" alone and "/statics/a" do not match.
  r.handlePrefix("/static/", StaticFiles("/static/", std::filesystem::path(deps.BaseDir) / "web" / "static"),
                 {.nonBlocking = true});
  // Without a trailing slash the prefix takes "/admin" and "/admin/x", but also "/administrator".
  // "/api/admin" is unaffected, as the comparison starts at the beginning of the path. The
  // directory is chosen once, here, not per request.
  r.handlePrefix("/admin", Dashboard(chooseDashboardDir(deps.BaseDir)), {.nonBlocking = true, .essential = true});
  // The table is returned unfrozen, so the caller can still add routes or middleware. Until
  // freeze() is called, each match wraps its handler anew.
  return app;
}

}  // namespace zz::web
