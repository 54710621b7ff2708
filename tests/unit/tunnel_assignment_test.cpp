/*
 * Drives TunnelAssignment::parse with tables of addresses, endpoints and keys, and checkClearOf
 * with the networks a gateway already has. Each parse table varies one argument while the other
 * two stay valid, so a refusal can come only from the argument under test. The expected error
 * names that argument and quotes it unchanged. In the overlap table one parsed assignment meets a
 * single local network per case, and the error names both sides.
 */
#include "remote/tunnel_assignment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zz::remote {
namespace {

// Passes the key check wherever an address or endpoint is under test; the key table accepts it
// first, then refuses altered copies.
constexpr const char* kKey = "30VcSZYZ+6A7fCzIl6T/EKCufYznvVAFFxKaFemPqDg=";

TEST(TunnelAssignmentTest, Addresses) {
  struct Case {
    const char* address;
    bool ok;
    const char* interfaceAddress;
  };
  for (const auto& c : std::vector<Case>{
           // a host of the tunnel network, plain or with the network's prefix
           {"10.8.0.7", true, "10.8.0.7/24"},
           {"10.8.0.7/24", true, "10.8.0.7/24"},
           {"10.8.0.1", true, "10.8.0.1/24"},
           {"10.8.0.254", true, "10.8.0.254/24"},
           // elsewhere, or another block: routed into the tunnel, it would take others' traffic
           {"8.8.8.9/8", false, ""},
           {"10.0.0.22/30", false, ""},
           {"10.0.0.22", false, ""},
           {"172.16.4.9/16", false, ""},
           {"10.8.1.7", false, ""},
           {"10.8.0.7/16", false, ""},
           {"10.8.0.7/25", false, ""},
           {"10.8.0.7/024", false, ""},
           // not one host of the network
           {"10.8.0.0", false, ""},
           {"10.8.0.255", false, ""},
           {"10.8.0.0/24", false, ""},
           {"10.8.0.255/24", false, ""},
           {"10.8.0.7/32", false, ""},
           {"10.8.0.7/", false, ""},
           // not an address, or more than one argument's worth
           {"", false, ""},
           {"10.8.0", false, ""},
           {"10.8.0.256", false, ""},
           {"010.8.0.7", false, ""},
           {"10.8.0.7 dev lo", false, ""},
           {"fd00::7", false, ""},
           {"-h", false, ""},
       }) {
    auto a = TunnelAssignment::parse(c.address, "vpn.example.net:51820", kKey);
    EXPECT_EQ(a.has_value(), c.ok) << c.address;
    if (a) {
      EXPECT_EQ(a->interfaceAddress(), c.interfaceAddress);
    } else {
      EXPECT_EQ(a.error().message(), std::string("invalid tunnel address \"") + c.address + "\"");
    }
  }
}

TEST(TunnelAssignmentTest, TheNetworkMustBeClearOfTheGatewaysOwn) {
  auto range = [](const char* t) { return net::Ipv4Range::parse(t).value(); };
  auto block = [](const char* t) { return net::Ipv4Range::parseCidr(t).value(); };
  const auto a = TunnelAssignment::parse("10.8.0.7", "vpn:51820", kKey).value();
  struct Case {
    traffic::LocalNetwork network;
    const char* error;  // "" when clear
  };
  for (const auto& c : std::vector<Case>{
           {{"LAN", block("10.0.0.1/24")}, ""},
           {{"PPPoE pool", range("10.0.1.10-10.0.1.250")}, ""},
           {{"WAN", block("10.8.1.2/24")}, ""},
           {{"LAN", block("10.8.0.1/16")}, "invalid tunnel address \"10.8.0.7\": 10.8.0.0/24 overlaps the LAN (10.8.0.1/16)"},
           {{"VLAN 20", block("10.8.0.128/25")}, "invalid tunnel address \"10.8.0.7\": 10.8.0.0/24 overlaps the VLAN 20 "
                                               "(10.8.0.128/25)"},
           {{"PPPoE pool", range("10.7.255.200-10.8.0.3")},
            "invalid tunnel address \"10.8.0.7\": 10.8.0.0/24 overlaps the PPPoE pool (10.7.255.200-10.8.0.3)"},
           {{"WAN", block("10.20.30.40/8")}, "invalid tunnel address \"10.8.0.7\": 10.8.0.0/24 overlaps the WAN "
                                            "(10.20.30.40/8)"},
       }) {
    auto r = a.checkClearOf({c.network});
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.network.name << " " << c.network.range.str();
  }
  EXPECT_TRUE(a.checkClearOf({}));
}

TEST(TunnelAssignmentTest, Endpoints) {
  struct Case {
    const char* endpoint;
    bool ok;
  };
  // Ports run from 1 to 65535 in plain digits, without a sign or leading zero. An IPv6 host needs
  // brackets, since in 2001:db8::1:51820 the port could not be told from a last group. A space is
  // refused, so further words cannot ride along behind the port.
  for (const auto& c : std::vector<Case>{
           {"vpn.example.net:51820", true},
           {"203.0.113.5:51820", true},
           {"[2001:db8::1]:51820", true},
           {"vpn:1", true},
           {"vpn:65535", true},
           {"vpn.example.net", false},
           {"vpn.example.net:", false},
           {"vpn.example.net:0", false},
           {"vpn.example.net:65536", false},
           {"vpn.example.net:051820", false},
           {"vpn.example.net:+5", false},
           {":51820", false},
           {"-vpn:51820", false},
           {"vpn..example:51820", false},
           {"vpn example:51820", false},
           {"vpn.example.net:51820 allowed-ips 0.0.0.0/0", false},
           {"2001:db8::1:51820", false},
           {"[zz::1]:51820", false},
       }) {
    auto a = TunnelAssignment::parse("10.8.0.7", c.endpoint, kKey);
    EXPECT_EQ(a.has_value(), c.ok) << c.endpoint;
    if (!a) {
      EXPECT_EQ(a.error().message(), std::string("invalid server endpoint \"") + c.endpoint + "\"");
    }
  }
}

TEST(TunnelAssignmentTest, ServerKeys) {
  struct Case {
    const char* key;
    bool ok;
  };
  // Base64 of 32 bytes is 43 characters and one "=". Those 43 carry 258 bits for 256 of data, so
  // the last two must be zero; otherwise several texts would stand for one key.
  for (const auto& c : std::vector<Case>{
           {kKey, true},
           {"eM9nrNl3TuTd7iBPs17Dm6ebapu4Bp89/mRcIRfuYmM=", true},
           {"30VcSZYZ+6A7fCzIl6T/EKCufYznvVAFFxKaFemPqDg", false},    // padding missing
           {"30VcSZYZ+6A7fCzIl6T/EKCufYznvVAFFxKaFemPqDg==", false},  // 33 bytes' worth
           {"30VcSZYZ+6A7fCzIl6T/EKCufYznvVAFFxKaFemPqDh=", false},   // bits past the 32nd byte
           {"30VcSZYZ-6A7fCzIl6T_EKCufYznvVAFFxKaFemPqDg=", false},   // URL alphabet
           {"30VcSZYZ+6A7fCzIl6T/EKCufYznvVAFFxKaFem qDg=", false},
           {"", false},
       }) {
    auto a = TunnelAssignment::parse("10.8.0.7", "vpn:51820", c.key);
    EXPECT_EQ(a.has_value(), c.ok) << c.key;
    if (!a) {
      EXPECT_EQ(a.error().message(), std::string("invalid server public key \"") + c.key + "\"");
    }
  }
}

}  // namespace
}  // namespace zz::remote
