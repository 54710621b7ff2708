/*
 * Checks how the network manager reports status, counts clients and runs the setup script, and how
 * a single interface is probed. The fixture holds the configuration, a scripted command runner,
 * file paths inside a temporary directory and a log capture; a test changes these first and then
 * asks manager() for an object built over them. Status is expected to degrade rather than fail: a
 * count that cannot be read becomes 0 and a missing interface is "down". Two tests leave the fakes
 * behind, one running real scripts and one creating real links in a private namespace.
 */
#include "traffic/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::traffic {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;



class NetworkTest : public ::testing::Test {
 protected:
  // The interface names are meant to match nothing on the host, so probes find no link unless a
  // test picks a real one. None of the files named here exists until a test writes it, and
  // LeaseFiles is listed in search order.
  NetworkTest() {
    cfg.Network.Mode = "bridge";
    cfg.Network.LAN.Interface = "zzlan-missing";
    cfg.Network.WAN.Interface = "zzwan-missing";
    cfg.Network.WAN.Type = "dhcp";
    cfg.Network.WAN.DNS = "8.8.8.8";
    cfg.Network.Hotspot.SSID = "Configured Net";
    paths.HostapdConf = dir.file("hostapd.conf");
    paths.LeaseFiles = {dir.file("dhcp.leases"), dir.file("dnsmasq.leases"), dir.file("tmp-dnsmasq.leases")};
    paths.SetupScript = dir.file("network-setup.sh");
  }

  // Builds a new manager on each call, so edits a test has just made to cfg, paths or the files
  // are in effect whatever the manager reads at construction.
  NetworkManager manager() { return NetworkManager(cfg, runner, paths); }

  test::TempDir dir;
  Config cfg;
  test::FakeRunner runner;
  NetworkPaths paths;
  test::LogCapture logs;
};

TEST_F(NetworkTest, SSIDComesFromConfigInBridgeModeAndFromHostapdOtherwise) {
  struct Case {
    const char* mode;
    std::optional<std::string> hostapd;
    std::string want;
  };
  // In the second row "ignore_broadcast_ssid=0" contains "ssid=" but does not begin with it, so it
  // is passed over. An empty "ssid=" is still an answer and gives an empty name, while a file
  // without such a line falls back to the configured name.
  const Case cases[] = {
      {"bridge", "ssid=FromHostapd\n", "Configured Net"},
      // first line that begins with "ssid=", taken exactly as written
      {"router", "interface=wlan0\nignore_broadcast_ssid=0\nssid= Cafe Net \nssid=Second\n", " Cafe Net "},
      {"router", "ssid=\n", ""},
      {"router", "interface=wlan0\n # ssid=commented\n", "Configured Net"},
      {"router", std::nullopt, "Configured Net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.hostapd.value_or("<no file>"));
    // Clears the file of the previous row; otherwise the last row, which stands for a missing
    // file, would still find one.
    fs::remove(paths.HostapdConf);
    if (c.hostapd) dir.write("hostapd.conf", *c.hostapd);
    cfg.Network.Mode = c.mode;
    auto st = manager().GetStatus();
    EXPECT_EQ(st.SSID, c.want);
  }
}

TEST_F(NetworkTest, LeasesAreCountedFromTheFirstReadableFile) {
  // Blank and whitespace-only lines are not leases, so this file counts 2. The three lines of the
  // later file must not be added, which would give 5.
  dir.write("dnsmasq.leases", "\n1700000000 aa:bb:cc:dd:ee:01 10.0.0.11 a *\n\n  \n1700000000 aa:bb:cc:dd:ee:02 10.0.0.12 b *\n\n");
  dir.write("tmp-dnsmasq.leases", "x\ny\nz\n");
  EXPECT_EQ(manager().GetConnectedClients().value(), 2);

  // A readable but empty file wins over later ones.
  dir.write("dhcp.leases", " \n");
  EXPECT_EQ(manager().GetConnectedClients().value(), 0);

  // The first file being a directory makes it unreadable: the next one is used.
  fs::remove(paths.LeaseFiles[0]);
  fs::create_directory(paths.LeaseFiles[0]);
  EXPECT_EQ(manager().GetConnectedClients().value(), 2);
  // In bridge mode the count comes from files alone, without running a command.
  EXPECT_TRUE(runner.lines().empty());
}

TEST_F(NetworkTest, MissingLeaseFilesFailTheCountButNotTheStatus) {
  auto n = manager().GetConnectedClients();
  ASSERT_FALSE(n.has_value());
  // With no file readable, the error names the last path tried.
  EXPECT_EQ(n.error().message(), "read dhcp leases: open " + paths.LeaseFiles[2] + ": no such file or directory");

  auto st = manager().GetStatus();
  EXPECT_EQ(st.ClientCount, 0);
  // The capture also covers the direct call above, so exactly one match shows that
  // GetConnectedClients returns its error without this warning and that GetStatus logs it.
  auto warns = logs.matching("network: failed to get client count");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], HasSubstr("level=WARN"));
  EXPECT_THAT(warns[0], HasSubstr("read dhcp leases: open "));
  EXPECT_EQ(st.SSID, "Configured Net");
}

