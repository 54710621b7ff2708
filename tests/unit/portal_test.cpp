/*
 * Checks the customer portal: the answers to captive-portal probes, the landing page and the
 * session status in JSON. The fixture joins a migrated database, a fake clock and a small set of
 * templates to a handler that is built on first use; tests insert sessions, subscribers and
 * accounting records, then call handler methods directly with the client's MAC and IP placed in
 * the request. Since the clock is fixed and the time zone is UTC, expiry dates and day counts can
 * be compared exactly. The last tests use missing, broken and installed templates.
 */
#include "web/handlers/portal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "core/db/settings.h"
#include "fakes/test_support.h"

namespace zz::web {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kMAC = "AA:BB:CC:DD:EE:01";
const std::string kSubscriberIP = "10.0.1.10";
const std::string kSuccessHTML = "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>";

// Prints every value the page receives, so tests can read them back.
const std::string kBase = "<title>{{PortalName}}</title>{{{Content}}}";
// The sections print "found" or "missing" and "yes" just when their value is set. The password is
// printed on purpose, so that a test can see it arrive blank. Double braces escape their value.
const std::string kPage =
    "{{#SubscriberFound}}found{{/SubscriberFound}}{{^SubscriberFound}}missing{{/SubscriberFound}}"
    "|user={{Subscriber.username}}|pw={{Subscriber.password}}|plan={{Subscriber.planName}}"
    "|down={{SpeedDown}}|up={{SpeedUp}}|exp={{ExpiresFormatted}}|days={{DaysRemaining}}"
    "|usage={{#DataUsage}}yes{{/DataUsage}}|dl={{DataDownload}}|ul={{DataUpload}}"
    "|mac={{MAC}}|bg={{BackgroundURL}}|ann={{Announcement}}|accent={{Theme.accent}}|title={{Config.title}}";

// Points into the source tree, whose root the build supplies as ZZ_SOURCE_DIR.
std::string sourceTemplates() {
  return std::filesystem::path(ZZ_SOURCE_DIR) / "dist/web/templates/portal-wisp";
}

// Member order matters here: db is opened from dir, so dir must be declared before it. Destruction
// runs in reverse, so handler_ goes first, then cfg and db, and the directory holding the database
// file goes last.
class PortalTest : public ::testing::Test {
 protected:
  PortalTest() {
    // Expiry dates print in local time.
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ value.
    tzset();
    db->setClock(clock);
    // Without this setting the landing page would redirect to the setup wizard instead of showing
    // the portal.
    EXPECT_TRUE(db::SetSetting(*db, "first_boot_complete", "true", "system").has_value());
    cfg.Network.LAN.IP = "192.168.50.1";
    cfg.Portal.Title = "Barangay WiFi";
    cfg.Portal.Announcement = "Maintenance <tonight>";
    cfg.Portal.Theme.Accent = "#ff5500";
    cfg.Portal.Theme.BackgroundImage = "bg.jpg";
    writeTemplates(kBase, kPage);
  }

  // Static because it runs while the members are still being initialised. It uses EXPECT since an
  // ASSERT cannot return from a function that has a result.
  static std::unique_ptr<db::Database> openDB(const test::TempDir& dir) {
    auto d = std::move(db::OpenDatabase(dir.file("test.db")).value());
    EXPECT_TRUE(db::autoMigrate(*d).has_value());
    return d;
  }

  void writeTemplates(const std::string& base, const std::string& page) {
    dir.write("web/templates/portal-wisp/base.html", base);
    dir.write("web/templates/portal-wisp/subscriber.html", page);
  }

  // Templates are loaded during construction, so the files under baseDir must be in place before
  // this is called.
  std::unique_ptr<WispPortalHandler> makeHandler(const std::string& baseDir) {
    return std::make_unique<WispPortalHandler>(*db, nullptr, nullptr, cfg, nullptr, baseDir, clock);
  }
  // Builds the handler on first use, which gives a test time to change cfg first. A test that
  // needs other templates assigns handler_ itself, and this then returns that one.
  WispPortalHandler& handler() {
    if (!handler_) handler_ = makeHandler(dir.path.string());
    return *handler_;
  }

  void addSession(const std::string& mac, bool active) {
    db::Client client;
    // The client is inserted first because the session refers to the ID that the insert fills in.
    client.MAC = mac;
    ASSERT_TRUE(db::insert(*db, client).has_value());
    db::Session s;
    s.ClientID = client.ID;
    s.MAC = mac;
    s.Type = "coin";
    s.StartedAt = clock.now();
    // The expiry lies an hour ahead whether or not the session is active, so IsActive alone makes
    // the difference between the cases.
    s.ExpiresAt = clock.now() + 1h;
    s.IsActive = active;
    ASSERT_TRUE(db::insert(*db, s).has_value());
  }

