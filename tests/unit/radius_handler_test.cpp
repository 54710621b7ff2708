/*
 * Calls the RADIUS web handlers directly, without an HTTP server, on a real database, config file
 * and RadiusService in a temporary directory. A toggle is followed along its path: the body is
 * parsed, the setting is saved to the file, then the service is started or stopped. The tests look
 * at the answer, the reloaded file and the service to see how far it got. The accounting test
 * fills the table and pages through it with query strings.
 */
#include "web/handlers/radius.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "core/db/records.h"
#include "fakes/test_support.h"
#include "subscribers/radius_service.h"

using namespace zz;
using namespace zz::web;
using json = nlohmann::json;

namespace {

// "authPort": a, "acctPort": b with two distinct ports nothing listens on now, for the
// listeners the toggle starts.
std::string freePorts() {
  // Both sockets stay open until both ports are read, so the kernel cannot hand out the same port
  // twice. The zeroed port in the address asks it to choose one.
  int fds[2];
  std::string out;
  for (int i = 0; i < 2; ++i) {
    fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fds[i], reinterpret_cast<sockaddr*>(&a), &len);
    out += std::string(i ? R"(, "acctPort": )" : R"("authPort": )") + std::to_string(ntohs(a.sin_port));
  }
  close(fds[0]);
  close(fds[1]);
  return out;
}

class RadiusHandlerTest : public ::testing::Test {
 protected:
  // The service comes last because it is built from the migrated database and the loaded config.
  // The file starts with enabled false, so a saved toggle is visible when it is reloaded.
  void SetUp() override {
    db_ = std::move(db::OpenDatabase(dir_.file("test.db")).value());
    ASSERT_TRUE(db::autoMigrate(*db_).has_value());
    cfgPath_ =
        dir_.write("zovadido.json", R"({"radius": {"enabled": false, "sharedSecret": "s", )" + freePorts() + "}}");
    cfg_ = std::move(Config::loadFile(cfgPath_).value());
    svc_ = std::make_unique<subscribers::RadiusService>(*db_, *cfg_);
  }

  Response call(void (RadiusHandler::*fn)(Request&, Response&), RadiusHandler& h, const std::string& query = "",
                const std::string& body = "") {
    Request req;
    req.query = query;
    req.body = body;
    Response res;
    (h.*fn)(req, res);
    return res;
  }

  // Members are destroyed in reverse order: the service before the config and database it was
  // built from, and the directory holding their files last.
  test::TempDir dir_;
  std::string cfgPath_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Config> cfg_;
  std::unique_ptr<subscribers::RadiusService> svc_;
};

}  // namespace

TEST_F(RadiusHandlerTest, WithoutAServiceStatusSaysUnavailableAndToggleIs503) {
  RadiusHandler h(nullptr, *db_, *cfg_);
  auto status = call(&RadiusHandler::RADIUSStatus, h);
  EXPECT_EQ(status.status, 200u);
  // Compared as text, which also fixes the key order and the final newline. Without a service the
  // counters are left out.
  EXPECT_EQ(status.body, "{\"available\":false,\"enabled\":false,\"running\":false}\n");
  auto toggle = call(&RadiusHandler::RADIUSToggle, h, "", R"({"enabled":true})");
  EXPECT_EQ(toggle.status, 503u);
  EXPECT_EQ(toggle.body, "{\"error\":\"RADIUS not available\"}\n");
}

TEST_F(RadiusHandlerTest, ToggleSavesThenStartsAndStops) {
  RadiusHandler h(svc_.get(), *db_, *cfg_);
  // The body must be an object whose enabled is a JSON boolean; a string, a number or a missing
  // key is refused and not converted.
  for (const char* bad : {"", "{", R"({"enabled":"yes"})", R"({"enabled":1})", "{}", "[]"}) {
    auto res = call(&RadiusHandler::RADIUSToggle, h, "", bad);
    EXPECT_EQ(res.status, 400u) << bad;
    EXPECT_EQ(res.body, "{\"error\":\"invalid request\"}\n") << bad;
  }
  // Reloading from disk shows that the refused bodies saved nothing.
  EXPECT_FALSE(Config::loadFile(cfgPath_).value()->RADIUS.Enabled);

  auto on = call(&RadiusHandler::RADIUSToggle, h, "", R"({"enabled":true})");
  EXPECT_EQ(on.status, 200u);
  EXPECT_EQ(on.body, "{\"success\":\"true\"}\n");
  EXPECT_TRUE(svc_->IsRunning());
  EXPECT_TRUE(Config::loadFile(cfgPath_).value()->RADIUS.Enabled);
  auto status = json::parse(call(&RadiusHandler::RADIUSStatus, h).body);
  EXPECT_EQ(status, json::parse(R"({"available":true,"enabled":true,"running":true,"authSuccess":0,"authReject":0,"acctRecords":0})"));

  // Enabling again: saved, but the running service refuses a second start.
  auto twice = call(&RadiusHandler::RADIUSToggle, h, "", R"({"enabled":true})");
  EXPECT_EQ(twice.status, 500u);
  EXPECT_EQ(twice.body, "{\"error\":\"radius: already running\"}\n");

  auto off = call(&RadiusHandler::RADIUSToggle, h, "", R"({"enabled":false})");
  EXPECT_EQ(off.status, 200u);
  EXPECT_FALSE(svc_->IsRunning());
  EXPECT_FALSE(Config::loadFile(cfgPath_).value()->RADIUS.Enabled);
  // Stopping a stopped service is fine.
  EXPECT_EQ(call(&RadiusHandler::RADIUSToggle, h, "", R"({"enabled":false})").status, 200u);
}