TEST_F(NetworkTest, WirelessStationsAreCountedOutsideBridgeMode) {
  cfg.Network.Mode = "router";
  cfg.Network.LAN.Interface = "wlan0";
  // Each station has one unindented "Station" line followed by indented details, so six lines of
  // output count as 2.
  runner.on("iw dev wlan0 station dump",
            "Station aa:bb:cc:dd:ee:01 (on wlan0)\n\tinactive time:\t10 ms\n\tsignal:\t-40 dBm\n"
            "Station aa:bb:cc:dd:ee:02 (on wlan0)\n\tinactive time:\t20 ms\n");
  EXPECT_EQ(manager().GetConnectedClients().value(), 2);
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].line(), "iw dev wlan0 station dump");

  test::FakeRunner failing;
  failing.failExit("iw dev wlan0 station dump", 237, "command failed: No such device (-19)\n");
  auto n = NetworkManager(cfg, failing, paths).GetConnectedClients();
  ASSERT_FALSE(n.has_value());
  // The message keeps the newline that ended stderr, which is why the closing bracket follows a
  // line break.
  EXPECT_EQ(n.error().message(),
            "iw station dump: iw [dev wlan0 station dump]: exit status 237 (stderr: command failed: No such device (-19)\n)");
}

TEST_F(NetworkTest, UniqueMACsAreCountedAcrossNeighbourStates) {
  // An empty lease file keeps the client count from failing, leaving the neighbour table as the
  // one source under test.
  dir.write("dhcp.leases", "");
  cfg.Network.LAN.Interface = "br-lan";
  // Addresses ending 01, 02 and 03 make 3: the IPv6 line repeats 01, the FAILED line has no
  // address, and the line ending in "lladdr" has no word after it to take.
  runner.on("ip neigh show dev br-lan",
            "10.0.0.11 lladdr aa:bb:cc:dd:ee:01 REACHABLE\n"
            "10.0.0.12 lladdr aa:bb:cc:dd:ee:02 STALE\n"
            "10.0.0.13 FAILED\n"
            "fe80::1 lladdr aa:bb:cc:dd:ee:01 router STALE\n"  // same device over IPv6
            "10.0.0.14 lladdr\n"
            "10.0.0.15 lladdr aa:bb:cc:dd:ee:03 PERMANENT\n");
  auto st = manager().GetStatus();
  EXPECT_EQ(st.UniqueMACCount, 3);
  EXPECT_THAT(runner.lines(), ElementsAre("ip neigh show dev br-lan"));

  test::FakeRunner failing;
  failing.failExit("ip neigh show dev br-lan", 1, "Cannot find device \"br-lan\"\n");
  EXPECT_EQ(NetworkManager(cfg, failing, paths).GetStatus().UniqueMACCount, 0);
}

TEST_F(NetworkTest, StatusProbesRealInterfacesAndKeepsKeyOrder) {
  dir.write("dhcp.leases", "1 aa:bb:cc:dd:ee:01 10.0.0.11 a *\n");
  cfg.Network.LAN.Interface = "lo";
  cfg.Network.WAN.Gateway = "198.51.100.1";
  cfg.Network.WAN.VLAN = 12;
  runner.on("ip neigh show dev lo", "10.0.0.11 lladdr aa:bb:cc:dd:ee:01 REACHABLE\n");
  // An ordered_json keeps keys in insertion order, so comparing the dumped text checks the order
  // as well as the values.
  nlohmann::ordered_json j = manager().GetStatus();
  // lo has no hardware address; a missing interface has no address and is down.
  EXPECT_EQ(j.dump(),
            R"({"mode":"bridge","lan":{"interface":"lo","ip":"127.0.0.1","mac":"","status":"up"},)"
            R"("wan":{"interface":"zzwan-missing","ip":"","gateway":"198.51.100.1","dns":"8.8.8.8","type":"dhcp",)"
            R"("pppoeUp":false,"vlan":12},"clientCount":1,"uniqueMacCount":1,"ssid":"Configured Net"})");

  cfg.Network.LAN.Interface = "zzlan-missing";
  EXPECT_EQ(manager().GetStatus().LAN.Status, "down");
}