  // The defaults are chosen for the page: 10240 / 1024 prints as 10.0, 1500 / 1024 = 1.46 prints
  // as 1.5, and 47 hours hold one whole day. An empty ppp stands for a subscriber who is not
  // connected.
  db::Subscriber addSubscriber(const std::string& username, const std::string& ip, const std::string& ppp,
                               bool active = true) {
    db::Subscriber sub;
    sub.Username = username;
    sub.Password = "secret-" + username;
    sub.PlanName = "Plan 50";
    sub.SpeedDownKbps = 10240;
    sub.SpeedUpKbps = 1500;
    sub.ExpiresAt = clock.now() + 47h;
    sub.IsActive = active;
    sub.AssignedIP = ip;
    sub.PPPInterface = ppp;
    EXPECT_TRUE(db::insert(*db, sub).has_value());
    return sub;
  }

  // Octets are counted from the access server's side: input is what the subscriber uploaded and
  // output is what they downloaded. The page and the JSON therefore show "out" as the download.
  void addAcct(const std::string& username, const std::string& session, const std::string& type,
               std::uint64_t in, std::uint64_t out, Time at) {
    db::RadiusAcctRecord r;
    r.Username = username;
    r.SessionID = session;
    r.AcctStatusType = type;
    r.InputOctets = in;
    r.OutputOctets = out;
    r.Timestamp = at;
    ASSERT_TRUE(db::insert(*db, r).has_value());
  }

  // Calls the handler method directly, so the client's identity is put into req.values by hand
  // instead of being worked out from a connection.
  Response get(void (WispPortalHandler::*m)(Request&, Response&), const std::string& path, const std::string& mac,
               const std::string& ip) {
    Request req;
    req.method = "GET";
    req.path = req.target = path;
    req.values["clientMAC"] = mac;
    req.values["clientIP"] = ip;
    Response res;
    (handler().*m)(req, res);
    return res;
  }
  // The subscriber is looked up by IP here even though a MAC is given, unlike admission, where a
  // MAC that is present decides alone.
  Response page(const std::string& ip, const std::string& mac = kMAC) {
    return get(&WispPortalHandler::LandingPage, "/", mac, ip);
  }
  Response session(const std::string& ip) { return get(&WispPortalHandler::GetSession, "/api/portal/session", kMAC, ip); }

