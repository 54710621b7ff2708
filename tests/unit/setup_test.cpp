// The first-boot wizard: page, submission steps and their failures, and the template set
// that renders the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/config.h"
#include "core/db/database.h"
#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "core/db/settings.h"
#include "core/ip_prefix.h"
#include "core/text.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"
#include "web/handlers/setup.h"
#include "web/password.h"
#include "web/templates.h"

namespace zz::web {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// The installation's templates, as shipped.
const fs::path kDistWeb = fs::path(ZZ_SOURCE_DIR) / "dist" / "web";
// Only the fake runner sees this path, so no such file has to exist.
constexpr const char* kScript = "/test/scripts/network-setup.sh";

Request post(const json& body) {
  Request r;
  r.method = "POST";
  r.target = r.path = "/setup";
  r.body = body.dump();
  r.peer = "10.0.0.10:40000";
  return r;
}

Request getPage() {
  Request r;
  r.method = "GET";
  r.target = r.path = "/setup";
  r.peer = "10.0.0.10:40000";
  return r;
}

// Throws when the body is not JSON, which fails the test.
json bodyOf(const Response& res) { return json::parse(res.body); }

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    // A copy, since tests delete and overwrite templates.
    fs::copy(kDistWeb, tmp.path / "web", fs::copy_options::recursive);
    // The signing key is here to be looked for later: it must not reach the page, and it must
    // survive a save that does not mention it.
    cfgPath = tmp.write("zovadido.json", R"({"machine": {"name": "Old Name", "timezone": "Asia/Manila"},
        "network": {"wan": {"interface": "eth0"}, "lan": {"interface": "eth1"}},
        "admin": {"secret": "s3cret-signing-key"}})");
    cfg = Config::loadFile(cfgPath).value();
    db = db::OpenDatabase(tmp.file("zovadido.db")).value();
    EXPECT_TRUE(db::autoMigrate(*db));
  }

  // The script path is set last, so no test can run another one. The handler works on the config
  // object it is given and changes it in place, so a test that replaces cfg has to do so before
  // calling this.
  std::unique_ptr<SetupHandler> handler(SetupOptions options = {}) {
    options.networkScript = kScript;
    return std::make_unique<SetupHandler>(*db, *cfg, tmp.path.string(), std::move(options), runner);
  }

  // The migration leaves this table out, so tests that store or count rates create it from the
  // ORM's own description.
  void createRatesTable() { ASSERT_TRUE(db->exec(db::createTableSql(db::tableOf<db::TimerRate>()))); }

  // A key that was never set reads as "", which is how tests recognise that nothing was stored.
  std::string setting(const std::string& key) { return db::GetSetting(*db, key).value(); }

  Response save(SetupHandler& h, const json& body) {
    Request req = post(body);
    Response res;
    h.SaveSetup(req, res);
    return res;
  }

  Response page(SetupHandler& h) {
    Request req = getPage();
    Response res;
    h.SetupPage(req, res);
    return res;
  }

  test::TempDir tmp;
  std::string cfgPath;
  std::unique_ptr<Config> cfg;
  std::unique_ptr<db::Database> db;
  test::FakeRunner runner;
};

