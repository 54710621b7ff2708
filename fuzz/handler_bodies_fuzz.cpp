// fuzz-options: -detect_leaks=0
// (Leak checks are off: the services under test keep state from one input to the next.)
// JSON request bodies into every handler that reads one, each built over the real services
// (database, configuration file, session manager, PPPoE, VLANs, chat) with a fake command
// runner under them. The first byte picks the route, the rest is the body. Whatever the body,
// the handler answers a status below 500 (every service under it works; 503 only where a
// service is absent) with a JSON body that parses, and never throws.
//
// bcrypt is replaced by a fast stand-in below, so the fuzzer spends its time on decoding.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <vector>

#include "core/config.h"
#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "core/db/settings.h"
#include "fakes/fake_runner.h"
#include "fuzz_support.h"
#include "host/http_client.h"
#include "hotspot/session_manager.h"
#include "subscribers/pppoe.h"
#include "subscribers/vlan_service.h"
#include "traffic/bandwidth.h"
#include "traffic/firewall.h"
#include "traffic/network.h"
#include "web/chat.h"
#include "web/handlers/accounts.h"
#include "web/handlers/admin_ops.h"
#include "web/handlers/chat.h"
#include "web/handlers/firewall_ops.h"
#include "web/handlers/platform.h"
#include "web/handlers/radius.h"
#include "web/handlers/schedules.h"
#include "web/handlers/settings_ops.h"
#include "web/handlers/setup.h"
#include "web/handlers/snmp.h"
#include "web/handlers/subscribers.h"
#include "web/handlers/system.h"
#include "web/handlers/updates.h"
#include "web/handlers/vlans.h"
#include "web/password.h"

namespace zz::web {

// Stand-ins for the bcrypt pair (the library's own definitions are then not linked).
Result<std::string> HashPassword(std::string_view password, int) {
  if (password.find('\0') != std::string_view::npos) return fail("hash password: password contains a NUL byte");
  // The cost argument is ignored and the password stays readable in the result: "secret" becomes
  // "$2b$10$fuzzsecret". Change this prefix only together with CheckPassword and the account
  // stored in World::reset().
  return "$2b$10$fuzz" + std::string(password);
}
bool CheckPassword(std::string_view password, std::string_view hash) { return hash == "$2b$10$fuzz" + std::string(password); }

}  // namespace zz::web