  test::TempDir dir;
  FakeClock clock{Time::fromUnix(1'740'000'000)};  // 2025-02-19 21:20 UTC
  std::unique_ptr<db::Database> db = openDB(dir);
  Config cfg;
  test::LogCapture logs;
  std::unique_ptr<WispPortalHandler> handler_;
};

TEST(FormatBytes, Ranges) {
  // The unit is chosen before rounding, so 1048575 stays in KB: 1023.999 rounds to "1024.0 KB" and
  // does not become 1.0 MB. KB and MB have one decimal, GB has two. GB is the largest unit, so
  // 2^64 / 2^30 gives 17179869184.00.
  struct Case {
    std::uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1'048'575, "1024.0 KB"},
      {1'048'576, "1.0 MB"},
      {1'572'864, "1.5 MB"},
      {1'073'741'823, "1024.0 MB"},
      {1'073'741'824, "1.00 GB"},
      {2'147'483'648, "2.00 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (auto c : cases) EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
}

TEST_F(PortalTest, ProbesOfAdmittedDevicesGetTheInternetsAnswers) {
  addSession(kMAC, true);
  // Each path is requested twice, by the admitted device and by a stranger. The first must get the
  // listed reply byte for byte, the second a redirect to the portal.
  struct Case {
    const char* path;
    unsigned status;
    const char* type;  // "" = no Content-Type
    std::string body;
  } cases[] = {
      {"/hotspot-detect.html", 200, "text/html", kSuccessHTML},
      {"/library/test/success.html", 200, "text/html", kSuccessHTML},
      {"/generate_204", 204, "", ""},
      {"/gen_204", 204, "", ""},
      {"/connecttest.txt", 200, "text/plain", "Microsoft Connect Test"},
      {"/ncsi.txt", 200, "text/plain", "Microsoft NCSI"},
      {"/canonical.html", 200, "text/plain; charset=utf-8", "success\n"},
      {"/success.txt", 200, "text/plain; charset=utf-8", "success\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = get(&WispPortalHandler::CaptivePortalDetect, c.path, kMAC, "10.0.0.10");
    EXPECT_EQ(res.status, c.status);
    // A missing header reads as the empty string, which is how the 204 rows state that there is no
    // content type.
    EXPECT_EQ(res.headers.get("Content-Type"), c.type);
    EXPECT_EQ(res.body, c.body);
    EXPECT_FALSE(res.headers.has("Location"));

    auto stranger = get(&WispPortalHandler::CaptivePortalDetect, c.path, "AA:BB:CC:DD:EE:99", "10.0.0.99");
    EXPECT_EQ(stranger.status, 302u);
    EXPECT_EQ(stranger.headers.get("Location"), "http://192.168.50.1/");
    EXPECT_EQ(stranger.body, "");
  }
}

TEST_F(PortalTest, Admission) {
  addSession(kMAC, true);
  addSession("AA:BB:CC:DD:EE:02", false);
  addSubscriber("online", kSubscriberIP, "ppp0");
  addSubscriber("offline", "10.0.1.11", "");
  // Has an address and a link like the online subscriber, so being inactive is the one reason for
  // refusal.
  addSubscriber("lapsed", "10.0.1.12", "ppp2", false);
  // The IP address is consulted only when the MAC is empty. In the row "a known MAC decides alone"
  // the address belongs to an online subscriber, but the MAC has no session and the device stays
  // out.
  struct Case {
    const char* name;
    std::string mac, ip;
    bool admitted;
  } cases[] = {
      {"active session", kMAC, "10.0.0.10", true},
      {"session ended", "AA:BB:CC:DD:EE:02", "10.0.0.11", false},
      {"unknown device", "AA:BB:CC:DD:EE:03", "10.0.0.12", false},
      {"PPPoE subscriber, MAC unknown", "", kSubscriberIP, true},
      {"subscriber without a link", "", "10.0.1.11", false},
      {"inactive subscriber", "", "10.0.1.12", false},
      {"a known MAC decides alone", "AA:BB:CC:DD:EE:03", kSubscriberIP, false},
      {"nothing known", "", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(handler().IsAdmitted(c.mac, c.ip), c.admitted) << c.name;
}

TEST_F(PortalTest, RedirectFallsBackToTheDefaultGateway) {
  // Set before get() builds the handler. With no LAN address configured, the redirect goes to
  // 10.0.0.1.
  cfg.Network.LAN.IP = "";
  auto res = get(&WispPortalHandler::CaptivePortalDetect, "/generate_204", "", "");
  EXPECT_EQ(res.status, 302u);
  EXPECT_EQ(res.headers.get("Location"), "http://10.0.0.1/");
}

TEST_F(PortalTest, LandingPageOfASubscriberWithUsage) {
  addSubscriber("juan", kSubscriberIP, "ppp0");
  // An older connection, then the current one: its latest record counts, not its Start.
  addAcct("juan", "old", "Start", 0, 0, clock.now() - 48h);
  // Usage from an earlier connection must not be added to the current one.
  addAcct("juan", "old", "Interim-Update", 999, 999, clock.now() - 47h);
  addAcct("juan", "cur", "Start", 0, 0, clock.now() - 2h);
  addAcct("juan", "cur", "Interim-Update", 1'572'864, 2'147'483'648, clock.now() - 1h);
  // Inserted last but stamped half an hour before the previous record, so the latest record has to
  // be found by its timestamp and not by insertion order.
  addAcct("juan", "cur", "Interim-Update", 1024, 2048, clock.now() - 90min);

  auto res = page(kSubscriberIP);
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
  // The clock stands at February 19, 21:20, so 47 hours later is February 21, 20:20, with one
  // whole day left. The upload is 1572864 / 1024 / 1024 = 1.5 MB. The blank after "pw=" shows that
  // the password is removed before the page is rendered.
  EXPECT_EQ(res.body,
            "<title>Barangay WiFi</title>found|user=juan|pw=|plan=Plan 50|down=10.0|up=1.5|exp=February 21, 2025"
            "|days=1|usage=yes|dl=2.00 GB|ul=1.5 MB|mac=" + kMAC +
            "|bg=/theme/bg.jpg|ann=Maintenance &lt;tonight&gt;|accent=#ff5500|title=Barangay WiFi");
  EXPECT_THAT(res.body, Not(HasSubstr("secret-juan")));
}

TEST_F(PortalTest, LandingPageWithoutSubscriberOrUsage) {
  cfg.Portal.Theme.BackgroundImage = "";
  auto res = page("10.0.0.10");
  EXPECT_EQ(res.status, 200u);
  // With no subscriber their fields come out empty, while the portal's own settings are still
  // shown. An empty image name leaves the background blank instead of giving a bare "/theme/"
  // path.
  EXPECT_EQ(res.body,
            "<title>Barangay WiFi</title>missing|user=|pw=|plan=|down=|up=|exp=|days=|usage=|dl=|ul=|mac=" + kMAC +
                "|bg=|ann=Maintenance &lt;tonight&gt;|accent=#ff5500|title=Barangay WiFi");

  // Output octets alone do not count as usage.
  addSubscriber("maria", kSubscriberIP, "ppp0");
  addAcct("maria", "s1", "Start", 0, 0, clock.now() - 1h);
  addAcct("maria", "s1", "Interim-Update", 0, 5000, clock.now() - 30min);
  // The MAC is left empty as well, so the line must end with "mac=" and nothing after it.
  res = page(kSubscriberIP, "");
  EXPECT_THAT(res.body, HasSubstr("found|user=maria"));
  EXPECT_THAT(res.body, HasSubstr("|usage=|dl=|ul=|mac=|"));
}

TEST_F(PortalTest, DaysRemaining) {
  // Whole days are counted by cutting off the rest, so 23 hours give 0 and 47 hours give 1. A past
  // expiry gives 0 and no negative number, while the date still shows the real day.
  struct Case {
    std::chrono::nanoseconds left;
    const char* days;
    const char* expires;
  } cases[] = {
      {47h, "1", "February 21, 2025"},
      {-24h, "0", "February 18, 2025"},
      {-1s, "0", "February 19, 2025"},
      {23h, "0", "February 20, 2025"},
      {24h * 30 + 1h, "30", "March 21, 2025"},
  };
  auto sub = addSubscriber("pedro", kSubscriberIP, "ppp0");
  for (const auto& c : cases) {
    sub.ExpiresAt = clock.now() + c.left;
    // Updates the same row for each case, so there is just one subscriber at this address.
    ASSERT_TRUE(db::update(*db, sub).has_value());
    auto body = json::parse(session(kSubscriberIP).body);
    EXPECT_EQ(body["daysRemaining"], std::stoi(c.days)) << c.expires;
    EXPECT_EQ(body["expiresFormatted"], c.expires);
    // The bar after the number keeps a longer one from matching, such as 10 where 1 is expected.
    EXPECT_THAT(page(kSubscriberIP).body, HasSubstr(std::string("|exp=") + c.expires + "|days=" + c.days + "|"));
  }
}

TEST_F(PortalTest, LandingPageBeforeSetupGoesToTheWizard) {
  // Overrides the value stored by the fixture.
  ASSERT_TRUE(db::SetSetting(*db, "first_boot_complete", "false", "system").has_value());
  auto res = page("10.0.0.10");
  EXPECT_EQ(res.status, 302u);
  EXPECT_EQ(res.headers.get("Location"), "/setup");
}

TEST_F(PortalTest, SessionStatus) {
  auto res = session("10.0.0.10");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "{\"subscriber\":null,\"connected\":false}\n");

  // The request still carries a MAC, so it is the empty IP that makes the client unidentifiable.
  res = session("");
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(res.body, "{\"error\":\"unable to identify client\"}\n");

  addSubscriber("juan", kSubscriberIP, "ppp0");
  res = session(kSubscriberIP);
  EXPECT_EQ(res.status, 200u);
  // Parsed as ordered JSON so that the order of the keys can be compared as well. There are no
  // accounting records yet, and dataUsage is then left out rather than sent as null.
  auto body = nlohmann::ordered_json::parse(res.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "subscriber", "speedDownMbps", "speedUpMbps",
                                            "expiresFormatted", "daysRemaining"}));
  EXPECT_EQ(body["connected"], true);
  EXPECT_EQ(body["subscriber"]["username"], "juan");
  // The key stays in the reply but its value is blanked.
  EXPECT_EQ(body["subscriber"]["password"], "");
  EXPECT_EQ(body["speedDownMbps"], "10.0");
  EXPECT_EQ(body["speedUpMbps"], "1.5");

  addAcct("juan", "cur", "Start", 0, 0, clock.now() - 2h);
  addAcct("juan", "cur", "Interim-Update", 1'572'864, 2'147'483'648, clock.now() - 1h);
  body = nlohmann::ordered_json::parse(session(kSubscriberIP).body);
  // Carries the raw byte counts beside the formatted texts; download again comes from the output
  // octets.
  EXPECT_EQ(body["dataUsage"], (nlohmann::ordered_json{{"download", 2'147'483'648u},
                                                       {"upload", 1'572'864u},
                                                       {"downloadText", "2.00 GB"},
                                                       {"uploadText", "1.5 MB"}}));
}

TEST_F(PortalTest, BrokenOrMissingTemplatesAnswer500) {
  struct Case {
    const char* name;
    // Runs just before the handler is built and writes whatever files the case needs.
    std::function<std::string()> prepare;  // returns the base directory
  } cases[] = {
      {"no template directory", [&] { return dir.file("nowhere"); }},
      {"unparsable page",
       [&] {
         dir.write("broken/web/templates/portal-wisp/base.html", kBase);
         dir.write("broken/web/templates/portal-wisp/subscriber.html", "{{#SubscriberFound}}unclosed");
         return dir.file("broken");
       }},
      {"layout missing",
       [&] {
         dir.write("nobase/web/templates/portal-wisp/subscriber.html", kPage);
         return dir.file("nobase");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case keeps the warnings of earlier rows out. It has to exist before
    // makeHandler, because the load failure is logged during construction.
    test::LogCapture capture;
    auto h = makeHandler(c.prepare());
    EXPECT_TRUE(capture.has("WARN", "wisp-portal: failed to load template"));
    // The warning names the page even when it is the layout that is missing, since the two are
    // loaded as a pair.
    EXPECT_THAT(capture.matching("wisp-portal: failed to load template")[0], HasSubstr("name=subscriber.html"));
    Request req;
    req.values["clientIP"] = "10.0.0.10";
    Response res;
    // Construction with unusable templates succeeds; the failure reaches the client here, as a
    // plain text answer.
    h->LandingPage(req, res);
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body, "Internal server error");
    EXPECT_TRUE(capture.has("ERROR", "wisp-portal: subscriber template not found"));
  }
}

// The installed page: everything from the database or the configuration is escaped.
TEST_F(PortalTest, InstalledTemplatesEscapeWhatTheyShow) {
  // Creates the parent only; the copy then makes the portal-wisp directory itself.
  std::filesystem::create_directories(dir.path / "installed/web/templates");
  std::filesystem::copy(sourceTemplates(), dir.path / "installed/web/templates/portal-wisp");
  // Set before the first page() call, so that handler() returns this one and does not build one
  // over the small test templates.
  handler_ = makeHandler((dir.path / "installed").string());

  auto sub = addSubscriber("<img src=x onerror=alert(1)>", kSubscriberIP, "ppp0");
  sub.PlanName = "<script>alert(1)</script>";
  ASSERT_TRUE(db::update(*db, sub).has_value());
  // Copied into the style sheet unchanged, this value would close the CSS string, the rule and the
  // style element, and a script element would follow.
  cfg.Portal.Theme.BackgroundImage = "a\"); } body { display: none; } </style><script>x</script>";
  // Uses the name with markup in it, since accounting records are matched to a subscriber by user
  // name.
  addAcct(sub.Username, "cur", "Start", 0, 0, clock.now() - 2h);
  addAcct(sub.Username, "cur", "Interim-Update", 1'572'864, 2'147'483'648, clock.now() - 1h);

  auto res = page(kSubscriberIP);
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_THAT(res.body, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(res.body, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(res.body, HasSubstr("Maintenance &lt;tonight&gt;"));
  EXPECT_THAT(res.body, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(res.body, Not(HasSubstr("</style><script>x")));
  EXPECT_THAT(res.body, HasSubstr("--accent: #ff5500;"));
  // The angle brackets tie a number to the full text of an element, so 10.0 inside a longer value
  // does not count.
  for (const char* shown : {">10.0<", ">1.5<", "February 21, 2025", ">2.00 GB<", ">1.5 MB<", "Barangay WiFi"})
    EXPECT_THAT(res.body, HasSubstr(shown));
  // One page, no external resources.
  EXPECT_THAT(res.body, Not(HasSubstr("http://")));
  EXPECT_THAT(res.body, Not(HasSubstr("https://")));
  EXPECT_THAT(res.body, Not(HasSubstr("innerHTML")));

  // A visitor without a subscription gets the same page with the chat form but without the plan
  // details.
  auto guest = page("10.0.0.10");
  EXPECT_EQ(guest.status, 200u);
  EXPECT_THAT(guest.body, HasSubstr("id=\"chat-form\""));
  EXPECT_THAT(guest.body, Not(HasSubstr("id=\"plan-name\"")));
}

}  // namespace
}  // namespace zz::web