TEST_F(SetupTest, FirstBootReadsTheMarkerAsABoolean) {
  // Without a marker the setup counts as not done.
  EXPECT_TRUE(IsFirstBoot(*db));  // no marker yet
  // Only these six spellings of true close the wizard. The comparison is not simply case-blind,
  // since "tRuE" leaves it open, and so does a word like "yes".
  struct Case {
    const char* value;
    bool firstBoot;
  } cases[] = {{"1", false}, {"t", false}, {"T", false}, {"TRUE", false}, {"true", false}, {"True", false},
               {"yes", true}, {"false", true}, {"0", true},     {"", true},      {"tRuE", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(db::SetSetting(*db, "first_boot_complete", c.value, "system"));
    EXPECT_EQ(IsFirstBoot(*db), c.firstBoot);
  }
  // An unreadable database keeps the wizard open.
  db->close();
  // A read error gives the same answer as a missing marker.
  EXPECT_TRUE(IsFirstBoot(*db));
}

TEST_F(SetupTest, PageIsTheThemedWizardPrefilledWithoutSecrets) {
  // The name goes into an attribute in double quotes, so the quotes have to be escaped as well as
  // the angle brackets; it holds both kinds.
  cfg->Machine.Name = "<b>\"Lola's\"</b>";
  cfg->Portal.Theme.Accent = "#123456";
  cfg->Network.Hotspot.Password = "wifi-pass-123";
  auto h = handler();
  Response res = page(*h);

  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(res.body, HasSubstr("<title>ZovadiDo Setup</title>"));
  EXPECT_THAT(res.body, HasSubstr("<form id=\"setup\""));
  EXPECT_THAT(res.body, HasSubstr("--accent: #123456;"));
  EXPECT_THAT(res.body, HasSubstr("value=\"&lt;b&gt;&quot;Lola&apos;s&quot;&lt;/b&gt;\""));
  EXPECT_THAT(res.body, HasSubstr("value=\"eth1\""));
  // The signing key comes from the config file and the Wi-Fi password was set above. The form
  // leaves both out instead of showing them.
  EXPECT_THAT(res.body, Not(HasSubstr("s3cret-signing-key")));
  EXPECT_THAT(res.body, Not(HasSubstr("wifi-pass-123")));
  // An opening tag left in the page would mean that part of the template was not rendered.
  EXPECT_THAT(res.body, Not(HasSubstr("{{")));
}

// The page places theme colours raw in its <style> block, where HTML escaping does not help.
TEST_F(SetupTest, ThemeValueThatIsNotAColourNeverReachesThePage) {
  // This value ends its own declaration and opens a rule of its own. It arrives in two ways below:
  // accent through the config file, text by direct assignment after loading, so a check at load
  // time alone would not be enough.
  const std::string hostile = "red;} body{display:none";
  auto fromFile = Config::loadFile(tmp.write("hostile.json", json{{"portal", {{"theme", {{"accent", hostile},
                                                                 {"border", "rgb(1 2 3)"}}}}}}.dump()));
  ASSERT_TRUE(fromFile);
  // Has to happen before handler(), which binds to the object cfg points to at that moment.
  cfg = std::move(*fromFile);
  cfg->Portal.Theme.Text = hostile + "</style><script>alert(1)</script>";  // as a handler might leave it
  auto h = handler();
  Response res = page(*h);

  ASSERT_EQ(res.status, 200u);
  // Each colour is judged alone: the two bad ones are replaced by fixed fallbacks, while the
  // border from the same file comes through unchanged.
  EXPECT_THAT(res.body, HasSubstr("--accent: #6366f1;"));
  EXPECT_THAT(res.body, HasSubstr("--text: #e4e4e7;"));
  EXPECT_THAT(res.body, HasSubstr("--border: rgb(1 2 3);"));
  EXPECT_THAT(res.body, Not(HasSubstr("display:none")));
  EXPECT_THAT(res.body, Not(HasSubstr("alert(1)")));
}

// The wizard has no theme keys: a theme in the post is ignored like any other unknown key.
TEST_F(SetupTest, ThemeInThePostIsIgnored) {
  // A copy, because the handler changes the config in place.
  ThemeConfig before = cfg->Portal.Theme;
  auto h = handler();
  Response res = save(*h, {{"adminPassword", "pw"}, {"accent", "red;} body{display:none"},
                           {"theme", {{"accent", "red;} body{display:none"}}}});
  // Unknown keys do not make a submission fail.
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(cfg->Portal.Theme, before);
  EXPECT_THAT(text::readFile(cfgPath).value(), Not(HasSubstr("display")));
}

TEST_F(SetupTest, AfterCompletionPageRedirectsAndPostIsRefused) {
  ASSERT_TRUE(db::SetSetting(*db, "first_boot_complete", "true", "system"));
  auto h = handler();

  // The page forwards the browser to the login, whereas a post gets a plain 403: a submission must
  // not set the password a second time.
  Response get = page(*h);
  EXPECT_EQ(get.status, 302u);
  EXPECT_EQ(get.headers.get("Location"), "/admin/login");

  Response res = save(*h, {{"adminPassword", "new"}});
  EXPECT_EQ(res.status, 403u);
  EXPECT_EQ(bodyOf(res), json({{"error", "setup already completed"}}));
  EXPECT_EQ(setting("admin_password_hash"), "");
  // Refused before the last step too: the network script does not run.
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(SetupTest, BrokenTemplatesGiveAPlainServerError) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> breakIt;
    std::string warning;  // logged when the handler is built
  } cases[] = {
      {"base missing", [](const fs::path& t) { fs::remove(t / "portal" / "base.html"); },
       "setup: failed to load base template"},
      {"setup directory missing", [](const fs::path& t) { fs::remove_all(t / "setup"); },
       "setup: failed to load setup templates"},
      {"setup page does not parse",
       [](const fs::path& t) { std::ofstream(t / "setup" / "setup.html") << "{{#open}} never closed"; },
       "setup: failed to load setup templates"},
      {"page missing among others",
       [](const fs::path& t) {
         // The directory still holds a template that parses, so loading succeeds without a warning
         // and the gap only shows when the page is rendered.
         fs::rename(t / "setup" / "setup.html", t / "setup" / "other.html");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round begins with a complete copy, so one kind of damage does not carry over into the
    // next.
    fs::remove_all(tmp.path / "web");
    fs::copy(kDistWeb, tmp.path / "web", fs::copy_options::recursive);
    c.breakIt(tmp.path / "web" / "templates");

    // Has to be in place before the handler is built, because templates are loaded and warned
    // about at that point.
    test::LogCapture logs;
    auto h = handler();
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.has("WARN", c.warning));
    }
    Response res = page(*h);
    // Broken templates do not stop the handler from being built; they turn into a 500 with a fixed
    // text that reveals no details.
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(res.body, "Internal server error\n");
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(logs.has("ERROR", "setup: template render failed"));
  }
}

