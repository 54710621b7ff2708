/*
 * Drives the VLAN web endpoints by calling the handler's methods directly, with no HTTP server
 * between. A real service and a migrated database in a temporary directory stand behind the
 * handler, while a fake runner records the host commands instead of running them. Each request
 * goes in with a body and a path ID, and the test then looks at the reply, the recorded commands
 * or both. Replies come in two forms: success carries JSON without a Content-Type, failure carries
 * a JSON object labelled as plain text.
 */
#include "web/handlers/vlans.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"
#include "subscribers/vlan_service.h"

namespace zz::web {
namespace {

using json = nlohmann::json;
using ::testing::Contains;
using ::testing::IsEmpty;

// A complete request body except for the on/off flags, which are left out on purpose: create and
// update treat missing flags differently. Tests copy it and change one field, so that field alone
// explains the outcome.
const json kVLAN = {{"vlanId", 10},          {"name", "shop"},         {"subnet", "192.168.10.0/24"},
                    {"gatewayIp", "192.168.10.1"}, {"dhcpStart", "192.168.10.100"}, {"dhcpEnd", "192.168.10.250"},
                    {"speedDownKbps", 20000}, {"speedUpKbps", 5000}};

class VLANHandlerTest : public ::testing::Test {
 protected:
  // The schema must exist before the service gets the database. The check is an EXPECT because
  // gtest's ASSERT macros return from the function, which a constructor does not allow.
  VLANHandlerTest() {
    db = std::move(db::OpenDatabase(dir.file("test.db")).value());
    EXPECT_TRUE(db::autoMigrate(*db).has_value());
    cfg.Network.LAN.Interface = "eth0";
    svc = std::make_unique<subscribers::VLANService>(*db, cfg, fw, shaper, runner);
    handler = std::make_unique<VLANHandler>(svc.get());
  }

  using Method = void (VLANHandler::*)(Request&, Response&);
  Response call(Method method, const std::string& body = "", const std::string& id = "") {
    Request req;
    req.body = body;
    req.params["id"] = id;
    Response res;
    (handler.get()->*method)(req, res);
    return res;
  }
  // The expected body goes through the same encoder as the reply, so this alone cannot show how
  // characters are escaped. Tests that care compare raw text as well.
  static void expectFailure(const Response& res, unsigned status, const std::string& message) {
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body, encodeJSON(json{{"error", message}}) + "\n");
  }