namespace {

using namespace zz;
using namespace std::chrono_literals;
using web::Request;
using web::Response;

// One client runs through the whole target: the session started in reset(), the {mac} parameter,
// clientMAC and the paths in routes(). The fake neighbour table holds the same address in lower
// case. If one of them differs, the session and chat routes no longer meet the same client.
constexpr const char* kMAC = "AA:BB:CC:DD:EE:01";
constexpr const char* kPlatformKey = "fuzz-platform-key";
constexpr const char* kInternalToken = "fuzz-internal-token";

// The cloud answers every password-recovery call with an empty object.
class Cloud : public host::HttpClient {
 public:
  using host::HttpClient::get;
  using host::HttpClient::post;
  Result<host::HttpReply> post(const std::string&, const host::HttpHeaders&, const std::string&,
                               std::chrono::milliseconds, std::stop_token) override {
    return host::HttpReply{200, "{}"};
  }
  // A GET always fails as if nobody listened, so no input touches the network and the handlers see
  // an unreachable host.
  Result<long> get(const std::string& url, const host::BodySink&, const host::GetLimits&) override {
    return fail("Get \"" + url + "\": connection refused");
  }
};

// Built once and kept for the whole run; reset() puts back only the rows and the session that
// requests depend on. Configuration changes, other settings and whatever the services remember
// carry over, so a failure may need the inputs before it to show again.
struct World {
  World() {
    runner.onAny([](const test::FakeRunner::Call& c) -> std::optional<Result<std::string>> {
      // A neighbour table that knows the portal's client.
      if (c.name == "ip" && !c.args.empty() && c.args[0] == "neigh")
        return std::string("10.0.0.23 dev eth1 lladdr aa:bb:cc:dd:ee:01 REACHABLE\n");
      return std::nullopt;
    });
    // The file has to exist before loadFile, whose result is unwrapped without a check. "{}" is
    // the smallest configuration that parses, so the rest comes from defaults.
    std::ofstream(fuzz::Scratch::path("config.json")) << "{}";
    cfg = std::move(Config::loadFile(fuzz::Scratch::path("config.json")).value());
    cfg->Machine.PlatformKey = kPlatformKey;
    (void)cfg->Save();
    db = std::move(db::OpenDatabase(fuzz::Scratch::path("handlers.db")).value());
    if (!db::autoMigrate(*db)) fuzz::violated("migration failed");
    // The database and the session manager share one clock, the same one reset() uses to date the
    // subscriber's expiry. It is set before the services are built on the database.
    db->setClock(clock);

    sessions = std::make_unique<hotspot::SessionManager>(*db, fw, shaper, clock, fuzz::Scratch::path("persisted.json"));
    pppoe = std::make_unique<subscribers::PPPoEService>(
        *db, *cfg, fw, runner,
        subscribers::PPPoEPaths{.pppDir = fuzz::Scratch::path("ppp"), .scriptsDir = fuzz::Scratch::path("scripts")});
    vlans = std::make_unique<subscribers::VLANService>(*db, *cfg, fw, shaper, runner);
    network = std::make_unique<traffic::NetworkManager>(
        *cfg, runner, traffic::NetworkPaths{.HostapdConf = fuzz::Scratch::path("hostapd.conf"),
                                            .LeaseFiles = {fuzz::Scratch::path("leases")},
                                            .SetupScript = fuzz::Scratch::path("network-setup.sh")});
    chatService = std::make_unique<web::ChatService>(*db, nullptr);

    admin = std::make_unique<web::AdminAuthHandler>(*db, *cfg, nullptr, clock, cloud);
    ops = std::make_unique<web::AdminOpsHandler>(*db, sessions.get());
    settings = std::make_unique<web::SettingsHandler>(*db, *cfg, network.get(), &fw, &shaper);
    // Stands in for a name lookup, so that the body alone decides the outcome: "example.com" has
    // 11 characters and gets the address, "ab" has 2 and gets an empty answer.
    fwOps = std::make_unique<web::FirewallOpsHandler>(*db, *cfg, &fw, network.get(), runner, [](const std::string& d) {
      return d.size() % 2 ? std::string("93.184.216.34") : std::string();
    });
    schedules = std::make_unique<web::ScheduleHandler>(*db);
    chat = std::make_unique<web::ChatHandler>(chatService.get());
    subs = std::make_unique<web::SubscriberHandler>(pppoe.get(), *cfg, kInternalToken);
    vlanHandler = std::make_unique<web::VLANHandler>(vlans.get());
    setup = std::make_unique<web::SetupHandler>(
        *db, *cfg, fuzz::Scratch::path("base"), web::SetupOptions{.networkScript = fuzz::Scratch::path("network-setup.sh")},
        runner);
    platform = std::make_unique<web::PlatformHandler>(*cfg, runner);
    // Without the database: a factory reset removes the file named here instead.
    system = std::make_unique<web::SystemHandler>(
        *cfg, nullptr, runner, web::SystemPaths{.installDir = fuzz::Scratch::path("install"),
                                       .databaseFile = fuzz::Scratch::path("not-the-database.db")});
    // Without a delay, WaitBackground() after each request has no reboot timer to sit out.
    system->SetRebootDelay(0ms);
    // RADIUS, SNMP and updates get a null service pointer. Their handlers are the reason the
    // status check at the end lets 503 through.
    radius = std::make_unique<web::RadiusHandler>(nullptr, *db, *cfg);
    snmp = std::make_unique<web::SNMPHandler>(*cfg, nullptr);
    updates = std::make_unique<web::UpdateHandler>(nullptr);
  }