TEST_F(SetupTest, PasswordOnlyStoresTheHashAndMarksCompletion) {
  // With the table in place, the count of zero below means no rates were written, not that writing
  // failed.
  createRatesTable();
  MachineConfig machineBefore = cfg->Machine;
  NetworkConfig networkBefore = cfg->Network;
  auto h = handler();
  Response res = save(*h, {{"adminPassword", "correct horse"}});

  ASSERT_EQ(res.status, 200u) << res.body;
  // Compared as raw text, so the order of the keys and the final line break count too.
  EXPECT_EQ(res.body, "{\"success\":true,\"redirect\":\"/admin\"}\n");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");

  std::string hash = setting("admin_password_hash");
  // The prefix names bcrypt with a cost of 10. The salt is random, so the hash itself cannot be
  // compared and CheckPassword decides.
  EXPECT_TRUE(hash.starts_with("$2b$10$")) << hash;
  EXPECT_TRUE(CheckPassword("correct horse", hash));
  auto hashRow = db::findByKey<db::Settings>(*db, "admin_password_hash").value();
  EXPECT_EQ(hashRow->Category, "auth");
  auto marker = db::findByKey<db::Settings>(*db, "first_boot_complete").value();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->Value, "true");
  EXPECT_EQ(marker->Category, "system");
  EXPECT_FALSE(IsFirstBoot(*db));

  // Fields missing from the submission keep the values they had.
  EXPECT_EQ(cfg->Machine, machineBefore);
  EXPECT_EQ(cfg->Network, networkBefore);
  EXPECT_EQ(db::count<db::TimerRate>(*db).value(), 0);

  // The network script runs once, with no arguments and the one-shot time limit.
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, kScript);
  EXPECT_TRUE(calls[0].args.empty());
  // In milliseconds, so 30 seconds.
  EXPECT_EQ(calls[0].timeout, std::chrono::milliseconds(30000));
}

