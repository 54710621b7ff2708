#include "subscribers/pppoe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "fakes/addresses.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"
#include "subscribers/pool.h"

namespace zz::subscribers {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(PoolTest, Arithmetic) {
  struct SizeCase {
    const char* first;
    const char* last;
    std::int64_t size;
  };
  for (const auto& c : std::vector<SizeCase>{{"10.0.1.10", "10.0.1.250", 241},
                                             {"10.0.1.250", "10.0.1.10", 240},  // backwards: the fallback
                                             {"x", "10.0.1.10", 240},
                                             {"10.0.1.10", "10.0.1.10", 1},
                                             {"::ffff:10.0.1.10", "10.0.1.19", 10},
                                             {"fe80::1", "10.0.1.19", 240}})
    EXPECT_EQ(ipPoolSize(c.first, c.last), c.size) << c.first << " " << c.last;

  struct IncCase {
    const char* addr;
    std::uint32_t offset;
    const char* want;
  };
  for (const auto& c : std::vector<IncCase>{{"10.0.1.10", 0, "10.0.1.10"},
                                            {"10.0.1.10", 5, "10.0.1.15"},
                                            {"10.0.1.250", 10, "10.0.2.4"},
                                            {"10.0.1.255", 1, "10.0.2.0"},
                                            {"255.255.255.255", 1, "0.0.0.0"}})
    EXPECT_EQ(incrementIP(test::ip4(c.addr), c.offset), c.want) << c.addr << " + " << c.offset;

