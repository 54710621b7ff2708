/*
 * Checks how IPv4 addresses, IPv4 ranges, MAC addresses and prefixes of both families are parsed,
 * printed and compared. The larger tests run tables of texts through a parse function: accepted
 * texts are compared with their value and printed form, refused ones must hold no value. Many
 * refused texts are a valid address followed by something more, nft commands among them, so a
 * parser that stops early fails here. The tests share no state and can run in any order.
 */
#include "core/address.h"
#include "core/ip_prefix.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zz::net {
namespace {

using namespace std::string_literals;

// Gives the error text of a failed parse. A result that holds a value gives "(accepted)" instead,
// so error() is not called on it and the comparison fails with a readable text.
std::string errorOf(const auto& r) { return r ? std::string("(accepted)") : r.error().message(); }

TEST(Ipv4, ParseAndPrint) {
  struct Case {
    std::string text;
    std::uint32_t value;
  };
  const std::vector<Case> valid = {
      // the ends of the space
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xffffffff},
      // ordinary addresses, one to three digits a part
      {"10.0.0.1", 0x0a000001},
      {"192.168.100.9", 0xc0a86409},
      {"1.20.255.0", 0x0114ff00},
  };
  for (const auto& c : valid) {
    SCOPED_TRACE(c.text);
    auto a = Ipv4::parse(c.text);
    ASSERT_TRUE(a.has_value()) << errorOf(a);
    EXPECT_EQ(a->value(), c.value);
    EXPECT_EQ(a->str(), c.text);
  }

  const std::vector<std::string> invalid = {
      // wrong number of parts
      "", "10.0.0", "10.0.0.", "10.0.0.1.", "1.2.3.4.5", "10..0.1", "1..2.3", ".1.2.3", "1000.0.0.1",
      // parts out of range or not plain decimal (nft reads a leading zero as octal)
      "10.0.0.256", "1234.1.1.1", "01.0.0.1", "010.0.0.1", "10.0.0.00", "+1.2.3.4", "0x1.2.3.4", "a.b.c.d",
      // anything around or after the address
      "1.2.3.4 ", " 1.2.3.4", "10.0.0.1\n", "1.2.3.4/24", "10.0.0.1 flowid 1:1", "10.0.0.5, 10.0.0.6",
      "10.0.0.5;", "10.0.0.1:80", "1.2.3.4\0junk"s, "10.0.0.5 counter; flush ruleset", "10.0.1.5 }",
      "1.2.3.4 drop", "10.0.0.5 accept", "10.0.0.1\n",
      // not IPv4 at all
      "::1", "-F", "example.com",
  };
  for (const auto& text : invalid) {
    SCOPED_TRACE(text);
    auto a = Ipv4::parse(text);
    EXPECT_FALSE(a.has_value());
  }
  EXPECT_EQ(errorOf(Ipv4::parse("010.0.0.5")), "invalid IPv4 address \"010.0.0.5\"");
  // The newline comes back escaped, so the message stays on one line and shows the stray
  // character.
  EXPECT_EQ(errorOf(Ipv4::parse("10.0.0.1\n")), "invalid IPv4 address \"10.0.0.1\\n\"");
}

TEST(Ipv4, Order) {
  // The order is numeric, not that of the text: 0x09ffffff is below 0x0a000000, though as strings
  // "9" sorts after "10".
  EXPECT_LT(Ipv4::parse("9.255.255.255").value(), Ipv4::parse("10.0.0.0").value());
  EXPECT_EQ(Ipv4::parse("10.0.0.1").value(), Ipv4(0x0a000001));
}

// A range remembers how it was written: str() returns the input text and form() its notation.
// first() and last() are the inclusive ends: with /24 the low 8 bits of 77 are cleared for 0 and
// set for 255, yet str() still shows 77.
TEST(Ipv4Range, ParseAndPrint) {
  struct Case {
    std::string text;
    Ipv4Range::Form form;
    std::string first, last;
  };
  const std::vector<Case> valid = {
      // a single address
      {"1.2.3.4", Ipv4Range::Form::Single, "1.2.3.4", "1.2.3.4"},
      // blocks, host bits kept as written but not counted
      {"1.2.3.0/24", Ipv4Range::Form::Cidr, "1.2.3.0", "1.2.3.255"},
      {"1.2.3.77/24", Ipv4Range::Form::Cidr, "1.2.3.0", "1.2.3.255"},
      {"0.0.0.0/0", Ipv4Range::Form::Cidr, "0.0.0.0", "255.255.255.255"},
      {"1.2.3.4/32", Ipv4Range::Form::Cidr, "1.2.3.4", "1.2.3.4"},
      // ranges
      {"1.2.3.4-1.2.3.9", Ipv4Range::Form::Span, "1.2.3.4", "1.2.3.9"},
      {"5.5.5.5-5.5.5.9", Ipv4Range::Form::Span, "5.5.5.5", "5.5.5.9"},
  };
  for (const auto& c : valid) {
    SCOPED_TRACE(c.text);
    auto r = Ipv4Range::parse(c.text);
    ASSERT_TRUE(r.has_value()) << errorOf(r);
    EXPECT_EQ(r->form(), c.form);
    EXPECT_EQ(r->str(), c.text);
    EXPECT_EQ(r->first().str(), c.first);
    EXPECT_EQ(r->last().str(), c.last);
  }

  const std::vector<std::string> invalid = {
      // incomplete blocks and ranges
      "1.2.3.0/", "1.2.3.4-", "-1.2.3.4", "1.2.3.4-5",
      // prefix out of range or not plain decimal
      "1.2.3.0/33", "1.2.3.0/024", "1.2.3.0/-1",
      // mixed forms
      "1.2.3.4/24-1.2.3.9", "1.2.3.4-1.2.3.9/24",
      // text that would change the nft command or is no address
      "1.1.1.1 }; delete table inet zovadido; {", "example.com", "1.2.3.4\n", "2.2.2.2 }",
  };
  for (const auto& text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Ipv4Range::parse(text).has_value());
  }
  EXPECT_EQ(errorOf(Ipv4Range::parse("1.2.3.0/33")), "invalid IPv4 address or range \"1.2.3.0/33\"");
}

