#include "app/app.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/stop_signal.h"
#include "core/build_settings.h"
#include "core/config.h"
#include "core/db/database.h"
#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "core/db/records.h"
#include "core/db/settings.h"
#include "core/fs.h"
#include "core/inside_networks.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "core/paths.h"
#include "core/text.h"
#include "hotspot/session_manager.h"
#include "subscribers/radius_service.h"
#include "host/background_loop.h"
#include "host/probes.h"
#include "host/tokens.h"
#include "maintenance/scheduler.h"
#include "maintenance/updater.h"
#include "remote/heartbeat.h"
#include "remote/wireguard.h"
#include "subscribers/pppoe.h"
#include "subscribers/speedtest.h"
#include "subscribers/vlan_service.h"
#include "snmp/agent.h"
#include "traffic/bandwidth.h"
#include "traffic/firewall.h"
#include "traffic/local_networks.h"
#include "traffic/network.h"
#include "web/chat.h"
#include "web/handlers/firewall_ops.h"
#include "web/handlers/platform.h"
#include "web/handlers/portal.h"
#include "web/handlers/system.h"
#include "web/hub.h"
#include "web/middleware.h"
#include "web/routes.h"
#include "web/server.h"

namespace zz::app {
namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Caps sized for the descriptors this process may hold (raised to the hard limit at start).
web::ConnectionLimitOptions connectionLimits() {
  struct rlimit lim {};
  std::size_t descriptors = 1024;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    descriptors = static_cast<std::size_t>(lim.rlim_cur);
  else if (lim.rlim_cur == RLIM_INFINITY)
    descriptors = 1 << 20;
  return web::ConnectionLimitOptions::ForDescriptors(descriptors);
}

// The portal asks only whether the PPPoE server runs.
class PortalPPPoEView : public web::PortalPPPoE {
 public:
  explicit PortalPPPoEView(subscribers::PPPoEService& pppoe) : pppoe_(pppoe) {}
  bool IsRunning() const override { return pppoe_.IsRunning(); }

 private:
  subscribers::PPPoEService& pppoe_;
};

// The process: everything it owns, started and stopped in one fixed order.
class Gateway {
 public:
  // Loading: configuration, data directory, database. Returns false when the process must
  // end with status 1 (the reason is logged).
  bool load() {
    auto& logger = log::app();

    const std::string configPath = envOr("ZOVADIDO_CONFIG", paths::kConfigFile);
    logger.info("loading config", {{"path", configPath}});
    auto loaded = Load(configPath);
    if (!loaded) {
      logger.error("failed to load config", {{"error", loaded.error()}});
      return false;
    }
    cfg_ = *loaded;

    if (cfg_->Machine.DevMode) {
      logger.setLevel(log::Level::Debug);
      logger.warn("DEV MODE ENABLED — X-Test-MAC header override active, disable for production!");
    }

    const std::string dataDir = envOr("ZOVADIDO_DB_DIR", paths::kDataDir);
    if (auto made = files::mkdirAll(dataDir, 0755); !made) {
      logger.error("failed to create data directory", {{"error", made.error()}});
      return false;
    }

    const std::string dbPath = dataDir + "/" + paths::kDatabaseFile;
    auto opened = db::OpenDatabase(dbPath);
    if (!opened) {
      logger.error("failed to open database", {{"error", opened.error()}});
      return false;
    }
    db_ = std::move(*opened);
    logger.info("database connected", {{"path", dbPath}});

    if (auto migrated = db::autoMigrate(*db_); !migrated) {
      logger.error("migration failed", {{"error", migrated.error()}});
      return false;
    }
    logger.info("database migrated");

    db::seedDefaults(*db_, *cfg_, logger);
    return true;
  }