  // Declaration order matters: members are built top to bottom and destroyed in reverse. The
  // runner must precede the firewall and shaper that take it, and the service must outlive the
  // handler, which gets a bare pointer to it.
  test::TempDir dir;
  test::LogCapture logs;
  test::FakeRunner runner;
  std::unique_ptr<db::Database> db;
  Config cfg;
  traffic::FirewallManager fw{"eth0", "eth1", "10.0.0.1", runner};
  traffic::BandwidthManager shaper{"eth0", 0, 0, 0, 0, runner};
  std::unique_ptr<subscribers::VLANService> svc;
  std::unique_ptr<VLANHandler> handler;
};

TEST_F(VLANHandlerTest, CreateListUpdateDeleteWithTheirOwnReplyForm) {
  auto empty = call(&VLANHandler::ListVLANs);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  auto created = call(&VLANHandler::CreateVLAN, kVLAN.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_FALSE(created.headers.has("Content-Type"));
  ASSERT_TRUE(created.body.ends_with("}\n"));
  auto row = json::parse(created.body);
  EXPECT_EQ(row["vlanId"], 10);
  // Left-out flags take the column defaults.
  EXPECT_EQ(row["enabled"], true);
  EXPECT_EQ(row["captivePortal"], true);
  EXPECT_EQ(row["isolated"], true);
  EXPECT_EQ(row["pppoeEnabled"], false);
  // The interface name is the LAN interface plus the tag: eth0 and 10 give eth0.10.
  EXPECT_THAT(runner.lines(), Contains("ip link add link eth0 name eth0.10 type vlan id 10"));
  // The path takes the database row's ID, not the VLAN tag 10.
  const std::string id = std::to_string(row["id"].get<std::int64_t>());

  auto list = call(&VLANHandler::ListVLANs);
  EXPECT_EQ(list.status, 200);
  EXPECT_FALSE(list.headers.has("Content-Type"));
  EXPECT_EQ(json::parse(list.body).size(), 1u);

  // Update replaces every column: left-out flags are stored off, so the VLAN leaves the host.
  json changed = kVLAN;
  changed["name"] = "shop floor";
  // Drops the commands recorded by the create, so the delete line expected below can only come
  // from the update.
  runner.clearCalls();
  auto updated = call(&VLANHandler::UpdateVLAN, changed.dump(), id);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_FALSE(updated.headers.has("Content-Type"));
  auto saved = json::parse(updated.body);
  EXPECT_EQ(saved["name"], "shop floor");
  EXPECT_EQ(saved["enabled"], false);
  EXPECT_EQ(saved["captivePortal"], false);
  EXPECT_THAT(runner.lines(), Contains("ip link delete eth0.10"));
  EXPECT_THAT(svc->GetActiveVLANInterfaces(), IsEmpty());

  auto deleted = call(&VLANHandler::DeleteVLAN, "", id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  expectFailure(call(&VLANHandler::DeleteVLAN, "", id), 500, "VLAN not found");
}

TEST_F(VLANHandlerTest, FailuresArePlainTextCarryingAJSONObject) {
  json badTag = kVLAN;
  badTag["vlanId"] = 4095;
  auto res = call(&VLANHandler::CreateVLAN, badTag.dump());
  EXPECT_EQ(res.body, "{\"error\":\"VLAN ID must be between 2 and 4094\"}\n");
  expectFailure(res, 400, "VLAN ID must be between 2 and 4094");

  // The message is escaped as a JSON string.
  json quoted = kVLAN;
  quoted["gatewayIp"] = "a\"b<c>";
  expectFailure(call(&VLANHandler::CreateVLAN, quoted.dump()), 400, "invalid gateway IP: a\"b<c>");
  EXPECT_THAT(call(&VLANHandler::CreateVLAN, quoted.dump()).body, ::testing::HasSubstr("\\u003c"));

  // Syntax errors, wrong top-level types and wrong field types all get one message. Numbers are
  // not bent to fit: 1e30 is too large for an integer and 10.5 is not cut to 10.
  for (const char* body : {"", "{", "[1]", "\"x\"", R"({"vlanId":"ten"})", R"({"enabled":"yes"})",
                           R"({"vlanId":1e30})", R"({"vlanId":10.5})"}) {
    SCOPED_TRACE(body);
    expectFailure(call(&VLANHandler::CreateVLAN, body), 400, "invalid request body");
  }
  ASSERT_EQ(call(&VLANHandler::CreateVLAN, kVLAN.dump()).status, 201);
  expectFailure(call(&VLANHandler::CreateVLAN, kVLAN.dump()), 400, "VLAN ID 10 is already in use");
  expectFailure(call(&VLANHandler::UpdateVLAN, "[]", "1"), 400, "invalid request body");
  // Tag 10 already belongs to the stored row, yet the reply names the missing row 99 and not the
  // tag clash.
  expectFailure(call(&VLANHandler::UpdateVLAN, kVLAN.dump(), "99"), 400, "VLAN not found");
}

TEST_F(VLANHandlerTest, PathIDMustBeAnUnsigned32BitNumber) {
  // 4294967296 is 2^32, one more than 32 bits hold, and would wrap to 0 if merely narrowed. "1a"
  // and " 1" show that the whole string must be digits.
  for (const char* id : {"abc", "-1", "1a", "", "4294967296", " 1"}) {
    SCOPED_TRACE(id);
    expectFailure(call(&VLANHandler::UpdateVLAN, kVLAN.dump(), id), 400, "invalid VLAN ID");
    expectFailure(call(&VLANHandler::DeleteVLAN, "", id), 400, "invalid VLAN ID");
  }
  // The largest one parses and is simply not there.
  expectFailure(call(&VLANHandler::DeleteVLAN, "", "4294967295"), 500, "VLAN not found");
}

TEST_F(VLANHandlerTest, WithoutAServiceEveryEndpointAnswers503) {
  VLANHandler none(nullptr);
  Request req;
  req.params["id"] = "1";
  // Create and update get an empty body here and still answer 503 rather than 400, so the missing
  // service is reported ahead of a bad body.
  for (auto method : {&VLANHandler::ListVLANs, &VLANHandler::CreateVLAN, &VLANHandler::UpdateVLAN,
                      &VLANHandler::DeleteVLAN}) {
    Response res;
    (none.*method)(req, res);
    expectFailure(res, 503, "VLAN service not available");
  }
}

}  // namespace
}  // namespace zz::web
