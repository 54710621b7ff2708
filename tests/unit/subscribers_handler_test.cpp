/*
 * Calls the subscriber and PPPoE handlers directly, with no web server in between: a test fills a
 * Request, calls one handler method and checks the status and JSON in the Response. The fixture
 * gives the handler a migrated database and a config file in a temporary directory, and external
 * commands go to one fake runner shared by the firewall and the PPPoE service. Side effects are
 * checked in the database rows, the saved config file or the recorded error text. Tests that act
 * on a subscriber create one first and then address it as id 1, the first row of a fresh database.
 */
#include "web/handlers/subscribers.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::web {
namespace {

using json = nlohmann::json;

class SubscriberHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::move(db::OpenDatabase(dir.file("test.db")).value());
    ASSERT_TRUE(db::autoMigrate(*db).has_value());
    // An empty object loads with default settings. PPPoEConfigAndStatus relies on one of them, the
    // pool start 10.0.1.10.
    std::ofstream(dir.file("config.json")) << "{}";
    cfg = std::move(Config::loadFile(dir.file("config.json")).value());
    fw = std::make_unique<traffic::FirewallManager>("eth1", "eth0", "10.0.0.1", runner);
    pppoe = std::make_unique<subscribers::PPPoEService>(*db, *cfg, *fw, runner,
                                                        subscribers::PPPoEPaths{.pppDir = dir.file("ppp")});
    // The second-to-last argument is the token the hooks must present. The callback supplies an
    // interface name, so the interface list does not depend on the devices of the machine running
    // the test.
    handler = std::make_unique<SubscriberHandler>(pppoe.get(), *cfg, "hook-secret",
                                                  [] { return std::vector<std::string>{"eth0.10"}; });
  }

  // Takes a member function pointer so that one helper serves the different routes. An empty id
  // leaves the path parameter unset, which is how the update test sends a request without an id.
  Response call(void (SubscriberHandler::*fn)(Request&, Response&), std::string body, std::string id = "") {
    Request req;
    req.body = std::move(body);
    if (!id.empty()) req.params["id"] = id;
    Response res;
    (handler.get()->*fn)(req, res);
    return res;
  }

  Response create(json body) { return call(&SubscriberHandler::CreateSubscriber, body.dump()); }

  // A body that passes the checks on creation. Each refused case changes one field of it, so the
  // error can be put down to that field.
  static json valid() {
    return {{"username", "ann"}, {"password", "s3cret"}, {"speedDownKbps", 10000}, {"expiresAt", "2030-01-01T00:00:00Z"}};
  }

  // Members are destroyed in reverse order: the handler goes before the service it was given a
  // pointer to, and the service before the firewall, runner, config and database. Keep this order
  // when adding members.
  test::TempDir dir;
  test::LogCapture logs;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<Config> cfg;
  test::FakeRunner runner;
  std::unique_ptr<traffic::FirewallManager> fw;
  std::unique_ptr<subscribers::PPPoEService> pppoe;
  std::unique_ptr<SubscriberHandler> handler;
};

std::string error(const Response& res) { return json::parse(res.body).value("error", ""); }

TEST_F(SubscriberHandlerTest, CreateChecksInOrder) {
  struct Case {
    json patch;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"username", 5}}, "invalid request body"},
      {{{"password", ""}}, "username and password required"},
      {{{"username", std::string(65, 'a')}}, "username/password too long (max 64)"},
      {{{"password", "it's"}}, "username/password contains invalid characters"},
      {{{"username", "two words"}}, "username/password contains invalid characters"},
      {{{"password", "tab\there"}}, "username/password contains invalid characters"},
      {{{"expiresAt", "2030-13-01T00:00:00Z"}}, "invalid expiresAt (use RFC3339 format)"},
      {{{"expiresAt", nullptr}}, "invalid expiresAt (use RFC3339 format)"},
  };
  for (const auto& c : cases) {
    json body = valid();
    // A merge patch treats null as removal, so the case with a null expiresAt sends a body without
    // that key and expects the same message as month 13.
    body.merge_patch(c.patch);
    auto res = create(body);
    EXPECT_EQ(res.status, 400u) << c.patch;
    EXPECT_EQ(error(res), c.error) << c.patch;
  }
  // A row left by a refused case that kept the name ann would also turn the 201 below into a 409.
  EXPECT_EQ(db::count<db::Subscriber>(*db).value(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("ppp/chap-secrets")));  // nothing was written

  auto res = create(valid());
  ASSERT_EQ(res.status, 201u) << res.body;
  auto stored = json::parse(res.body);
  EXPECT_EQ(stored["username"], "ann");
  EXPECT_EQ(stored["isActive"], true);
  EXPECT_GT(stored["id"].get<int>(), 0);
  res = create(valid());
  EXPECT_EQ(res.status, 409u);
  EXPECT_EQ(error(res), "username already exists");
}