  // Wiring: build every service with its collaborators.
  void wire() {
    heartbeat_ = std::make_unique<remote::HeartbeatService>(*cfg_, host::systemHttpClient());
    heartbeat_->SetVersion(build::kVersion);
    {
      auto board = host::DetectBoard();
      heartbeat_->SetHardwareInfo(board && !board->Model.empty() ? board->Model : "Unknown", host::DetectOSVersion());
    }

    {
      std::shared_lock lock(cfg_->mutex());
      const auto& net = cfg_->Network;
      firewall_ = std::make_unique<traffic::FirewallManager>(net.LAN.Interface, net.WAN.Interface, net.LAN.IP);
      // The shaper substitutes its own defaults for rates below 1.
      const auto& bw = cfg_->Bandwidth;
      shaper_ = std::make_unique<traffic::BandwidthManager>(net.LAN.Interface, bw.GlobalDownKbps, bw.GlobalUpKbps,
                                                            bw.DefaultUpKbps, bw.DefaultDownKbps);
    }
    firewall_->SetAntiHotspot(cfg_->IsAntiHotspotEnabled());
    firewall_->SetInputPolicy(traffic::InputPolicyFromConfig(*cfg_));
    sessions_ = std::make_unique<hotspot::SessionManager>(*db_, *firewall_, *shaper_);
    network_ = std::make_unique<traffic::NetworkManager>(*cfg_);

    // Every session event goes to the dashboards, and to the portal pages of its device.
    hub_ = std::make_unique<web::Hub>(web::HubTiming{}, limits_);
    sessions_->SetEventCallback([hub = hub_.get()](const std::string& name, const nlohmann::json& payload) {
      web::ForwardSessionEvent(*hub, name, payload);
    });
    makeUpdater();
    startTunnel();

    vlan_ = std::make_unique<subscribers::VLANService>(*db_, *cfg_, *firewall_, *shaper_);
    sessions_->SetVLANService(vlan_.get());
    pppoe_ = std::make_unique<subscribers::PPPoEService>(
        *db_, *cfg_, *firewall_, host::systemRunner(),
        subscribers::PPPoEPaths{.scriptsDir = envOr("ZOVADIDO_BASE_DIR", paths::kBaseDir) + "/scripts"});
    speedtest_ = std::make_unique<subscribers::SpeedTestDetector>(*cfg_, *pppoe_, *firewall_);
    pppoe_->SetSpeedTestDetector(speedtest_.get());
    vlan_->SetPPPoEService(pppoe_.get());
    portalPPPoE_ = std::make_unique<PortalPPPoEView>(*pppoe_);
    radius_ = std::make_unique<subscribers::RadiusService>(*db_, *cfg_);
    chat_ = std::make_unique<web::ChatService>(*db_, hub_.get());
    snmp_ = std::make_unique<snmp::SNMPAgent>(*cfg_, db_.get(), mibSources(),
                                              snmp::SNMPAgent::Options{.inside = insideNetworks()});
    snmp_->SetVersion(build::kVersion);

    baseDir_ = envOr("ZOVADIDO_BASE_DIR", paths::kBaseDir);
    web::ApplySSHStateFromConfig(*cfg_);

    // Admin tokens need a signing key; without a configured one, this run gets its own.
    {
      std::scoped_lock lock(cfg_->mutex());
      if (cfg_->Admin.Secret.empty() && cfg_->PPPoE.Enabled)
        log::app().warn("admin.secret is empty: the PPPoE link hooks cannot authenticate, so subscribers' links "
                        "will not be admitted; set admin.secret in the configuration file");
      if (cfg_->Admin.Secret.empty()) {
        cfg_->Admin.Secret = host::GenerateUUID();
        log::app().warn("no JWT secret configured — generated ephemeral secret (tokens will not survive restart)");
      }
    }

    std::string secret;
    bool devMode;
    {
      std::shared_lock lock(cfg_->mutex());
      secret = cfg_->Admin.Secret;
      devMode = cfg_->Machine.DevMode;
    }
    web_ = web::SetupRouter({.DB = *db_,
                             .Cfg = *cfg_,
                             .BaseDir = baseDir_,
                             .SessionMgr = sessions_.get(),
                             .Firewall = firewall_.get(),
                             .Bandwidth = shaper_.get(),
                             .Network = network_.get(),
                             .PPPoE = portalPPPoE_.get(),
                             .PPPoEServer = pppoe_.get(),
                             .VLANInterfaces = [vlans = vlan_.get()] { return vlans->GetActiveVLANInterfaces(); },
                             .Chat = chat_.get(),
                             .LiveHub = hub_.get(),
                             .Updater = updater_.get(),
                             .VLAN = vlan_.get(),
                             .RADIUS = radius_.get(),
                             .SNMP = snmp_.get(),
                             .Inside = insideNetworks(),
                             .JWTSecret = secret,
                             .DevMode = devMode});
    web_.system->SetWireGuardInfo([wg = wireguard_.get()] { return web::WireGuardInfo{wg->IsRunning(), wg->PublicKey()}; });
    // Before the first heartbeat there is nothing to show.
    web_.system->SetHeartbeatDiag([hb = heartbeat_.get()] {
      const auto diag = hb->HeartbeatDiag();
      return diag.count == 0 ? nlohmann::json() : nlohmann::json(diag.json());
    });
    web_.router->use(web::MaxBodyMiddleware());
    web_.router->freeze();
  }

