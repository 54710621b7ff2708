// The shared checks on interface names, addresses, SSIDs and time zones.
#include <gtest/gtest.h>

#include <string>

#include "fakes/test_support.h"
#include "web/validate.h"

namespace zz::web {
namespace {

using namespace std::string_literals;

// Maps success to the empty string, so a table can hold "" as the expected error of an accepted
// value. The message is read only on the failure branch.
std::string errorOf(const Result<>& r) { return r ? "" : r.error().message(); }

TEST(ValidateTest, InterfaceNames) {
  // Linux interface names fit a 16-byte buffer with its terminating zero, which leaves 15
  // characters: the 15-letter case passes and the 16-letter one fails.
  const std::string msgTail = " (must be alphanumeric/dash/underscore, max 15 chars)";
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"", true},
      {"eth0", true},
      {"br-lan", true},
      {"wlan0_1", true},
      {"abcdefghijklmno", true},    // 15
      {"abcdefghijklmnop", false},  // 16
      {"eth0.10", false},           // VLAN sub-interfaces are not accepted here
      {"eth 0", false},
      {"eth0;reboot", false},
      {"ethé", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = validateInterface("LAN interface", c.value);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(errorOf(r), "LAN interface: invalid interface name \"" + c.value + "\"" + msgTail);
    }
  }
  // The value is quoted with escapes, so it cannot fake the message's end.
  EXPECT_EQ(errorOf(validateInterface("WAN interface", "a\"b\n")),
            "WAN interface: invalid interface name \"a\\\"b\\n\"" + msgTail);
}

TEST(ValidateTest, Addresses) {
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"", true},
      {"10.0.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"2001:db8::1", true},
      {"::", true},
      {"::ffff:192.0.2.1", true},
      {"10.0.0.300", false},
      {"10.0.0", false},
      {"10.0.0.1/24", false},
      {" 10.0.0.1", false},
      {"010.0.0.1", false},  // leading zeros are ambiguous (octal on some tools)
      {"fe80::1%eth0", false},
      {"2001:db8::1::2", false},
      {"gateway.local", false},
      {"10.0.0.1\0junk"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(validateIP("WAN IP", c.value).has_value(), c.ok);
  }
  // The table checks only acceptance, so the wording is pinned here. A tab in the value shows up
  // in the message as a backslash and a t.
  EXPECT_EQ(errorOf(validateIP("WAN IP", "10.0.0.300")), "WAN IP: invalid IP address \"10.0.0.300\"");
  EXPECT_EQ(errorOf(validateIP("WAN gateway", "a\tb")), "WAN gateway: invalid IP address \"a\\tb\"");
}

TEST(ValidateTest, SSIDs) {
  const std::string tooLong = "SSID must be at most 32 characters";
  const std::string badChar = "SSID contains non-printable or non-ASCII character";
  // The cases sit on both sides of each limit: 32 and 33 characters, and ~ (0x7e), the last
  // printable ASCII character, against 0x7f.
  struct Case {
    std::string value;
    std::string error;
  } cases[] = {
      {"", ""},
      {"ZovadiDo WiFi", ""},
      {" !~{}\"'<>", ""},
      {std::string(32, 'a'), ""},
      {std::string(33, 'a'), tooLong},
      {"Caf\xc3\xa9", badChar},  // UTF-8 é
      {"tab\there", badChar},
      {"del\x7f", badChar},
      {std::string(31, 'a') + "\xc3\xa9", tooLong},  // 33 bytes: the length is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // One comparison covers both outcomes, because errorOf gives "" for an accepted SSID.
    EXPECT_EQ(errorOf(validateSSID(c.value)), c.error);
  }
}

// The host's zone files decide where it has them; the names built in stand for a host
// without any (OpenWrt without its zoneinfo packages).
TEST(ValidateTest, TimeZonesFromTheHostDatabaseOrTheBuiltInNames) {
  test::TempDir zones;
  zones.write("Test/Zone", "TZif2\0\0\0"s);
  zones.write("Test/Notes", "not a zone file");
  zones.write("Test/Sub/.keep", "");
  ASSERT_TRUE(isBuiltInZone("Asia/Manila")) << "the build has no zone names (install tzdata)";
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"", true},                 // unchanged
      {"Test/Zone", true},        // only the host has it
      {"Asia/Manila", true},      // only the built-in list has it
      {"Test/Notes", false},      // a file that is not a compiled zone
      {"Test/Sub", false},        // a directory
      {"Test", false},
      {"Mars/Olympus_Mons", false},
      {"/etc/localtime", false},
      {"Test/../Test/Zone", false},  // no way around the name rules
      {"Test//Zone", false},
      {"Asia/Manila ", false},
      {"Asia/Manila\nUTC", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = validateTimezone("timezone", c.value, zones.path.string());
    EXPECT_EQ(r.has_value(), c.ok) << errorOf(r);
    if (!c.ok) {
      std::string quoted = c.value == "Asia/Manila\nUTC" ? "\"Asia/Manila\\nUTC\"" : "\"" + c.value + "\"";
      EXPECT_EQ(errorOf(r), "timezone: unknown time zone " + quoted);
    }
  }
  // A directory that does not exist at all is the OpenWrt case.
  EXPECT_TRUE(validateTimezone("timezone", "Europe/Berlin", "/nonexistent/zoneinfo").has_value());
  EXPECT_FALSE(validateTimezone("timezone", "Test/Zone", "/nonexistent/zoneinfo").has_value());
}

}  // namespace
}  // namespace zz::web
