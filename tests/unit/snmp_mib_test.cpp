// The MIB groups and the host readers, fed from fixture files and a fake /sys/class/net.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/db/database.h"
#include "core/fs.h"
#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "snmp/mib.h"
#include "snmp/netlink_links.h"
#include "snmp/netlink_messages.h"

namespace zz::snmp {
namespace {

namespace fs = std::filesystem;

// The process id and a counter make each path unique, so parallel test runs and several objects in
// one process do not share files. The destructor removes the whole tree.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("snmp-mib-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Creates missing parent directories and returns the full path, so a call can be passed straight
  // to a reader. Writing the same name again replaces the content, which the CPU test uses to move
  // its counters on.
  std::string write(const std::string& rel, const std::string& content) {
    const fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }
  std::string path(const std::string& rel = "") const { return (path_ / rel).string(); }

 private:
  static inline int next_ = 0;
  fs::path path_;
};

// A fake interface directory as sysfs lays it out.
void addInterface(TempDir& d, const std::string& name, std::uint64_t rx, std::uint64_t tx, const std::string& speed,
                  const std::string& state) {
  // The packet and error counts are fixed and all different (10, 20, 1, 2), so a reader that swaps
  // two files is caught. The values end in a newline, as in sysfs.
  const std::string base = "net/" + name + "/";
  d.write(base + "statistics/rx_bytes", std::to_string(rx) + "\n");
  d.write(base + "statistics/tx_bytes", std::to_string(tx) + "\n");
  d.write(base + "statistics/rx_packets", "10\n");
  d.write(base + "statistics/tx_packets", "20\n");
  d.write(base + "statistics/rx_errors", "1\n");
  d.write(base + "statistics/tx_errors", "2\n");
  d.write(base + "speed", speed + "\n");
  d.write(base + "operstate", state + "\n");
}

// Looking up an absent OID with [] adds a default entry, so tests for absence use count() instead.
// A repeated OID would overwrite the earlier one here, which is why sizes are checked on the entry
// list and not on the map.
std::map<std::string, OidEntry> byOid(const std::vector<OidEntry>& entries) {
  std::map<std::string, OidEntry> m;
  for (const auto& e : entries) m[e.oid] = e;
  return m;
}

// These three helpers fix the exact type a Value is built from, so an expectation states signed,
// unsigned or text and not just a number.
Value v(std::int64_t x) { return x; }
Value uv(std::uint64_t x) { return x; }
Value sv(const char* x) { return std::string(x); }

TEST(HostReaders, CpuPercentBetweenSamples) {
  TempDir d;
  const auto path = d.write("stat", "cpu  100 0 100 700 100 0 0 0\ncpu0 1 2 3 4 5\n");
  CpuSampler cpu;
  // The first read has no earlier sample to compare with and gives 0.
  EXPECT_EQ(cpu.read(path), 0);
  d.write("stat", "cpu  200 0 200 1300 100 0 0 0\n");
  // The total went from 1000 to 1800 and the idle column from 700 to 1300, so 200 of 800 ticks
  // were busy: 25 percent.
  EXPECT_EQ(cpu.read(path), 25);
  EXPECT_EQ(cpu.read(path), 0);  // nothing moved
  // Lines that are not the aggregate, or too short, read 0.
  CpuSampler other;
  EXPECT_EQ(other.read(d.write("bad", "cpu0 1 2 3 4 5\n")), 0);
  EXPECT_EQ(other.read(d.write("short", "cpu 1 2 3\n")), 0);
  EXPECT_EQ(other.read(d.path("missing")), 0);
}

TEST(HostReaders, MemoryTemperatureLoadUptime) {
  TempDir d;
  // Without MemAvailable, the free, buffer and cache figures are added: 200 + 100 + 200 of 1000
  // are available, so 50 percent is used.
  EXPECT_EQ(readMemoryPercent(d.write("m1", "MemTotal: 1000 kB\nMemFree: 200 kB\nBuffers: 100 kB\nCached: 200 kB\n")), 50);
  // MemAvailable wins when it is present: 250 of 1000 are used, 25 percent, where MemFree alone
  // would give 90.
  EXPECT_EQ(readMemoryPercent(d.write("m2", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 750 kB\n")), 25);
  // A zero total must not be divided by, and on the next line more available than total gives 0
  // and not a negative percentage.
  EXPECT_EQ(readMemoryPercent(d.write("m3", "MemTotal: 0 kB\n")), 0);
  EXPECT_EQ(readMemoryPercent(d.write("m4", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n")), 0);

  EXPECT_EQ(parseMeminfoLine("MemTotal:       2048000 kB"), (std::pair<std::string, std::int64_t>{"MemTotal", 2048000}));
  EXPECT_EQ(parseMeminfoLine("HugePages_Total:       0"), (std::pair<std::string, std::int64_t>{"HugePages_Total", 0}));
  // A line without a colon gives an empty key. A number that cannot be read gives 0, as the next
  // check shows.
  EXPECT_EQ(parseMeminfoLine("no colon here"), (std::pair<std::string, std::int64_t>{"", 0}));
  EXPECT_EQ(parseMeminfoLine("Odd: x kB").second, 0);

  // The file holds thousandths of a degree. The division cuts towards zero, so 48750 gives 48 and
  // -1500 gives -1, not -2.
  EXPECT_EQ(readTemperature(d.write("t", "48750\n")), 48);
  EXPECT_EQ(readTemperature(d.write("tneg", "-1500\n")), -1);
  EXPECT_EQ(readTemperature(d.path("none")), 0);

  const auto load = d.write("loadavg", "0.52 0.58 0.59 3/412 12345\n");
  EXPECT_EQ(readLoadAverage(load), "0.52");
  // The figure wanted is the one after the slash in "3/412". A line that lacks this field gives 0.
  EXPECT_EQ(readSchedulingEntities(load), 412);
  EXPECT_EQ(readSchedulingEntities(d.write("l2", "0.52 0.58 0.59\n")), 0);
  EXPECT_EQ(readLoadAverage(d.path("none")), "");

  // The fraction is cut, not rounded: 12345.67 gives 12345.
  EXPECT_EQ(readUptimeSeconds(d.write("up", "12345.67 999.00\n")), 12345u);
  EXPECT_EQ(readUptimeSeconds(d.path("none")), 0u);
  // This reads the real root filesystem, whose usage the test cannot know, so only the lower bound
  // is checked.
  EXPECT_GE(readDiskPercent("/"), 0);
  EXPECT_EQ(readDiskPercent(d.path("none")), 0);
}

TEST(HostReaders, InterfaceStats) {
  TempDir d;
  addInterface(d, "eth0", 1000, 2000, "10000", "up");
  addInterface(d, "ppp0", 5, 6, "-1", "unknown");
  const InterfaceStats eth0 = readInterfaceStats(d.path("net"), "eth0");
  // The order is received and sent bytes, packets, then errors, followed by speed and state.
  EXPECT_EQ(eth0, (InterfaceStats{1000, 2000, 10, 20, 1, 2, 10000, "up"}));
  EXPECT_EQ(readInterfaceStats(d.path("net"), "ppp0").Speed, 0u);  // "-1" is no speed
  const InterfaceStats gone = readInterfaceStats(d.path("net"), "eth9");
  // An interface that is not there is no error for the caller: its counters are zero and its state
  // is "down".
  EXPECT_EQ(gone, (InterfaceStats{0, 0, 0, 0, 0, 0, 0, "down"}));
  // nlohmann::json keeps object keys sorted, so the expected text is in alphabetical order and not
  // in member order.
  EXPECT_EQ(nlohmann::json(eth0).dump(),
            R"({"operStatus":"up","rxBytes":1000,"rxErrors":1,"rxPackets":10,"speed":10000,"txBytes":2000,"txErrors":2,"txPackets":20})");
}

TEST(HostReaders, RatesBetweenSamples) {
  RateTracker r;
  // Sample times are passed in, so ten seconds can go by without the test sleeping.
  const auto t0 = RateTracker::Clock::now();
  InterfaceStats wan{.RxBytes = 1'000'000, .TxBytes = 500}, lan{.RxBytes = 7, .TxBytes = 9};
  auto first = r.sample("eth0", wan, "eth1", lan, t0);
  EXPECT_EQ(first.first.rxKbps, 0u);
  wan.RxBytes += 12'500'000;
  wan.TxBytes = 100;  // went down: the interface was reset
  auto second = r.sample("eth0", wan, "eth1", lan, t0 + std::chrono::seconds(10));
  // 12,500,000 bytes are 100,000,000 bits; over 10 seconds that is 10,000,000 bits per second, or
  // 10000 kbps.
  EXPECT_EQ(second.first.rxKbps, 10000u);
  EXPECT_EQ(second.first.txKbps, 0u);
  EXPECT_EQ(second.second.rxKbps, 0u);
  // A renamed LAN interface has no previous sample.
  auto third = r.sample("eth0", wan, "br-lan", lan, t0 + std::chrono::seconds(20));
  EXPECT_EQ(third.second.rxKbps, 0u);
}

TEST(MibInterfaces, FixedNamesThenPppInNameOrder) {
  TempDir d;
  addInterface(d, "eth0", 1, 2, "10000", "up");
  addInterface(d, "ppp10", 3, 4, "-1", "unknown");
  // Just above 32 bits, so that the cut to a Counter32 shows: 2^32 + 5 becomes 5 at the end of
  // this test.
  addInterface(d, "ppp2", (1ull << 32) + 5, 4, "-1", "up");
  addInterface(d, "wlan0", 9, 9, "100", "up");
  MibSnapshot s;
  s.interfaces = collectInterfaces(d.path("net"));
  std::vector<std::string> names;
  for (const auto& row : s.interfaces) names.push_back(row.name);
  // eth0 and eth1 are listed whether or not they exist, and wlan0 is left out. The ppp names are
  // sorted as text, so "ppp10" comes before "ppp2".
  EXPECT_THAT(names, ::testing::ElementsAre("eth0", "eth1", "ppp10", "ppp2"));

  EntryList out;
  buildInterfacesGroup(s, out);
  auto m = byOid(out.entries);
  // A column number and a row number follow this prefix. Rows count from 1 in the order above, so
  // "1.3" is column 1 of ppp10 and "2.4" is column 2 of ppp2.
  const std::string t = "1.3.6.1.2.1.2.2.1.";
  EXPECT_EQ(m["1.3.6.1.2.1.2.1.0"].value, v(4));
  EXPECT_EQ(m[t + "1.3"].value, v(3));
  EXPECT_EQ(m[t + "2.4"].value, sv("ppp2"));
  EXPECT_EQ(m[t + "3.1"].value, v(6));
  // Column 3 differs between the two kinds of row: 6 for eth0 and 23 for ppp10.
  EXPECT_EQ(m[t + "3.3"].value, v(23));
  EXPECT_EQ(m[t + "5.1"].value, uv(4294967295u));  // 10 Gbit/s does not fit a Gauge32
  EXPECT_EQ(m[t + "5.3"].value, uv(0));
  EXPECT_EQ(m[t + "7.1"].value, v(1));
  EXPECT_EQ(m[t + "8.2"].value, v(2));  // eth1 does not exist: down
  EXPECT_EQ(m[t + "8.3"].value, v(2));  // "unknown" is not up
  EXPECT_EQ(m[t + "10.2"].value, uv(0));
  // The entry carries the Counter32 tag, while the cut to 32 bits happens only when the table is
  // built from it.
  EXPECT_EQ(m[t + "10.4"].valueTag, kTagCounter32);
  EXPECT_EQ(m[t + "16.1"].value, uv(2));
  EXPECT_EQ(m[t + "20.1"].value, uv(2));
  // One interface count, then ten columns for each of the four rows: 41 entries.
  EXPECT_EQ(out.entries.size(), 1u + 10 * 4);
  // Stated in table order.
  for (std::size_t i = 1; i < out.entries.size(); ++i)
    EXPECT_LT(oidCompare(out.entries[i - 1].oid, out.entries[i].oid), 0) << out.entries[i].oid;
  // The encoder keeps the low 32 bits of the counter.
  auto table = OidTable::fromEntries(out.entries);
  // oidBinarySearch returns a signed position, hence the cast before it is used as an index.
  EXPECT_EQ(table->entry(static_cast<std::size_t>(oidBinarySearch(*table, t + "10.4"))).value, uv(5));
}

TEST(MibInterfaces, MissingDirectoryLeavesTheFixedPair) {
  EXPECT_EQ(collectInterfaces("/nonexistent/net").size(), 2u);
}

TEST(MibGroups, SystemAndEnterpriseSystem) {
  MibSnapshot s;
  // The uptime is in hundredths of a second. The system group sends 12345 unchanged as TimeTicks,
  // while the enterprise group sends whole seconds, 123. Everything else in the snapshot keeps its
  // default, so the texts below are the fallbacks.
  s.agentUptimeCentis = 12345;
  EntryList out;
  buildSystemGroup(s, out);
  buildEnterpriseSystemGroup(s, out);
  auto m = byOid(out.entries);
  EXPECT_EQ(m["1.3.6.1.2.1.1.1.0"].value, sv("ZovadiDo Piso WiFi Controller vdev"));
  EXPECT_EQ(m["1.3.6.1.2.1.1.2.0"].value, Value(Oid{1, 3, 6, 1, 4, 1, 99999}));
  EXPECT_EQ(m["1.3.6.1.2.1.1.3.0"], (OidEntry{"1.3.6.1.2.1.1.3.0", kTagTimeTicks, uv(12345)}));
  EXPECT_EQ(m["1.3.6.1.2.1.1.4.0"].value, sv("ZovadiDo Operator"));
  EXPECT_EQ(m["1.3.6.1.2.1.1.5.0"].value, sv("zovadido"));
  EXPECT_EQ(m["1.3.6.1.2.1.1.6.0"].value, sv("Piso WiFi Vendo"));
  EXPECT_EQ(m["1.3.6.1.2.1.1.7.0"].value, v(72));
  EXPECT_EQ(m["1.3.6.1.4.1.99999.1.1.0"].value, sv("dev"));
  EXPECT_EQ(m["1.3.6.1.4.1.99999.1.2.0"].value, sv("unknown"));
  // These two entries are left out when the snapshot has no value for them; they are not sent
  // empty. count() is needed because [] would add them to the map.
  EXPECT_EQ(m.count("1.3.6.1.4.1.99999.1.4.0"), 0u);
  EXPECT_EQ(m.count("1.3.6.1.4.1.99999.1.5.0"), 0u);
  EXPECT_EQ(m["1.3.6.1.4.1.99999.1.11.0"], (OidEntry{"1.3.6.1.4.1.99999.1.11.0", kTagCounter64, uv(123)}));
}

// A subscriber with an interface is connected and has a ConnectedAt; an empty iface makes one that
// is offline, with the time left unset. The password is filled in so that the table test can look
// for it in the output.
db::Subscriber subscriber(const std::string& name, const std::string& iface) {
  db::Subscriber s;
  s.Username = name;
  s.PlanName = "Plan " + name;
  s.PPPInterface = iface;
  s.Password = "pw-secret";
  s.SpeedDownKbps = 10000;
  s.SpeedUpKbps = 5000;
  s.ExpiresAt = Time::fromUnix(1'800'000'000);
  if (!iface.empty()) s.ConnectedAt = Time::fromUnix(1'750'000'000);
  return s;
}

TEST(MibGroups, PPPoEShortFormAndTable) {
  MibSnapshot s;
  EntryList none;
  buildPPPoEGroup(s, none);
  auto m = byOid(none.entries);
  // Four plain values are present even with an empty snapshot, and the status reads 2 while the
  // server is not running.
  EXPECT_EQ(none.entries.size(), 4u);
  EXPECT_EQ(m["1.3.6.1.4.1.99999.4.1.0"].value, v(2));

  s.pppoeRunning = true;
  s.pppoeTotal = 2;
  s.pppoeTable = true;
  // Row numbers follow this order, so "newest" is row 1 and "older" is row 2, without sorting by
  // name.
  s.subscribers = {subscriber("newest", "ppp1"), subscriber("older", "")};
  s.subscribers[1].IsActive = false;
  EntryList out;
  buildPPPoEGroup(s, out);
  m = byOid(out.entries);
  const std::string t = "1.3.6.1.4.1.99999.4.5.1.";
  // The same four values, then ten columns for each of the two subscribers.
  EXPECT_EQ(out.entries.size(), 4u + 20);
  EXPECT_EQ(m["1.3.6.1.4.1.99999.4.1.0"].value, v(1));
  EXPECT_EQ(m[t + "1.2"].value, v(2));
  EXPECT_EQ(m[t + "2.1"].value, sv("newest"));
  EXPECT_EQ(m[t + "2.2"].value, sv("older"));
  EXPECT_EQ(m[t + "5.1"].value, sv("ppp1"));
  EXPECT_EQ(m[t + "6.1"].value, v(10000));
  EXPECT_EQ(m[t + "8.2"].value, v(0));
  EXPECT_EQ(m[t + "9.1"].value, Value(formatRFC3339(Time::fromUnix(1'800'000'000))));
  // "older" never got a ConnectedAt, and an unset time is sent as empty text so that the row keeps
  // all its columns.
  EXPECT_EQ(m[t + "10.2"].value, sv(""));
  // Passwords never leave the gateway.
  for (const auto& e : out.entries) EXPECT_NE(e.value, sv("pw-secret")) << e.oid;
}

TEST(MibGroups, VLANRowsByTag) {
  MibSnapshot s;
  db::VLAN a, b;
  // The tags are given out of order, 20 before 10, so a row numbered by its place in the list
  // would not match the checks below.
  a.VlanID = 20, a.Name = "guests", a.Enabled = false;
  b.VlanID = 10, b.Name = "staff", b.Subnet = "10.10.0.0/24", b.GatewayIP = "10.10.0.1";
  s.vlans = {a, b};
  EntryList out;
  buildVLANGroup(s, out);
  auto m = byOid(out.entries);
  const std::string t = "1.3.6.1.4.1.99999.5.2.1.";
  EXPECT_EQ(m["1.3.6.1.4.1.99999.5.1.0"].value, uv(2));
  // The row number is the VLAN tag itself: "1.10" is column 1 of VLAN 10, not of a tenth row.
  EXPECT_EQ(m[t + "1.10"].value, v(10));
  EXPECT_EQ(m[t + "2.20"].value, sv("guests"));
  EXPECT_EQ(m[t + "4.10"].value, sv("10.10.0.1"));
  EXPECT_EQ(m[t + "5.20"].value, v(0));
  EXPECT_EQ(m[t + "5.10"].value, v(1));
  // The count, then five columns for each of the two VLANs.
  EXPECT_EQ(out.entries.size(), 1u + 10);
}

TEST(MibGroups, RadiusBandwidthHealth) {
  MibSnapshot s;
  EntryList absent;
  buildRadiusGroup(s, absent);
  // With no RADIUS figures in the snapshot the group still states its first entry, with status 2.
  EXPECT_EQ(absent.entries.front().value, v(2));
  s.radius = {true, 7, 3, 11};
  s.wanRxKbps = 10000;
  s.globalDownKbps = 50000;
  s.load1 = "0.52";
  s.schedEntities = 412;
  EntryList out;
  buildRadiusGroup(s, out);
  buildBandwidthGroup(s, out);
  buildHealthGroup(s, out);
  auto m = byOid(out.entries);
  EXPECT_EQ(m["1.3.6.1.4.1.99999.6.1.0"].value, v(1));
  EXPECT_EQ(m["1.3.6.1.4.1.99999.6.2.0"], (OidEntry{"1.3.6.1.4.1.99999.6.2.0", kTagCounter64, uv(7)}));
  // This total is worked out from two of the counters: 7 + 3 = 10. The 11 is not part of it and
  // has an entry of its own below.
  EXPECT_EQ(m["1.3.6.1.4.1.99999.6.5.0"], (OidEntry{"1.3.6.1.4.1.99999.6.5.0", kTagCounter32, uv(10)}));
  EXPECT_EQ(m["1.3.6.1.4.1.99999.6.6.0"].value, uv(11));
  EXPECT_EQ(m["1.3.6.1.4.1.99999.7.1.0"].value, v(50000));
  // The measured rate is an unsigned Gauge32 taken from wanRxKbps, while the configured limit in
  // 7.1 above is a signed integer.
  EXPECT_EQ(m["1.3.6.1.4.1.99999.7.5.0"], (OidEntry{"1.3.6.1.4.1.99999.7.5.0", kTagGauge32, uv(10000)}));
  EXPECT_EQ(m["1.3.6.1.4.1.99999.8.5.0"].value, sv("0.52"));
  EXPECT_EQ(m["1.3.6.1.4.1.99999.8.7.0"].value, v(412));
}

// The database-backed groups and the whole collection, with fixture host files.
TEST(MibCollect, FromDatabaseSourcesAndHostFiles) {
  // Declared first so that it outlives the database opened inside it.
  TempDir d;
  auto opened = db::OpenDatabase(d.path("zz.db"));
  ASSERT_TRUE(opened) << opened.error().message();
  auto& database = **opened;
  ASSERT_TRUE(db::autoMigrate(database));

  char today[16];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The day's row is keyed by the local date, so the test works out today in local time and not in
  // UTC.
  localtime_r(&now, &tm);
  std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
  db::SalesDaily day;
  day.Date = today;
  day.TotalIncome = 123.45;
  day.TotalSessions = 9;
  ASSERT_TRUE(db::insert(database, day));
  // Today's income comes out in hundredths: 123.45 gives 12345 in entry 3.1. The row from 2001
  // adds only to the overall sum in 3.2: 12345 + 1000 = 13345.
  db::SalesDaily old;
  old.Date = "2001-01-01";
  old.TotalIncome = 10;
  ASSERT_TRUE(db::insert(database, old));
  // The client goes in first because the sessions below refer to it by client.ID.
  db::Client client;
  client.MAC = "AA:BB:CC:DD:EE:01";
  ASSERT_TRUE(db::insert(database, client));
  // One paused and one running session, so a count of either kind is 1 and a count of both is 2.
  for (bool paused : {true, false}) {
    db::Session sess;
    sess.ClientID = client.ID;
    sess.MAC = paused ? "AA:BB:CC:DD:EE:01" : "AA:BB:CC:DD:EE:02";
    sess.IsPaused = paused;
    auto inserted = db::insert(database, sess);
    ASSERT_TRUE(inserted) << inserted.error().message();
  }

  // Only the WAN interface gets files. The LAN interface named in the config below has none, and
  // the collection must cope with that.
  addInterface(d, "eth0", 1000, 2000, "1000", "up");
  HostPaths paths;
  paths.sysClassNet = d.path("net");
  paths.procStat = d.write("stat", "cpu 1 1 1 1 1\n");
  paths.meminfo = d.write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n");
  paths.loadavg = d.write("loadavg", "0.52 0.58 0.59 3/412 12345\n");
  paths.uptime = d.write("uptime", "99.9 1.0\n");
  paths.thermal = d.write("temp", "48750\n");

  Config cfg;
  cfg.Network.WAN.Interface = "eth0";
  cfg.Network.LAN.Interface = "eth1";
  cfg.Machine.Name = "Op";
  MibSources src;
  // The status is loosely typed JSON, so the three counts arrive as a floating number, an unsigned
  // one and text to exercise each conversion.
  src.pppoeStatus = [] { return nlohmann::json{{"running", true}, {"totalSubs", 3.9}, {"activeSubs", 2u}, {"connectedSubs", "x"}}; };
  // A source that fails must not fail the whole collection; its group just reports no rows.
  src.vlans = []() -> Result<std::vector<db::VLAN>> { return fail("no such table"); };
  // Four, while the database holds two sessions, so entry 2.3 shows that the live source is the
  // one being read.
  src.liveSessions = [] { return std::size_t{4}; };
  src.network = [] { return std::optional<NetworkFacts>(NetworkFacts{"198.51.100.2", 5, 3}); };
  // New samplers have no earlier reading, so this first collection has no CPU load or traffic rate
  // to report.
  CpuSampler cpu;
  RateTracker rates;
  // The start time is set three seconds back, which gives the uptime of 3 expected in entry 1.11.
  const MibSnapshot s = collectSnapshot(
      {cfg, &database, src, paths, cpu, rates, "2.1.0", std::chrono::steady_clock::now() - std::chrono::seconds(3)});

  EntryList out;
  buildAllGroups(s, out);
  auto m = byOid(out.entries);
  const std::string e = "1.3.6.1.4.1.99999.";
  EXPECT_EQ(m[e + "1.1.0"].value, sv("2.1.0"));
  EXPECT_EQ(m[e + "1.9.0"].value, sv("198.51.100.2"));
  EXPECT_EQ(m[e + "1.11.0"].value, uv(3));
  EXPECT_EQ(m["1.3.6.1.2.1.1.4.0"].value, sv("Op"));
  EXPECT_EQ(m[e + "2.1.0"].value, uv(5));
  EXPECT_EQ(m[e + "2.2.0"].value, uv(3));
  EXPECT_EQ(m[e + "2.3.0"].value, uv(4));
  EXPECT_EQ(m[e + "2.4.0"].value, uv(1));
  EXPECT_EQ(m[e + "2.5.0"].value, uv(9));
  EXPECT_EQ(m[e + "2.6.0"].value, uv(2));
  EXPECT_EQ(m[e + "3.1.0"].value, uv(12345));
  EXPECT_EQ(m[e + "3.2.0"].value, uv(13345));
  EXPECT_EQ(m[e + "4.1.0"].value, v(1));
  EXPECT_EQ(m[e + "4.2.0"].value, uv(3));  // a floating count is truncated
  EXPECT_EQ(m[e + "4.3.0"].value, uv(2));
  EXPECT_EQ(m[e + "4.4.0"].value, uv(0));  // not a number
  EXPECT_EQ(m.count(e + "4.5.1.1.1"), 0u);  // no subscriber list: no table
  EXPECT_EQ(m[e + "5.1.0"].value, uv(0));  // the list failed
  // No RADIUS source was set in src, so the status is 2, as for an empty snapshot.
  EXPECT_EQ(m[e + "6.1.0"].value, v(2));
  // 500 of 1000 kB are available, so half is in use.
  EXPECT_EQ(m[e + "8.2.0"].value, v(50));
  EXPECT_EQ(m[e + "8.4.0"].value, v(48));
  EXPECT_EQ(m[e + "8.6.0"].value, uv(99));
  EXPECT_EQ(m[e + "8.7.0"].value, v(412));
  // The whole table is stated in order: the builder never has to sort it.
  for (std::size_t i = 1; i < out.entries.size(); ++i)
    EXPECT_LT(oidCompare(out.entries[i - 1].oid, out.entries[i].oid), 0) << out.entries[i].oid;
}

}  // namespace
}  // namespace zz::snmp

namespace zz::snmp {
namespace {

// One datagram to the discard port of 127.0.0.1: traffic on lo.
void sendOnLoopback() {
  // Nothing has to listen on the port: sending alone moves the counters of lo. The socket belongs
  // to the calling thread's network namespace, so the datagram counts there, and Fd closes it on
  // return.
  files::Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(udp.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

TEST(NetlinkLinks, DumpHasLoopbackWithItsCounters) {
  sendOnLoopback();  // so that its counters cannot be zero
  const std::string sys = "/sys/class/net/lo/statistics/";
  // These reads come before the dump and the matching ones after it. Other processes may use lo
  // meanwhile, so the values need not be equal; as the counters only grow, the dumped ones must
  // lie between the two reads.
  const auto rxBefore = readSysfsUint64(sys + "rx_bytes"), txPacketsBefore = readSysfsUint64(sys + "tx_packets");
  auto links = dumpLinks();
  ASSERT_TRUE(links);
  auto lo = std::find_if(links->begin(), links->end(), [](const Link& l) { return l.name == "lo"; });
  ASSERT_NE(lo, links->end());
  EXPECT_EQ(lo->stats.OperStatus, "unknown");  // as /sys/class/net/lo/operstate says
  // The same counters as sysfs, read a moment before and after.
  EXPECT_GT(rxBefore, 0u);
  EXPECT_GE(lo->stats.RxBytes, rxBefore);
  EXPECT_LE(lo->stats.RxBytes, readSysfsUint64(sys + "rx_bytes"));
  EXPECT_GE(lo->stats.TxPackets, txPacketsBefore);
  EXPECT_LE(lo->stats.TxPackets, readSysfsUint64(sys + "tx_packets"));
  EXPECT_STREQ(operStateText(6), "up");
  EXPECT_STREQ(operStateText(2), "down");
  // A number that stands for no known state must still give a text.
  EXPECT_STREQ(operStateText(99), "unknown");
}

// A link message as the kernel writes one: header, ifinfomsg, IFLA_IFNAME.
std::string linkMessage(int index, const std::string& name, std::uint32_t length = 0) {
  // RTA_SPACE includes the padding to 4 bytes and RTA_LENGTH does not. For "eth1" with its final
  // zero byte the attribute takes 12 bytes but states a length of 9.
  std::string attr(RTA_SPACE(name.size() + 1), '\0');
  auto* rta = reinterpret_cast<rtattr*>(attr.data());
  rta->rta_type = IFLA_IFNAME;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(name.size() + 1));
  std::memcpy(RTA_DATA(rta), name.c_str(), name.size() + 1);
  std::string msg(NLMSG_SPACE(sizeof(ifinfomsg)), '\0');
  // This pointer is used before the attribute is appended, because appending may move the string's
  // storage. The header pointer is taken only afterwards for the same reason.
  auto* ifm = reinterpret_cast<ifinfomsg*>(msg.data() + NLMSG_HDRLEN);
  ifm->ifi_index = index;
  msg += attr;
  auto* nh = reinterpret_cast<nlmsghdr*>(msg.data());
  nh->nlmsg_type = RTM_NEWLINK;
  // Zero means the true size; any other length is written as given, so a message can state a size
  // that is not its own.
  nh->nlmsg_len = length ? length : static_cast<std::uint32_t>(msg.size());
  return msg;
}

// A datagram's last message may say a length that is no multiple of 4 (the kernel never sends
// one, any local process may): the walk ends with it and reads nothing past the datagram. A
// message too short for its ifinfomsg is no link.
TEST(NetlinkMessages, WalkStaysInsideTheDatagram) {
  const std::string first = linkMessage(2, "eth1");
  // There are 20 bytes of storage but a stated length of 17, which is the header and one byte: too
  // little to hold an ifinfomsg.
  std::string shortMsg(NLMSG_HDRLEN + 4, '\0');
  auto* nh = reinterpret_cast<nlmsghdr*>(shortMsg.data());
  nh->nlmsg_type = RTM_NEWLINK;
  nh->nlmsg_len = NLMSG_HDRLEN + 1;
  // What lies in the receive buffer after the datagram: an older message, not part of it.
  std::string buffer = first + shortMsg + linkMessage(9, "ghost");
  // The datagram ends 18 bytes into the second message. Its stated 17 bytes fit, but rounded up to
  // 20 they pass the end, so a walk that subtracts the rounded length from what is left would go
  // below zero and run on into "ghost".
  const std::size_t datagram = first.size() + NLMSG_HDRLEN + 2;

  std::vector<std::pair<int, std::string>> seen;
  netlink::forEachMessage(buffer.data(), datagram, [&](const nlmsghdr* m) {
    Link link;
    // emplace_back takes link.name by reference and copies it only after both arguments are
    // evaluated, so the name is the one readLinkMessage has just filled in. The short message
    // gives -1 and leaves the name empty.
    seen.emplace_back(netlink::readLinkMessage(m, link, nullptr), link.name);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{2, "eth1"}, {-1, ""}}));
}

// The kept names and states follow the kernel's changes between calls: links made, renamed,
// taken down and removed, in a network namespace of the test thread's own. The kernel settles a
// link's state a moment after the command, so each expectation is awaited.
TEST(NetlinkLinks, WatchFollowsLinksMadeChangedAndRemoved) {
  using Seen = std::map<std::string, std::string>;  // name -> state
  // The thread only records its results here. They are checked after join(), so no lock is needed,
  // and GTEST_SKIP can leave the test itself, where inside the lambda it would leave only the
  // lambda.
  std::vector<std::pair<Seen, Seen>> checks;           // expected, last seen
  std::uint64_t loBytes = 0;
  std::string skipped;
  std::thread([&] {
    // unshare moves only the calling thread, which is why the test uses a separate one: the other
    // threads keep the host's network. Commands run by std::system from this thread inherit the
    // new namespace, so the links they make do not touch the host.
    if (::unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip link add ppp0 type veth peer name ppp1 && ip link set ppp0 up && "
                    "ip link set ppp1 up") != 0) {
      skipped = "no network namespace or veth pair here";
      return;
    }
    // Made after unshare, because a netlink socket stays tied to the namespace it was opened in.
    LinkWatch watch;
    auto expect = [&](Seen want) {
      Seen got;
      // Up to 50 tries with 100 ms between them, so about five seconds at most. The last state
      // seen is recorded even when it never matched, so that a failure shows what was there
      // instead.
      for (int i = 0; i < 50 && got != want; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got.clear();
        // A failed call leaves got empty, which does not match, so it is simply tried again.
        if (auto links = watch.links())
          for (const auto& l : *links)
            if (l.name != "lo") got[l.name] = l.stats.OperStatus;
      }
      checks.emplace_back(std::move(want), std::move(got));
    };
    expect({{"ppp0", "up"}, {"ppp1", "up"}});
    (void)std::system("ip link add ppp2 type veth peer name ppp3 && ip link set ppp1 down && "
                      "ip link set ppp0 name ppp9 && ip link del ppp2");
    // ppp9 is the renamed ppp0. It is still up itself but has lost its carrier because its peer
    // ppp1 was taken down, hence the different states. Deleting ppp2 removes its peer ppp3 too, so
    // neither may appear.
    expect({{"ppp9", "lowerlayerdown"}, {"ppp1", "down"}});
    (void)std::system("ip link add ppp4 type veth peer name ppp5 && ip link set ppp4 up && ip link set ppp5 up");
    // The same watch must pick up links made after it was first used, while the earlier two keep
    // their states.
    expect({{"ppp9", "lowerlayerdown"}, {"ppp1", "down"}, {"ppp4", "up"}, {"ppp5", "up"}});
    // Counters come with every call.
    sendOnLoopback();
    // lo is new in this namespace and was brought up by the first command; without that the
    // datagram could not be sent and its byte count would stay at zero.
    if (auto links = watch.links())
      for (const auto& l : *links)
        if (l.name == "lo") loBytes = l.stats.RxBytes;
  }).join();
  // Making a namespace needs privileges and the ip tool, so a host without them skips the test
  // rather than failing it.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  for (const auto& [want, got] : checks) EXPECT_EQ(got, want);
  EXPECT_GT(loBytes, 0u);
}

}  // namespace
}  // namespace zz::snmp