// parseCidr takes the block form alone. A lone address or a span, both fine for Ipv4Range::parse,
// is refused here, and the error speaks of a subnet.
TEST(Ipv4Range, Cidr) {
  for (std::string ok : {"10.0.1.0/24", "0.0.0.0/0", "10.0.0.7/32"}) {
    auto r = Ipv4Range::parseCidr(ok);
    ASSERT_TRUE(r.has_value()) << ok;
    EXPECT_EQ(r->str(), ok);
  }
  for (std::string bad : {"10.0.1.0", "10.0.1.0/24 masquerade;", "10.0.1.0-10.0.1.9", "10.0.1.0/33", ""})
    EXPECT_FALSE(Ipv4Range::parseCidr(bad).has_value()) << bad;
  EXPECT_EQ(errorOf(Ipv4Range::parseCidr("10.0.1.0")), "invalid subnet \"10.0.1.0\"");
  EXPECT_EQ(Ipv4Range::parseCidr("10.0.1.0/24")->prefix(), 24);
}

TEST(Ipv4Range, Contains) {
  auto block = Ipv4Range::parse("10.0.1.0/24").value();
  auto span = Ipv4Range::parse("10.0.0.250-10.0.1.5").value();
  auto one = Ipv4Range::single(Ipv4::parse("10.0.1.1").value());
  struct Case {
    std::string ip;
    bool inBlock, inSpan, isOne;
  };
  for (const auto& c : std::vector<Case>{{"10.0.0.255", false, true, false},
                                         {"10.0.1.0", true, true, false},
                                         {"10.0.1.1", true, true, true},
                                         {"10.0.1.6", true, false, false},
                                         {"10.0.1.255", true, false, false},
                                         {"10.0.2.0", false, false, false}}) {
    SCOPED_TRACE(c.ip);
    auto a = Ipv4::parse(c.ip).value();
    EXPECT_EQ(block.contains(a), c.inBlock);
    EXPECT_EQ(span.contains(a), c.inSpan);
    EXPECT_EQ(one.contains(a), c.isOne);
  }
}