TEST_F(SubscriberHandlerTest, UpdateDeleteDisconnect) {
  ASSERT_EQ(create(valid()).status, 201u);
  // In the raw string the two backslashes are JSON's escape for one, so the decoded password holds
  // a single backslash.
  auto res = call(&SubscriberHandler::UpdateSubscriber, R"({"password": "back\\slash"})", "1");
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(error(res), "password contains invalid characters");
  res = call(&SubscriberHandler::UpdateSubscriber, R"({"expiresAt": "soon"})", "1");
  EXPECT_EQ(error(res), "invalid expiresAt");
  // 4294967296 is 2^32, one more than an unsigned 32-bit id can hold.
  for (const char* id : {"abc", "-1", "4294967296", ""}) {
    res = call(&SubscriberHandler::UpdateSubscriber, "{}", id);
    EXPECT_EQ(res.status, 400u) << id;
    EXPECT_EQ(error(res), "invalid id") << id;
  }
  // Keys outside the table change nothing and still succeed.
  res = call(&SubscriberHandler::UpdateSubscriber, R"({"assignedIP": "1.2.3.4", "id": 9})", "1");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "{\"success\":\"true\"}\n");
  res = call(&SubscriberHandler::UpdateSubscriber, R"({"planName": "gold", "speedUpKbps": 3000, "isActive": false,
                                                      "expiresAt": "2031-02-03T04:05:06Z"})", "1");
  ASSERT_EQ(res.status, 200u) << res.body;
  auto row = db::findByKey<db::Subscriber>(*db, 1).value().value();
  EXPECT_EQ(row.PlanName, "gold");
  EXPECT_EQ(row.SpeedUpKbps, 3000);
  EXPECT_FALSE(row.IsActive);
  EXPECT_EQ(formatRFC3339(row.ExpiresAt), "2031-02-03T04:05:06Z");
  // The assignedIP sent in the earlier update was dropped although that request answered 200.
  EXPECT_EQ(row.AssignedIP, "");

  res = call(&SubscriberHandler::DisconnectSubscriber, "", "1");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(error(res), "subscriber not connected");
  EXPECT_EQ(call(&SubscriberHandler::DeleteSubscriber, "", "1").status, 200u);
  // The first delete removed the row, so the second has to report failure and not succeed on
  // nothing.
  EXPECT_EQ(call(&SubscriberHandler::DeleteSubscriber, "", "1").status, 500u);
}

