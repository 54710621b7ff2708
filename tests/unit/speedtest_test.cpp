#include "subscribers/speedtest.h"

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/migrate.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::subscribers {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

class SpeedTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built from the bottom up, since each object takes references to those made before it.
    db = std::move(db::OpenDatabase(dir.file("test.db")).value());
    ASSERT_TRUE(db::autoMigrate(*db).has_value());
    // The timeout of 30 seconds is what the clock steps below are measured against. The hour
    // between polls leaves the polling to the tests, and "bad" is there to be skipped. The
    // temporary stream closes at the end of the statement, so the file is complete before it is
    // loaded.
    std::ofstream(dir.file("config.json")) << R"({"pppoe": {"marketSpeed": {"enabled": true,
        "timeoutSeconds": 30, "pollIntervalSecs": 3600, "speedTestServers": ["203.0.113.7", "198.18.0.0/15", "bad"]}}})";
    cfg = std::move(Config::loadFile(dir.file("config.json")).value());
    // The firewall's counters as nft lists them, from `bytes` below.
    fwRunner.onAny([this](const test::FakeRunner::Call& c) -> std::optional<Result<std::string>> {
      const std::string line = c.line();
      if (line == "nft list counters table inet zovadido") {
        std::scoped_lock lock(mu);
        std::string out = "table inet zovadido {\n";
        for (const auto& [name, n] : bytes)
          out += "\tcounter speedtest_" + name + " {\n\t\tpackets 1 bytes " + std::to_string(n) + "\n\t}\n";
        return out + "}\n";
      }
      if (line == "nft -a list chain inet zovadido forward") return forwardListing;
      // Inserting the jump changes later listings of the chain, so code that looks before it
      // inserts finds the rule already there.
      if (line.starts_with("nft insert rule inet zovadido forward jump speedtest_monitor"))
        forwardListing += "\t\tjump speedtest_monitor # handle 9\n";
      return std::nullopt;
    });
    fw = std::make_unique<traffic::FirewallManager>("eth1", "eth0", "10.0.0.1", fwRunner);
    pppoe = std::make_unique<PPPoEService>(*db, *cfg, *fw, tcRunner, PPPoEPaths{.pppDir = dir.file("ppp")});
    // The clock reads the fixture's own variable at each call, so adding to it passes time without
    // sleeping.
    detector = std::make_unique<SpeedTestDetector>(*cfg, *pppoe, *fw, [this] { return now; });
  }

  // The normal 10000 down is the rate a revert must restore, and 50000 is the boosted one.
  db::Subscriber sub(const std::string& name, const std::string& ip) {
    db::Subscriber s;
    s.ID = 7;
    s.Username = name;
    s.AssignedIP = ip;
    s.SpeedDownKbps = 10000;
    s.SpeedUpKbps = 2000;
    s.MarketSpeedDownKbps = 50000;
    s.MarketSpeedUpKbps = 0;
    return s;
  }

  // Sets the counter's total, not an increment. The lock pairs with the one in the nft reply
  // above.
  void setBytes(const std::string& name, std::uint64_t n) {
    std::scoped_lock lock(mu);
    bytes[name] = n;
  }

  void addBytes(const std::string& name, std::uint64_t n) {
    std::scoped_lock lock(mu);
    bytes[name] += n;
  }

  void pollAfter(std::chrono::seconds dt) {
    now += dt;
    detector->Poll();
  }

  // Counts over the whole history of the runner, so expected numbers add up through a test instead
  // of starting again after each poll.
  std::size_t tcLines(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : tcRunner.lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // Members are destroyed in reverse order: the detector goes before the clock, service, firewall
  // and runners it refers to, and the directory goes last.
  test::TempDir dir;
  test::LogCapture logs;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<Config> cfg;
  test::FakeRunner fwRunner, tcRunner;
  std::mutex mu;
  std::map<std::string, std::uint64_t> bytes;
  std::string forwardListing = "table inet zovadido {\n\tchain forward {\n";
  std::unique_ptr<traffic::FirewallManager> fw;
  std::unique_ptr<PPPoEService> pppoe;
  SpeedTestDetector::SteadyClock::time_point now{};
  std::unique_ptr<SpeedTestDetector> detector;
};