  // The updater installs into the fixed installation directory, whatever the base directory.
  void makeUpdater() {
    std::string server = build::kUpdateServer;
    {
      std::shared_lock lock(cfg_->mutex());
      std::string configured = cfg_->Update.ServerURL;
      while (configured.ends_with('/')) configured.pop_back();
      if (!configured.empty()) {
        if ((configured.starts_with("http://") || configured.starts_with("https://")) && host::IsValidURL(configured))
          server = configured;
        else
          log::app().warn("update.serverUrl is not an http(s) address; using the built-in update server",
                          {{"serverUrl", configured}});
      }
    }
    maintenance::UpdaterOptions options{.currentVer = build::kVersion,
                                        .board = host::DetectBoardName(),
                                        .server = server,
                                        .publicKey = build::kUpdatePublicKey};
    updater_ = std::make_unique<maintenance::Updater>(options, host::systemHttpClient());
    log::app().info("OTA updater initialized", {{"board", options.board}, {"version", options.currentVer}});
    if (!updater_->signedUpdates())
      log::app().warn("updates are not signed: the bundle is checked only against the digest in the manifest");
  }

  // Starting: bring services up; a failing service is logged and left off.
  void start() {
    auto& logger = log::app();
    if (auto r = firewall_->Init(); !r) logger.warn("firewall init", {{"error", r.error()}});
    if (auto r = shaper_->Init(); !r) logger.warn("bandwidth init", {{"error", r.error()}});
    // The saved game-port priority survives a reboot.
    {
      host::ExecQueue queue;
      web::ApplyPortPriority(*cfg_, queue);
    }

    if (auto r = radius_->Start(); !r) logger.warn("radius start", {{"error", r.error()}});
    if (auto r = pppoe_->Start(); !r) logger.warn("pppoe start", {{"error", r.error()}});
    if (auto r = snmp_->Start(); !r) logger.warn("snmp start", {{"error", r.error()}});
    if (auto r = speedtest_->Start(); !r) logger.warn("speedtest detector start", {{"error", r.error()}});
    // After the firewall's Init, which would delete the VLANs' portal rules, and after the
    // PPPoE service starts, so that VLANs with a server of their own get it.
    if (auto r = vlan_->Start(); !r) logger.warn("vlan service start", {{"error", r.error()}});

    loadAddressList<db::WalledGarden>("walled garden load", "walled garden loaded", [&](const std::string& ip) {
      return firewall_->AddWalledGardenIP(ip);
    });
    loadAddressList<db::SiteBlock>("site block load", "site blocks loaded", [&](const std::string& ip) {
      return firewall_->AddBlockedDomainIP(ip);
    });
    restoreDMZ();

    scheduler_ = std::make_unique<maintenance::Scheduler>(*db_, host::systemRunner(),
                                                          maintenance::SchedulerPaths{.installDir = baseDir_,
                                                                                      .backupDir = baseDir_ + "/backups"});
    if (auto r = scheduler_->Start(); !r) logger.warn("scheduler start", {{"error", r.error()}});
    heartbeat_->StartHeartbeat();

    if (auto r = sessions_->Start(); !r) logger.warn("session manager start", {{"error", r.error()}});
    if (int restored = sessions_->RestoreSessions(); restored > 0)
      logger.info("brownout protection: restored sessions", {{"count", restored}});
    startSessionClock();
  }

