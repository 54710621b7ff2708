/*
 * Drives the VLAN service against a temporary database and a fake command runner, so each test can
 * read back which host commands were issued and in what order. A request is validated first, then
 * stored, and an enabled VLAN is applied to the host: interface, UCI sections, portal rules,
 * shaper, commits, dnsmasq. Removal starts with the PPPoE server, shaper and portal rules before
 * it deletes the UCI sections and the interface. Tests clear the recorded commands between steps,
 * so that a check sees only the operation it is about. The PPPoE side is a recorder which takes
 * part only after it has been attached to the service.
 */
#include "subscribers/vlan_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::subscribers {
namespace {

using test::FakeRunner;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Records what the VLAN service asks of the PPPoE service.
class FakePPPoE : public VLANPPPoE {
 public:
  // Records the call before it looks at startError, so a start that fails still shows up in calls.
  // The arguments are joined with blanks in parameter order, which is the form the tests compare
  // with.
  Result<> StartVLANInstance(std::int64_t vlanID, const std::string& iface, const std::string& localIP,
                             const std::string& poolStart, const std::string& poolEnd) override {
    calls.push_back("start " + std::to_string(vlanID) + " " + iface + " " + localIP + " " + poolStart + " " + poolEnd);
    if (startError) return fail(*startError);
    return {};
  }
  void StopVLANInstance(std::int64_t vlanID) override { calls.push_back("stop " + std::to_string(vlanID)); }