// A veth pair of our own in a private network namespace (the thread's only): hardware address, flags,
// and the first IPv4 address whether it carries the interface's name or an alias label.
TEST(ProbeInterfaceTest, ReadsOneLinkByName) {
  std::optional<InterfaceInfo> link, prefix, down;
  std::string skipped;
  // unshare moves just the calling thread into the new namespace, so the rest of the test process
  // keeps its network. The join makes the captured results ready to read and ends the thread,
  // after which the namespace and its links go away.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      // GTEST_SKIP only returns from the function it stands in, so the reason is stored here and
      // the skip happens in the test body.
      skipped = "no network namespaces here";
      return;
    }
    const char* setup = "ip link add zzt0 type veth peer name zzt1 && ip link set zzt0 address 02:00:00:0a:bc:01 up"
                        " && ip addr add 10.9.0.1/24 dev zzt0 label zzt0:1 && ip addr add 10.9.1.1/24 dev zzt0";
    if (std::system(setup) != 0) {
      skipped = "ip could not make a veth pair";
      return;
    }
    link = probeInterface("zzt0");
    // "zzt" begins both real names but equals neither, so a lookup that compared only a prefix
    // would wrongly find a link.
    prefix = probeInterface("zzt");
    down = probeInterface("zzt1");
  }).join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  // zzt0 was set up while its peer stayed down, so it has no carrier; "up" therefore means the
  // administrative flag.
  EXPECT_TRUE(link->exists && link->up);
  EXPECT_EQ(link->mac, "02:00:00:0a:bc:01");
  EXPECT_EQ(link->ip, "10.9.0.1");
  EXPECT_FALSE(prefix->exists);
  EXPECT_TRUE(down->exists);
  EXPECT_FALSE(down->up);
  EXPECT_EQ(down->ip, "");
}

TEST_F(NetworkTest, ApplyReportsTheScriptOutcome) {
  // Two answers are queued for the same command: the first run fails and the second succeeds,
  // which lets one manager show both outcomes.
  runner.failExit(paths.SetupScript, 1, "Error: invalid LAN address\n").on(paths.SetupScript, "lan eth1 10.0.0.1/24\n");
  auto nm = manager();
  auto r = nm.ApplyNetworkConfig();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "network setup failed: exit status 1 (output: Error: invalid LAN address\n)");
  EXPECT_THAT(runner.lines(), ElementsAre(paths.SetupScript));
  auto calls = runner.calls();
  EXPECT_TRUE(calls[0].combineOutput);
  EXPECT_EQ(calls[0].timeout.count(), 0) << "the script may take its time";
  EXPECT_EQ(logs.matching("network: applying network configuration").size(), 1u);
  EXPECT_TRUE(logs.matching("network: configuration applied successfully").empty());

  EXPECT_TRUE(nm.ApplyNetworkConfig().has_value());
  auto done = logs.matching("network: configuration applied successfully");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_THAT(done[0], HasSubstr("level=INFO"));
}

// The real runner: one buffer for both streams, in the order written.
TEST_F(NetworkTest, ScriptOutputInterleavesBothStreams) {
  host::ProcessRunner real;
  // Hides the fixture's manager() so that the calls below go through the real runner instead of
  // the fake one.
  auto manager = [&] { return NetworkManager(cfg, real, paths); };
  dir.write("network-setup.sh",
            "#!/bin/sh\necho one\necho two >&2\necho three\nprintf 'four' >&2\nexit 1\n", true);
  auto r = manager().ApplyNetworkConfig();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "network setup failed: exit status 1 (output: one\ntwo\nthree\nfour)");

  // $$ is the shell's own process id, so the script kills itself after printing. The output
  // written before the signal must still be reported.
  dir.write("network-setup.sh", "#!/bin/sh\necho applied\nkill -KILL $$\n", true);
  EXPECT_EQ(manager().ApplyNetworkConfig().error().message(), "network setup failed: signal: killed (output: applied\n)");

  fs::remove(paths.SetupScript);
  EXPECT_EQ(manager().ApplyNetworkConfig().error().message(),
            "network setup failed: fork/exec " + paths.SetupScript + ": no such file or directory (output: )");

  // Written without the executable flag, so the file exists but cannot be started.
  dir.write("network-setup.sh", "#!/bin/sh\necho fine\n", false);
  EXPECT_THAT(manager().ApplyNetworkConfig().error().message(), HasSubstr(": permission denied (output: )"));
}

}  // namespace
}  // namespace zz::traffic