// str() gives one canonical form, upper case with colons, whatever separators and case came in.
// lower() gives the same in lower case: 12 digits and 5 separators, 17 characters.
TEST(Mac, ParseAndPrint) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  const std::vector<Case> valid = {
      // either separator, mixed, any case
      {"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF"},
      {"AA-BB-CC-DD-EE-FF", "AA:BB:CC:DD:EE:FF"},
      {"aa:bb-cc:dd-ee:ff", "AA:BB:CC:DD:EE:FF"},
      {"02:00:00:00:00:0a", "02:00:00:00:00:0A"},
      // blanks around it are dropped
      {" aa-bb-cc-dd-ee-0f ", "AA:BB:CC:DD:EE:0F"},
      {"\t01:23:45:67:89:ab\n", "01:23:45:67:89:AB"},
  };
  for (const auto& c : valid) {
    SCOPED_TRACE(c.text);
    auto m = Mac::parse(c.text);
    ASSERT_TRUE(m.has_value()) << errorOf(m);
    EXPECT_EQ(m->str(), c.canonical);
    EXPECT_EQ(m->lower().size(), 17u);
  }
  EXPECT_EQ(Mac::parse("AA:BB:CC:DD:EE:0F")->lower(), "aa:bb:cc:dd:ee:0f");
  EXPECT_EQ(Mac::parse("aa-bb-cc-dd-ee-ff").value(), Mac::parse("AA:BB:CC:DD:EE:FF").value());

  // Length alone is not enough: "a:bb:cc:dd:ee:fff" also has 12 digits and 5 colons, but they
  // stand in the wrong places.
  const std::vector<std::string> invalid = {
      // other notations and lengths
      "", "aabb.ccdd.eeff", "aabbccddeeff", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:00", "a:bb:cc:dd:ee:fff",
      // wrong digits or separators
      "aa:bb:cc:dd:ee:fg", "aa_bb_cc_dd_ee_ff", "aa:bb:cc dd:ee:ff", "aa:bb:cc:dd:ee-",
      // text that would change the nft command
      "aa:bb:cc:dd:ee:ff }; flush ruleset; {", "AA:BB:CC:DD:EE:01 }; flush ruleset; {", "not-a-mac",
  };
  for (const auto& text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Mac::parse(text).has_value());
  }
  // The text comes back as given, so a caller's message shows what it was sent.
  EXPECT_EQ(errorOf(Mac::parse("")), "invalid MAC address \"\"");
  EXPECT_EQ(errorOf(Mac::parse("AA:BB }")), "invalid MAC address \"AA:BB }\"");
}

}  // namespace
// Unlike Ipv4Range, an IpPrefix does not print as written: host bits are cleared, IPv6 is
// lower-cased and shortened, and a /32 prints as a bare address.
TEST(IpPrefix, ParseCanonicalAndContains) {
  struct Case {
    std::string text, canonical;
  };
  const std::vector<Case> valid = {
      {"203.0.113.9", "203.0.113.9"},
      {"203.0.113.77/24", "203.0.113.0/24"},  // host bits cleared
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"2001:db8::ff/64", "2001:db8::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // a mapped address is the IPv4 one
      {"::/0", "::/0"},
  };
  for (const auto& c : valid) {
    SCOPED_TRACE(c.text);
    auto p = IpPrefix::parse(c.text);
    ASSERT_TRUE(p.has_value()) << errorOf(p);
    EXPECT_EQ(p->str(), c.canonical);
  }
  // Anything else, above all text that could carry more nft syntax.
  for (std::string bad : {""s, "10.0.0.0/33"s, "10.0.0.0/"s, "10.0.0.0/08"s, "10.0.0.0/-1"s, "2001:db8::/129"s,
                          "010.0.0.1"s, "example.org"s, "10.0.0.1 "s, "1.2.3.4; flush ruleset"s, "10.0.0.1,10.0.0.2"s,
                          "::1/64/2"s, "fe80::1%eth0"s, "10.0.0.0\0/8"s}) {
    SCOPED_TRACE(bad);
    auto p = IpPrefix::parse(bad);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), "invalid address or prefix " + text::quote(bad));
  }

  const auto block = IpPrefix::parse("10.0.0.0/24").value();
  // A length of 33 ends inside a byte. The 33rd bit is the top bit of the third group: 0 in 7fff,
  // which is inside, and 1 in 8000, which is outside.
  const auto v6 = IpPrefix::parse("2001:db8::/33").value();
  auto ip = [](const char* t) { return IpAddress::parse(t).value(); };
  EXPECT_TRUE(block.contains(ip("10.0.0.255")));
  EXPECT_FALSE(block.contains(ip("10.0.1.0")));
  EXPECT_TRUE(block.contains(ip("::ffff:10.0.0.5")));
  EXPECT_FALSE(block.contains(ip("::a00:5")));  // the same bits in the other family
  EXPECT_TRUE(v6.contains(ip("2001:db8:7fff::1")));
  EXPECT_FALSE(v6.contains(ip("2001:db8:8000::1")));
  EXPECT_TRUE(IpPrefix::parse("0.0.0.0/0")->contains(ip("198.51.100.1")));
}

TEST(IpPrefix, DisjointKeepsTheWidestOfEachFamily) {
  std::vector<IpPrefix> list;
  for (auto t : {"203.0.113.9", "10.0.0.0/8", "10.1.0.0/16", "203.0.113.9", "2001:db8::/32", "2001:db8::5", "::1"})
    list.push_back(IpPrefix::parse(t).value());
  auto texts = [](const std::vector<IpPrefix>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.str());
    return out;
  };
  EXPECT_EQ(texts(disjoint(list, true)), (std::vector<std::string>{"10.0.0.0/8", "203.0.113.9"}));
  // The result is ordered by address, not by input: ::1 was added last and comes first.
  EXPECT_EQ(texts(disjoint(list, false)), (std::vector<std::string>{"::1", "2001:db8::/32"}));
}

TEST(IpPrefix, NetmasksAndSubnets) {
  for (auto [mask, length] : std::vector<std::pair<std::string, int>>{
           {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"128.0.0.0", 1}, {"255.255.252.0", 22}}) {
    EXPECT_EQ(netmaskLength(mask).value(), length) << mask;
  }
  for (std::string bad : {"255.0.255.0"s, "0.0.0.0"s, "255.255.255.1"s, "24"s, "255.255.255"s, ""s})
    EXPECT_EQ(errorOf(netmaskLength(bad)), "invalid netmask " + text::quote(bad));
  EXPECT_EQ(subnetOf("10.5.3.1", "255.255.0.0")->str(), "10.5.0.0/16");
  EXPECT_FALSE(subnetOf("fd00::1", "255.255.0.0").has_value());
}

}  // namespace zz::net