  std::vector<std::string> calls;
  // While set, each start fails with this text. It stays set until a test resets it.
  std::optional<std::string> startError;
};

// The baseline the tests vary: it passes validation with the Harness configuration, so a test that
// changes one field knows which rule answered. Enabled and CaptivePortal are left at their
// defaults, and the tests rely on both being on.
db::VLAN vlan10() {
  db::VLAN v;
  v.VlanID = 10;
  v.Name = "shop";
  v.Subnet = "192.168.10.0/24";
  v.GatewayIP = "192.168.10.1";
  v.DHCPStart = "192.168.10.100";
  v.DHCPEnd = "192.168.10.250";
  v.SpeedDownKbps = 20000;
  v.SpeedUpKbps = 5000;
  return v;
}

db::VLAN vlanTagged(std::int64_t tag, const std::string& third) {
  db::VLAN v = vlan10();
  v.VlanID = tag;
  v.Name = "vlan" + std::to_string(tag);
  v.Subnet = "192.168." + third + ".0/24";
  v.GatewayIP = "192.168." + third + ".1";
  v.DHCPStart = "192.168." + third + ".100";
  return v;
}

// The commands the VLAN service runs itself (ip for its interface, uci, dnsmasq), without the
// shaper's tc/ifb and the firewall's nft commands.
std::vector<std::string> hostLines(const FakeRunner& runner) {
  std::vector<std::string> out;
  for (auto& l : runner.lines()) {
    // The shaper also runs ip commands for its ifb device, such as "ip link add ifb_v10 type ifb",
    // so the prefix tests alone would let them through.
    if (l.starts_with("tc ") || l.starts_with("nft ") || l.find("ifb_v") != std::string::npos) continue;
    out.push_back(l);
  }
  return out;
}

// Returns the matching lines in the order they ran. The match is a plain substring, so "eth0.2"
// also finds lines about eth0.20.
std::vector<std::string> linesWith(const FakeRunner& runner, const std::string& part) {
  std::vector<std::string> out;
  for (auto& l : runner.lines())
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

// A VLAN service on a fresh database and a fake host; LAN on eth0.
struct Harness {
  // The service reads cfg by reference: tests change cfg after this constructor has run and expect
  // the new values to count. It starts without a PPPoE service; a test that wants one attaches it.
  Harness() {
    db = std::move(db::OpenDatabase(dir.file("test.db")).value());
    // An EXPECT, because the ASSERT macros return from the function, which a constructor does not
    // allow.
    EXPECT_TRUE(db::autoMigrate(*db).has_value());
    cfg.Network.LAN.Interface = "eth0";
    svc = std::make_unique<VLANService>(*db, cfg, fw, mainShaper, runner);
  }

  // Finds the database ID for a tag; the two differ, and UpdateVLAN and DeleteVLAN take the ID.
  // The first value() unwraps the query and the second the row, so the row must exist.
  std::int64_t rowID(std::int64_t tag) { return db::first<db::VLAN>(*db, "vlan_id = ?", {tag}).value().value().ID; }

  // Declaration order matters here. Members are destroyed in reverse, so the service goes before
  // the database, configuration, firewall, shaper and runner it was given, and the directory goes
  // last, after the database file in it is closed.
  test::TempDir dir;
  FakeRunner runner;
  std::unique_ptr<db::Database> db;
  Config cfg;
  traffic::FirewallManager fw{"eth0", "eth1", "10.0.0.1", runner};
  traffic::BandwidthManager mainShaper{"eth0", 0, 0, 0, 0, runner};
  FakePPPoE pppoe;
  std::unique_ptr<VLANService> svc;
};

// Harness stays usable without the fixture, because the validation table needs a new one per row
// while a fixture gives one per test.
class VLANServiceTest : public ::testing::Test, public Harness {};

TEST(VLANValidation, RulesInTheirOrderWithTheirMessages) {
  struct Case {
    const char* what;
    // Edits the baseline VLAN, the configuration, or both, before the service sees them.
    std::function<void(db::VLAN&, Config&)> change;
    std::string error;  // "" = accepted
  };
  const std::vector<Case> cases = {
      // tag range
      {"tag 1", [](db::VLAN& v, Config&) { v.VlanID = 1; }, "VLAN ID must be between 2 and 4094"},
      {"tag 4095", [](db::VLAN& v, Config&) { v.VlanID = 4095; }, "VLAN ID must be between 2 and 4094"},
      {"tag 2", [](db::VLAN& v, Config&) { v.VlanID = 2; }, ""},
      {"tag 4094", [](db::VLAN& v, Config&) { v.VlanID = 4094; }, ""},
      // the tag is checked before everything else
      {"tag 0 and no name", [](db::VLAN& v, Config&) { v.VlanID = 0, v.Name = ""; },
       "VLAN ID must be between 2 and 4094"},
      {"no name", [](db::VLAN& v, Config&) { v.Name = ""; }, "VLAN name is required"},
      // subnet and gateway
      {"subnet without prefix", [](db::VLAN& v, Config&) { v.Subnet = "192.168.10.0"; },
       "invalid subnet: invalid CIDR address: 192.168.10.0"},
      {"IPv6 subnet", [](db::VLAN& v, Config&) { v.Subnet = "fd00::/64"; },
       "invalid subnet: invalid CIDR address: fd00::/64"},
      {"gateway no address", [](db::VLAN& v, Config&) { v.GatewayIP = "gw"; }, "invalid gateway IP: gw"},
      {"gateway with a second argument", [](db::VLAN& v, Config&) { v.GatewayIP = "192.168.10.1 dev lo"; },
       "invalid gateway IP: 192.168.10.1 dev lo"},
      {"gateway outside",
       [](db::VLAN& v, Config&) { v.Subnet = "192.168.20.0/24", v.GatewayIP = "192.168.21.1", v.DHCPStart = ""; },
       "gateway IP 192.168.21.1 is not within subnet 192.168.20.0/24"},
      // the fixed main LAN, whatever the configured one
      {"main LAN /16",
       [](db::VLAN& v, Config& c) {
         v.Subnet = "10.0.0.0/16", v.GatewayIP = "10.0.5.1", v.DHCPStart = "";
         c.Network.LAN.IP = "172.16.0.1";
       },
       "subnet 10.0.0.0/16 overlaps with main LAN 10.0.0.0/24"},
      {"next to the main LAN",
       [](db::VLAN& v, Config&) { v.Subnet = "10.1.0.0/24", v.GatewayIP = "10.1.0.1", v.DHCPStart = ""; }, ""},
      // the main PPPoE pool (10.0.1.10 when unset), unless the VLAN is the PPPoE interface
      {"default PPPoE pool",
       [](db::VLAN& v, Config&) { v.Subnet = "10.0.1.0/24", v.GatewayIP = "10.0.1.1", v.DHCPStart = ""; },
       "subnet 10.0.1.0/24 overlaps with PPPoE pool 10.0.1.0/24"},
      {"on the PPPoE interface",
       [](db::VLAN& v, Config& c) {
         // LAN eth0 and tag 10 make the interface name eth0.10, so this VLAN is the PPPoE
         // interface itself. The same subnet is refused in the case before, where the names
         // differ.
         v.Subnet = "10.0.1.0/24", v.GatewayIP = "10.0.1.1", v.DHCPStart = "";
         c.PPPoE.Interface = "eth0.10";
       },
       ""},
      {"configured PPPoE pool", [](db::VLAN&, Config& c) { c.PPPoE.IPPoolStart = "192.168.10.10"; },
       "subnet 192.168.10.0/24 overlaps with PPPoE pool 192.168.10.0/24"},
      {"PPPoE pool not IPv4",
       [](db::VLAN& v, Config& c) {
         // The subnet would clash with the default pool, yet it is accepted: the default stands in
         // only for an unset pool start, and an IPv6 start gives no IPv4 range to compare.
         v.Subnet = "10.0.1.0/24", v.GatewayIP = "10.0.1.1", v.DHCPStart = "";
         c.PPPoE.IPPoolStart = "fd00::10";
       },
       ""},
      {"PPPoE pool mapped IPv4", [](db::VLAN&, Config& c) { c.PPPoE.IPPoolStart = "::ffff:192.168.10.10"; },
       "subnet 192.168.10.0/24 overlaps with PPPoE pool 192.168.10.0/24"},
      // the interface name must be one ip, uci and nft read as a name
      {"LAN name too long for the tag", [](db::VLAN&, Config& c) { c.Network.LAN.Interface = "enp0s20f0u1u2"; },
       "invalid VLAN interface name \"enp0s20f0u1u2.10\""},
      // DHCP start: an address in the interface's /24, not its network or broadcast address
      {"DHCP start empty", [](db::VLAN& v, Config&) { v.DHCPStart = ""; }, ""},
      {"DHCP start no address", [](db::VLAN& v, Config&) { v.DHCPStart = "100"; }, "invalid DHCP start: 100"},
      {"DHCP start elsewhere", [](db::VLAN& v, Config&) { v.DHCPStart = "192.168.11.100"; },
       "DHCP start 192.168.11.100 is not within 192.168.10.0/24"},
      {"DHCP start network", [](db::VLAN& v, Config&) { v.DHCPStart = "192.168.10.0"; },
       "DHCP start 192.168.10.0 is not within 192.168.10.0/24"},
      {"DHCP start broadcast", [](db::VLAN& v, Config&) { v.DHCPStart = "192.168.10.255"; },
       "DHCP start 192.168.10.255 is not within 192.168.10.0/24"},
      {"DHCP start in the /23 but not the gateway's /24",
       [](db::VLAN& v, Config&) {
         v.Subnet = "192.168.30.0/23", v.GatewayIP = "192.168.31.1", v.DHCPStart = "192.168.30.100";
       },
       "DHCP start 192.168.30.100 is not within 192.168.31.0/24"},
      // PPPoE addresses are checked only when the VLAN runs a server
      {"PPPoE off, pool start not an address", [](db::VLAN& v, Config&) { v.PPPoEPoolStart = "x;y"; }, ""},
      {"PPPoE pool start with a command",
       [](db::VLAN& v, Config&) {
         // The local address is valid here, so the refusal can only come from the pool start.
         v.PPPoEEnabled = true, v.PPPoEPoolStart = "10.20.1.10; reboot", v.PPPoELocalIP = "10.20.1.1";
       },
       "invalid PPPoE pool start: 10.20.1.10; reboot"},
      {"PPPoE pool end",
       [](db::VLAN& v, Config&) {
         v.PPPoEEnabled = true, v.PPPoEPoolStart = "10.20.1.10", v.PPPoEPoolEnd = "-N 9", v.PPPoELocalIP = "10.20.1.1";
       },
       "invalid PPPoE pool end: -N 9"},
      {"PPPoE local IP",
       [](db::VLAN& v, Config&) {
         // A prefix length is refused: the local address has to be a bare IPv4 address.
         v.PPPoEEnabled = true, v.PPPoEPoolStart = "10.20.1.10", v.PPPoELocalIP = "10.20.1.1/24";
       },
       "invalid PPPoE local IP: 10.20.1.1/24"},
      {"PPPoE pool backwards",
       [](db::VLAN& v, Config&) {
         v.PPPoEEnabled = true, v.PPPoEPoolStart = "10.20.1.10", v.PPPoEPoolEnd = "10.20.1.9",
         v.PPPoELocalIP = "10.20.1.1";
       },
       "PPPoE pool end 10.20.1.9 is before pool start 10.20.1.10"},
      {"PPPoE addresses fine",
       [](db::VLAN& v, Config&) {
         v.PPPoEEnabled = true, v.PPPoEPoolStart = "10.20.1.10", v.PPPoEPoolEnd = "10.20.1.200",
         v.PPPoELocalIP = "10.20.1.1";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new harness per case keeps configuration changes and stored rows from leaking. With a
    // shared database, the second accepted baseline would fail because tag 10 is in use.
    Harness h;
    db::VLAN v = vlan10();
    c.change(v, h.cfg);
    auto r = h.svc->CreateVLAN(v);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      // ASSERT rather than EXPECT, since the next line reads error(), which a success does not
      // have. A wrongly accepted case therefore ends the whole table.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      // A refused VLAN leaves no trace on either side: validation comes before both the host
      // commands and the insert.
      EXPECT_THAT(h.runner.lines(), IsEmpty());
      EXPECT_EQ(db::count<db::VLAN>(*h.db).value(), 0);
    }
  }
}

TEST_F(VLANServiceTest, OtherRowsTagAndSubnetButNotItsOwnOnUpdate) {
  auto first = svc->CreateVLAN(vlan10());
  ASSERT_TRUE(first.has_value());

  db::VLAN sameTag = vlanTagged(10, "50");
  EXPECT_EQ(svc->CreateVLAN(sameTag).error().message(), "VLAN ID 10 is already in use");

  db::VLAN overlapping = vlan10();
  overlapping.VlanID = 20;
  overlapping.Subnet = "192.168.10.128/25";
  overlapping.GatewayIP = "192.168.10.129";
  overlapping.DHCPStart = "";
  EXPECT_EQ(svc->CreateVLAN(overlapping).error().message(),
            "subnet 192.168.10.128/25 overlaps with VLAN 10 (192.168.10.0/24)");

  // A stored row whose subnet no longer parses is left out of the overlap test.
  db::VLAN broken = vlanTagged(30, "60");
  broken.Subnet = "bad";
  broken.Enabled = false;
  // Inserted straight into the database, because CreateVLAN would refuse the subnet "bad".
  ASSERT_TRUE(db::insert(*db, broken).has_value());
  EXPECT_TRUE(svc->CreateVLAN(vlanTagged(40, "70")).has_value());

  db::VLAN renamed = vlan10();
  renamed.Name = "renamed";
  // Tag and subnet are the ones already stored in this row. The update passes only because the row
  // being updated is left out of the uniqueness and overlap checks.
  auto updated = svc->UpdateVLAN(first->ID, renamed);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ(updated->Name, "renamed");
  EXPECT_EQ(updated->ID, first->ID);
}

// The host commands for vlan10() in the order they must run. A UCI section has to be created with
// its type before options can be set on it, changes stay staged until the commits, and dnsmasq
// restarts last so that it reads the committed configuration. The DHCP start 100 is the last octet
// of 192.168.10.100.
const std::vector<std::string> kApply10 = {
    "ip link add link eth0 name eth0.10 type vlan id 10",
    "ip addr add 192.168.10.1/24 dev eth0.10",
    "ip link set eth0.10 up",
    "uci set network.zovadido_vlan10=interface",
    "uci set network.zovadido_vlan10.device=eth0.10",
    "uci set network.zovadido_vlan10.proto=static",
    "uci set network.zovadido_vlan10.ipaddr=192.168.10.1",
    "uci set network.zovadido_vlan10.netmask=255.255.255.0",
    "uci set dhcp.vlan10=dhcp",
    "uci set dhcp.vlan10.interface=zovadido_vlan10",
    "uci set dhcp.vlan10.start=100",
    "uci set dhcp.vlan10.limit=240",
    "uci set dhcp.vlan10.leasetime=1h",
    "uci set firewall.vlan10_zone=zone",
    "uci set firewall.vlan10_zone.name=vlan10",
    "uci set firewall.vlan10_zone.network=zovadido_vlan10",
    "uci set firewall.vlan10_zone.input=ACCEPT",
    "uci set firewall.vlan10_zone.output=ACCEPT",
    "uci set firewall.vlan10_zone.forward=REJECT",
    "uci set firewall.vlan10_fwd=forwarding",
    "uci set firewall.vlan10_fwd.src=vlan10",
    "uci set firewall.vlan10_fwd.dest=wan",
    "uci commit network",
    "uci commit dhcp",
    "uci commit firewall",
    "/etc/init.d/dnsmasq restart",
};

// The counterpart for removal. Deleting a UCI section takes its options with it, so one delete per
// section is enough, and as when applying, dnsmasq restarts only after the commits.
const std::vector<std::string> kRemove10 = {
    "uci delete network.zovadido_vlan10",
    "uci delete dhcp.vlan10",
    "uci delete firewall.vlan10_zone",
    "uci delete firewall.vlan10_fwd",
    "uci commit network",
    "uci commit dhcp",
    "uci commit firewall",
    "ip link set eth0.10 down",
    "ip link delete eth0.10",
    "/etc/init.d/dnsmasq restart",
};

// Gives the index of the first line containing part, or of the last one when last is set. Without
// a match it returns lines.size(), which is larger than any real index, so a missing line on the
// left of an EXPECT_LT fails the check.
std::size_t indexOf(const std::vector<std::string>& lines, const std::string& part, bool last = false) {
  std::size_t found = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(part) != std::string::npos) {
      found = i;
      if (!last) break;
    }
  return found;
}

TEST_F(VLANServiceTest, ApplyingRunsInterfaceUciPortalShaperCommitAndDnsmasqInOrder) {
  test::LogCapture logs;
  auto created = svc->CreateVLAN(vlan10());
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // The returned row carries what the insert filled in, the ID and the creation time, and not just
  // a copy of the request.
  EXPECT_GT(created->ID, 0);
  EXPECT_FALSE(created->CreatedAt.isZero());

  // Compares the full list, so an extra, missing or reordered host command fails here. The shaper
  // and firewall commands are filtered out and get their own checks below.
  EXPECT_EQ(hostLines(runner), kApply10);
  // Every value is one argument of its own.
  for (const auto& c : runner.calls()) {
    // Two arguments mean the verb and one key=value, or commit and a package name. A value with
    // blanks would stay inside its argument instead of turning into further ones.
    if (c.name == "uci") {
      EXPECT_EQ(c.args.size(), 2u) << c.line();
    }
  }

  const auto lines = runner.lines();
  // The comment on each portal rule names the interface. Removal depends on it to tell this VLAN's
  // rules from those of others.
  auto portal = linesWith(runner, "comment \"vlan:eth0.10\"");
  ASSERT_EQ(portal.size(), 8u);
  EXPECT_THAT(portal, Contains("nft add rule inet zovadido prerouting iifname eth0.10 tcp dport 80 dnat ip to "
                               "192.168.10.1:80 comment \"vlan:eth0.10\""));
  // Portal rules after the UCI sections, the shaper after them, the commits last.
  EXPECT_LT(indexOf(lines, "firewall.vlan10_fwd.dest=wan"), indexOf(lines, "vlan:eth0.10"));
  // The last portal line is compared with the first shaper line, so the portal rules are complete
  // before the shaper starts.
  EXPECT_LT(indexOf(lines, "vlan:eth0.10", true), indexOf(lines, "tc qdisc add dev eth0.10 root"));
  // Taking the last ifb_v10 line shows that the shaper's setup is finished, not merely begun,
  // before the first commit.
  EXPECT_LT(indexOf(lines, "ifb_v10", true), indexOf(lines, "uci commit network"));
  EXPECT_THAT(lines, Contains("ip link add ifb_v10 type ifb"));

  // Looked up by tag, not by database ID. The VLAN has a shaper of its own, separate from the one
  // for the main LAN.
  auto* shaper = svc->GetActiveBandwidth(10);
  ASSERT_NE(shaper, nullptr);
  EXPECT_NE(shaper, &mainShaper);
  EXPECT_EQ(shaper->LanInterface(), "eth0.10");
  EXPECT_EQ(shaper->IFBDevice(), "ifb_v10");
  EXPECT_EQ(shaper->GlobalDownKbps(), 20000);
  // The VLAN's single speed per direction is used twice, as the total for the interface and as the
  // default rate: 20000 down gives 20000 for both.
  EXPECT_EQ(shaper->DefaultDownKbps(), 20000);
  EXPECT_EQ(shaper->GlobalUpKbps(), 5000);
  EXPECT_EQ(shaper->DefaultUpKbps(), 5000);
  // The recorder was not attached to the service in this test, so it sees no calls.
  EXPECT_EQ(pppoe.calls.size(), 0u);
  EXPECT_TRUE(logs.has("INFO", "vlan: applied"));
  EXPECT_TRUE(logs.has("INFO", "vlan: created"));
}

TEST_F(VLANServiceTest, WideSubnetIsAppliedAsASlash24AndDHCPStartAsAnOffset) {
  db::VLAN v = vlan10();
  v.Subnet = "192.168.30.0/23";
  v.GatewayIP = "192.168.31.1";
  v.DHCPStart = "192.168.31.20";
  ASSERT_TRUE(svc->CreateVLAN(v).has_value());
  EXPECT_THAT(runner.lines(), Contains("ip addr add 192.168.31.1/24 dev eth0.10"));
  EXPECT_THAT(runner.lines(), Contains("uci set network.zovadido_vlan10.netmask=255.255.255.0"));
  EXPECT_THAT(runner.lines(), Contains("uci set dhcp.vlan10.start=20"));
}

TEST_F(VLANServiceTest, ThePPPoEInterfaceGetsNoDHCPButItsZone) {
  // Set before the VLAN is created, because the decision to leave out DHCP is made while applying.
  cfg.PPPoE.Interface = "eth0.10";
  ASSERT_TRUE(svc->CreateVLAN(vlan10()).has_value());
  EXPECT_THAT(linesWith(runner, "dhcp.vlan10"), IsEmpty());
  EXPECT_THAT(runner.lines(), Contains("uci set firewall.vlan10_zone=zone"));
  EXPECT_THAT(runner.lines(), Contains("uci set firewall.vlan10_fwd.dest=wan"));
  // The dhcp package is committed even though no section was written to it; the sequence of
  // commits does not depend on what was set.
  EXPECT_THAT(runner.lines(), Contains("uci commit dhcp"));
}

TEST_F(VLANServiceTest, WithoutCaptivePortalNoPortalRules) {
  db::VLAN v = vlan10();
  v.CaptivePortal = false;
  ASSERT_TRUE(svc->CreateVLAN(v).has_value());
  EXPECT_THAT(linesWith(runner, "vlan:eth0.10"), IsEmpty());
  // The host commands are the same with or without a portal. The portal shows only in nft lines,
  // which hostLines drops, hence the separate check above.
  EXPECT_EQ(hostLines(runner), kApply10);
}

TEST_F(VLANServiceTest, RemovingStopsPPPoEShaperPortalThenUciAndInterface) {
  svc->SetPPPoEService(&pppoe);
  auto created = svc->CreateVLAN(vlan10());
  ASSERT_TRUE(created.has_value());
  // Drops the commands of the creation, so the comparisons below see the removal alone.
  runner.clearCalls();
  test::LogCapture logs;

  ASSERT_TRUE(svc->DeleteVLAN(created->ID).has_value());
  // PPPoE is stopped whether or not the VLAN had a server.
  EXPECT_THAT(pppoe.calls, ElementsAre("stop 10"));
  EXPECT_EQ(hostLines(runner), kRemove10);
  const auto lines = runner.lines();
  // nft deletes a rule by its handle, so the chain has to be listed first to learn the handles.
  // The listing marks the start of the portal removal, which follows the last shaper command.
  EXPECT_LT(indexOf(lines, "ifb_v10", true), indexOf(lines, "nft -a list chain inet zovadido prerouting"));
  EXPECT_LT(indexOf(lines, "nft -a list chain inet zovadido prerouting"), indexOf(lines, "uci delete"));
  EXPECT_EQ(svc->GetActiveBandwidth(10), nullptr);
  EXPECT_THAT(svc->GetActiveVLANInterfaces(), IsEmpty());
  EXPECT_EQ(db::count<db::VLAN>(*db).value(), 0);
  EXPECT_TRUE(logs.has("INFO", "vlan: removed"));
  EXPECT_TRUE(logs.has("INFO", "vlan: deleted"));
}

TEST_F(VLANServiceTest, RemovingTag2LeavesTag20Alone) {
  ASSERT_TRUE(svc->CreateVLAN(vlanTagged(2, "2")).has_value());
  ASSERT_TRUE(svc->CreateVLAN(vlanTagged(20, "20")).has_value());
  // The scripted listing mixes rules of both VLANs. Since "eth0.2" is the beginning of "eth0.20",
  // a loose match on the name would also pick handles 21 and 22; only 11 and 12 belong to tag 2.
  runner.on("nft -a list chain inet zovadido prerouting",
            "table inet zovadido {\n"
            "\tchain prerouting {\n"
            "\t\ttype nat hook prerouting priority dstnat; policy accept;\n"
            "\t\tiifname \"eth0.2\" ether saddr @allowed_macs accept comment \"vlan:eth0.2\" # handle 11\n"
            "\t\tiifname \"eth0.20\" ether saddr @allowed_macs accept comment \"vlan:eth0.20\" # handle 21\n"
            "\t\tiifname \"eth0.2\" tcp dport 80 dnat ip to 192.168.2.1:80 comment \"vlan:eth0.2\" # handle 12\n"
            "\t\tiifname \"eth0.20\" tcp dport 80 dnat ip to 192.168.20.1:80 comment \"vlan:eth0.20\" # handle 22\n"
            "\t}\n}\n");
  // Forgets the recorded calls but keeps the scripted listing, which the deletion below still
  // needs to find its handles.
  runner.clearCalls();

  ASSERT_TRUE(svc->DeleteVLAN(rowID(2)).has_value());
  auto deletes = linesWith(runner, "delete rule");
  EXPECT_THAT(deletes, UnorderedElementsAre("nft delete rule inet zovadido prerouting handle 11",
                                            "nft delete rule inet zovadido prerouting handle 12"));
  EXPECT_THAT(hostLines(runner), Contains("uci delete dhcp.vlan2"));
  EXPECT_THAT(hostLines(runner), Contains("ip link delete eth0.2"));
  // Together with the next check this shows that no command of the removal names the other VLAN,
  // neither its UCI sections nor its interface.
  EXPECT_THAT(linesWith(runner, "vlan20"), IsEmpty());
  EXPECT_THAT(linesWith(runner, "eth0.20"), IsEmpty());
  EXPECT_THAT(svc->GetActiveVLANInterfaces(), ElementsAre("eth0.20"));
  EXPECT_NE(svc->GetActiveBandwidth(20), nullptr);
}

TEST_F(VLANServiceTest, DisabledVLANIsStoredButNeverTouchesTheHost) {
  db::VLAN v = vlan10();
  v.Enabled = false;
  auto created = svc->CreateVLAN(v);
  ASSERT_TRUE(created.has_value());
  EXPECT_THAT(runner.lines(), IsEmpty());
  // A null shaper means the VLAN is not applied; its row may well exist.
  EXPECT_EQ(svc->GetActiveBandwidth(10), nullptr);

  ASSERT_TRUE(svc->DeleteVLAN(created->ID).has_value());
  // Removal from the host depends on whether the VLAN was applied, so deleting a disabled one
  // touches only the database.
  EXPECT_THAT(runner.lines(), IsEmpty());
  EXPECT_EQ(db::count<db::VLAN>(*db).value(), 0);

  // The row is gone by now, so delete and update fail on the lookup, before any other work.
  EXPECT_EQ(svc->DeleteVLAN(created->ID).error().message(), "VLAN not found");
  EXPECT_EQ(svc->UpdateVLAN(created->ID, vlan10()).error().message(), "VLAN not found");
  EXPECT_EQ(svc->GetVLAN(12345).error().message(), "VLAN not found");
}

TEST_F(VLANServiceTest, UpdateTakesTheOldTagDownBringsTheNewOneUpAndStoresEveryColumn) {
  db::VLAN v = vlan10();
  // Two values that the update below leaves out. They must be overwritten with the empty string
  // and 0, which shows that the update does not merge with the stored row.
  v.SlotNumber = 3;
  v.DHCPEnd = "192.168.10.200";
  auto created = svc->CreateVLAN(v);
  ASSERT_TRUE(created.has_value());
  runner.clearCalls();

  db::VLAN moved = vlanTagged(11, "11");
  moved.DHCPEnd = "";  // left out of the request
  auto updated = svc->UpdateVLAN(created->ID, moved);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  const auto lines = runner.lines();
  // The old interface is gone before the new one is added. The old tag has to come from the stored
  // row, as the request knows only tag 11.
  EXPECT_LT(indexOf(lines, "ip link delete eth0.10"), indexOf(lines, "ip link add link eth0 name eth0.11"));
  EXPECT_THAT(svc->GetActiveVLANInterfaces(), ElementsAre("eth0.11"));
  EXPECT_EQ(svc->GetActiveBandwidth(10), nullptr);

  auto row = svc->GetVLAN(created->ID).value();
  EXPECT_EQ(row.VlanID, 11);
  EXPECT_EQ(row.DHCPEnd, "");
  EXPECT_EQ(row.SlotNumber, 0);
  // The exception to the full replacement: the request carries no creation time, and the stored
  // one is kept.
  EXPECT_EQ(row.CreatedAt, created->CreatedAt);

  // Disabling leaves it removed.
  runner.clearCalls();
  // The update first removes the VLAN under its old settings, then applies the new ones only if
  // they are enabled. Here the second half does not happen.
  moved.Enabled = false;
  ASSERT_TRUE(svc->UpdateVLAN(created->ID, moved).has_value());
  EXPECT_THAT(runner.lines(), Contains("ip link delete eth0.11"));
  EXPECT_THAT(linesWith(runner, "ip link add link"), IsEmpty());
  EXPECT_THAT(svc->GetActiveVLANInterfaces(), IsEmpty());
  EXPECT_FALSE(svc->GetVLAN(created->ID).value().Enabled);
}

TEST_F(VLANServiceTest, PerVLANPPPoEServerStartsOnlyWhenAttachedAndConfigured) {
  db::VLAN v = vlan10();
  v.PPPoEEnabled = true;
  v.PPPoEPoolStart = "10.20.1.10";
  v.PPPoEPoolEnd = "10.20.1.50";
  v.PPPoELocalIP = "10.20.1.1";

  // Not attached: applied without a server.
  ASSERT_TRUE(svc->CreateVLAN(v).has_value());
  EXPECT_THAT(pppoe.calls, IsEmpty());

  svc->SetPPPoEService(&pppoe);
  ASSERT_TRUE(svc->UpdateVLAN(rowID(10), v).has_value());
  // An update with the same values still takes the VLAN down and up again. The stop is sent
  // although no server had been started, so StopVLANInstance must accept a tag it does not know.
  EXPECT_THAT(pppoe.calls, ElementsAre("stop 10", "start 10 eth0.10 10.20.1.1 10.20.1.10 10.20.1.50"));

  // Without a local address there is no server.
  pppoe.calls.clear();
  // An empty local address passes validation even with PPPoE enabled; it only keeps the server
  // from starting, while the stop is still sent.
  v.PPPoELocalIP = "";
  ASSERT_TRUE(svc->UpdateVLAN(rowID(10), v).has_value());
  EXPECT_THAT(pppoe.calls, ElementsAre("stop 10"));

  // A server that fails to start leaves the VLAN applied.
  test::LogCapture logs;
  pppoe.calls.clear();
  pppoe.startError = "start pppoe-server for VLAN 10: no such file";
  // Restored because without a local address no start would be attempted, and the failure path
  // would not be reached.
  v.PPPoELocalIP = "10.20.1.1";
  ASSERT_TRUE(svc->UpdateVLAN(rowID(10), v).has_value());
  EXPECT_TRUE(logs.has("WARN", "vlan: PPPoE instance start failed (non-fatal)"));
  EXPECT_THAT(svc->GetActiveVLANInterfaces(), ElementsAre("eth0.10"));
}

TEST_F(VLANServiceTest, StartAppliesEnabledRowsAndStopRemovesThem) {
  {
    // Lives only in this block, so the first capture has ended before the second one begins. With
    // no rows, Start succeeds, runs nothing and logs no "started" line.
    test::LogCapture logs;
    ASSERT_TRUE(svc->Start().has_value());
    EXPECT_THAT(runner.lines(), IsEmpty());
    EXPECT_TRUE(logs.matching("vlan: started").empty());
  }
  db::VLAN a = vlanTagged(10, "10"), b = vlanTagged(20, "20"), off = vlanTagged(30, "30");
  off.Enabled = false;
  // Rows stored before values were checked: they must not reach the host.
  db::VLAN injected = vlanTagged(40, "40");
  // A gateway that fails validation keeps the whole VLAN off the host. Start logs a warning and
  // goes on with the next row.
  injected.GatewayIP = "192.168.40.1 dev lo";
  db::VLAN oddDHCP = vlanTagged(50, "50");
  // A DHCP start that does not parse is treated more mildly: the VLAN is still applied with offset
  // 100, and the rest of the text reaches no command.
  oddDHCP.DHCPStart = "192.168.50.100; reboot";
  // Written directly to the database, because CreateVLAN would refuse the last two rows and apply
  // the enabled ones at once.
  for (auto* v : {&a, &b, &off, &injected, &oddDHCP}) ASSERT_TRUE(db::insert(*db, *v).has_value());

  test::LogCapture logs;
  ASSERT_TRUE(svc->Start().has_value());
  EXPECT_THAT(svc->GetActiveVLANInterfaces(), UnorderedElementsAre("eth0.10", "eth0.20", "eth0.50"));
  EXPECT_THAT(linesWith(runner, "eth0.40"), IsEmpty());
  EXPECT_THAT(runner.lines(), Contains("uci set dhcp.vlan50.start=100"));
  EXPECT_THAT(linesWith(runner, "reboot"), IsEmpty());
  EXPECT_TRUE(logs.has("WARN", "vlan: invalid VLAN not applied"));
  // The count covers applied VLANs, not stored ones: of five rows, 10, 20 and 50 count, while 30
  // is disabled and 40 invalid.
  EXPECT_THAT(logs.matching("vlan: started"), ElementsAre(HasSubstr("count=3")));

  runner.clearCalls();
  svc->Stop();
  EXPECT_THAT(svc->GetActiveVLANInterfaces(), IsEmpty());
  EXPECT_THAT(runner.lines(), Contains("ip link delete eth0.10"));
  EXPECT_THAT(runner.lines(), Contains("ip link delete eth0.20"));
  EXPECT_THAT(runner.lines(), Contains("ip link delete eth0.50"));
  EXPECT_TRUE(logs.has("INFO", "vlan: stopped"));
}

TEST_F(VLANServiceTest, ShaperInitFailureIsLoggedAndTheShaperKept) {
  // Only this one command fails, the first step of the shaper's setup on the VLAN interface.
  runner.failExit("tc qdisc add dev eth0.10 root handle 1: htb default 99", 2, "Cannot find device \"eth0.10\"\n");
  test::LogCapture logs;
  ASSERT_TRUE(svc->CreateVLAN(vlan10()).has_value());
  EXPECT_TRUE(logs.has("WARN", "vlan: bandwidth init failed (shaping will not work for this VLAN)"));
  EXPECT_NE(svc->GetActiveBandwidth(10), nullptr);
  // The restart is the last command of the sequence, so finding it shows that applying went on
  // past the failed shaper.
  EXPECT_THAT(runner.lines(), Contains("/etc/init.d/dnsmasq restart"));
}

TEST_F(VLANServiceTest, FailingHostCommandsNeverFailTheOperation) {
  // Returning nullopt hands the call back to the runner's usual answer, so tc and nft commands
  // still succeed while ip, uci and dnsmasq fail.
  runner.onAny([](const FakeRunner::Call& c) -> std::optional<Result<std::string>> {
    if (c.name == "ip" || c.name == "uci" || c.name == "/etc/init.d/dnsmasq") return fail(c.line() + ": exit status 1");
    return std::nullopt;
  });
  auto created = svc->CreateVLAN(vlan10());
  ASSERT_TRUE(created.has_value());
  // The same number of commands as in a successful run: a failing one neither stops the sequence
  // nor causes a retry.
  EXPECT_EQ(hostLines(runner).size(), kApply10.size());
  EXPECT_TRUE(svc->DeleteVLAN(created->ID).has_value());
}

TEST_F(VLANServiceTest, LookupsByAddressAndTag) {
  ASSERT_TRUE(svc->CreateVLAN(vlan10()).has_value());
  ASSERT_TRUE(svc->CreateVLAN(vlanTagged(20, "20")).has_value());

  struct Case {
    std::string ip;
    std::int64_t tag;  // 0: none
  } cases[] = {
      {"192.168.10.50", 10},
      {"192.168.20.1", 20},
      {"::ffff:192.168.10.7", 10},
      {"192.168.30.5", 0},
      {"10.0.0.10", 0},
      {"not an address", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto v = svc->GetVLANForIP(c.ip);
    if (c.tag == 0) {
      EXPECT_FALSE(v.has_value());
    } else {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->VlanID, c.tag);
    }
  }
  EXPECT_EQ(svc->GetActiveBandwidth(99), nullptr);
  EXPECT_THAT(svc->GetActiveVLANInterfaces(), UnorderedElementsAre("eth0.10", "eth0.20"));

  // Through the session manager's view of the service.
  hotspot::VLANProvider& provider = *svc;
  // Both calls go through the base class, so they check the overrides. The speed 20000 comes from
  // vlan10(), which vlanTagged copies.
  EXPECT_EQ(provider.GetVLANForIP("192.168.20.9")->SpeedDownKbps, 20000);
  EXPECT_EQ(provider.GetActiveBandwidth(20)->IFBDevice(), "ifb_v20");
}

TEST_F(VLANServiceTest, ListIsOrderedByTag) {
  EXPECT_THAT(svc->ListVLANs().value(), IsEmpty());
  // Created out of order on purpose. Insertion order would give 30, 4, 12 and sorting as text 12,
  // 30, 4; only numeric order gives 4, 12, 30.
  for (auto tag : {30, 4, 12}) {
    db::VLAN v = vlanTagged(tag, std::to_string(tag));
    // Disabled, since the listing needs only rows and no host commands.
    v.Enabled = false;
    ASSERT_TRUE(svc->CreateVLAN(v).has_value());
  }
  auto rows = svc->ListVLANs().value();
  std::vector<std::int64_t> tags;
  for (const auto& v : rows) tags.push_back(v.VlanID);
  EXPECT_THAT(tags, ElementsAre(4, 12, 30));
}

TEST(VLANSubnets, OverlapIsEitherContainingTheOther) {
  auto net = [](const char* t) { return net::Ipv4Range::parseCidr(t).value(); };
  // Here the first range contains the second, and in the next check the second contains the first:
  // the result must not depend on the argument order.
  EXPECT_TRUE(subnetsOverlap(net("10.0.0.0/16"), net("10.0.0.0/24")));
  EXPECT_TRUE(subnetsOverlap(net("10.0.5.0/24"), net("10.0.0.0/16")));
  EXPECT_TRUE(subnetsOverlap(net("192.168.10.0/24"), net("192.168.10.128/25")));
  EXPECT_FALSE(subnetsOverlap(net("10.1.0.0/24"), net("10.0.0.0/24")));
  // The halves .0 to .127 and .128 to .255 touch but share no address, so they do not overlap.
  EXPECT_FALSE(subnetsOverlap(net("192.168.10.0/25"), net("192.168.10.128/25")));
}

}  // namespace
}  // namespace zz::subscribers