  // Serving: HTTP in the background, then wait for SIGINT, SIGTERM or a server failure.
  void serve(StopSignal& stop) {
    const web::Router& router = *web_.router;
    web::HttpServer::Options main;
    main.limits = limits_;
    http_ = std::make_unique<web::HttpServer>(
        router, web::Cors([&router](web::Request& req, web::Response& res) { router.serve(req, res); }), main);
    log::app().info("ZazozoZURO server starting", {{"addr", ":3000"}});
    if (auto r = http_->Start(); !r) {
      log::app().error("server error", {{"error", r.error()}});
      stop.postServerError(r.error());
    }
    // Captured clients' web traffic is redirected to the gateway's port 80: answer there too
    // when nothing else does (otherwise a local proxy on port 80 must forward to port 3000).
    web::HttpServer::Options portal;
    portal.port = 80;
    portal.limits = limits_;
    portal.threadName = "portal";
    // Only the LAN side: the first-boot wizard must never answer the upstream network.
    portal.addresses = portalAddresses();
    // Port 80 also receives what captured clients meant for other sites: a page the gateway
    // does not have, asked of another host, leads to the portal instead of a 404.
    auto captured = [&router, cfg = cfg_](web::Request& req, web::Response& res) {
      router.serve(req, res);
      if (res.status != 404) return;
      std::string lan;
      {
        std::shared_lock lock(cfg->mutex());
        lan = cfg->Network.LAN.IP.empty() ? "10.0.0.1" : cfg->Network.LAN.IP;
      }
      const std::string host = req.header("Host");
      if (web::peerHost(host) == lan || host == lan) return;
      res = web::Response{};
      res.status = 302;
      res.headers.set("Location", "http://" + lan + "/");
    };
    portalHttp_ = std::make_unique<web::HttpServer>(router, web::Cors(captured), portal);
    if (auto r = portalHttp_->Start(); !r) {
      log::app().warn("portal listener on port 80 not started", {{"error", r.error()}});
      portalHttp_.reset();
    }
    StopReason why = stop.wait();
    if (why.signal) log::app().info("shutting down", {{"signal", *why.signal}});
    else log::app().error("server failed, initiating shutdown", {{"error", why.serverError.value_or(Error("unknown"))}});
  }

  // Stopping: every step runs even when an earlier one failed.
  int shutdown() {
    auto& logger = log::app();
    sessionClock_.Stop();
    if (scheduler_) scheduler_->Stop();
    heartbeat_->Stop();
    if (auto r = sessions_->PersistSessions(); !r)
      logger.warn("failed to persist sessions for brownout protection", {{"error", r.error()}});
    sessions_->Stop();
    vlan_->Stop();
    // Subscribers' links outlive the daemon: their records stay for the next start to carry on.
    pppoe_->Shutdown();
    radius_->Stop();
    snmp_->Stop();
    speedtest_->Stop();
    wireguard_->Stop();
    if (auto r = firewall_->Cleanup(); !r) logger.warn("firewall cleanup error", {{"error", r.error()}});
    if (auto r = shaper_->Cleanup(); !r) logger.warn("bandwidth cleanup error", {{"error", r.error()}});
    if (http_) {
      // Both listeners drain at once, within the one grace period.
      std::thread portal([this] {
        nameThread("portal-drain");
        if (portalHttp_) (void)portalHttp_->Shutdown(std::chrono::seconds(10));
      });
      if (auto r = http_->Shutdown(std::chrono::seconds(10)); !r) logger.error("shutdown error", {{"error", r.error()}});
      portal.join();
    }
    if (db_) db_->close();
    log::app().info("ZazozoZURO server stopped");
    return 0;
  }