TEST_F(SpeedTestTest, DisabledStartsNothing) {
  {
    // The braces give the config lock back before Start reads the setting.
    std::unique_lock lock(cfg->mutex());
    cfg->PPPoE.MarketSpeed.Enabled = false;
  }
  // Disabled is not an error: Start still returns true, and only IsRunning tells the two apart.
  ASSERT_TRUE(detector->Start());
  EXPECT_FALSE(detector->IsRunning());
  detector->OnSubscriberConnect(sub("ann", "10.0.1.10"), "ppp0");
  EXPECT_EQ(detector->Monitored(), 0u);
  EXPECT_THAT(fwRunner.lines(), IsEmpty());
  EXPECT_TRUE(logs.has("INFO", "speedtest: market speed detection disabled in config"));
}

TEST_F(SpeedTestTest, ServerSetAndOneJumpHoweverOftenStarted) {
  ASSERT_TRUE(detector->Start());
  std::size_t elements = 0;
  // Each server is added by a command of its own, so counting lines counts servers.
  for (const auto& l : fwRunner.lines()) elements += l.starts_with("nft add element inet zovadido speedtest_servers");
  EXPECT_EQ(elements, 22u);  // 20 built in, 2 configured, the invalid one skipped
  EXPECT_THAT(fwRunner.lines(), Contains("nft add element inet zovadido speedtest_servers { 198.18.0.0/15 }"));
  ASSERT_TRUE(detector->Start());  // running: nothing again
  // Calling the firewall directly passes by the detector's check for already running, so here it
  // is the chain listing that prevents a second jump.
  ASSERT_TRUE(fw->InitSpeedTestSet({}));
  EXPECT_EQ(fwRunner.count("nft insert rule inet zovadido forward jump speedtest_monitor"), 1u);
}

TEST_F(SpeedTestTest, APingNeverBoostsATestsVolumeDoes) {
  ASSERT_TRUE(detector->Start());
  detector->OnSubscriberConnect(sub("ann", "10.0.1.10"), "ppp0");
  EXPECT_THAT(fwRunner.lines(), Contains("nft reset counter inet zovadido speedtest_ann"));
  setBytes("ann", 0);
  detector->Poll();

  // A ping to a test server every 25 s, for ten minutes; then one every second.
  for (int i = 0; i < 24; ++i) {
    addBytes("ann", 2 * 84);
    pollAfter(25s);
  }
  for (int i = 0; i < 60; ++i) {
    addBytes("ann", 2 * 84);
    pollAfter(1s);
  }
  EXPECT_EQ(tcLines("cake bandwidth"), 0u);

  // The bar is per second since the last reading: 32 KiB a second, over 2 s here.
  addBytes("ann", 2 * 32 * 1024 - 1);
  pollAfter(2s);
  EXPECT_EQ(tcLines("cake bandwidth"), 0u);
  addBytes("ann", 2 * 32 * 1024);
  pollAfter(2s);
  // Only the download has a market speed, so upload stays as it was.
  EXPECT_EQ(tcLines("tc qdisc add dev ppp0 root cake bandwidth 50000kbit"), 1u);
  EXPECT_EQ(tcLines("police"), 0u);
  EXPECT_TRUE(logs.has("INFO", "speedtest: BOOST activated"));

  // A poll is one listing, whatever the number of subscribers.
  for (int i = 0; i < 50; ++i) detector->OnSubscriberConnect(sub("u" + std::to_string(i), "10.0.1.20"), "ppp1");
  const auto before = fwRunner.count("nft list counters table inet zovadido");
  detector->Poll();
  EXPECT_EQ(fwRunner.count("nft list counters table inet zovadido"), before + 1);
}

