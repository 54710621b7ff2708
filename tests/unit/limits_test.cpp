/*
 * Checks how connection limits are worked out and accounted for. Table-driven tests cover address
 * keys, loopback detection and cap sizing, printing the input on a failure. The last test is one
 * sequence on a single limits object, so its steps depend on which tickets are still held.
 */
#include "web/limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace zz::web {
namespace {

TEST(PeerKey, IPv4ByAddressIPv6BySlashSixtyFour) {
  struct Case {
    const char* host;
    const char* key;
  };
  // Two hosts in one /64 must give the same key, with hex digits lowercased. Text that does not
  // parse, even empty, is its own key.
  const std::vector<Case> cases = {
      {"10.0.0.10", "10.0.0.10"},
      {"::ffff:10.0.0.10", "10.0.0.10"},  // a dual-stack listener's IPv4 peer
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1", "fe80::/64"},
      {"::1", "::/64"},
      {"not-an-address", "not-an-address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerKey(c.host), c.key) << c.host;
}

TEST(PeerKey, LoopbackIsTheGatewayItselfOnly) {
  for (const char* host : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(IsLoopbackHost(host)) << host;
  for (const char* host : {"127.0.0.2", "::2", "10.0.0.1", "::ffff:127.0.0.2", "localhost", ""})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

// The caps leave the daemon an eighth of its descriptors (at least 256) and never hand peers
// more than 4096, however many the system allows.
TEST(ConnectionLimitOptions, SizedForTheDescriptors) {
  struct Case {
    std::size_t descriptors, maxConnections, reserve, portalSockets, perPeer;
  };
  // For 1024, an eighth is only 128, so 256 are held back and 768 remain; 300 leaves 44. For 100
  // nothing would remain, so the floor of 32 applies.
  const std::vector<Case> cases = {
      {1024, 768, 24, 384, 64},
      {20000, 4096, 128, 2048, 64},
      {1u << 20, 4096, 128, 2048, 64},
      {300, 44, 8, 22, 8},
      {100, 32, 8, 16, 8},
  };
  for (const auto& c : cases) {
    const auto o = ConnectionLimitOptions::ForDescriptors(c.descriptors);
    EXPECT_EQ(o.maxConnections, c.maxConnections) << c.descriptors;
    EXPECT_EQ(o.reserve, c.reserve) << c.descriptors;
    EXPECT_EQ(o.portalSockets, c.portalSockets) << c.descriptors;
    EXPECT_EQ(o.perPeer, c.perPeer) << c.descriptors;
  }
}

// Tickets give back exactly what they took, once, also when moved.
TEST(ConnectionLimits, TicketsGiveBackWhatTheyHold) {
  auto limits = ConnectionLimits::Make({.maxConnections = 4, .reserve = 1, .perPeer = 2, .openBodyBytes = 100});
  auto a = limits->admitConnection("10.0.0.5");
  auto b = limits->admitConnection("10.0.0.5");
  EXPECT_EQ(limits->admitConnection("10.0.0.5").admit, ConnectionLimits::Admit::PeerFull);
  LimitTicket moved = std::move(a.ticket);
  EXPECT_FALSE(a.ticket);
  moved = std::move(b.ticket);  // the first place goes back here
  EXPECT_EQ(limits->counts().connections, 1u);
  auto body = limits->chargeOpenBody("10.0.0.6", 60);
  // The budget is shared across peers: 60 + 41 = 101 exceeds 100.
  EXPECT_FALSE(limits->chargeOpenBody("10.0.0.7", 41));
  body.reset();
  // A second reset must subtract nothing, or the unsigned count would wrap below zero.
  body.reset();
  EXPECT_EQ(limits->counts().openBodyBytes, 0u);
  moved.reset();
  EXPECT_EQ(limits->counts().connections, 0u);
  EXPECT_EQ(limits->admitConnection("10.0.0.5").admit, ConnectionLimits::Admit::Normal);
}

}  // namespace
}  // namespace zz::web