  // The rows the routes with an {id} or {mac} find, and nothing else; in one transaction, and
  // the session only when the last input changed it (both cost more than most requests).
  void reset() {
    (void)db->transaction([&](db::Database& tx) -> Result<> {
      // Whole tables are emptied, because a create route may have added rows and an update route
      // may have changed the seeded ones. Of the settings only first_boot_complete goes, so that
      // each input meets the setup route with that key absent.
      for (const char* t : {"subscribers", "vlans", "schedules", "admin_accounts", "chat_messages", "walled_gardens",
                            "site_blocks"})
        (void)tx.exec(std::string("DELETE FROM ") + t);
      (void)tx.exec("DELETE FROM settings WHERE key = 'first_boot_complete'");
      db::Subscriber sub;
      // The fixed ID matches the "1" given as the {id} parameter. The VLAN and the account below
      // use 1 for the same reason; without it the PUT routes would find no row.
      sub.ID = 1;
      sub.Username = "ann";
      sub.Password = "secret";
      sub.SpeedDownKbps = 10000;
      sub.SpeedUpKbps = 2000;
      sub.ExpiresAt = clock.now() + 24h;
      sub.IsActive = true;
      (void)db::insert(tx, sub);
      // Written straight to the table, not through VLANService, and therefore stored as disabled:
      // no commands have been run for it. The gateway and the DHCP range lie inside the subnet, so
      // an update starts from a consistent row.
      db::VLAN vlan;
      vlan.ID = 1;
      vlan.VlanID = 10;
      vlan.Name = "guests";
      vlan.Subnet = "10.10.0.0/24";
      vlan.GatewayIP = "10.10.0.1";
      vlan.DHCPStart = "10.10.0.10";
      vlan.DHCPEnd = "10.10.0.200";
      vlan.Enabled = false;
      (void)db::insert(tx, vlan);
      db::AdminAccount acct;
      acct.ID = 1;
      acct.Username = "operator";
      acct.Password = "$2b$10$fuzzold";
      acct.Role = "editor";
      (void)db::insert(tx, acct);
      return {};
    });
    // The old session is kept only if it is the single one, on the same MAC, with 600 seconds left
    // and not paused. An extension by 300 leaves 900 and a transfer changes the MAC, so both lead
    // to a new session. A route that alters some other session field needs a further condition
    // here.
    auto active = sessions->GetAllActive();
    if (active.size() == 1 && active[0].MAC.str() == kMAC && active[0].RemainingSecs == 600 && !active[0].paused())
      return;
    // The sessions are ended through the manager first, while their rows still exist. Deleting the
    // rows first would leave it holding sessions that the database no longer knows.
    for (const auto& s : active) (void)sessions->KickSession(s.MAC.str());
    (void)db->exec("DELETE FROM sessions");
    (void)db->exec("DELETE FROM clients");
    (void)sessions->StartSessionSecs(kMAC, "10.0.0.23", 600, "voucher", 0, 0, 0);
  }

  // The order of the members matters. Those further down hold references or raw pointers to those
  // above, and destruction runs backwards: handlers go first, then services, then database,
  // configuration and runner. The initialisers of fw and shaper also need the runner declared
  // before them.
  FakeClock clock;
  test::FakeRunner runner;
  Cloud cloud;
  std::unique_ptr<Config> cfg;
  std::unique_ptr<db::Database> db;
  traffic::FirewallManager fw{"eth1", "eth0", "10.0.0.1", runner};
  traffic::BandwidthManager shaper{"eth1", 0, 0, 0, 0, runner};
  std::unique_ptr<hotspot::SessionManager> sessions;
  std::unique_ptr<subscribers::PPPoEService> pppoe;
  std::unique_ptr<subscribers::VLANService> vlans;
  std::unique_ptr<traffic::NetworkManager> network;
  std::unique_ptr<web::ChatService> chatService;

