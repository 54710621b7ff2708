// The SNMP switch and the metrics endpoint, called as the router calls them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fakes/test_support.h"
#include "snmp/agent.h"
#include "web/handlers/metrics.h"
#include "web/handlers/snmp.h"

namespace zz::web {
namespace {

namespace fs = std::filesystem;

// The zeroed port in sa asks the kernel to pick an unused UDP port, and getsockname reads back
// which one it chose. The socket is closed before returning so that the agent can bind the same
// number itself.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// SetUp gives each test its own config file, loaded Config and agent that is built but not
// started. The two helpers make a new handler for each request, so the handler object carries
// nothing from one request to the next.
class SNMPHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("snmp-handler-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "zovadido.json";
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and closed before loadFile reads it.
    std::ofstream(file) << R"({"snmp": {"enabled": false, "port": )" << freePort() << R"(}})";
    auto loaded = Config::loadFile(file.string());
    ASSERT_TRUE(loaded) << loaded.error().message();
    cfg = std::move(*loaded);
    snmp::SNMPAgent::Options opts;
    // Nothing creates this directory, so the agent finds no interfaces whatever the host has. The
    // zero expected for eth1 in the metrics test depends on that.
    opts.paths.sysClassNet = (dir / "net").string();
    agent = std::make_unique<snmp::SNMPAgent>(*cfg, nullptr, snmp::MibSources{}, opts);
  }
  void TearDown() override {
    // The agent was built from *cfg and paths below dir, so it goes first. remove_all accepts a
    // directory that is already gone, as it is after the failed-save test.
    agent.reset();
    fs::remove_all(dir);
  }

  // A null a selects the fixture's agent, so a handler without an agent cannot be had through this
  // helper; ToggleRefusals builds that one itself.
  Response call(void (SNMPHandler::*fn)(Request&, Response&), std::string body = "", snmp::SNMPAgent* a = nullptr) {
    SNMPHandler h(*cfg, a ? a : agent.get());
    Request req;
    req.body = std::move(body);
    Response res;
    (h.*fn)(req, res);
    return res;
  }
  Response metrics(const std::string& auth) {
    MetricsHandler h(*cfg, agent.get());
    Request req;
    // An empty auth sends no Authorization header at all, rather than a header with an empty
    // value.
    if (!auth.empty()) req.headers.set("Authorization", auth);
    Response res;
    h.Metrics(req, res);
    return res;
  }

  fs::path dir;
  // Declared before agent so that it is destroyed after it.
  std::unique_ptr<Config> cfg;
  std::unique_ptr<snmp::SNMPAgent> agent;
};

TEST_F(SNMPHandlerTest, ToggleSavesThenStartsAndStops) {
  auto st = nlohmann::json::parse(call(&SNMPHandler::SNMPStatus).body);
  EXPECT_EQ(st, (nlohmann::json{{"enabled", false}, {"running", false}, {"port", cfg->SNMP.Port}, {"community", "public"}}));
  // The JSON comparison above ignores key order, so the raw text is checked too: these 12
  // characters show that "enabled" is written first.
  EXPECT_EQ(call(&SNMPHandler::SNMPStatus).body.substr(0, 12), R"({"enabled":f)");

  auto on = call(&SNMPHandler::SNMPToggle, R"({"enabled": true})");
  EXPECT_EQ(on.status, 200u);
  // The value is the string "true", not a JSON boolean.
  EXPECT_EQ(nlohmann::json::parse(on.body), (nlohmann::json{{"success", "true"}}));
  EXPECT_TRUE(agent->IsRunning());
  EXPECT_TRUE(nlohmann::json::parse(call(&SNMPHandler::SNMPStatus).body)["running"]);
  // Saved to the file.
  auto saved = Config::loadFile(cfg->path());
  // A second load reads the disk, so these checks cannot be met by the in-memory cfg alone.
  ASSERT_TRUE(saved);
  EXPECT_TRUE((*saved)->SNMP.Enabled);

  // Starting a running agent finds its port taken: the setting stays, the reply says why.
  auto twice = call(&SNMPHandler::SNMPToggle, R"({"enabled": true})");
  EXPECT_EQ(twice.status, 500u);
  // Only the prefix is fixed: what follows the colon can differ between runs, because freePort
  // picks the port.
  EXPECT_THAT(nlohmann::json::parse(twice.body)["error"].get<std::string>(), ::testing::StartsWith("snmp: listen 0.0.0.0:"));

  EXPECT_EQ(call(&SNMPHandler::SNMPToggle, R"({"enabled": false})").status, 200u);
  EXPECT_FALSE(agent->IsRunning());
}

TEST_F(SNMPHandlerTest, ToggleRefusals) {
  // Unparsable text, a value of the wrong type and a missing key must all give the same answer.
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"not json", 400, "invalid request"},
      {R"({"enabled": "yes"})", 400, "invalid request"},
      {"{}", 400, "invalid request"},
  };
  for (const auto& c : cases) {
    auto res = call(&SNMPHandler::SNMPToggle, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(nlohmann::json::parse(res.body)["error"], c.error);
  }
  // Without an agent even a valid switch is refused with 503, while the status request is still
  // answered and reports "running" as false.
  SNMPHandler none(*cfg, nullptr);
  Request req;
  req.body = R"({"enabled": true})";
  Response res;
  none.SNMPToggle(req, res);
  EXPECT_EQ(res.status, 503u);
  EXPECT_EQ(nlohmann::json::parse(res.body)["error"], "SNMP not available");
  Response st;
  none.SNMPStatus(req, st);
  EXPECT_FALSE(nlohmann::json::parse(st.body)["running"]);
}

TEST_F(SNMPHandlerTest, ASwitchThatCannotBeSavedChangesNothing) {
  // The file's directory is gone, so the atomic write cannot create its ".tmp" file.
  fs::remove_all(dir);
  // The capture has to exist before the call whose log line it is asked about.
  test::LogCapture logs;
  auto res = call(&SNMPHandler::SNMPToggle, R"({"enabled": true})");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "{\"error\":\"failed to save config\"}\n");
  EXPECT_TRUE(logs.has("ERROR", "admin: failed to save SNMP config"));
  EXPECT_FALSE(agent->IsRunning());
}

TEST_F(SNMPHandlerTest, MetricsNeedsItsToken) {
  EXPECT_EQ(metrics("Bearer anything").status, 404u);  // no token configured: no endpoint
  cfg->Metrics.Token = "scrape-me";
  EXPECT_EQ(metrics("").status, 401u);
  EXPECT_EQ(metrics("Bearer wrong").status, 401u);
  // The right token under another scheme is refused as well.
  EXPECT_EQ(metrics("Basic scrape-me").status, 401u);
  auto off = metrics("Bearer scrape-me");
  EXPECT_EQ(off.status, 200u);
  EXPECT_EQ(off.headers.get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(off.body, ::testing::HasSubstr("zazozozuro_snmp_agent_running 0\n"));

  // The agent is started directly and not through SNMPToggle, so the setting is changed by hand,
  // in memory only.
  cfg->SNMP.Enabled = true;
  ASSERT_TRUE(agent->Start());
  auto on = metrics("Bearer scrape-me");
  EXPECT_THAT(on.body, ::testing::HasSubstr("zazozozuro_snmp_agent_running 1\n"));
  EXPECT_THAT(on.body, ::testing::HasSubstr("zazozozuro_interface_up{interface=\"eth1\"} 0\n"));
  agent->Stop();
}

}  // namespace
}  // namespace zz::web