TEST_F(SetupTest, RefusedSubmissionsStoreNothing) {
  // Each case changes this valid submission in a few places, so its error can only come from what
  // it changed.
  json valid = {{"adminPassword", "pw"},    {"lanInterface", "eth1"}, {"wanInterface", "eth0"},
                {"lanIp", "10.0.0.1"},      {"wanIp", "192.0.2.2"},   {"wanGateway", "192.0.2.1"},
                {"ssid", "ZovadiDo WiFi"},  {"channel", 6},           {"machineName", "Shop"}};
  // In a merge patch null deletes a key, so the case "no password" sends none at all. Lists are
  // replaced whole, so a null inside defaultRates stays there as an entry. The braces matter as
  // well: pairs directly inside one pair make an object, and one more level makes a list holding
  // that object.
  auto with = [&](const json& patch) {
    json j = valid;
    j.merge_patch(patch);
    return j;
  };
  const std::string ifaceTail = " (must be alphanumeric/dash/underscore, max 15 chars)";
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  } cases[] = {
      {"no password", with({{"adminPassword", nullptr}}).dump(), "admin password is required"},
      {"empty password", with({{"adminPassword", ""}}).dump(), "admin password is required"},
      {"LAN interface with a VLAN dot", with({{"lanInterface", "eth0.10"}}).dump(),
       "LAN interface: invalid interface name \"eth0.10\"" + ifaceTail},
      {"LAN checked before WAN", with({{"lanInterface", "a.b"}, {"wanInterface", "c.d"}}).dump(),
       "LAN interface: invalid interface name \"a.b\"" + ifaceTail},
      {"WAN interface", with({{"wanInterface", "eth0 up"}}).dump(),
       "WAN interface: invalid interface name \"eth0 up\"" + ifaceTail},
      {"LAN IP", with({{"lanIp", "10.0.0"}}).dump(), "LAN IP: invalid IP address \"10.0.0\""},
      {"WAN IP", with({{"wanIp", "10.0.0.300"}}).dump(), "WAN IP: invalid IP address \"10.0.0.300\""},
      {"WAN gateway", with({{"wanGateway", "router"}}).dump(), "WAN gateway: invalid IP address \"router\""},
      {"SSID of 33 letters", with({{"ssid", std::string(33, 'x')}}).dump(), "SSID must be at most 32 characters"},
      {"SSID outside ASCII", with({{"ssid", "Caf\xc3\xa9"}}).dump(),
       "SSID contains non-printable or non-ASCII character"},
      {"validation before the password check", with({{"adminPassword", nullptr}, {"wanIp", "x"}}).dump(),
       "WAN IP: invalid IP address \"x\""},
      {"not JSON", "{adminPassword:", "invalid request body"},
      {"not an object", "[1,2]", "invalid request body"},
      {"channel as text", with({{"channel", "6"}}).dump(), "invalid request body"},
      {"channel not whole", with({{"channel", 6.5}}).dump(), "invalid request body"},
      {"password as number", with({{"adminPassword", 1234}}).dump(), "invalid request body"},
      {"rates not a list", with({{"defaultRates", {{"amountPesos", 5}}}}).dump(), "invalid request body"},
      {"rate minutes as text", with({{"defaultRates", {{{"amountPesos", 5}, {"durationMins", "60"}}}}}).dump(),
       "invalid request body"},
      // Every field is checked, each failure naming its field.
      {"the whole bad submission, first field named",
       with({{"timezone", "Mars/Olympus_Mons"}, {"lanNetmask", "255.0.255.0"}, {"dhcpStart", "10.0.0.250"},
             {"dhcpEnd", "192.168.9.9"}, {"wanDns", "not-an-ip"}, {"networkMode", "banana"},
             {"wanType", "carrier-pigeon"}, {"hotspotPassword", "abc"}}).dump(),
       "network mode: invalid value \"banana\" (must be \"bridge\" or \"router\")"},
      {"WAN type", with({{"wanType", "carrier-pigeon"}}).dump(),
       "WAN type: invalid value \"carrier-pigeon\" (must be \"dhcp\", \"static\" or \"pppoe\")"},
      {"WAN type in another case", with({{"wanType", "DHCP"}}).dump(),
       "WAN type: invalid value \"DHCP\" (must be \"dhcp\", \"static\" or \"pppoe\")"},
      {"DNS", with({{"wanDns", "not-an-ip"}}).dump(), "WAN DNS: invalid DNS server \"not-an-ip\""},
      {"second DNS", with({{"wanDns", "1.1.1.1, 8.8.8"}}).dump(), "WAN DNS: invalid DNS server \"8.8.8\""},
      {"DNS of separators", with({{"wanDns", " , "}}).dump(), "WAN DNS: invalid DNS server \" , \""},
      {"netmask with a hole", with({{"lanNetmask", "255.0.255.0"}}).dump(),
       "LAN netmask: invalid netmask \"255.0.255.0\" (must be contiguous, such as 255.255.255.0)"},
      {"netmask of no bits", with({{"lanNetmask", "0.0.0.0"}}).dump(),
       "LAN netmask: invalid netmask \"0.0.0.0\" (must be contiguous, such as 255.255.255.0)"},
      {"LAN IP of IPv6", with({{"lanIp", "fd00::1"}}).dump(), "LAN IP: must be an IPv4 address, not \"fd00::1\""},
      {"LAN IP is the network", with({{"lanIp", "10.0.0.0"}}).dump(),
       "LAN IP: 10.0.0.0 is not a host address of the LAN 10.0.0.0/24"},
      {"DHCP start outside", with({{"dhcpStart", "192.168.1.10"}}).dump(),
       "DHCP start: 192.168.1.10 is outside the LAN 10.0.0.0/24"},
      {"DHCP end is the broadcast", with({{"dhcpEnd", "10.0.0.255"}}).dump(),
       "DHCP end: 10.0.0.255 is not a host address of the LAN 10.0.0.0/24"},
      {"DHCP reversed", with({{"dhcpStart", "10.0.0.200"}, {"dhcpEnd", "10.0.0.20"}}).dump(),
       "DHCP range: start 10.0.0.200 is after end 10.0.0.20"},
      {"DHCP start not an address", with({{"dhcpStart", "10.0.0.x"}}).dump(),
       "DHCP start: invalid IPv4 address \"10.0.0.x\""},
      // A new LAN is checked against the range it keeps.
      {"LAN moved away from the kept range", with({{"lanIp", "192.168.5.1"}}).dump(),
       "DHCP start: 10.0.0.10 is outside the LAN 192.168.5.0/24"},
      {"narrower mask leaves the range outside", with({{"lanNetmask", "255.255.255.128"}}).dump(),
       "DHCP end: 10.0.0.250 is outside the LAN 10.0.0.0/25"},
      {"Wi-Fi password too short", with({{"hotspotPassword", "abc"}}).dump(),
       "Wi-Fi password: must be 8 to 63 printable ASCII characters"},
      {"Wi-Fi password too long", with({{"hotspotPassword", std::string(64, 'k')}}).dump(),
       "Wi-Fi password: must be 8 to 63 printable ASCII characters"},
      {"Wi-Fi password outside ASCII", with({{"hotspotPassword", "pass\xc3\xa9word"}}).dump(),
       "Wi-Fi password: must be 8 to 63 printable ASCII characters"},
      {"negative channel", with({{"channel", -1}}).dump(), "channel: must be between 1 and 233"},
      {"channel past the last", with({{"channel", 234}}).dump(), "channel: must be between 1 and 233"},
      {"name with a line break", with({{"machineName", "Shop\nX"}}).dump(),
       "machine name: must not contain control characters"},
      {"long name", with({{"machineName", std::string(101, 'n')}}).dump(), "machine name: at most 100 characters"},
      {"long location", with({{"location", std::string(201, 'l')}}).dump(), "location: at most 200 characters"},
      {"timezone unknown", with({{"timezone", "Mars/Olympus_Mons"}}).dump(),
       "timezone: unknown time zone \"Mars/Olympus_Mons\""},
      {"timezone out of the database", with({{"timezone", "../../../etc/passwd"}}).dump(),
       "timezone: unknown time zone \"../../../etc/passwd\""},
      {"timezone naming a directory", with({{"timezone", "Asia"}}).dump(), "timezone: unknown time zone \"Asia\""},
      {"rate of no pesos", with({{"defaultRates", {{{"amountPesos", 0}, {"durationMins", 60}}}}}).dump(),
       "defaultRates[0]: amountPesos must be a number greater than 0"},
      {"rate of negative minutes",
       with({{"defaultRates", {{{"amountPesos", 5}, {"durationMins", 60}}, {{"amountPesos", 5}, {"durationMins", -5}}}}})
           .dump(),
       "defaultRates[1]: durationMins must be a whole number greater than 0"},
      {"empty rate entry", with({{"defaultRates", {nullptr}}}).dump(),
       "defaultRates[0]: amountPesos must be a number greater than 0"},
  };
  createRatesTable();
  MachineConfig machineBefore = cfg->Machine;
  NetworkConfig networkBefore = cfg->Network;
  const std::string fileBefore = text::readFile(cfgPath).value();
  auto h = handler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is set as text afterwards, because some cases are not JSON and could not go through
    // dump().
    Request req = post(json());
    req.body = c.body;
    Response res;
    h->SaveSetup(req, res);
    EXPECT_EQ(res.status, 400u);
    // The whole message is compared, so when several fields are bad this also fixes which one is
    // named first.
    EXPECT_EQ(bodyOf(res), json({{"error", c.error}}));
  }
  // The body itself is valid; the flag alone has to be enough for the refusal.
  Request tooLarge = post(valid);
  tooLarge.bodyTooLarge = true;
  Response res;
  h->SaveSetup(tooLarge, res);
  EXPECT_EQ(bodyOf(res), json({{"error", "invalid request body"}}));

  EXPECT_EQ(setting("admin_password_hash"), "");
  EXPECT_EQ(setting("first_boot_complete"), "");
  EXPECT_EQ(cfg->Machine, machineBefore);
  EXPECT_EQ(cfg->Network, networkBefore);
  // The file is compared as text, so even a rewrite with the same settings in another layout would
  // show.
  EXPECT_EQ(text::readFile(cfgPath).value(), fileBefore);
  EXPECT_EQ(db::count<db::TimerRate>(*db).value(), 0);
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(SetupTest, BoundaryValuesAreAccepted) {
  const json cases[] = {
      {{"dhcpStart", "10.0.0.2"}, {"dhcpEnd", "10.0.0.2"}},  // a range of one
      {{"dhcpStart", "10.0.0.1"}, {"dhcpEnd", "10.0.0.254"}},
      {{"wanDns", "1.1.1.1, 8.8.8.8 9.9.9.9"}},
      {{"hotspotPassword", std::string(8, 'p')}},
      {{"hotspotPassword", std::string(63, 'p')}},
      {{"channel", 233}, {"wanType", "pppoe"}, {"networkMode", "bridge"}},
      {{"timezone", "UTC"}},
      {{"timezone", "America/Argentina/Buenos_Aires"}},
      {{"machineName", std::string(100, 'n')}, {"location", "Caf\xc3\xa9 \xf0\x9f\x8c\xb4"}},
      // Last: the peer of the next submission would no longer be on the LAN.
      {{"lanIp", "192.168.7.1"}, {"lanNetmask", "255.255.255.252"}, {"dhcpStart", "192.168.7.2"},
       {"dhcpEnd", "192.168.7.2"}},
  };
  // The config is not reset between rounds, so each case is checked on top of what the earlier
  // ones saved.
  for (const auto& fields : cases) {
    SCOPED_TRACE(fields.dump());
    // The round before has completed the setup, and without clearing the marker this submission
    // would get a 403.
    ASSERT_TRUE(db::SetSetting(*db, "first_boot_complete", "", "system"));
    json body = fields;
    body["adminPassword"] = "pw";
    auto h = handler();
    Response res = save(*h, body);
    EXPECT_EQ(res.status, 200u) << res.body;
  }
}