  std::unique_ptr<web::AdminAuthHandler> admin;
  std::unique_ptr<web::AdminOpsHandler> ops;
  std::unique_ptr<web::SettingsHandler> settings;
  std::unique_ptr<web::FirewallOpsHandler> fwOps;
  std::unique_ptr<web::ScheduleHandler> schedules;
  std::unique_ptr<web::ChatHandler> chat;
  std::unique_ptr<web::SubscriberHandler> subs;
  std::unique_ptr<web::VLANHandler> vlanHandler;
  std::unique_ptr<web::SetupHandler> setup;
  std::unique_ptr<web::PlatformHandler> platform;
  std::unique_ptr<web::SystemHandler> system;
  std::unique_ptr<web::RadiusHandler> radius;
  std::unique_ptr<web::SNMPHandler> snmp;
  std::unique_ptr<web::UpdateHandler> updates;
};

World& world() {
  static World w;
  return w;
}

// No router is involved: call goes straight to the handler. The method and path only fill in the
// request and the failure message, so an id or MAC written in the path must also be set in
// req.params.
struct Route {
  const char* method;
  const char* path;
  std::function<void(World&, Request&, Response&)> call;
};

// Joins a World member with a method of its handler type: to(&World::chat,
// &ChatHandler::SendChatMessage) ends up calling w.chat->SendChatMessage(req, res). H is deduced
// from both arguments, so a method of another handler does not compile.
template <typename H>
auto to(std::unique_ptr<H> World::* handler, void (H::*method)(Request&, Response&)) {
  return [handler, method](World& w, Request& req, Response& res) { ((*(w.*handler)).*method)(req, res); };
}

const std::vector<Route>& routes() {
  using namespace web;
  // The position in this list is part of the input format. Adding a route changes the modulus, and
  // inserting one in the middle also shifts those after it, so saved inputs may then reach other
  // handlers.
  static const std::vector<Route> r = {
      {"POST", "/api/admin/login", to(&World::admin, &AdminAuthHandler::Login)},
      {"POST", "/api/admin/change-password", to(&World::admin, &AdminAuthHandler::ChangePassword)},
      {"POST", "/api/admin/reset-password", to(&World::admin, &AdminAuthHandler::ResetPassword)},
      {"POST", "/api/admin/forgot-password", to(&World::admin, &AdminAuthHandler::ForgotPassword)},
      {"POST", "/api/admin/accounts", to(&World::admin, &AdminAuthHandler::CreateAdminAccount)},
      {"PUT", "/api/admin/accounts/1", to(&World::admin, &AdminAuthHandler::UpdateAdminAccount)},
      {"POST", "/api/admin/sessions/AA:BB:CC:DD:EE:01/extend", to(&World::ops, &AdminOpsHandler::ExtendSession)},
      {"POST", "/api/admin/sessions/AA:BB:CC:DD:EE:01/transfer", to(&World::ops, &AdminOpsHandler::TransferSession)},
      {"POST", "/api/admin/network", to(&World::settings, &SettingsHandler::ApplyNetwork)},
      {"PUT", "/api/admin/settings", to(&World::settings, &SettingsHandler::UpdateSettings)},
      {"POST", "/api/admin/walled-garden", to(&World::fwOps, &FirewallOpsHandler::AddWalledGarden)},
      {"POST", "/api/admin/site-blocks", to(&World::fwOps, &FirewallOpsHandler::AddSiteBlock)},
      {"POST", "/api/admin/schedules", to(&World::schedules, &ScheduleHandler::CreateSchedule)},
      {"POST", "/api/admin/port-priority", to(&World::fwOps, &FirewallOpsHandler::UpdatePortPriority)},
      {"POST", "/api/admin/dmz", to(&World::fwOps, &FirewallOpsHandler::SetDMZ)},
      {"POST", "/api/admin/chat/AA:BB:CC:DD:EE:01", to(&World::chat, &ChatHandler::SendChatMessage)},
      {"POST", "/api/portal/chat", to(&World::chat, &ChatHandler::PortalSendChatMessage)},
      {"POST", "/api/admin/subscribers", to(&World::subs, &SubscriberHandler::CreateSubscriber)},
      {"PUT", "/api/admin/subscribers/1", to(&World::subs, &SubscriberHandler::UpdateSubscriber)},
      {"POST", "/api/admin/pppoe/config", to(&World::subs, &SubscriberHandler::UpdatePPPoEConfig)},
      {"POST", "/api/admin/vlans", to(&World::vlanHandler, &VLANHandler::CreateVLAN)},
      {"PUT", "/api/admin/vlans/1", to(&World::vlanHandler, &VLANHandler::UpdateVLAN)},
      {"POST", "/setup", to(&World::setup, &SetupHandler::SaveSetup)},
      {"POST", "/api/platform/ssh", to(&World::platform, &PlatformHandler::SSHToggle)},
      {"POST", "/api/system/factory-reset", to(&World::system, &SystemHandler::FactoryReset)},
      {"POST", "/api/admin/radius/toggle", to(&World::radius, &RadiusHandler::RADIUSToggle)},
      {"POST", "/api/admin/snmp/toggle", to(&World::snmp, &SNMPHandler::SNMPToggle)},
      {"POST", "/api/admin/updates/install", to(&World::updates, &UpdateHandler::InstallUpdate)},
  };
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Warnings and errors still go through the formatter; the many info lines would cost more
  // than the requests.
  fuzz::quietLogs(log::Level::Warn);
  (void)world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  fuzz::Bytes in(data, size);
  // With 28 routes, bytes 0 and 28 both pick the login and 255 picks index 3, forgot-password. An
  // empty input reads as byte 0 and sends the login an empty body.
  const Route& route = routes()[in.byte() % routes().size()];
  w.reset();

  Request req;
  req.method = route.method;
  req.path = req.target = route.path;
  req.peer = "10.0.0.23:51514";
  req.headers.add("Content-Type", "application/json");
  req.headers.add("X-Platform-Key", kPlatformKey);
  req.headers.add("X-Internal-Token", kInternalToken);
  req.body = std::string(in.rest());
  req.params["mac"] = kMAC;
  req.params["id"] = "1";
  // The request skips the guards and other middleware, so what handlers expect from them is filled
  // in by hand: the client's address and MAC here, the admin claims below. The address is the one
  // in peer and in the neighbour table.
  req.values["clientIP"] = "10.0.0.23";
  req.values["clientMAC"] = kMAC;
  // Fixed claims spanning 86400 seconds, one day. They are set for the portal and setup routes
  // too.
  req.admin = {{"sub", "admin"}, {"iat", 1767225600}, {"exp", 1767312000}};
  Response res;
  // Nothing catches exceptions here: one that escapes a handler ends the process, and libFuzzer
  // keeps the input.
  route.call(w, req, res);
  // Waits for work a handler left running, such as after a factory reset, so that it cannot
  // overlap the next reset() or be blamed on a later input.
  w.system->WaitBackground();

  if (res.status >= 500 && res.status != 503) {
    std::fprintf(stderr, "%s %s -> %u %s\n", route.method, route.path, res.status, res.body.c_str());
    fuzz::violated("a request body led to a server error");
  }
  // Statuses below 200 are interim in HTTP and cannot be a handler's final answer.
  if (res.status < 200) fuzz::violated("no status");
  // The prefix test also accepts a charset after the type, and answers of other types are not
  // parsed. The final false turns off exceptions, so broken JSON comes back as a discarded value
  // and is reported as a violation.
  if (res.headers.get("Content-Type").starts_with("application/json") &&
      nlohmann::json::parse(res.body, nullptr, false).is_discarded())
    fuzz::violated("a JSON answer that does not parse");
  return 0;
}