 private:
  // The tunnel comes up from a stored assignment; the heartbeat learns its key and can hand
  // it new assignments.
  void startTunnel() {
    auto& logger = log::app();
    wireguard_ = std::make_unique<remote::WireGuardService>(*cfg_);
    // What the tunnel's network must not cover, as it is at each assignment.
    wireguard_->SetNetworksInUse([cfg = cfg_, db = db_.get()] {
      std::string wan;
      {
        std::shared_lock lock(cfg->mutex());
        wan = cfg->Network.WAN.Interface;
      }
      return traffic::networksInUse(*cfg, *db, traffic::interfaceBlocks(wan));
    });
    if (auto r = wireguard_->Start(); !r) logger.warn("wireguard start", {{"error", r.error()}});
    if (auto key = wireguard_->PublicKey(); !key.empty()) {
      heartbeat_->SetWireGuardPublicKey(key);
      logger.info("wireguard: public key registered with heartbeat", {{"key", key}});
    }
    heartbeat_->SetWireGuardCallback(
        [wg = wireguard_.get()](const std::string& ip, const std::string& endpoint, const std::string& key) {
          return wg->AssignIP(ip, endpoint, key);
        },
        [wg = wireguard_.get()] { return wg->IsRunning(); });
    heartbeat_->SetHealthFn([this] {
      remote::HealthSnapshot h = remote::ReadHostHealth(host::systemRunner());
      h.ConnectedClients = static_cast<std::int64_t>(sessions_->GetAllActive().size());
      h.SSHEnabled = cfg_->IsSSHEnabled();
      return h;
    });
  }

  // The gateway's own addresses on the client side: the LAN address, the PPPoE server's
  // local address (subscribers' pages), and the gateway address of each VLAN applied at start.
  std::vector<std::string> portalAddresses() const {
    std::vector<std::string> out;
    {
      std::shared_lock lock(cfg_->mutex());
      out.push_back(cfg_->Network.LAN.IP.empty() ? std::string("10.0.0.1") : cfg_->Network.LAN.IP);
      if (!cfg_->PPPoE.LocalIP.empty() && cfg_->PPPoE.LocalIP != out.front()) out.push_back(cfg_->PPPoE.LocalIP);
    }
    for (const auto& v : vlan_->GetActiveVLANs())
      if (std::find(out.begin(), out.end(), v.GatewayIP) == out.end()) out.push_back(v.GatewayIP);
    return out;
  }

  // The gateway's own side as it is now: loopback, the LAN, the applied VLANs and, while it is
  // up, the tunnel (whose peers can only come from its allowed block).
  InsideNetworks insideNetworks() {
    return [cfg = cfg_, vlans = vlan_.get(), wg = wireguard_.get()] {
      auto out = baseInsideNetworks(*cfg);
      for (const auto& v : vlans->GetActiveVLANs())
        if (auto p = net::IpPrefix::parse(v.Subnet)) out.push_back(*p);
      if (wg->IsRunning()) out.push_back(net::IpPrefix::parse(remote::kTunnelAllowedIPs).value());
      return out;
    };
  }

  // What the SNMP groups read from the other services.
  snmp::MibSources mibSources() {
    snmp::MibSources src;
    src.network = [net = network_.get()]() -> std::optional<snmp::NetworkFacts> {
      const auto st = net->GetStatus();
      return snmp::NetworkFacts{st.WAN.IP, st.ClientCount, st.UniqueMACCount};
    };
    src.liveSessions = [sessions = sessions_.get()] { return sessions->GetAllActive().size(); };
    src.pppoeStatus = [pppoe = pppoe_.get()] { return nlohmann::json(pppoe->GetStatus()); };
    src.pppoeSubscribers = [pppoe = pppoe_.get()] { return pppoe->ListSubscribers(); };
    src.vlans = [vlans = vlan_.get()] { return vlans->ListVLANs(); };
    src.radiusStats = [radius = radius_.get()] {
      const auto st = radius->GetStats();
      return snmp::RadiusCounters{st.Running, st.AuthSuccess, st.AuthReject, st.AcctRecords};
    };
    return src;
  }

  // One Tick a second on a steady grid until shutdown.
  void startSessionClock() { sessionClock_.Start(); }