TEST_F(RadiusHandlerTest, StartFailureKeepsTheSettingAndAnswers500) {
  RadiusHandler h(svc_.get(), *db_, *cfg_);
  // The secret is cleared in memory after loading, so Start fails. Saving comes before starting,
  // which is why the file says enabled while the service stays down.
  cfg_->RADIUS.SharedSecret.clear();
  auto res = call(&RadiusHandler::RADIUSToggle, h, "", R"({"enabled":true})");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "{\"error\":\"radius: sharedSecret is empty\"}\n");
  EXPECT_TRUE(Config::loadFile(cfgPath_).value()->RADIUS.Enabled);
  EXPECT_FALSE(svc_->IsRunning());
}

TEST_F(RadiusHandlerTest, AccountingListPagesNewestFirst) {
  FakeClock clock;
  for (int i = 0; i < 60; ++i) {
    db::RadiusAcctRecord r{.Username = "u" + std::to_string(i), .AcctStatusType = "Start", .Timestamp = clock.now()};
    // The clock moves after odd records only: u0 and u1 share a time, u2 and u3 are one second
    // later. Sorting by time alone would leave the order within a pair open, so insertion order
    // has to decide.
    clock.advance(std::chrono::seconds(i % 2));  // pairs share a timestamp
    ASSERT_TRUE(db::insert(*db_, r).has_value());
  }
  RadiusHandler h(svc_.get(), *db_, *cfg_);
  // A limit outside 1 to 200, or one that is no number, falls back to 50; a negative or unreadable
  // offset becomes 0. The response reports the values actually used.
  struct Case {
    const char* query;
    int limit, offset;
  } cases[] = {
      {"", 50, 0},           {"limit=0", 50, 0},    {"limit=500", 50, 0},   {"limit=201", 50, 0},
      {"limit=abc", 50, 0},  {"limit=200", 200, 0}, {"limit=1", 1, 0},      {"limit=10&offset=5", 10, 5},
      {"offset=-5", 50, 0},  {"offset=x", 50, 0},   {"limit=5&offset=58", 5, 58}, {"offset=100", 50, 100},
  };
  for (const auto& c : cases) {
    auto res = call(&RadiusHandler::ListRADIUSAccounting, h, c.query);
    ASSERT_EQ(res.status, 200u) << c.query;
    auto body = json::parse(res.body);
    EXPECT_EQ(body["total"], 60) << c.query;
    EXPECT_EQ(body["limit"], c.limit) << c.query;
    EXPECT_EQ(body["offset"], c.offset) << c.query;
    // With limit 5 and offset 58 two records remain. Offset 100 gives min(50, -40), raised to 0:
    // an empty page, not an error, and total is still 60.
    const int expected = std::max(0, std::min(c.limit, 60 - c.offset));
    ASSERT_EQ(body["records"].size(), static_cast<std::size_t>(expected)) << c.query;
    for (int k = 0; k < expected; ++k)  // the last inserted first
      EXPECT_EQ(body["records"][k]["username"], "u" + std::to_string(59 - c.offset - k)) << c.query;
  }
  auto first = json::parse(call(&RadiusHandler::ListRADIUSAccounting, h, "limit=1").body)["records"][0];
  EXPECT_EQ(first.size(), 13u);
  EXPECT_TRUE(first.contains("framedIpAddress"));
  EXPECT_TRUE(first.contains("nasIpAddress"));
}