TEST_F(SubscriberHandlerTest, InternalHooksNeedTheToken) {
  ASSERT_EQ(create(valid()).status, 201u);
  struct Case {
    std::string header, query, peer;
    unsigned status;
  };
  const std::string link = "username=ann&ip=10.0.1.10&interface=ppp0";
  const std::vector<Case> cases = {
      {"", link, "10.0.0.9:4000", 403},
      {"", link, "127.0.0.1:4000", 403},  // loopback is not enough while there is a token
      {"wrong", link, "127.0.0.1:4000", 403},
      {"hook-secre", link, "127.0.0.1:4000", 403},
      {"", link + "&token=hook-secret", "10.0.0.9:4000", 200},
      {"hook-secret", link, "127.0.0.1:4000", 200},
      {"hook-secret", "username=ann&ip=10.0.1.10&interface=ppp0;reboot", "127.0.0.1:4000", 400},
      {"hook-secret", "username=ann&ip=10.0.1&interface=ppp0", "127.0.0.1:4000", 400},
  };
  for (const auto& c : cases) {
    Request req;
    if (!c.header.empty()) req.headers.set("X-Internal-Token", c.header);
    req.query = c.query;
    req.peer = c.peer;
    Response res;
    handler->PPPoEIPUp(req, res);
    EXPECT_EQ(res.status, c.status) << c.header << " " << c.query;
    if (c.status == 403) {
      EXPECT_EQ(error(res), "unauthorized");
    }
  }
  auto row = db::findByKey<db::Subscriber>(*db, 1).value().value();
  // Set by the two accepted cases; the malformed ones after them must not have changed it.
  EXPECT_EQ(row.AssignedIP, "10.0.1.10");

  // Not admitted: the hook hears why.
  runner.failExit("nft add element inet zovadido allowed_ips { 10.0.1.10 }", 1, "Error: Could not process rule\n");
  Request req;
  req.headers.set("X-Internal-Token", "hook-secret");
  req.query = link;
  req.peer = "127.0.0.1:4000";
  Response res;
  handler->PPPoEIPUp(req, res);
  EXPECT_EQ(res.status, 500u);
  // The message grows from the outside in: the hook and user, the firewall step, then the nft
  // command that failed.
  EXPECT_THAT(error(res), ::testing::StartsWith("ip-up for ann: allow PPPoE client 10.0.1.10: nft [add element"));

  // Without a token, loopback callers only.
  SubscriberHandler open(pppoe.get(), *cfg, "");
  for (auto [peer, status] : {std::pair{"127.0.0.1:1", 200u}, {"[::1]:1", 200u}, {"10.0.0.9:1", 403u}}) {
    Request req;
    req.query = "username=ann&interface=ppp0";
    req.peer = peer;
    Response res;
    open.PPPoEIPDown(req, res);
    EXPECT_EQ(res.status, status) << peer;
  }
}

TEST_F(SubscriberHandlerTest, PPPoEConfigAndStatus) {
  // The third name has 16 characters, and Linux interface names hold at most 15. The last one
  // would look like an option to a command that receives it.
  for (const char* bad : {R"({"interface": "eth1;reboot"})", R"({"interface": "eth 1"})",
                          R"({"interface": "abcdefghijklmnop"})", R"({"interface": "-eth1"})"}) {
    auto res = call(&SubscriberHandler::UpdatePPPoEConfig, bad);
    EXPECT_EQ(res.status, 400u) << bad;
    EXPECT_EQ(error(res), "invalid interface name") << bad;
  }
  auto res = call(&SubscriberHandler::UpdatePPPoEConfig, R"({"ipPoolStart": "10.0.1.300"})");
  EXPECT_EQ(error(res), "invalid ipPoolStart");
  res = call(&SubscriberHandler::UpdatePPPoEConfig, R"({"interface": "eth2", "ipPoolEnd": "10.0.1.99"})");
  ASSERT_EQ(res.status, 200u) << res.body;
  // Loading the file again checks what reached the disk, not just the settings in memory.
  auto saved = Config::loadFile(dir.file("config.json")).value();
  EXPECT_EQ(saved->PPPoE.Interface, "eth2");
  EXPECT_EQ(saved->PPPoE.IPPoolEnd, "10.0.1.99");
  EXPECT_EQ(saved->PPPoE.IPPoolStart, "10.0.1.10");  // empty fields leave settings alone

  res = call(&SubscriberHandler::PPPoEStatus, "");
  EXPECT_EQ(json::parse(res.body)["interface"], "eth2");
  res = call(&SubscriberHandler::PPPoEInterfaces, "");
  EXPECT_EQ(json::parse(res.body), json::parse(R"(["eth1","eth0.10"])"));
  res = call(&SubscriberHandler::PPPoEToggle, R"({"enabled": "yes"})");
  EXPECT_EQ(res.status, 400u);
}

}  // namespace
}  // namespace zz::web