  // Puts the addresses of the active rows of a walled-garden-like table into the firewall.
  // Rows without an address are skipped but still counted.
  template <typename Row, typename AddFn>
  void loadAddressList(std::string_view failed, std::string_view loaded, AddFn add) {
    auto& logger = log::app();
    auto rows = db::findAll<Row>(*db_, {.where = "is_active = ?", .params = {true}});
    if (!rows) {
      logger.warn(failed, {{"error", rows.error()}});
      return;
    }
    for (const auto& row : *rows) {
      if (row.IP.empty()) continue;
      if (auto r = add(row.IP); !r) logger.warn(failed, {{"ip", row.IP}, {"error", r.error()}});
    }
    if (!rows->empty()) logger.info(loaded, {{"count", rows->size()}});
  }

  void restoreDMZ() {
    auto enabled = db::GetSetting(*db_, "dmzEnabled");
    auto host = db::GetSetting(*db_, "dmzHostIP");
    if (!enabled || !host || *enabled != "true" || host->empty()) return;
    // A host saved before it was checked, or a LAN that has moved since.
    if (auto addr = net::Ipv4::parse(*host)) {
      if (auto problem = traffic::dmzHostProblem(*addr, traffic::hostNetworks(*cfg_, *db_)); !problem.empty()) {
        log::app().warn("DMZ restore failed", {{"host", *host}, {"error", problem}});
        return;
      }
    }
    if (auto r = firewall_->SetDMZ(*host); !r)
      log::app().warn("DMZ restore failed", {{"host", *host}, {"error", r.error()}});
    else
      log::app().info("DMZ restored", {{"host", *host}});
  }

  Config* cfg_ = nullptr;
  // Descriptors and unauthenticated bodies, for both listeners and the hub together.
  std::shared_ptr<web::ConnectionLimits> limits_ = web::ConnectionLimits::Make(connectionLimits());
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<traffic::FirewallManager> firewall_;
  std::unique_ptr<traffic::BandwidthManager> shaper_;
  // Before the session manager, whose event worker calls into it until the manager is gone.
  std::unique_ptr<web::Hub> hub_;
  // Before the session manager too: it asks the VLAN service for shapers.
  std::unique_ptr<subscribers::VLANService> vlan_;
  std::unique_ptr<hotspot::SessionManager> sessions_;
  std::unique_ptr<traffic::NetworkManager> network_;
  std::unique_ptr<subscribers::PPPoEService> pppoe_;
  std::unique_ptr<subscribers::SpeedTestDetector> speedtest_;  // calls into pppoe_
  std::unique_ptr<PortalPPPoEView> portalPPPoE_;
  std::unique_ptr<maintenance::Scheduler> scheduler_;
  std::unique_ptr<maintenance::Updater> updater_;
  std::unique_ptr<remote::WireGuardService> wireguard_;
  // Stopped at shutdown before the tunnel, which it calls into.
  std::unique_ptr<remote::HeartbeatService> heartbeat_;
  std::unique_ptr<subscribers::RadiusService> radius_;
  std::unique_ptr<web::ChatService> chat_;  // announces through the hub
  std::unique_ptr<snmp::SNMPAgent> snmp_;
  web::WispApp web_;
  std::unique_ptr<web::HttpServer> http_;
  std::unique_ptr<web::HttpServer> portalHttp_;
  // Stopped first at shutdown.
  host::BackgroundLoop sessionClock_{{.name = "session clock", .period = std::chrono::seconds(1), .threadName = "clock"},
                                     [this](std::stop_token) { sessions_->Tick(); }};
  std::string baseDir_;
};

// Every websocket is a descriptor: take the whole allowance, not the usual 1,024.
void raiseFileLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int run() {
  raiseFileLimit();
  StopSignal stop;  // first, so no thread ever takes SIGINT or SIGTERM
  Gateway gateway;
  if (!gateway.load()) return 1;
  gateway.wire();
  gateway.start();
  gateway.serve(stop);
  return gateway.shutdown();
}

}  // namespace zz::app