// The wizard must never answer the upstream side, not even to say that it is done.
TEST_F(SetupTest, OnlyTheGatewaysOwnSideIsAnswered) {
  // The provider replaces the built-in idea of what is inside, as the check with a handler that
  // has none shows further down.
  auto h = handler({.inside = [] {
    return std::vector<net::IpPrefix>{net::IpPrefix::parse("127.0.0.0/8").value(), net::IpPrefix::parse("::1").value(),
                                      net::IpPrefix::parse("10.0.0.0/24").value(),
                                      net::IpPrefix::parse("10.10.0.0/24").value()};  // a VLAN
  }});
  struct Peer {
    std::string peer, forwardedFor;
    bool inside;
  } peers[] = {
      {"198.51.100.1:5000", "", false},
      {"[2001:db8::7]:5000", "", false},
      {"10.0.1.10:5000", "", false},             // PPPoE subscribers are not the operator's side
      {"127.0.0.1:5000", "198.51.100.1", false},  // the local proxy forwarding for the WAN
      {"127.0.0.1:5000", "garbage", false},
      {"198.51.100.1:5000", "10.0.0.10", false},  // only the gateway itself may say whom it forwards for
      {"10.0.0.10:5000", "", true},
      {"10.10.0.33:5000", "", true},
      {"127.0.0.1:5000", "", true},
      {"[::1]:5000", "", true},
      {"127.0.0.1:5000", "10.0.0.23, 127.0.0.1", true},
  };
  for (const auto& p : peers) {
    SCOPED_TRACE(p.peer + " for " + p.forwardedFor);
    Request get = getPage(), submit = post({{"adminPassword", "pw"}});
    // Page and submission get the same sender, since both have to refuse it.
    for (Request* r : {&get, &submit}) {
      r->peer = p.peer;
      if (!p.forwardedFor.empty()) r->headers.set("X-Forwarded-For", p.forwardedFor);
    }
    Response page;
    h->SetupPage(get, page);
    EXPECT_EQ(page.status, p.inside ? 200u : 403u);
    if (p.inside) continue;  // a submission from inside would complete the setup
    Response res;
    h->SaveSetup(submit, res);
    EXPECT_EQ(res.status, 403u);
    EXPECT_EQ(bodyOf(res), json({{"error", "setup is only available from the local network"}}));
  }
  // Confirms that none of the refused submissions stored a password or closed the wizard.
  EXPECT_EQ(setting("admin_password_hash"), "");
  EXPECT_TRUE(IsFirstBoot(*db));

  // Without a provider: loopback and the configured LAN (10.0.0.1/24 by default).
  auto plain = handler();
  for (auto [peer, status] : {std::pair{"10.0.0.99:1", 200u}, {"127.0.0.1:1", 200u}, {"10.10.0.33:1", 403u}}) {
    Request get = getPage();
    get.peer = peer;
    Response page;
    plain->SetupPage(get, page);
    EXPECT_EQ(page.status, status) << peer;
  }

  // After completion the outside still gets nothing but the refusal.
  ASSERT_TRUE(db::SetSetting(*db, "first_boot_complete", "true", "system"));
  Request get = getPage();
  get.peer = "198.51.100.1:5000";
  Response page;
  h->SetupPage(get, page);
  // 403 and not the redirect to the login: the sender is checked before the marker, or the answer
  // would tell the outside that setup is done.
  EXPECT_EQ(page.status, 403u);
  Request again = post({{"adminPassword", "pw"}});
  again.peer = "198.51.100.1:5000";
  Response res;
  h->SaveSetup(again, res);
  EXPECT_EQ(bodyOf(res), json({{"error", "setup is only available from the local network"}}));
}

