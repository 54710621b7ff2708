/*
 * Checks how the gateway works out which IPv4 networks it serves and which are already taken, from
 * one config file and the VLAN rows of a database. The fixture writes both into a temporary
 * directory before each test. The lists that come back are flattened to text, so an expectation
 * covers name, range, gateway and order at once. The host networks also feed the DMZ check, which
 * accepts or refuses single addresses against them.
 */
#include "traffic/local_networks.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "fakes/test_support.h"

namespace zz::traffic {
namespace {

// One line per network, with " gw " added only where a gateway is set, so a pool or WAN entry that
// gained a gateway would fail the comparison.
std::vector<std::string> describe(const std::vector<LocalNetwork>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.name + " " + n.range.str() + (n.gateway ? " gw " + n.gateway->str() : ""));
  return out;
}

class LocalNetworksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::move(db::OpenDatabase(dir.file("test.db")).value());
    ASSERT_TRUE(db::autoMigrate(*db).has_value());
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before loadFile reads it. The pool deliberately ends before it starts.
    std::ofstream(dir.file("config.json")) << R"({"network": {"lan": {"ip": "10.0.0.1", "netmask": "255.255.252.0"},
        "wan": {"type": "static", "ip": "203.0.113.9", "netmask": "255.255.255.248"}},
        "pppoe": {"ipPoolStart": "10.0.1.10", "ipPoolEnd": "10.0.1.5"}})";
    cfg = std::move(Config::loadFile(dir.file("config.json")).value());
    // The subnet is a /16 while the interface gets only a /24, so the two lists must differ for
    // this VLAN.
    vlan(20, "192.168.0.0/16", "192.168.20.1", true, true);
    vlan(30, "172.16.30.0/24", "172.16.30.1", false, false);
  }

  void vlan(std::int64_t tag, const char* subnet, const char* gateway, bool enabled, bool pppoe) {
    db::VLAN v;
    v.VlanID = tag;
    v.Name = "v" + std::to_string(tag);
    v.Subnet = subnet;
    v.GatewayIP = gateway;
    v.Enabled = enabled;
    v.PPPoEEnabled = pppoe;
    // Both VLANs store this pool, but only VLAN 20 has PPPoE enabled, so it is listed once.
    v.PPPoEPoolStart = "10.20.1.10";
    v.PPPoEPoolEnd = "10.20.1.50";
    ASSERT_TRUE(db::insert(*db, v));
  }

  test::TempDir dir;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<Config> cfg;
};

TEST_F(LocalNetworksTest, WhatTheGatewayUses) {
  // Hosts live on the LAN and on the /24 of each enabled VLAN's interface.
  EXPECT_THAT(describe(hostNetworks(*cfg, *db)),
              ::testing::ElementsAre("LAN 10.0.0.1/22 gw 10.0.0.1", "VLAN 20 192.168.20.0/24 gw 192.168.20.1"));
  // Taken: also each subnet as written, disabled VLANs, the pools (one whose end comes before
  // its start is as wide as the server is told, 240) and the WAN.
  EXPECT_THAT(describe(networksInUse(*cfg, *db, {net::Ipv4Range::parseCidr("100.64.3.4/10").value()})),
              ::testing::ElementsAre("LAN 10.0.0.1/22 gw 10.0.0.1", "PPPoE pool 10.0.1.10-10.0.1.249",
                                     "VLAN 20 192.168.0.0/16 gw 192.168.20.1", "VLAN 20 192.168.20.0/24 gw 192.168.20.1",
                                     "VLAN 20 PPPoE pool 10.20.1.10-10.20.1.50",
                                     "VLAN 30 172.16.30.0/24 gw 172.16.30.1", "VLAN 30 172.16.30.0/24 gw 172.16.30.1",
                                     "WAN 100.64.3.4/10", "WAN 203.0.113.9/29"));
  EXPECT_EQ(interfaceBlocks("lo"), std::vector<net::Ipv4Range>{net::Ipv4Range::parseCidr("127.0.0.1/8").value()});
  EXPECT_TRUE(interfaceBlocks("zz-missing0").empty());
}

TEST_F(LocalNetworksTest, NetmasksAndDMZHosts) {
  EXPECT_EQ(blockOf("10.0.0.1", "255.255.255.0")->str(), "10.0.0.1/24");
  EXPECT_EQ(blockOf("10.0.0.1", "255.255.255.255")->str(), "10.0.0.1/32");
  // A mask must be one unbroken run of leading ones, and a bare prefix length such as "24" is no
  // mask.
  EXPECT_FALSE(blockOf("10.0.0.1", "255.0.255.0"));
  EXPECT_FALSE(blockOf("10.0.0.1", "24"));
  EXPECT_FALSE(blockOf("", "255.255.255.0"));

  const auto nets = hostNetworks(*cfg, *db);
  const std::string outside = "hostIP must lie inside the LAN or a VLAN subnet";
  const std::string edge =
      "hostIP must be a device on its subnet, not the gateway or the subnet's network or broadcast address";
  for (const auto& [host, problem] : std::vector<std::pair<const char*, std::string>>{
           {"10.0.2.7", ""}, {"192.168.20.9", ""},
           {"8.8.8.8", outside}, {"192.168.21.9", outside}, {"172.16.30.9", outside},  // VLAN 30 is disabled
           {"10.0.0.1", edge}, {"10.0.0.0", edge}, {"10.0.3.255", edge}, {"192.168.20.1", edge},
           {"192.168.20.255", edge}})
    EXPECT_EQ(dmzHostProblem(net::Ipv4::parse(host).value(), nets), problem) << host;
}

}  // namespace
}  // namespace zz::traffic