TEST_F(SpeedTestTest, ABoostEndsWhenIdleOrAtItsTimeLimitThenCoolsDown) {
  ASSERT_TRUE(detector->Start());
  detector->OnSubscriberConnect(sub("ann", "10.0.1.10"), "ppp0");
  setBytes("ann", 0);
  // Polls every 2 s, with a megabyte each (a test) or with nothing.
  auto test = [&](std::chrono::seconds lasting, std::uint64_t perPoll = 1 << 20) {
    for (auto t = 0s; t < lasting; t += 2s) {
      addBytes("ann", perPoll);
      pollAfter(2s);
    }
  };
  auto idle = [&](std::chrono::seconds lasting) { test(lasting, 0); };
  const char* kBoost = "tc qdisc add dev ppp0 root cake bandwidth 50000kbit";
  const char* kPlan = "tc qdisc add dev ppp0 root cake bandwidth 10000kbit";

  // A test of 20 s, then silence (a trickle stays silence): back to the plan speed at the
  // first poll more than 30 s after the last test volume.
  test(20s);
  EXPECT_EQ(tcLines(kBoost), 1u);
  addBytes("ann", 100);
  pollAfter(30s);
  EXPECT_EQ(tcLines(kPlan), 0u);
  pollAfter(2s);
  EXPECT_EQ(tcLines(kPlan), 1u);
  EXPECT_TRUE(logs.has("INFO", "speedtest: BOOST reverted"));
  EXPECT_EQ(fwRunner.count("nft reset counter inet zovadido speedtest_ann"), 2u);
  setBytes("ann", 0);

  // Another test within the cool-down gets the plan speed; after it, a boost again.
  idle(60s);
  test(20s);
  EXPECT_EQ(tcLines(kBoost), 1u);
  idle(220s);
  test(2s);
  EXPECT_EQ(tcLines(kBoost), 2u);

  // Volume that goes on (a film from the same servers) is boosted for two minutes at most.
  test(118s);
  EXPECT_EQ(tcLines(kPlan), 1u);
  test(2s);
  EXPECT_EQ(tcLines(kPlan), 2u);
  test(120s);
  EXPECT_EQ(tcLines(kBoost), 2u);
}

TEST_F(SpeedTestTest, StopRevertsBoostedLinksBeforeTheFirewallObjectsGo) {
  ASSERT_TRUE(detector->Start());
  detector->OnSubscriberConnect(sub("ann", "10.0.1.10"), "ppp0");
  setBytes("ann", 1 << 20);
  pollAfter(2s);
  ASSERT_EQ(tcLines("cake bandwidth 50000kbit"), 1u);
  detector->Stop();
  EXPECT_EQ(tcLines("cake bandwidth 10000kbit"), 1u);
  EXPECT_TRUE(logs.has("INFO", "speedtest: reverted on shutdown"));
  EXPECT_THAT(fwRunner.lines(), Contains("nft delete set inet zovadido speedtest_servers"));
  EXPECT_EQ(detector->Monitored(), 0u);
  EXPECT_FALSE(detector->IsRunning());
}

TEST_F(SpeedTestTest, DisconnectForgetsOnlyWatchedNames) {
  ASSERT_TRUE(detector->Start());
  // An unknown name must not send even one nft command.
  const auto before = fwRunner.lines().size();
  detector->OnSubscriberDisconnect("nobody");
  EXPECT_EQ(fwRunner.lines().size(), before);
  // A name nft cannot take as it is still gets a counter of its own.
  detector->OnSubscriberConnect(sub("a;b c", "10.0.1.10"), "ppp0");
  // Characters outside the allowed set become an underscore and their hex code: ";" gives _3b and
  // the space gives _20, so "a;b c" turns into a_3bb_20c.
  EXPECT_THAT(fwRunner.lines(), Contains("nft add counter inet zovadido speedtest_a_3bb_20c"));
  // Disconnect is given the raw name and must arrive at the same counter name.
  detector->OnSubscriberDisconnect("a;b c");
  EXPECT_EQ(detector->Monitored(), 0u);
  EXPECT_THAT(fwRunner.lines(), Contains("nft delete counter inet zovadido speedtest_a_3bb_20c"));
}

}  // namespace
}  // namespace zz::subscribers