TEST_F(SetupTest, FullSubmissionSavesConfigRatesAndRunsTheCallback) {
  createRatesTable();
  // Carries the callback's thread out to the test. It is declared before the handler, so it still
  // exists while the handler's destructor waits for the callback.
  std::promise<std::thread::id> called;
  auto h = handler({.onComplete = [&] { called.set_value(std::this_thread::get_id()); }});
  json body = {{"adminPassword", "pw"},
               {"networkMode", "router"},
               {"wanInterface", "eth0"},
               {"wanType", "static"},
               {"wanIp", "192.0.2.2"},
               {"wanGateway", "192.0.2.1"},
               {"wanDns", "1.1.1.1"},
               {"lanInterface", "br-lan"},
               {"lanIp", "10.5.0.1"},
               {"lanNetmask", "255.255.0.0"},
               {"dhcpStart", "10.5.0.10"},
               {"dhcpEnd", "10.5.0.200"},
               {"ssid", "Piso WiFi"},
               {"hotspotPassword", "hunter22"},
               {"channel", 11},
               {"defaultRates", {{{"amountPesos", 5}, {"durationMins", 60}}, {{"amountPesos", 10.5}, {"durationMins", 130}}}},
               {"machineName", "Sari-sari Store"},
               {"location", "Cebu"},
               {"timezone", "Asia/Singapore"},
               {"unknownKey", "ignored"}};
  test::LogCapture logs;
  Response res = save(*h, body);
  ASSERT_EQ(res.status, 200u) << res.body;

  auto future = called.get_future();
  // The limit turns a callback that never runs into a failure instead of a test that hangs.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The callback must not run on the thread that answers the request.
  EXPECT_NE(future.get(), std::this_thread::get_id());

  // In memory and on disk alike.
  auto onDisk = Config::loadFile(cfgPath).value();
  for (Config* c : {cfg.get(), onDisk.get()}) {
    EXPECT_EQ(c->Network.Mode, "router");
    EXPECT_EQ(c->Network.WAN.Interface, "eth0");
    EXPECT_EQ(c->Network.WAN.Type, "static");
    EXPECT_EQ(c->Network.WAN.IP, "192.0.2.2");
    EXPECT_EQ(c->Network.WAN.Gateway, "192.0.2.1");
    EXPECT_EQ(c->Network.WAN.DNS, "1.1.1.1");
    EXPECT_EQ(c->Network.LAN, (LANConfig{"br-lan", "10.5.0.1", "255.255.0.0", "10.5.0.10", "10.5.0.200"}));
    EXPECT_EQ(c->Network.Hotspot.SSID, "Piso WiFi");
    EXPECT_EQ(c->Network.Hotspot.Password, "hunter22");
    EXPECT_EQ(c->Network.Hotspot.Channel, 11);
    EXPECT_EQ(c->Machine.Name, "Sari-sari Store");
    EXPECT_EQ(c->Machine.Location, "Cebu");
    EXPECT_EQ(c->Machine.Timezone, "Asia/Singapore");
    // The save writes the config back with the parts the wizard does not ask about.
    EXPECT_EQ(c->Admin.Secret, "s3cret-signing-key");  // untouched sections survive the save
  }

  auto rates = db::findAll<db::TimerRate>(*db, {.orderBy = "sort_order"}).value();
  // The sort order follows the position in the submitted list, counted from 1. Pesos may be
  // fractional, as 10.5 shows, while minutes are whole.
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_EQ(rates[0].AmountPesos, 5);
  EXPECT_EQ(rates[0].DurationMins, 60);
  EXPECT_EQ(rates[0].SortOrder, 1);
  EXPECT_EQ(rates[1].AmountPesos, 10.5);
  EXPECT_EQ(rates[1].DurationMins, 130);
  EXPECT_EQ(rates[1].SortOrder, 2);
  for (const auto& r : rates) {
    EXPECT_TRUE(r.IsActive);
    EXPECT_EQ(r.RateType, "time");
    EXPECT_FALSE(r.IsPromo);
  }

  auto done = logs.matching("setup: initial configuration complete");
  // One line sums up the whole setup, and it is logged once.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_THAT(done[0], HasSubstr("level=INFO"));
  EXPECT_THAT(done[0], HasSubstr("mode=router"));
  EXPECT_THAT(done[0], HasSubstr("rates=2"));
  EXPECT_THAT(done[0], HasSubstr("Sari-sari Store"));
  // Looks through every captured line, not just the summary: neither the Wi-Fi password nor any
  // bcrypt hash may appear in the log.
  for (const auto& line : logs.lines()) {
    EXPECT_THAT(line, Not(HasSubstr("hunter22")));
    EXPECT_THAT(line, Not(HasSubstr("$2b$")));
  }
}