  EXPECT_EQ(derivePPPoESubnet("10.0.1.10"), "10.0.1.0/24");
  EXPECT_EQ(derivePPPoESubnet("::ffff:10.20.1.10"), "10.20.1.0/24");
  EXPECT_EQ(derivePPPoESubnet("fe80::1"), "");
  EXPECT_EQ(derivePPPoESubnet("pool"), "");
}

TEST(SecretsTextTest, RefusesWhatWouldChangeTheFile) {
  for (const char* good : {"ann", "ann@isp.example", "Ünïcode", "a-b_c.d#1"}) EXPECT_EQ(secretsTextProblem(good), "");
  for (const char* bad : {"a\"b", "a'b", "a\\b", "a b", "a\tb", "a\nb", "a\rb", "a\x7f"})
    EXPECT_NE(secretsTextProblem(bad), "") << bad;
}

// Records what the detector is told.
class RecordingDetector : public SpeedTestHandler {
 public:
  void OnSubscriberConnect(const db::Subscriber& sub, const std::string& iface) override {
    events.push_back("connect " + sub.Username + " " + sub.AssignedIP + " " + iface);
  }
  void OnSubscriberDisconnect(const std::string& username) override { events.push_back("disconnect " + username); }
  Result<> Start() override {
    ++starts;
    return {};
  }
  void Stop() override { ++stops; }
  std::vector<std::string> events;
  int starts = 0, stops = 0;
};

class PPPoETest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::move(db::OpenDatabase(dir.file("test.db")).value());
    ASSERT_TRUE(db::autoMigrate(*db).has_value());
    db->setClock(clock);
    std::ofstream(dir.file("config.json")) << "{}";
    cfg = std::move(Config::loadFile(dir.file("config.json")).value());
    // The stand-in server notes its arguments and stays up until killed.
    server = dir.file("pppoe-server");
    std::ofstream(server) << "#!/bin/sh\necho \"$@\" >> " << dir.file("server.log") << "\nexec sleep 600\n";
    ::chmod(server.c_str(), 0755);
    std::filesystem::create_directories(dir.file("scripts"));
    for (const char* s : {"pppoe-ip-up.sh", "pppoe-ip-down.sh"}) std::ofstream(dir.file(std::string("scripts/") + s));
    fw = std::make_unique<traffic::FirewallManager>("eth1", "eth0", "10.0.0.1", fwRunner);
    svc = std::make_unique<PPPoEService>(*db, *cfg, *fw, runner, paths());
    svc->SetSpeedTestDetector(&detector);
  }

  PPPoEPaths paths() {
    return {.pppDir = dir.file("ppp"),
            .scriptsDir = dir.file("scripts"),
            .serverProgram = server,
            .minRestartDelay = 50ms,
            .maxRestartDelay = 400ms};
  }

  db::Subscriber add(const std::string& name, std::int64_t vlan = 0, std::chrono::hours life = 24h) {
    db::Subscriber s;
    s.Username = name;
    s.Password = "pw-" + name;
    s.SpeedDownKbps = 10000;
    s.SpeedUpKbps = 2000;
    s.VlanID = vlan;
    s.ExpiresAt = clock.now() + life;
    clock.advance(1s);  // distinct creation times
    auto stored = svc->AddSubscriber(s);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().message());
    return *stored;
  }

  std::string secrets() {
    std::ifstream in(dir.file("ppp/chap-secrets"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> secretLines() {
    std::vector<std::string> out;
    std::istringstream in(secrets());
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("#")) out.push_back(line);
    return out;
  }

  db::Subscriber row(std::int64_t id) { return db::findByKey<db::Subscriber>(*db, id).value().value(); }

  // The stand-in notes its start when it gets to run: wait for the count wanted.
  std::vector<std::string> serverStarts(std::size_t atLeast = 0) {
    for (int i = 0; i < 500 && readStarts().size() < atLeast; ++i) std::this_thread::sleep_for(10ms);
    return readStarts();
  }

  std::vector<std::string> readStarts() {
    std::ifstream in(dir.file("server.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  void setEnabled(bool on) {
    std::unique_lock lock(cfg->mutex());
    cfg->PPPoE.Enabled = on;
  }

  test::TempDir dir;
  test::LogCapture logs;
  FakeClock clock;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<Config> cfg;
  std::string server;
  test::FakeRunner runner, fwRunner;
  std::unique_ptr<traffic::FirewallManager> fw;
  RecordingDetector detector;
  std::unique_ptr<PPPoEService> svc;
};

TEST_F(PPPoETest, EverySubscriberKeepsItsAddress) {
  auto ann = add("ann"), ben = add("ben"), cat = add("cat");
  EXPECT_THAT(secretLines(), ElementsAre("\"ann\" * \"pw-ann\" 10.0.1.10", "\"ben\" * \"pw-ben\" 10.0.1.11",
                                         "\"cat\" * \"pw-cat\" 10.0.1.12"));
  EXPECT_TRUE(secrets().starts_with("# Auto-generated by ZovadiDo \xE2\x80\x94 do not edit\n"));
  struct stat st;
  ASSERT_EQ(::stat(dir.file("ppp/chap-secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nobody moves when an earlier subscriber goes: ben's link keeps holding .11.
  ASSERT_TRUE(svc->HandleIPUp("ben", test::ip4("10.0.1.11"), "ppp1").value());
  ASSERT_TRUE(svc->RemoveSubscriber(ann.ID));
  const std::vector<std::string> kept = {"\"ben\" * \"pw-ben\" 10.0.1.11", "\"cat\" * \"pw-cat\" 10.0.1.12"};
  EXPECT_EQ(secretLines(), kept);
  EXPECT_EQ(row(ben.ID).FixedIP, "10.0.1.11");

  // The next start numbers nothing afresh.
  svc.reset();
  svc = std::make_unique<PPPoEService>(*db, *cfg, *fw, runner, paths());
  ASSERT_TRUE(svc->SyncChapSecrets());
  EXPECT_EQ(secretLines(), kept);

  // ann's address is free again. A subscriber out of the file (inactive, or expired while
  // still active) keeps its address for when it comes back, so a newcomer takes another.
  ASSERT_TRUE(svc->UpdateSubscriber(cat.ID, {{"is_active", false}}));
  auto dan = add("dan");
  auto eve = add("eve");
  add("fay", 0, -1h);
  EXPECT_THAT(secretLines(), ElementsAre("\"ben\" * \"pw-ben\" 10.0.1.11", "\"dan\" * \"pw-dan\" 10.0.1.10",
                                         "\"eve\" * \"pw-eve\" 10.0.1.13"));
  ASSERT_TRUE(svc->UpdateSubscriber(cat.ID, {{"is_active", true}}));
  EXPECT_THAT(secretLines(), Contains("\"cat\" * \"pw-cat\" 10.0.1.12"));
  EXPECT_EQ(row(dan.ID).FixedIP, "10.0.1.10");
  EXPECT_EQ(row(eve.ID).FixedIP, "10.0.1.13");
}

TEST_F(PPPoETest, ADatabaseFromBeforeKeepsTodaysNumbers) {
  // The subscribers table as it was, rows numbered by their order alone.
  ASSERT_TRUE(db->exec("ALTER TABLE subscribers DROP COLUMN fixed_ip"));
  const auto later = clock.now() + 24h;
  ASSERT_TRUE(db->exec("INSERT INTO subscribers (username, password, expires_at, is_active, assigned_ip, ppp_interface) "
                       "VALUES ('ann', 'a', ?, 0, '', ''), ('ben', 'b', ?, 1, '', ''), ('cat', 'c', ?, 1, '10.0.1.11', "
                       "'ppp0'), ('dan', 'd', ?, 1, '', '')",
                       {later, later, later, later}));
  ASSERT_TRUE(db::autoMigrate(*db));
  ASSERT_TRUE(svc->SyncChapSecrets());
  EXPECT_THAT(secretLines(), ElementsAre("\"ben\" * \"b\" 10.0.1.10", "\"cat\" * \"c\" 10.0.1.11",
                                         "\"dan\" * \"d\" 10.0.1.12"));
  // Kept from now on.
  ASSERT_TRUE(svc->RemoveSubscriber(2));
  EXPECT_THAT(secretLines(), ElementsAre("\"cat\" * \"c\" 10.0.1.11", "\"dan\" * \"d\" 10.0.1.12"));
}

TEST(StableAddressTest, WhoGetsWhichAddress) {
  const std::map<std::int64_t, AddressPool> pools = {{0, {test::ip4("10.0.1.10"), 4}},
                                                     {20, {test::ip4("10.20.1.10"), 2}}};
  auto ip = [](const char* t) { return std::optional<net::Ipv4>(test::ip4(t)); };
  using R = AddressRequest;
  struct Case {
    const char* what;
    std::vector<R> requests;
    std::set<net::Ipv4> heldElsewhere, remembered;
    std::vector<const char*> want;  // "" for none
  };
  for (const auto& c : std::vector<Case>{
           {"a kept address stays even below a free one", {{0, ip("10.0.1.12"), {}}, {0, {}, {}}}, {}, {},
            {"10.0.1.12", "10.0.1.10"}},
           {"an address outside the pool is replaced", {{20, ip("10.0.1.10"), {}}}, {}, {}, {"10.20.1.10"}},
           {"nobody is given what another link holds",
            {{0, ip("10.0.1.10"), {}}, {0, {}, ip("10.0.1.10")}, {0, {}, {}}}, {test::ip4("10.0.1.11")}, {},
            {"10.0.1.12", "10.0.1.10", "10.0.1.13"}},
           {"the same kept address twice: the first row keeps it", {{0, ip("10.0.1.11"), {}}, {0, ip("10.0.1.11"), {}}},
            {}, {}, {"10.0.1.11", "10.0.1.10"}},
           {"remembered addresses go last, and none is left after them",
            {{20, {}, {}}, {20, {}, {}}, {20, {}, {}}}, {}, {test::ip4("10.20.1.10")}, {"10.20.1.11", "10.20.1.10", ""}},
           {"a pool that is missing gives nothing", {{7, {}, {}}}, {}, {}, {""}},
       }) {
    auto got = assignStableAddresses(c.requests, pools, c.heldElsewhere, c.remembered);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i] ? got[i]->str() : "", c.want[i]) << c.what << ", request " << i;
  }
}

TEST_F(PPPoETest, VLANSubscribersDrawFromTheirServersPool) {
  add("main1");
  add("v20");
  ASSERT_TRUE(svc->UpdateSubscriber(2, {{"vlan_id", 20}}));
  // No server on VLAN 20 yet: numbered together with the main pool, never sharing an address.
  EXPECT_THAT(secretLines(), ElementsAre("\"main1\" * \"pw-main1\" 10.0.1.10", "\"v20\" * \"pw-v20\" 10.0.1.11"));

  ASSERT_TRUE(svc->StartVLANInstance(20, "eth0.20", "10.20.1.1", "10.20.1.10", "10.20.1.50"));
  EXPECT_THAT(secretLines(), ElementsAre("\"main1\" * \"pw-main1\" 10.0.1.10", "\"v20\" * \"pw-v20\" 10.20.1.10"));
  // Its pool is masqueraded towards the WAN.
  EXPECT_THAT(fwRunner.lines(), Contains(HasSubstr("10.20.1.0/24")));
}

TEST_F(PPPoETest, RowsThatCannotGoIntoTheFileAreLeftOut) {
  add("ann");
  // Written before names were checked, or with an empty secret: neither may reach pppd.
  ASSERT_TRUE(db->exec("INSERT INTO subscribers (username, password, expires_at, is_active) VALUES "
                       "('nopass', '', ?, 1), ('sp ace', 'x', ?, 1)",
                       {clock.now() + 24h, clock.now() + 24h}));
  ASSERT_TRUE(svc->SyncChapSecrets());
  EXPECT_THAT(secretLines(), ElementsAre("\"ann\" * \"pw-ann\" 10.0.1.10"));

  // No address beyond the pool's end: pppd would hand out what the gateway does not route.
  {
    std::unique_lock lock(cfg->mutex());
    cfg->PPPoE.IPPoolEnd = "10.0.1.11";
  }
  add("ben");
  add("cat");
  EXPECT_THAT(secretLines(), ElementsAre("\"ann\" * \"pw-ann\" 10.0.1.10", "\"ben\" * \"pw-ben\" 10.0.1.11"));
  EXPECT_TRUE(logs.has("WARN", "pppoe: address pool exhausted, subscribers left out of chap-secrets"));

  // A main pool start that is no IPv4 address leaves its subscribers out.
  {
    std::unique_lock lock(cfg->mutex());
    cfg->PPPoE.IPPoolStart = "pool";
  }
  ASSERT_TRUE(svc->SyncChapSecrets());
  EXPECT_THAT(secretLines(), IsEmpty());
}

TEST_F(PPPoETest, LinkUpAdmitsAndShapesKnownSubscribersOnly) {
  auto ann = add("ann");
  ASSERT_TRUE(svc->UpdateSubscriber(ann.ID, {{"market_speed_down_kbps", 50000}}));
  auto bob = add("bob");

  EXPECT_FALSE(svc->HandleIPUp("nobody", test::ip4("10.0.1.10"), "ppp0").value());
  EXPECT_TRUE(logs.has("WARN", "pppoe: ip-up for unknown/inactive subscriber"));
  EXPECT_FALSE(svc->HandleIPUp("ann", test::ip4("192.168.7.7"), "ppp0").value());  // not from any pool
  EXPECT_THAT(runner.lines(), IsEmpty());
  EXPECT_THAT(fwRunner.lines(), IsEmpty());

  EXPECT_TRUE(svc->HandleIPUp("ann", test::ip4("10.0.1.10"), "ppp0").value());
  EXPECT_EQ(row(ann.ID).AssignedIP, "10.0.1.10");
  EXPECT_EQ(row(ann.ID).PPPInterface, "ppp0");
  EXPECT_TRUE(row(ann.ID).ConnectedAt.has_value());
  EXPECT_THAT(fwRunner.lines(), Contains("nft add element inet zovadido allowed_ips { 10.0.1.10 }"));
  EXPECT_THAT(runner.lines(), ElementsAre("tc qdisc del dev ppp0 root", "tc qdisc add dev ppp0 root cake bandwidth 10000kbit",
                                          "tc qdisc del dev ppp0 handle ffff: ingress",
                                          "tc qdisc add dev ppp0 handle ffff: ingress",
                                          "tc filter add dev ppp0 parent ffff: matchall action police rate 2000kbit "
                                          "burst 64k"));
  // Only a subscriber with a market speed is watched for speed tests.
  EXPECT_TRUE(svc->HandleIPUp("bob", test::ip4("10.0.1.11"), "ppp1").value());
  EXPECT_THAT(detector.events, ElementsAre("connect ann 10.0.1.10 ppp0"));

  svc->HandleIPDown("ann", "ppp0");
  EXPECT_EQ(row(ann.ID).PPPInterface, "");
  EXPECT_EQ(row(ann.ID).AssignedIP, "");
  EXPECT_FALSE(row(ann.ID).ConnectedAt.has_value());
  EXPECT_THAT(fwRunner.lines(), Contains("nft delete element inet zovadido allowed_ips { 10.0.1.10 }"));
  EXPECT_THAT(detector.events, Contains("disconnect ann"));
  EXPECT_EQ(runner.count("tc qdisc del dev ppp0 root"), 2u);
}

TEST_F(PPPoETest, LinkUpReportsWhatFailed) {
  auto ann = add("ann"), bob = add("bob");
  fwRunner.failExit("nft add element inet zovadido allowed_ips { 10.0.1.10 }", 1,
                    "Error: Could not process rule: Cannot allocate memory\n");
  auto r = svc->HandleIPUp("ann", test::ip4("10.0.1.10"), "ppp0");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("ip-up for ann: allow PPPoE client 10.0.1.10: nft [add element"));
  EXPECT_TRUE(logs.has("ERROR", "pppoe: ip-up failed"));
  // The link is up all the same: recorded and shaped, so that its link-down undoes it.
  EXPECT_EQ(row(ann.ID).PPPInterface, "ppp0");
  EXPECT_THAT(runner.lines(), Contains("tc qdisc add dev ppp0 root cake bandwidth 10000kbit"));

  runner.failExit("tc filter add dev ppp1 parent ffff: matchall action police rate 2000kbit burst 64k", 2,
                  "RTNETLINK answers: Operation not supported\n");
  r = svc->HandleIPUp("bob", test::ip4("10.0.1.11"), "ppp1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("ip-up for bob: shape ppp1 upload: tc [filter add"));
  EXPECT_EQ(row(bob.ID).PPPInterface, "ppp1");
}

TEST_F(PPPoETest, ShapingTouchesOnlyTheDirectionsGiven) {
  svc->SetSubscriberBandwidth("ppp3", 10000, 0);
  EXPECT_THAT(runner.lines(), ElementsAre("tc qdisc del dev ppp3 root", "tc qdisc add dev ppp3 root cake bandwidth 10000kbit"));
}

TEST_F(PPPoETest, DisconnectAndRemove) {
  auto ann = add("ann");
  auto r = svc->DisconnectSubscriber(ann.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "subscriber not connected");
  EXPECT_FALSE(svc->DisconnectSubscriber(999));

  ASSERT_TRUE(svc->HandleIPUp("ann", test::ip4("10.0.1.10"), "ppp0").value());
  ASSERT_TRUE(svc->DisconnectSubscriber(ann.ID));
  EXPECT_THAT(runner.lines(), Contains("ip link set ppp0 down"));
  EXPECT_EQ(row(ann.ID).PPPInterface, "");
  EXPECT_THAT(secretLines(), ElementsAre("\"ann\" * \"pw-ann\" 10.0.1.10"));  // may come back

  ASSERT_TRUE(svc->RemoveSubscriber(ann.ID));
  EXPECT_THAT(secretLines(), IsEmpty());
  EXPECT_FALSE(svc->RemoveSubscriber(ann.ID));
  EXPECT_FALSE(svc->UpdateSubscriber(ann.ID, {{"plan_name", "gold"}}));
}

TEST_F(PPPoETest, UpdateAcceptsOnlyKnownColumnsAndReshapesALiveLink) {
  auto ann = add("ann");
  auto bad = svc->UpdateSubscriber(ann.ID, {{"id = 1; --", 1}});
  ASSERT_FALSE(bad);
  ASSERT_TRUE(svc->HandleIPUp("ann", test::ip4("10.0.1.10"), "ppp0").value());
  ASSERT_TRUE(svc->UpdateSubscriber(ann.ID, {{"speed_down_kbps", 30000}}));
  EXPECT_THAT(runner.lines(), Contains("tc qdisc add dev ppp0 root cake bandwidth 30000kbit"));
}

TEST_F(PPPoETest, ExpiryCutsOffLapsedSubscribers) {
  auto ann = add("ann", 0, 2h), bob = add("bob", 0, 48h);
  ASSERT_TRUE(svc->HandleIPUp("ann", test::ip4("10.0.1.10"), "ppp0").value());
  svc->CheckExpired();
  EXPECT_TRUE(row(ann.ID).IsActive);

  clock.advance(3h);
  svc->CheckExpired();
  EXPECT_FALSE(row(ann.ID).IsActive);
  EXPECT_EQ(row(ann.ID).PPPInterface, "");
  EXPECT_TRUE(row(bob.ID).IsActive);
  EXPECT_THAT(runner.lines(), Contains("ip link set ppp0 down"));
  EXPECT_THAT(secretLines(), ElementsAre("\"bob\" * \"pw-bob\" 10.0.1.11"));
  EXPECT_TRUE(logs.has("INFO", "pppoe: expiring subscribers"));
}

TEST_F(PPPoETest, StartStopToggleAndRecovery) {
  setEnabled(false);
  ASSERT_TRUE(svc->Start());
  EXPECT_FALSE(svc->IsRunning());
  EXPECT_THAT(serverStarts(), IsEmpty());
  EXPECT_TRUE(logs.has("INFO", "pppoe: disabled in config, skipping start"));

  // A link that stayed up while the daemon was away carries on; a vanished one is cleared.
  auto ann = add("ann"), bob = add("bob");
  ASSERT_TRUE(svc->HandleIPUp("ann", test::ip4("10.0.1.10"), "ppp0").value());
  ASSERT_TRUE(svc->HandleIPUp("bob", test::ip4("10.0.1.11"), "ppp1").value());
  runner.on("ip -o -4 addr show",
            "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
            "7: ppp0    inet 10.0.1.1 peer 10.0.1.10/32 scope global ppp0\\       valid_lft forever\n");

  setEnabled(true);
  ASSERT_TRUE(svc->Start());
  EXPECT_TRUE(svc->IsRunning());
  EXPECT_THAT(serverStarts(1), ElementsAre("-I eth1 -L 10.0.1.1 -R 10.0.1.10 -N 241 -S internet -C ZovadiDo -O " +
                                          dir.file("ppp/pppoe-server-options")));
  std::ifstream options(dir.file("ppp/pppoe-server-options"));
  std::stringstream text;
  text << options.rdbuf();
  EXPECT_EQ(text.str(),
            "require-chap\nlcp-echo-interval 10\nlcp-echo-failure 3\nmtu 1492\nmru 1492\nms-dns 8.8.8.8\nnoipdefault\n");
  char target[512] = {};
  ASSERT_GT(::readlink(dir.file("ppp/ip-up.d/zovadido").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), dir.file("scripts/pppoe-ip-up.sh"));
  EXPECT_EQ(row(ann.ID).PPPInterface, "ppp0");
  EXPECT_EQ(row(bob.ID).PPPInterface, "");
  EXPECT_EQ(detector.starts, 1);

  ASSERT_TRUE(svc->Toggle(false));
  EXPECT_FALSE(svc->IsRunning());
  EXPECT_EQ(row(ann.ID).PPPInterface, "");  // an explicit stop cuts the links off
  EXPECT_EQ(detector.stops, 1);
  ASSERT_TRUE(svc->Toggle(true));
  EXPECT_TRUE(svc->IsRunning());
  EXPECT_EQ(detector.starts, 2);
  EXPECT_EQ(serverStarts(2).size(), 2u);
  EXPECT_TRUE(Config::loadFile(dir.file("config.json")).value()->PPPoE.Enabled);  // saved

  auto status = svc->GetStatus();
  EXPECT_EQ(status.dump(),
            R"({"enabled":true,"running":true,"totalSubs":2,"activeSubs":2,"connectedSubs":0,"interface":"eth1"})");
  svc->Stop();
  EXPECT_FALSE(svc->IsRunning());
}

TEST_F(PPPoETest, AServerThatDiesIsRestartedWithGrowingPauses) {
  // Dies at once every time: restarts must slow down (50, 100, 200, 400, 400 ms...).
  std::ofstream(server) << "#!/bin/sh\necho \"$@\" >> " << dir.file("server.log") << "\nexit 1\n";
  setEnabled(true);
  ASSERT_TRUE(svc->Start());
  std::this_thread::sleep_for(1500ms);
  const auto starts = serverStarts().size();
  EXPECT_GE(starts, 3u);   // restarted
  EXPECT_LE(starts, 8u);   // not a storm: about six in 1.5 s
  EXPECT_TRUE(logs.has("WARN", "pppoe: server process exited"));
  svc->Stop();
  const auto after = serverStarts().size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(serverStarts().size(), after);  // no restart after a stop
}

TEST_F(PPPoETest, VLANInstances) {
  ASSERT_TRUE(svc->StartVLANInstance(10, "eth0.10", "10.10.1.1", "10.10.1.10", "10.10.1.20"));
  ASSERT_TRUE(svc->StartVLANInstance(10, "eth0.10", "10.10.1.1", "10.10.1.10", "10.10.1.20"));
  EXPECT_TRUE(logs.has("INFO", "pppoe: VLAN instance already running"));
  EXPECT_THAT(serverStarts(1), ElementsAre("-I eth0.10 -L 10.10.1.1 -R 10.10.1.10 -N 11 -S internet -C ZovadiDo -O " +
                                          dir.file("ppp/pppoe-server-options-vlan10")));
  EXPECT_THAT(fwRunner.lines(), Contains(HasSubstr("postrouting oifname @wan_interfaces ip saddr 10.10.1.0/24 "
                                                   "masquerade comment \"zovadido: pppoe NAT 10.10.1.0/24\"")));
  auto list = svc->GetVLANInstances();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["vlanId"], 10);
  EXPECT_EQ(list[0]["running"], true);

  // Values that would become arguments or a masquerade subnet are checked first.
  EXPECT_FALSE(svc->StartVLANInstance(11, "eth0.11; reboot", "10.11.1.1", "10.11.1.10", ""));
  EXPECT_FALSE(svc->StartVLANInstance(12, "eth0.12", "10.12.1.1", "10.12.1.0/16", ""));
  EXPECT_FALSE(svc->StartVLANInstance(4095, "eth0.4095", "10.12.1.1", "10.12.1.10", ""));

  svc->StopVLANInstance(10);
  svc->StopVLANInstance(10);  // nothing left: nothing happens
  EXPECT_TRUE(svc->GetVLANInstances().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.file("ppp/pppoe-server-options-vlan10")));
  EXPECT_TRUE(logs.has("INFO", "pppoe: VLAN instance stopped"));
}

}  // namespace
}  // namespace zz::subscribers