TEST_F(SetupTest, LostRatesAndAFailedScriptOnlyLog) {
  // No timer_rates table: the migration never creates it.
  runner.failExit(kScript, 127, "not found");
  auto h = handler();
  test::LogCapture logs;
  Response res = save(*h, {{"adminPassword", "pw"},
                           {"defaultRates", {{{"amountPesos", 5}, {"durationMins", 60}}, {{"amountPesos", 10}, {"durationMins", 130}}}}});

  ASSERT_EQ(res.status, 200u) << res.body;
  auto failed = logs.matching("setup: failed to create timer rate");
  // One line for each rate: a failed insert does not keep the next from being tried.
  EXPECT_EQ(failed.size(), 2u);
  for (const auto& l : failed) EXPECT_THAT(l, HasSubstr("level=ERROR"));
  EXPECT_TRUE(logs.has("WARN", "setup: network-setup.sh failed (may not exist yet)"));
  // Neither failure reaches the reply or holds back completion; they can only be seen in the log.
  EXPECT_EQ(setting("first_boot_complete"), "true");
}

TEST_F(SetupTest, UnsavableConfigStopsBeforeCompletion) {
  // The file's directory is gone, so the atomic write cannot create its ".tmp" file.
  fs::create_directory(tmp.path / "cfg");
  // The config gets a directory of its own, so removing it breaks nothing but the save; the
  // database and templates beside it stay usable.
  std::string path = tmp.write("cfg/zovadido.json", "{}");
  auto c = Config::loadFile(path).value();
  fs::remove_all(tmp.path / "cfg");
  // Built directly, because handler() would bind the fixture's config instead of this one.
  SetupHandler h(*db, *c, tmp.path.string(), {.networkScript = kScript}, runner);

  test::LogCapture logs;
  Response res = save(h, {{"adminPassword", "pw"}, {"machineName", "Shop"}});
  // The hash is stored before the config is saved, while the marker and the script come after it.
  // A failure here therefore leaves the first behind and neither of the others.
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(bodyOf(res), json({{"error", "failed to save config"}}));
  EXPECT_TRUE(logs.has("ERROR", "setup: failed to save config"));
  // The new name was not taken into memory, so the running config does not get ahead of the file.
  EXPECT_EQ(c->Machine.Name, "");                     // what the file lacks, memory lacks too
  EXPECT_NE(setting("admin_password_hash"), "");      // so does the stored hash
  EXPECT_EQ(setting("first_boot_complete"), "");      // and the wizard may be submitted again
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(SetupTest, SimultaneousSubmissionsCompleteOnce) {
  // Both handlers share the database, the config and the runner, as two requests at the same
  // moment would.
  auto h1 = handler();
  auto h2 = handler();  // the lock is process-wide, not per handler
  // Both threads wait on this future, so that they set off as close together as possible.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  Response a, b;
  // Each thread writes only its own response, and the test reads them after the joins.
  std::thread t1([&] {
    start.wait();
    a = save(*h1, {{"adminPassword", "first"}});
  });
  std::thread t2([&] {
    start.wait();
    b = save(*h2, {{"adminPassword", "second"}});
  });
  go.set_value();
  t1.join();
  t2.join();

  std::vector<unsigned> statuses{a.status, b.status};
  std::sort(statuses.begin(), statuses.end());
  // Either thread may win, so the two results are sorted before they are compared.
  EXPECT_THAT(statuses, ElementsAre(200u, 403u));
  // The loser gets no further than the check for completion: the script runs once.
  EXPECT_EQ(runner.calls().size(), 1u);
  const Response& refused = a.status == 403 ? a : b;
  EXPECT_EQ(bodyOf(refused), json({{"error", "setup already completed"}}));
  // The stored hash belongs to the submission that won.
  std::string winner = a.status == 200 ? "first" : "second";
  // The marker has to be checked under the same lock as the writing. Otherwise the loser could
  // pass the check early and replace the winner's password.
  EXPECT_TRUE(CheckPassword(winner, setting("admin_password_hash")));
}

TEST_F(SetupTest, ReplyDoesNotWaitForTheCallback) {
  // The callback is held until this is set, which happens only after save() has returned, so the
  // reply is in hand while the callback is still busy. The promises sit outside the block because
  // the callback uses them until the handler is gone.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  {
    auto h = handler({.onComplete = [&] {
      // Limited, so that a test that goes wrong ends instead of waiting for good.
      released.wait_for(std::chrono::seconds(10));
      finished.set_value();
    }});
    Response res = save(*h, {{"adminPassword", "pw"}});
    EXPECT_EQ(res.status, 200u);
    release.set_value();
  }  // destroying the handler waits for the callback
  // A wait of zero only asks whether it is ready: the destructor must already have seen the
  // callback finish.
  EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

// ---- the template set ----

class TemplateSetTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
};

TEST_F(TemplateSetTest, EscapesByDefaultAndFillsFromJSON) {
  TemplateSet set;
  // Double braces escape and triple braces insert as is. A section opened with # appears for true
  // and repeats for each element of a list. One opened with ^ appears for false, an empty string
  // and null, so the four sections give Y, N, E and 0. A dot reaches into a nested object.
  ASSERT_TRUE(set.add("page.html",
                      "{{name}}|{{{name}}}|{{n}}|{{f}}|{{#yes}}Y{{/yes}}{{^no}}N{{/no}}{{^empty}}E{{/empty}}{{^nul}}0{{/nul}}|"
                      "{{#items}}[{{label}}]{{/items}}|{{obj.inner}}"));
  json data = {{"name", "<a href='x'>&</a>"},
               {"n", 42},
               {"f", 2.5},
               {"yes", true},
               {"no", false},
               {"empty", ""},
               {"nul", nullptr},
               {"items", json::array({{{"label", "a"}}, {{"label", "b"}}})},
               {"obj", {{"inner", "deep"}}}};
  EXPECT_EQ(set.render("page.html", data).value(),
            "&lt;a href=&apos;x&apos;&gt;&amp;&lt;/a&gt;|<a href='x'>&</a>|42|2.5|YNE0|[a][b]|deep");
}

TEST_F(TemplateSetTest, LayoutWrapsPagesAndPartialsResolveByFileName) {
  // Content takes three braces because it is a finished page, whose tags would otherwise be
  // escaped into visible text. The title is plain data and takes two.
  tmp.write("base.html", "<html><title>{{title}}</title>{{{Content}}}</html>");
  fs::create_directory(tmp.path / "pages");
  // The partial is named by its file name alone, without the directory it was loaded from, and it
  // sees the same data as the page.
  tmp.write("pages/home.html", "<p>{{title}}</p>{{> footer.html}}");
  tmp.write("pages/footer.html", "<footer>{{title}}</footer>");
  TemplateSet set;
  ASSERT_TRUE(set.addFile(tmp.file("base.html")));
  ASSERT_TRUE(set.addGlob(tmp.file("pages/*.html")));
  // Only names the layout; it has to be in the set by the time a page is rendered.
  set.setLayout("base.html");

  json data = {{"title", "A&B"}};
  EXPECT_EQ(set.render("home.html", data).value(),
            "<html><title>A&amp;B</title><p>A&amp;B</p><footer>A&amp;B</footer></html>");
  // Gives the page alone, partials included, even though a layout is set.
  EXPECT_EQ(set.renderBare("home.html", data).value(), "<p>A&amp;B</p><footer>A&amp;B</footer>");
  // The layout is not wrapped in itself, and its missing Content renders as nothing.
  EXPECT_EQ(set.render("base.html", data).value(), "<html><title>A&amp;B</title></html>");
}

TEST_F(TemplateSetTest, FailuresAreErrorsAndLeaveTheSetAsItWas) {
  TemplateSet set;
  EXPECT_FALSE(set.addFile(tmp.file("missing.html")));
  EXPECT_FALSE(set.add("bad.html", "{{#open}}"));
  // A pattern that matches no file is an error, so a missing directory does not pass unnoticed.
  EXPECT_FALSE(set.addGlob(tmp.file("nothing/*.html")));

  tmp.write("good.html", "ok");
  tmp.write("worse.html", "{{/close}}");
  // One of the two files does not parse, so the call as a whole fails and adds nothing. Otherwise
  // the set would be left half filled, depending on the order of the files.
  EXPECT_FALSE(set.addGlob(tmp.file("*.html")));
  EXPECT_TRUE(set.empty());  // not even good.html

  ASSERT_TRUE(set.add("page.html", "{{x}}"));
  EXPECT_FALSE(set.render("other.html", json::object()));
  // The data has to be an object, since tags look up their values by key.
  EXPECT_FALSE(set.render("page.html", json::array()));
  set.setLayout("layout.html");  // named but never loaded
  // A missing layout is an error; the page is not sent out bare.
  EXPECT_FALSE(set.render("page.html", json::object()));
}

}  // namespace
}  // namespace zz::web
