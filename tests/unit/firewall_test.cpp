/*
 * Drives FirewallManager against a scripted command runner and compares the exact nft, sysctl and
 * conntrack lines it issues, so nothing touches a real kernel. A test scripts what nft would print
 * or how it would fail, calls the manager, then reads back the recorded lines, the returned error
 * text and the captured log. Since an unscripted command succeeds with empty output, a test
 * scripts just the answers that matter to it. The listings held in constants imitate nft's own
 * layout, because the manager finds rule handles, counters and set elements by reading that text.
 * Scripts and recorded calls live in the runner, so a scenario that needs a clean slate builds its
 * own runner and manager.
 */
#include "traffic/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "fakes/addresses.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::traffic {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test::FakeRunner;
using test::ip4;
using test::ipOrNone;
using test::mac;
using test::ranges;
using test::subnet;

// Captures the default logger's lines for the life of the object.

// The whole start-up sequence for eth1 (LAN), eth0 (WAN) and 10.0.0.1, with anti-tethering on.
const std::vector<std::string> kInitLines = {
    "sysctl -w net.ipv4.ip_forward=1",
    "nft delete table inet zovadido",
    "nft create table inet zovadido",
    "nft add set inet zovadido allowed_macs { type ether_addr; }",
    "nft add set inet zovadido wan_interfaces { type ifname; }",
    "nft add element inet zovadido wan_interfaces { eth0 }",
    // The input policy with nothing opened: one transaction.
    "nft add chain inet zovadido input { type filter hook input priority 0; policy accept; } ; "
    "add rule inet zovadido input ct state established,related accept ; "
    "add rule inet zovadido input iifname @wan_interfaces tcp dport { 22, 80, 3000 } drop ; "
    "add rule inet zovadido input iifname @wan_interfaces udp dport 161 drop",
    "nft add set inet zovadido walled_garden { type ipv4_addr; flags interval; }",
    "nft add set inet zovadido allowed_ips { type ipv4_addr; }",
    "nft add set inet zovadido allowed_clients { type ether_addr . ipv4_addr; }",
    "nft add set inet zovadido allowed_macs_noip { type ether_addr; }",
    "nft add set inet zovadido blocked_sites { type ipv4_addr; flags interval; }",
    "nft add chain inet zovadido forward { type filter hook forward priority -2; policy drop; }",
    "nft add rule inet zovadido forward ct state established,related accept",
    "nft add rule inet zovadido forward iifname @wan_interfaces drop",
    "nft add rule inet zovadido forward ip daddr @blocked_sites oifname @wan_interfaces drop",
    "nft add rule inet zovadido forward ip daddr @walled_garden oifname @wan_interfaces accept",
    "nft add rule inet zovadido forward ether saddr @allowed_macs oifname @wan_interfaces ip ttl != { 63, 127 } "
    "counter drop comment \"anti-hotspot: block tethered devices\"",
    "nft add rule inet zovadido forward ether saddr @allowed_macs oifname @wan_interfaces ip6 hoplimit != { 63, 127 } "
    "counter drop comment \"anti-hotspot: block tethered devices\"",
    "nft add rule inet zovadido forward meta nfproto ipv6 reject with icmpv6 type admin-prohibited",
    "nft add rule inet zovadido forward ether saddr . ip saddr @allowed_clients oifname @wan_interfaces accept",
    "nft add rule inet zovadido forward ether saddr @allowed_macs_noip oifname @wan_interfaces accept",
    "nft add rule inet zovadido forward iifname ppp* ip saddr @allowed_ips oifname @wan_interfaces accept",
    "nft add rule inet zovadido forward oifname @wan_interfaces reject",
    "nft add rule inet zovadido forward accept",
    "nft add chain inet zovadido prerouting { type nat hook prerouting priority dstnat; policy accept; }",
    "nft add rule inet zovadido prerouting iifname eth1 ether saddr . ip saddr @allowed_clients accept",
    "nft add rule inet zovadido prerouting iifname eth1 ether saddr @allowed_macs_noip accept",
    "nft add rule inet zovadido prerouting iifname eth1 ip daddr @walled_garden accept",
    "nft add rule inet zovadido prerouting iifname eth1 ip daddr 10.0.0.1 accept",
    "nft add rule inet zovadido prerouting iifname eth1 udp dport 53 dnat ip to 10.0.0.1:53",
    "nft add rule inet zovadido prerouting iifname eth1 tcp dport 53 dnat ip to 10.0.0.1:53",
    "nft add rule inet zovadido prerouting iifname eth1 tcp dport 80 dnat ip to 10.0.0.1:80",
    "nft add rule inet zovadido prerouting iifname eth1 tcp dport 443 dnat ip to 10.0.0.1:80",
    "nft add chain inet zovadido postrouting { type nat hook postrouting priority srcnat; policy accept; }",
    "nft add rule inet zovadido postrouting oifname @wan_interfaces masquerade",
    "nft add chain inet zovadido data_count { type filter hook forward priority -3; policy accept; }",
    "nft insert rule inet zovadido forward iifname ppp* oifname @wan_interfaces accept",
    "nft add rule inet zovadido postrouting oifname @wan_interfaces ip saddr 10.0.1.0/24 masquerade",
};
// Position in kInitLines, counted from 0. Adjacent string literals join into one element, so the
// input policy spread over four literals counts once. A command added or removed ahead of it
// shifts this constant, kAntiHotspotLine and the plain indices used in
// FatalStepStopsWithItsWrappedError and NonFatalStepsOnlyWarn.
const std::size_t kInputPolicyLine = 6;
// The IPv4 and IPv6 anti-tethering rules.
const std::size_t kAntiHotspotLine = 17;

// What `nft` prints for a missing element or object, as this machine's nft 1.0.6 words it.
const std::string kNoSuchFile =
    "Error: Could not process rule: No such file or directory\n"
    "delete element inet zovadido allowed_macs { aa:bb:cc:dd:ee:99 }\n"
    "                                            ^^^^^^^^^^^^^^^^^\n";

// GoogleTest builds a fresh object for each TEST_F, so scripts, recorded calls and log lines do
// not leak from one test to the next. The log capture replaces the process-wide default logger's
// sink, and its destructor puts the stderr sink and the Info level back.
struct FirewallTest : ::testing::Test {
  test::TempDir tmp;
  FakeRunner runner;
  test::LogCapture logs{log::Level::Info};
  // Declared last on purpose: members are built in declaration order and destroyed in reverse, so
  // the runner and the log capture exist before the manager is constructed and outlive it. The
  // runner holds a mutex and cannot be copied, so the manager works with this very object and its
  // commands show up in runner.lines().
  FirewallManager fw{"eth1", "eth0", "10.0.0.1", runner};
};

// ElementsAreArray demands the same count and the same order, so an extra, lost or swapped command
// fails here. The order carries meaning: the old table goes before the new one is created, and a
// set exists before a rule names it with '@', which nft requires.
TEST_F(FirewallTest, InitRunsTheWholeSequenceInOrder) {
  ASSERT_TRUE(fw.Init().has_value());
  EXPECT_THAT(runner.lines(), ElementsAreArray(kInitLines));
  EXPECT_TRUE(logs.has("INFO", "firewall: anti-hotspot TTL filter enabled"));
  EXPECT_TRUE(logs.has("INFO", "firewall: initialization complete"));
}

// Turning the switch off before Init must drop both rules and nothing else.
TEST_F(FirewallTest, InitWithoutAntiHotspotLeavesOutTheTTLRule) {
  fw.SetAntiHotspot(false);
  ASSERT_TRUE(fw.Init().has_value());
  auto expected = kInitLines;
  // Erases the half-open span 17 to 19, that is the elements at 17 (ip ttl) and 18 (ip6 hoplimit),
  // from a copy. What follows moves up by two, so the IPv6 refusal takes position 17.
  expected.erase(expected.begin() + kAntiHotspotLine, expected.begin() + kAntiHotspotLine + 2);
  EXPECT_THAT(runner.lines(), ElementsAreArray(expected));
  EXPECT_FALSE(logs.has("INFO", "firewall: anti-hotspot TTL filter enabled"));
}

// A second Init is a full rebuild and not a no-op: it deletes the table again and issues the
// sequence from the top. The setup wizard case in the next test relies on this.
TEST_F(FirewallTest, InitTwiceRunsTheSameSequenceTwice) {
  ASSERT_TRUE(fw.Init().has_value());
  ASSERT_TRUE(fw.Init().has_value());
  auto twice = kInitLines;
  twice.insert(twice.end(), kInitLines.begin(), kInitLines.end());
  EXPECT_THAT(runner.lines(), ElementsAreArray(twice));
}

// What the operator opened reaches the daemon's ports from the WAN, family by family; blocks
// inside others are left out (nft refuses overlaps in older versions) and host bits cleared.
TEST_F(FirewallTest, InputPolicyOpensOnlyTheListedSourcesAndSurvivesReInit) {
  auto cfg = Config::loadFile(tmp.write("c.json", R"({"admin": {"allowFrom":
      ["203.0.113.77/24", "198.51.100.7", "203.0.113.9", "2001:db8:0:0::/32", "2001:db8::5"]},
      "snmp": {"port": 1161, "allowFrom": ["192.0.2.0/28"]}})")).value();
  // Set once, ahead of both Init calls: the manager has to keep the policy itself, since nobody
  // hands it over again before the second run.
  fw.SetInputPolicy(InputPolicyFromConfig(*cfg));
  // The accept rules must stand before the drops, because nft takes the first verdict that matches
  // within a chain. Port 80 is in the drop list but in no accept rule, so the listed admin sources
  // reach 22 and 3000 from the WAN and not 80. IPv4 and IPv6 sources need separate rules, as one
  // nft address set holds a single family.
  const std::string expected =
      "nft add chain inet zovadido input { type filter hook input priority 0; policy accept; } ; "
      "add rule inet zovadido input ct state established,related accept ; "
      "add rule inet zovadido input iifname @wan_interfaces ip saddr { 198.51.100.7, 203.0.113.0/24 } "
      "tcp dport { 22, 3000 } accept ; "
      "add rule inet zovadido input iifname @wan_interfaces ip saddr { 192.0.2.0/28 } udp dport 1161 accept ; "
      "add rule inet zovadido input iifname @wan_interfaces ip6 saddr { 2001:db8::/32 } tcp dport { 22, 3000 } accept ; "
      "add rule inet zovadido input iifname @wan_interfaces tcp dport { 22, 80, 3000 } drop ; "
      "add rule inet zovadido input iifname @wan_interfaces udp dport 1161 drop";
  ASSERT_TRUE(fw.Init().has_value());
  ASSERT_TRUE(fw.Init().has_value());  // as after the setup wizard
  // Two identical lines, one from each Init, show that the second run neither fell back to the
  // closed policy nor added the sources twice.
  EXPECT_EQ(runner.count(expected), 2u);
  // One command: the chain is there whole or not at all.
  EXPECT_EQ(runner.lines()[kInputPolicyLine], expected);
  // Call::line() joins the arguments with spaces, so comparing lines cannot tell one long argument
  // from many short ones. Looking at the first argument shows that the transaction is passed as
  // separate words.
  EXPECT_EQ(runner.calls()[kInputPolicyLine].args.front(), "add");
}

TEST(FirewallConstruction, EmptyGatewayDefaultsAndUpdateKeepsIt) {
  FakeRunner runner;
  // Must exist before the manager, because the warning checked below is logged by the constructor.
  test::LogCapture logs{log::Level::Info};
  FirewallManager fw("eth1", "eth0", "", runner);
  EXPECT_TRUE(logs.has("WARN", "firewall: no gateway IP configured, defaulting to 10.0.0.1"));
  // Both interface names change while the gateway argument is empty. The commands of the following
  // Init must therefore carry br-lan and wan together with the earlier 10.0.0.1.
  fw.UpdateInterfaces("br-lan", "wan", "");
  ASSERT_TRUE(fw.Init().has_value());
  EXPECT_THAT(runner.lines(), Contains("nft add element inet zovadido wan_interfaces { wan }"));
  EXPECT_THAT(runner.lines(), Contains("nft add rule inet zovadido prerouting iifname br-lan ip daddr 10.0.0.1 accept"));
  EXPECT_THAT(runner.lines(),
              Contains("nft add rule inet zovadido prerouting iifname br-lan tcp dport 443 dnat ip to 10.0.0.1:80"));
}

// For a selection of required steps, Init must stop at the failing command and return an error
// that names the step and keeps the command's own error as its cause.
TEST(FirewallInit, FatalStepStopsWithItsWrappedError) {
  struct Case {
    std::size_t line;  // index into kInitLines
    std::string prefix;
  };
  // The prefixes are tied to positions in kInitLines. Positions 1, 6, 17, 18, 37 and 38 are absent
  // because a failure there does not stop Init, as NonFatalStepsOnlyWarn shows.
  for (const Case& c : {Case{0, "enable ip forwarding"}, Case{2, "create table"}, Case{5, "add wan interface"},
                        Case{12, "create forward chain"}, Case{19, "forward ipv6 refuse rule"},
                        Case{20, "forward allowed clients rule"}, Case{21, "forward allowed macs rule"},
                        Case{22, "forward allowed ips rule"}, Case{26, "prerouting skip authed client"},
                        Case{30, "dns udp redirect"}, Case{36, "create data_count chain"}}) {
    SCOPED_TRACE(c.prefix);
    FakeRunner runner;
    test::LogCapture logs{log::Level::Info};
    FirewallManager fw("eth1", "eth0", "10.0.0.1", runner);
    // The script is keyed by the complete command line, so exactly this one command fails and the
    // ones before it succeed by default.
    runner.failExit(kInitLines[c.line], 1, "Error: boom\n");
    auto r = fw.Init();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), testing::StartsWith(c.prefix + ": "));
    // The outer message is for the reader, while the cause keeps the runner's text with the exit
    // status and stderr. Losing the cause would leave callers without nft's own wording, which
    // nftNotFound and nftExists judge by.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_THAT(r.error().cause()->message(), AllOf(HasSubstr("exit status 1"), HasSubstr("Error: boom")));
    // With a zero-based index, a failure at position 12 means 13 recorded commands: the twelve
    // before it and the failing one.
    EXPECT_EQ(runner.lines().size(), c.line + 1) << "no command after the failing one";
    EXPECT_FALSE(logs.has("INFO", "firewall: initialization complete"));
    // A manager whose Init failed never removes the table.
    runner.clearCalls();
    // Cleanup still reports success here, since there is nothing of its own to remove. Deleting
    // the table could take away the rules of another instance that is running.
    ASSERT_TRUE(fw.Cleanup().has_value());
    EXPECT_THAT(runner.lines(), IsEmpty());
    EXPECT_TRUE(logs.has("INFO", "firewall: skipping cleanup (this instance did not initialize the firewall)"));
  }
}

// All optional steps fail in one run, and Init must still succeed and issue the whole sequence.
TEST_F(FirewallTest, NonFatalStepsOnlyWarn) {
  // The IPv4 and IPv6 rules are failed separately because each has its own warning. The message
  // that the filter is enabled must then stay out of the log.
  runner.failExit(kInitLines[kAntiHotspotLine], 1, "Error: Could not process rule: Operation not supported\n");
  runner.failExit(kInitLines[kAntiHotspotLine + 1], 1, "Error: Could not process rule: Operation not supported\n");
  runner.failExit(kInitLines[kInputPolicyLine], 1);
  runner.failExit(kInitLines[37], 1);
  runner.failExit(kInitLines[38], 1);
  // The usual state after a boot: there is no table yet, so the delete fails and Init goes on to
  // create one. The scripted text speaks of an element instead of a table, which makes no
  // difference to the outcome.
  runner.failExit(kInitLines[1], 1, kNoSuchFile);  // no old table to delete
  ASSERT_TRUE(fw.Init().has_value());
  // The full count shows that no failing step caused a later one to be skipped.
  EXPECT_EQ(runner.lines().size(), kInitLines.size());
  EXPECT_TRUE(logs.has("WARN", "firewall: anti-hotspot rule (non-fatal)"));
  EXPECT_FALSE(logs.has("INFO", "firewall: anti-hotspot TTL filter enabled"));
  EXPECT_TRUE(logs.has("WARN", "firewall: anti-hotspot ipv6 rule (non-fatal)"));
  EXPECT_TRUE(logs.has("WARN", "firewall: pppoe forward rule"));
  EXPECT_TRUE(logs.has("WARN", "firewall: pppoe masquerade rule"));
  EXPECT_TRUE(logs.has("WARN", "firewall: input policy not installed"));
}

// The second Cleanup returns success without a command, so a repeated shutdown path is harmless
// and a table created by someone else in between is left alone.
TEST_F(FirewallTest, CleanupDeletesTheTableOnlyOnce) {
  ASSERT_TRUE(fw.Init().has_value());
  runner.clearCalls();
  ASSERT_TRUE(fw.Cleanup().has_value());
  ASSERT_TRUE(fw.Cleanup().has_value());
  EXPECT_THAT(runner.lines(), ElementsAre("nft delete table inet zovadido"));
  EXPECT_TRUE(logs.has("INFO", "firewall: cleanup complete"));
}

// Only nft's own "absent" and "already there" answers count as done; the "Could not process
// rule" prefix that comes before every kernel error does not, nor a command that never ran.
TEST(FirewallErrors, OnlyAbsentAndExistingCountAsDone) {
  // Produces an Error through the same runner path as the real commands, with exit status and
  // stderr text inside, in place of a hand-made one. It is returned by value, so it stays valid
  // after the local runner is gone.
  auto nftError = [](const std::string& stderrText) {
    FakeRunner runner;
    runner.failExit("nft x", 1, stderrText);
    return runner.run("nft", {"x"}, std::chrono::seconds(1)).error();
  };
  // Both flags are checked for each text. The first two rows are two wordings of "absent", one
  // from the kernel and one from nft's own lookup with its "did you mean" hint; both must be
  // recognised. The last four rows are real failures and must set neither flag.
  struct Case {
    std::string stderrText;
    bool notFound, exists;
  } cases[] = {
      {kNoSuchFile, true, false},
      {"Error: No such file or directory; did you mean set 'allowed_macs' in table inet 'zovadido'?\n", true, false},
      {"Error: Could not process rule: File exists\n", false, true},
      {"Error: Could not process rule: Device or resource busy\n", false, false},
      {"Error: Could not process rule: Cannot allocate memory\n", false, false},
      {"Error: Could not process rule: Too many open files\n", false, false},
      {"Error: syntax error, unexpected junk\n", false, false},
  };
  for (const auto& c : cases) {
    Error e = nftError(c.stderrText);
    EXPECT_EQ(nftNotFound(&e), c.notFound) << c.stderrText;
    EXPECT_EQ(nftExists(&e), c.exists) << c.stderrText;
  }
  // The words alone, from something other than nft's own output, prove nothing.
  Error spawn("nft [delete element]: fork/exec /usr/sbin/nft: No such file or directory");
  // The text holds the same words, "No such file or directory", but here it is the nft program
  // that was not found. Taking it for an absent element would report a client as removed when no
  // command had run.
  EXPECT_FALSE(nftNotFound(&spawn));
  // The edge cases answer false: a null pointer, which stands for no error, and a Result that
  // holds a value. The cast gives the bare null a type, so that the call picks the overload taking
  // a pointer.
  EXPECT_FALSE(nftNotFound(static_cast<const Error*>(nullptr)));
  EXPECT_FALSE(nftExists(Result<std::string>("fine")));
}

// With an address, the client goes into allowed_macs and then, as a pair, into allowed_clients;
// without one, into allowed_macs and then allowed_macs_noip. Removal runs the other way round. The
// anti-tethering rules match on allowed_macs and the accept rules on the other two sets, so with
// this order a client has no accept entry without also being under the TTL filter. Upper-case
// input comes out in lower case, as nft prints it.
TEST_F(FirewallTest, ClientsAreAdmittedAsTheirMACAndIPPair) {
  ASSERT_TRUE(fw.AllowClient(mac("AA:BB:CC:DD:EE:0F"), ipOrNone("10.0.0.23")).has_value());
  ASSERT_TRUE(fw.AllowClient(mac("AA:BB:CC:DD:EE:10"), ipOrNone("")).has_value());
  ASSERT_TRUE(fw.BlockClient(mac("AA:BB:CC:DD:EE:0F"), ipOrNone("10.0.0.23")).has_value());
  ASSERT_TRUE(fw.BlockClient(mac("AA:BB:CC:DD:EE:10"), ipOrNone("")).has_value());
  EXPECT_THAT(runner.lines(),
              ElementsAre("nft add element inet zovadido allowed_macs { aa:bb:cc:dd:ee:0f }",
                          "nft add element inet zovadido allowed_clients { aa:bb:cc:dd:ee:0f . 10.0.0.23 }",
                          "nft add element inet zovadido allowed_macs { aa:bb:cc:dd:ee:10 }",
                          "nft add element inet zovadido allowed_macs_noip { aa:bb:cc:dd:ee:10 }",
                          "nft delete element inet zovadido allowed_clients { aa:bb:cc:dd:ee:0f . 10.0.0.23 }",
                          "nft delete element inet zovadido allowed_macs { aa:bb:cc:dd:ee:0f }",
                          "nft delete element inet zovadido allowed_macs_noip { aa:bb:cc:dd:ee:10 }",
                          "nft delete element inet zovadido allowed_macs { aa:bb:cc:dd:ee:10 }"));
}

// Walks through the failure of each of the two commands behind AllowClient and BlockClient. The
// same nft answer can mean success for one direction and failure for the other, so add and delete
// are checked separately.
TEST_F(FirewallTest, AdmissionErrors) {
  const std::string macAdd = "nft add element inet zovadido allowed_macs { aa:bb:cc:dd:ee:01 }";
  const std::string pairAdd = "nft add element inet zovadido allowed_clients { aa:bb:cc:dd:ee:01 . 10.0.0.5 }";
  const std::string macDel = "nft delete element inet zovadido allowed_macs { aa:bb:cc:dd:ee:01 }";
  const std::string pairDel = "nft delete element inet zovadido allowed_clients { aa:bb:cc:dd:ee:01 . 10.0.0.5 }";

  // Removing what is not there is success.
  runner.failExit(macDel, 1, kNoSuchFile).failExit(pairDel, 1, kNoSuchFile);
  // Both deletes answer "No such file or directory" and the call still succeeds, so blocking a
  // client twice, or one that was never admitted, is not an error.
  EXPECT_TRUE(fw.BlockClient(mac("aa:bb:cc:dd:ee:01"), ipOrNone("10.0.0.5")).has_value());

  // A kernel error behind nft's "Could not process rule" is a failure, and the MAC stays until
  // the pair is gone.
  FakeRunner r2;
  // A new runner and manager for each scenario: a scripted answer keeps applying to its line once
  // given, and the recorded lines would otherwise mix with those of the step before.
  FirewallManager fw2("eth1", "eth0", "10.0.0.1", r2);
  r2.failExit(pairDel, 1, "Error: Could not process rule: Device or resource busy\n");
  auto blocked = fw2.BlockClient(mac("aa:bb:cc:dd:ee:01"), ipOrNone("10.0.0.5"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().message(), testing::StartsWith("block client ip 10.0.0.5: nft [delete element"));
  // Only the pair delete was tried. The MAC stays in allowed_macs, so the anti-tethering rules
  // still cover a client whose accept entry could not be removed.
  EXPECT_THAT(r2.lines(), ElementsAre(pairDel));
  FakeRunner r3;
  FirewallManager fw3("eth1", "eth0", "10.0.0.1", r3);
  // Here the pair delete succeeds by default and the MAC delete fails, so the error names the MAC
  // step instead of the address step.
  r3.failExit(macDel, 1, "Error: Could not process rule: Cannot allocate memory\n");
  auto macKept = fw3.BlockClient(mac("aa:bb:cc:dd:ee:01"), ipOrNone("10.0.0.5"));
  ASSERT_FALSE(macKept.has_value());
  EXPECT_THAT(macKept.error().message(), testing::StartsWith("block client mac aa:bb:cc:dd:ee:01: nft [delete"));

  FakeRunner r4;
  FirewallManager fw4("eth1", "eth0", "10.0.0.1", r4);
  r4.failExit(macAdd, 1, "Error: Could not process rule: Operation not permitted\n");
  auto refused = fw4.AllowClient(mac("aa:bb:cc:dd:ee:01"), ipOrNone("10.0.0.5"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), testing::StartsWith("allow client mac aa:bb:cc:dd:ee:01: nft [add element"));
  // Stopping after the failed MAC keeps the pair out of allowed_clients, where it would be
  // accepted without the TTL filter applying to it.
  EXPECT_THAT(r4.lines(), ElementsAre(macAdd)) << "the pair is not admitted after the MAC failed";

  // Already there is success; a missing set means the client was not admitted.
  FakeRunner r5;
  FirewallManager fw5("eth1", "eth0", "10.0.0.1", r5);
  r5.failExit(macAdd, 1, "Error: Could not process rule: File exists\n");
  // "File exists" on an add means the element is in the set already, so the call goes on to the
  // pair and succeeds. Admitting a client again is therefore harmless.
  EXPECT_TRUE(fw5.AllowClient(mac("aa:bb:cc:dd:ee:01"), ipOrNone("10.0.0.5")).has_value());
  FakeRunner r6;
  FirewallManager fw6("eth1", "eth0", "10.0.0.1", r6);
  // The counterpart to the delete case: on an add, "No such file or directory" means the set
  // itself is not there, so the client has no access and the caller must be told.
  r6.failExit(pairAdd, 1, "Error: Could not process rule: No such file or directory\n");
  EXPECT_THAT(fw6.AllowClient(mac("aa:bb:cc:dd:ee:01"), ipOrNone("10.0.0.5")).error().message(),
              testing::StartsWith("allow client ip 10.0.0.5: nft [add element"));
}

// The four sets are scripted with different contents, so a result filled from the wrong listing
// shows up. The pair listing breaks its elements over two lines, which the parser has to follow.
TEST_F(FirewallTest, ListAdmittedReadsEverySet) {
  runner.on("nft list set inet zovadido allowed_macs",
            "table inet zovadido {\n\tset allowed_macs {\n\t\ttype ether_addr\n"
            "\t\telements = { aa:bb:cc:dd:ee:01, aa:bb:cc:dd:ee:02 }\n\t}\n}\n")
      .on("nft list set inet zovadido allowed_clients",
          "table inet zovadido {\n\tset allowed_clients {\n\t\ttype ether_addr . ipv4_addr\n"
          "\t\telements = { aa:bb:cc:dd:ee:01 . 10.0.0.5,\n\t\t\t     aa:bb:cc:dd:ee:03 . 10.0.0.77 }\n\t}\n}\n")
      .on("nft list set inet zovadido allowed_macs_noip",
          "table inet zovadido {\n\tset allowed_macs_noip {\n\t\ttype ether_addr\n"
          "\t\telements = { aa:bb:cc:dd:ee:02 }\n\t}\n}\n")
      .on("nft list set inet zovadido allowed_ips",
          "table inet zovadido {\n\tset allowed_ips {\n\t\ttype ipv4_addr\n"
          "\t\telements = { 10.0.1.5, 10.0.1.6 }\n\t}\n}\n");
  auto sets = fw.ListAdmitted().value();
  // MACs come back as the text nft prints, while addresses are parsed values, which is why the
  // expectations below go through ip4().
  EXPECT_THAT(sets.macs, ElementsAre("aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"));
  EXPECT_THAT(sets.clients, ElementsAre(std::pair{std::string("aa:bb:cc:dd:ee:01"), ip4("10.0.0.5")},
                                        std::pair{std::string("aa:bb:cc:dd:ee:03"), ip4("10.0.0.77")}));
  EXPECT_THAT(sets.macsNoIP, ElementsAre("aa:bb:cc:dd:ee:02"));
  EXPECT_THAT(sets.addresses, ElementsAre(ip4("10.0.1.5"), ip4("10.0.1.6")));

  FakeRunner r2;
  FirewallManager fw2("eth1", "eth0", "10.0.0.1", r2);
  // The other three listings are unscripted and come back as empty text without an error, so the
  // failure can come from allowed_clients alone. One unreadable set fails the whole call, and the
  // caller does not get a partial picture.
  r2.failExit("nft list set inet zovadido allowed_clients", 1, kNoSuchFile);
  EXPECT_THAT(fw2.ListAdmitted().error().message(), testing::StartsWith("list allowed clients: nft [list set"));
}

// `nft list set inet zovadido allowed_macs` as nft 1.0.6 prints it.
const std::string kSetEmpty = "table inet zovadido {\n\tset allowed_macs {\n\t\ttype ether_addr\n\t}\n}\n";
// The whole list stands on one line, with braces around a single element. In the empty listing
// above there is no elements line at all.
const std::string kSetOne =
    "table inet zovadido {\n\tset allowed_macs {\n\t\ttype ether_addr\n"
    "\t\telements = { aa:bb:cc:dd:ee:01 }\n\t}\n}\n";
// The opening brace, the separators and the closing brace sit on different lines with tabs and
// spaces between them, so a parser that looked at the first line alone would find one MAC out of
// three.
const std::string kSetMany =
    "table inet zovadido {\n\tset allowed_macs {\n\t\ttype ether_addr\n"
    "\t\telements = { 02:00:00:00:00:0a,\n"
    "\t\t\t     aa:bb:cc:dd:ee:02,\n"
    "\t\t\t     ff:ff:ff:ff:ff:fe }\n\t}\n}\n";

// Reads the three listing shapes one after the other and then asks about single MACs against the
// last of them.
TEST_F(FirewallTest, ListAllowedMACsParsesEveryListingShape) {
  const std::string cmd = "nft list set inet zovadido allowed_macs";
  // Answers for the same line are used up in this order and the last one stays. The first three
  // ListAllowedMACs calls thus see the empty, single and long listing, and the IsAllowed calls
  // after them all read kSetMany.
  runner.on(cmd, kSetEmpty).on(cmd, kSetOne).on(cmd, kSetMany);
  // Kept in a variable so the test can tell an empty list from an error: a set without elements is
  // a success with nothing in it.
  auto empty = fw.ListAllowedMACs();
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
  EXPECT_THAT(fw.ListAllowedMACs().value(), ElementsAre("aa:bb:cc:dd:ee:01"));
  EXPECT_THAT(fw.ListAllowedMACs().value(), ElementsAre("02:00:00:00:00:0a", "aa:bb:cc:dd:ee:02", "ff:ff:ff:ff:ff:fe"));

  EXPECT_TRUE(fw.IsAllowed(mac("AA:BB:CC:DD:EE:02")).value());
  // The MAC is written with '-' here but compared in its normal form with ':', so either spelling
  // of the same address finds the element.
  EXPECT_TRUE(fw.IsAllowed(mac("aa-bb-cc-dd-ee-02")).value()) << "nft lists elements with ':'";
  EXPECT_FALSE(fw.IsAllowed(mac("aa:bb:cc:dd:ee:03")).value());

  FakeRunner failing;
  FirewallManager fw2("eth1", "eth0", "10.0.0.1", failing);
  failing.failExit(cmd, 1, kNoSuchFile);
  EXPECT_THAT(fw2.ListAllowedMACs().error().message(), testing::StartsWith("list allowed macs: nft [list set"));
  // The same failed listing carries a different prefix here: the error speaks of the MAC that was
  // asked about, not of the list.
  EXPECT_THAT(fw2.IsAllowed(mac("AA:BB:CC:DD:EE:02")).error().message(),
              testing::StartsWith("check allowed aa:bb:cc:dd:ee:02: nft [list set"));
}

// `nft -a list chain inet zovadido data_count` with counters for .1, .10 and .100.
const std::string kDataCount =
    "table inet zovadido {\n"
    "\tchain data_count { # handle 10\n"
    "\t\ttype filter hook forward priority filter - 3; policy accept;\n"
    "\t\tip saddr 10.0.0.1 counter packets 12 bytes 1000 # handle 11\n"
    "\t\tip daddr 10.0.0.1 counter packets 30 bytes 20000 # handle 12\n"
    "\t\tip saddr 10.0.0.10 counter packets 5 bytes 300 # handle 13\n"
    "\t\tip daddr 10.0.0.10 counter packets 7 bytes 4000 # handle 14\n"
    "\t\tip saddr 10.0.0.100 counter packets 1 bytes 50000 # handle 15\n"
    "\t\tip daddr 10.0.0.100 counter packets 1 bytes 600000 # handle 16\n"
    "\t\tip saddr 10.0.0.1 counter packets 1 bytes 7 # handle 17\n"
    "\t}\n}\n";

TEST_F(FirewallTest, DataCountersMatchWholeAddresses) {
  runner.on("nft -a list chain inet zovadido data_count", kDataCount);
  // Adds the two directions and the later duplicate rule: 1000 + 20000 + 7 = 21007. Bytes are
  // summed, not packets.
  EXPECT_EQ(fw.GetDataUsage(ip4("10.0.0.1")).value(), 21007);  // both pairs of rules count
  EXPECT_EQ(fw.GetDataUsage(ip4("10.0.0.10")).value(), 4300);
  EXPECT_EQ(fw.GetDataUsage(ip4("10.0.0.100")).value(), 650000);
  // An address without a rule reads as 0 and is not an error.
  EXPECT_EQ(fw.GetDataUsage(ip4("10.0.0.2")).value(), 0);

  // The readings above each recorded a listing, which must not appear in the comparison that
  // follows.
  runner.clearCalls();
  // Rules are removed by the handle found in the listing, one command each. Handles 11, 12 and 17
  // belong to the address, including the duplicate, while 13 to 16 belong to the longer addresses
  // and stay.
  ASSERT_TRUE(fw.RemoveDataCounter(ip4("10.0.0.1")).has_value());
  EXPECT_THAT(runner.lines(), ElementsAre("nft -a list chain inet zovadido data_count",
                                          "nft delete rule inet zovadido data_count handle 11",
                                          "nft delete rule inet zovadido data_count handle 12",
                                          "nft delete rule inet zovadido data_count handle 17"));

  runner.clearCalls();
  // Two rules are needed, since one matches traffic from the client and the other traffic to it.
  // GetDataUsage adds the two together again.
  ASSERT_TRUE(fw.AddDataCounter(ip4("10.0.0.7")).has_value());
  EXPECT_THAT(runner.lines(), ElementsAre("nft add rule inet zovadido data_count ip saddr 10.0.0.7 counter",
                                          "nft add rule inet zovadido data_count ip daddr 10.0.0.7 counter"));
}

// The bulk reading must agree with the single readings, address by address, while using one
// listing for all of them. The two extra rules stand after the closing braces of kDataCount and
// still have to be counted, so the text is read rule by rule and not by its nesting.
TEST_F(FirewallTest, AllDataUsageFromOneListingMatchesPerAddressReadings) {
  // A rule naming two addresses counts for both, but only once for an address named twice.
  runner.on("nft -a list chain inet zovadido data_count",
            kDataCount + "\t\tip saddr 10.0.0.10 ip daddr 10.0.0.10 counter packets 1 bytes 5 # handle 18\n"
                         "\t\tip saddr 10.0.0.20 ip daddr 10.0.0.21 counter packets 1 bytes 9 # handle 19\n");
  auto all = fw.GetAllDataUsage();
  ASSERT_TRUE(all.has_value());
  // Checked before the loop below, because each GetDataUsage call in it runs the same listing
  // again and would raise the count.
  EXPECT_EQ(runner.count("nft -a list chain inet zovadido data_count"), 1u);
  // The addresses .1, .10, .100, .20 and .21. The rule naming both .20 and .21 gives each of them
  // its 9 bytes.
  EXPECT_EQ(all->size(), 5u);
  for (const char* ip : {"10.0.0.1", "10.0.0.10", "10.0.0.100", "10.0.0.20", "10.0.0.21", "10.0.0.2"}) {
    auto it = all->find(ip4(ip));
    EXPECT_EQ(it == all->end() ? 0 : it->second, fw.GetDataUsage(ip4(ip)).value()) << ip;
  }
  EXPECT_EQ(all->at(ip4("10.0.0.10")), 4305);
}

// A chain that cannot be listed is an error for the readings, because a 0 would look like a client
// without traffic. For removal the absent chain means there is no counter left to delete.
TEST(FirewallDataCounters, FailedListing) {
  FakeRunner runner;
  FirewallManager fw("eth1", "eth0", "10.0.0.1", runner);
  runner.failExit("nft -a list chain inet zovadido data_count", 1, kNoSuchFile);
  auto usage = fw.GetDataUsage(ip4("10.0.0.1"));
  ASSERT_FALSE(usage.has_value());
  EXPECT_FALSE(fw.GetAllDataUsage().has_value());
  // The runner's text comes through without a prefix of its own, unlike in the client and
  // address-list calls.
  EXPECT_THAT(usage.error().message(), testing::StartsWith("nft [-a list chain inet zovadido data_count]"));
  EXPECT_TRUE(fw.RemoveDataCounter(ip4("10.0.0.1")).has_value());
  EXPECT_EQ(runner.count("nft delete rule inet zovadido data_count handle 11"), 0u);
}

// Walled garden and blocked site entries are given as text and reach nft in the same notation, be
// it an address, a block or a range. Each error names the operation and the entry.
TEST_F(FirewallTest, AddressListsReportEveryFailure) {
  ASSERT_TRUE(fw.AddWalledGardenIP("1.2.3.0/24").has_value());
  ASSERT_TRUE(fw.AddBlockedDomainIP("5.5.5.5-5.5.5.9").has_value());
  EXPECT_THAT(runner.lines(), ElementsAre("nft add element inet zovadido walled_garden { 1.2.3.0/24 }",
                                          "nft add element inet zovadido blocked_sites { 5.5.5.5-5.5.5.9 }"));
  runner.failExit("nft delete element inet zovadido walled_garden { 9.9.9.9 }", 1, "Error: element does not exist\n");
  auto r = fw.RemoveWalledGardenIP("9.9.9.9");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(),
              testing::StartsWith("remove walled garden ip 9.9.9.9: nft [delete element inet zovadido walled_garden"));
  // The answer that BlockClient accepts as "already gone" is reported as a failure here, so these
  // calls tell the caller when the entry was not in the set.
  runner.failExit("nft delete element inet zovadido blocked_sites { 9.9.9.9 }", 1, kNoSuchFile);
  EXPECT_THAT(fw.RemoveBlockedDomainIP("9.9.9.9").error().message(),
              testing::StartsWith("remove blocked site ip 9.9.9.9: "));
}

// The first command fails, yet the second must still run: entries with the client as source and
// entries with it as destination are deleted independently. The method returns nothing, so a
// client without open connections causes no error for the caller.
TEST_F(FirewallTest, FlushConntrackDeletesBothDirections) {
  runner.failExit("conntrack -D -s 10.0.0.5", 1, "0 flow entries have been deleted.\n");
  fw.FlushConntrack(ip4("10.0.0.5"));
  EXPECT_THAT(runner.lines(), ElementsAre("conntrack -D -s 10.0.0.5", "conntrack -D -d 10.0.0.5"));
}

// Outside values go into texts that nft parses, so a rejected one must run no command at all.
// Client, counter, PPPoE, VLAN-gateway and speed-test addresses arrive as parsed values; their
// bad texts are refused by the parsers (address_test). Text edges and interface names are here.
TEST_F(FirewallTest, RejectsInputThatCouldChangeTheCommand) {
  // Each case holds a closure that calls one operation on the fixture's manager, so operations
  // with different parameters fit into one table.
  struct Case {
    std::string name;
    std::function<Result<>()> call;
    std::string error;  // "" for operations that only log
  };
  // The first text begins with a valid address and then closes the brace, so the check must cover
  // the whole string and not just its start. The newline case expects the raw character in the
  // prefix and an escaped one inside the quotes. Of the interface names, one has 16 characters
  // where 15 is the limit, and "-f" could be read by nft as an option.
  const std::vector<Case> cases = {
      {"walled garden injection", [&] { return fw.AddWalledGardenIP("1.1.1.1 }; delete table inet zovadido; {"); },
       "add walled garden ip 1.1.1.1 }; delete table inet zovadido; {: invalid IPv4 address or range "
       "\"1.1.1.1 }; delete table inet zovadido; {\""},
      {"walled garden name", [&] { return fw.RemoveWalledGardenIP("example.com"); },
       "remove walled garden ip example.com: invalid IPv4 address or range \"example.com\""},
      {"blocked site bad prefix", [&] { return fw.AddBlockedDomainIP("1.2.3.0/33"); },
       "add blocked site ip 1.2.3.0/33: invalid IPv4 address or range \"1.2.3.0/33\""},
      {"blocked site newline", [&] { return fw.RemoveBlockedDomainIP("1.2.3.4\n"); },
       "remove blocked site ip 1.2.3.4\n: invalid IPv4 address or range \"1.2.3.4\\n\""},
      {"dmz host", [&] { return fw.SetDMZ("10.0.0.5 accept"); },
       "set DMZ to 10.0.0.5 accept: invalid IPv4 address \"10.0.0.5 accept\""},
      {"vlan interface", [&] { return fw.AddVLANRules("eth0 accept;", ip4("10.1.0.1")); }, ""},
      {"vlan interface too long", [&] { return fw.AddVLANRules("a23456789012345x", ip4("10.1.0.1")); }, ""},
      {"wan interface quote", [&] { return fw.AddWANInterface("eth0\" }"); }, ""},
      {"wan interface option", [&] { return fw.RemoveWANInterface("-f"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner.clearCalls();
    auto r = c.call();
    if (c.error.empty()) {
      // These operations answer with success although nothing was done; the warning in the log is
      // the only trace of the refusal. A caller cannot rely on the return value to learn of a bad
      // interface name.
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_THAT(runner.lines(), IsEmpty());
  }
  EXPECT_TRUE(logs.has("WARN", "firewall: ignoring invalid input"));

  // A bad DMZ request ran nothing, so the current DMZ stays; each server is one element.
  runner.clearCalls();
  // The set is emptied first and then filled with one command per server. A single address is
  // written without a prefix length and a block with one.
  ASSERT_TRUE(fw.UpdateSpeedTestServers(ranges({"1.1.1.1", "3.3.3.0/24"})).has_value());
  EXPECT_THAT(runner.lines(), ElementsAre("nft flush set inet zovadido speedtest_servers",
                                          "nft add element inet zovadido speedtest_servers { 1.1.1.1 }",
                                          "nft add element inet zovadido speedtest_servers { 3.3.3.0/24 }"));
}

TEST(FirewallInit, RejectsBadInterfacesAndGateway) {
  for (auto [lan, wan, gw, error] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"eth1 accept", "eth0", "10.0.0.1", "invalid LAN interface \"eth1 accept\""},
           {"eth1", "", "10.0.0.1", "invalid WAN interface \"\""},
           {"eth1", "eth0", "10.0.0.1/24", "invalid gateway address \"10.0.0.1/24\""}}) {
    FakeRunner runner;
    FirewallManager fw(lan, wan, gw, runner);
    auto r = fw.Init();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), error);
    EXPECT_THAT(runner.lines(), IsEmpty());
  }
}

TEST(FirewallInput, Checks) {
  // The last name has 15 characters, the longest that Linux allows for an interface. Dots, dashes
  // and underscores inside a name are fine.
  for (std::string ok : {"eth0", "eth0.10", "br-lan", "pppoe-wan", "wlan0_1", "a23456789012345"})
    EXPECT_TRUE(isInterfaceName(ok)) << ok;
  // Refused are an empty name, a leading dash, blanks, quotes, a semicolon, a slash, and a name of
  // 16 characters. The wildcard ppp* appears in the manager's own rules but is not accepted as a
  // name from outside.
  for (std::string bad : {"", "-eth0", "eth 0", "eth0\"", "eth0;", "ppp*", "a23456789012345x", "eth0/1"})
    EXPECT_FALSE(isInterfaceName(bad)) << bad;
  // Letters and digits stay as they are. In the cases below, any other byte turns into '_' and its
  // two hex digits: '.' is 2e, '_' is 5f, a blank is 20 and a quote is 22. It works byte by byte,
  // so the two UTF-8 bytes of 'é' give _c3_a9. Without the rule for '_', the users "a.b" and
  // "a_2eb" would share one counter.
  EXPECT_EQ(nftName("ann"), "ann");
  EXPECT_EQ(nftName("a.b"), "a_2eb");
  EXPECT_EQ(nftName("a_2eb"), "a_5f2eb") << "'_' is escaped too, so the encoding stays one-to-one";
  EXPECT_EQ(nftName("José \"x\""), "Jos_c3_a9_20_22x_22");
}

// `nft -a list chain inet zovadido forward` after Init, with anti-tethering, DMZ and jump.
const std::string kForward =
    "table inet zovadido {\n"
    "\tchain forward { # handle 6\n"
    "\t\ttype filter hook forward priority filter - 2; policy drop;\n"
    "\t\tiifname @wan_interfaces ip daddr 10.0.0.10 accept comment \"dmz\" # handle 42\n"
    "\t\tjump speedtest_monitor # handle 63\n"
    "\t\tiifname \"ppp*\" oifname @wan_interfaces accept # handle 29\n"
    "\t\tct state established,related accept # handle 7\n"
    "\t\tiifname @wan_interfaces drop # handle 8\n"
    "\t\tip daddr @blocked_sites oifname @wan_interfaces drop # handle 9\n"
    "\t\tip daddr @walled_garden oifname @wan_interfaces accept # handle 10\n"
    "\t\tether saddr @allowed_macs oifname @wan_interfaces ip ttl != { 63, 127 } counter packets 4 bytes 336 drop "
    "comment \"anti-hotspot: block tethered devices\" # handle 11\n"
    "\t\tether saddr @allowed_macs oifname @wan_interfaces ip6 hoplimit != { 63, 127 } counter packets 0 bytes 0 drop "
    "comment \"anti-hotspot: block tethered devices\" # handle 12\n"
    "\t\treject with icmpv6 admin-prohibited # handle 17\n"
    "\t\tether saddr . ip saddr @allowed_clients oifname @wan_interfaces accept # handle 13\n"
    "\t\tether saddr @allowed_macs_noip oifname @wan_interfaces accept # handle 18\n"
    "\t\tiifname \"ppp*\" ip saddr @allowed_ips oifname @wan_interfaces accept # handle 14\n"
    "\t\toifname @wan_interfaces reject # handle 15\n"
    "\t\taccept # handle 16\n"
    "\t}\n}\n";
// A listing without the line that contains `needle`.
std::string withoutLine(std::string s, std::string_view needle) {
  // Finds the start of the line as the position after the newline before the needle. When the
  // needle is in the first line, rfind gives npos and adding 1 wraps to 0, the start of the text.
  std::size_t at = s.rfind('\n', s.find(needle)) + 1;
  // Removes the line together with its newline. When the needle does not occur and the listing
  // ends in a newline, the start is already the end of the text, so nothing is erased.
  return s.erase(at, s.find('\n', at) + 1 - at);
}
// The state between the two halves of a replacement: handles 11 and 12 are gone and the rest is
// unchanged. It is built from kForward and must stay below it, since globals in one source file
// are initialised from top to bottom.
const std::string kForwardNoAntiHotspot = withoutLine(withoutLine(kForward, "ip ttl"), "ip6 hoplimit");

// Switching the filter on while it runs first deletes the old rules by handle and then inserts new
// ones at a fixed place. That place matters: the refusal rejects IPv6 traffic, so a hop limit rule
// behind it would never see a packet.
TEST_F(FirewallTest, AntiHotspotOnReplacesBothRulesBeforeTheIPv6Refusal) {
  const std::string list = "nft -a list chain inet zovadido forward";
  const std::string insert = "nft insert rule inet zovadido forward position ";
  const std::string v4 = " ether saddr @allowed_macs oifname @wan_interfaces ip ttl != { 63, 127 } counter drop comment "
                         "\"anti-hotspot: block tethered devices\"";
  const std::string v6 = " ether saddr @allowed_macs oifname @wan_interfaces ip6 hoplimit != { 63, 127 } counter drop "
                         "comment \"anti-hotspot: block tethered devices\"";
  // The first listing still holds the old rules and the second does not, just as nft would answer
  // before and after the deletes. The manager lists again before it looks for the place to insert.
  runner.on(list, kForward).on(list, kForwardNoAntiHotspot);
  // Starts from off, so that IsAntiHotspot() returning true below shows that ApplyAntiHotspot
  // changed the stored choice too.
  fw.SetAntiHotspot(false);
  ASSERT_TRUE(fw.ApplyAntiHotspot(true).has_value());
  EXPECT_TRUE(fw.IsAntiHotspot());
  // Both inserts use position 17, the handle of the refusal. nft inserts before the named rule, so
  // the IPv4 rule goes in first, the IPv6 rule lands between it and the refusal, and the order is
  // the same as after Init.
  EXPECT_THAT(runner.lines(),
              ElementsAre(list, "nft delete rule inet zovadido forward handle 11",
                          "nft delete rule inet zovadido forward handle 12", list, insert + "17" + v4,
                          insert + "17" + v6));
  EXPECT_TRUE(logs.has("INFO", "firewall: anti-hotspot enabled"));

  // A ruleset without the refusal: before the admitted-client accept rule.
  FakeRunner r2;
  FirewallManager fw2("eth1", "eth0", "10.0.0.1", r2);
  // Without the rule at handle 17 the next anchor is the allowed_clients rule at handle 13, which
  // would otherwise accept tethered traffic before the filter saw it. One scripted answer serves
  // both listings.
  r2.on(list, withoutLine(kForwardNoAntiHotspot, "admin-prohibited"));
  ASSERT_TRUE(fw2.ApplyAntiHotspot(true).has_value());
  EXPECT_THAT(r2.lines(), ElementsAre(list, list, insert + "13" + v4, insert + "13" + v6));
}

// Covers switching off when there is nothing to remove, a listing that fails, and an insert that
// fails.
TEST_F(FirewallTest, AntiHotspotOffAndFailures) {
  const std::string list = "nft -a list chain inet zovadido forward";
  runner.on(list, kForwardNoAntiHotspot);
  ASSERT_TRUE(fw.ApplyAntiHotspot(false).has_value());
  EXPECT_FALSE(fw.IsAntiHotspot());
  EXPECT_THAT(runner.lines(), ElementsAre(list)) << "nothing to delete";
  EXPECT_TRUE(logs.has("INFO", "firewall: anti-hotspot disabled"));

  FakeRunner r2;
  FirewallManager fw2("eth1", "eth0", "10.0.0.1", r2);
  r2.failExit(list, 1, kNoSuchFile);
  auto r = fw2.ApplyAntiHotspot(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), testing::StartsWith("list forward chain: nft [-a list chain"));
  EXPECT_TRUE(fw2.IsAntiHotspot()) << "the choice is kept for the next Init";

  FakeRunner r3;
  FirewallManager fw3("eth1", "eth0", "10.0.0.1", r3);
  r3.on(list, kForwardNoAntiHotspot);
  // Scripted lines are looked up first and the handler gets the rest. It fails whatever begins as
  // a rule insert, so the test need not spell out the long rule text; returning nullopt leaves
  // other commands to succeed.
  r3.onAny([](const FakeRunner::Call& c) -> std::optional<Result<std::string>> {
    if (c.line().starts_with("nft insert rule")) return zz::fail("Error: boom");
    return std::nullopt;
  });
  EXPECT_EQ(fw3.ApplyAntiHotspot(true).error().message(), "insert anti-hotspot rule: Error: boom");
}

// `nft -a list chain inet zovadido prerouting` with a DMZ and portal rules of VLANs eth0.1, eth0.10
// and one whose interface is called "dmz".
const std::string kPrerouting =
    "table inet zovadido {\n"
    "\tchain prerouting { # handle 17\n"
    "\t\ttype nat hook prerouting priority dstnat; policy accept;\n"
    "\t\tiifname \"eth1\" ether saddr @allowed_macs accept # handle 18\n"
    "\t\tiifname \"eth0.1\" ether saddr @allowed_macs accept comment \"vlan:eth0.1\" # handle 23\n"
    "\t\tiifname \"eth0.1\" tcp dport 443 dnat ip to 10.1.0.1:80 comment \"vlan:eth0.1\" # handle 24\n"
    "\t\tiifname \"eth0.10\" ether saddr @allowed_macs accept comment \"vlan:eth0.10\" # handle 25\n"
    "\t\tiifname \"eth0.10\" tcp dport 443 dnat ip to 10.10.0.1:80 comment \"vlan:eth0.10\" # handle 26\n"
    "\t\tiifname \"dmz\" ether saddr @allowed_macs accept comment \"vlan:dmz\" # handle 27\n"
    "\t\tiifname @wan_interfaces dnat ip to 10.0.0.10 comment \"dmz\" # handle 28\n"
    "\t}\n}\n";

// Both old rules are removed before either new one is added, so two DMZ hosts are never active
// together. Rules are recognised by the comment "dmz" as a whole: handle 27 has an interface
// called dmz and the comment "vlan:dmz", and it stays. The forward rule is inserted at the head of
// the chain, because an added one would come after the rule that drops traffic from the WAN.
TEST_F(FirewallTest, SetDMZReplacesTheOldRules) {
  runner.on("nft -a list chain inet zovadido prerouting", kPrerouting)
      .on("nft -a list chain inet zovadido forward", kForward);
  ASSERT_TRUE(fw.SetDMZ("10.0.0.20").has_value());
  EXPECT_THAT(runner.lines(),
              ElementsAre("nft -a list chain inet zovadido prerouting",
                          "nft delete rule inet zovadido prerouting handle 28",
                          "nft -a list chain inet zovadido forward", "nft delete rule inet zovadido forward handle 42",
                          "nft add rule inet zovadido prerouting iifname @wan_interfaces dnat ip to 10.0.0.20 comment "
                          "\"dmz\"",
                          "nft insert rule inet zovadido forward iifname @wan_interfaces ip daddr 10.0.0.20 accept "
                          "comment \"dmz\""));
  EXPECT_TRUE(logs.has("INFO", "firewall: DMZ set"));
}

// Clearing tolerates listings that fail because the table is absent, whereas setting reports a
// failure of either new rule.
TEST_F(FirewallTest, DMZFailures) {
  // No DMZ yet and no table: clearing still succeeds.
  runner.failExit("nft -a list chain inet zovadido prerouting", 1, kNoSuchFile)
      .failExit("nft -a list chain inet zovadido forward", 1, kNoSuchFile);
  EXPECT_TRUE(fw.ClearDMZ().has_value());
  EXPECT_TRUE(logs.has("INFO", "firewall: DMZ cleared"));

  runner.failExit("nft add rule inet zovadido prerouting iifname @wan_interfaces dnat ip to 10.0.0.20 comment \"dmz\"",
                  1, kNoSuchFile);
  // The listings still fail as scripted above and are passed over; the error comes from the first
  // command that adds something.
  EXPECT_THAT(fw.SetDMZ("10.0.0.20").error().message(), testing::StartsWith("set DMZ to 10.0.0.20: nft [add rule"));
  runner.on("nft add rule inet zovadido prerouting iifname @wan_interfaces dnat ip to 10.0.0.21 comment \"dmz\"", "");
  runner.failExit("nft insert rule inet zovadido forward iifname @wan_interfaces ip daddr 10.0.0.21 accept comment \"dmz\"",
                  1);
  // The two new rules have different prefixes, so the message tells whether the address
  // translation or the forward rule was refused.
  EXPECT_THAT(fw.SetDMZ("10.0.0.21").error().message(), testing::StartsWith("set DMZ forward to 10.0.0.21: nft"));
}

// A VLAN gets the same eight portal rules as the LAN in kInitLines, in the same order, with its
// own interface and gateway. The accepts stand before the redirects, otherwise admitted clients
// would be sent to the portal as well.
TEST_F(FirewallTest, VLANRules) {
  ASSERT_TRUE(fw.AddVLANRules("eth0.1", ip4("10.1.0.1")).has_value());
  const std::string p = "nft add rule inet zovadido prerouting iifname eth0.1 ";
  // The tag is what RemoveVLANRules goes by later. It is compared as a whole, as "vlan:eth0.1" is
  // also the beginning of "vlan:eth0.10".
  const std::string c = " comment \"vlan:eth0.1\"";
  EXPECT_THAT(runner.lines(),
              ElementsAre(p + "ether saddr . ip saddr @allowed_clients accept" + c,
                          p + "ether saddr @allowed_macs_noip accept" + c,
                          p + "ip daddr @walled_garden accept" + c, p + "ip daddr 10.1.0.1 accept" + c,
                          p + "udp dport 53 dnat ip to 10.1.0.1:53" + c, p + "tcp dport 53 dnat ip to 10.1.0.1:53" + c,
                          p + "tcp dport 80 dnat ip to 10.1.0.1:80" + c, p + "tcp dport 443 dnat ip to 10.1.0.1:80" + c));

  // Removing eth0.1 keeps the rules of eth0.10.
  runner.clearCalls();
  runner.on("nft -a list chain inet zovadido prerouting", kPrerouting);
  ASSERT_TRUE(fw.RemoveVLANRules("eth0.1").has_value());
  // Only handles 23 and 24 carry the exact tag. The portal rules of the LAN at handle 18 have no
  // tag and cannot be hit by a VLAN removal.
  EXPECT_THAT(runner.lines(), ElementsAre("nft -a list chain inet zovadido prerouting",
                                          "nft delete rule inet zovadido prerouting handle 23",
                                          "nft delete rule inet zovadido prerouting handle 24"));
  EXPECT_TRUE(logs.has("INFO", "firewall: removed VLAN rules"));
}

// `nft --handle list chain inet zovadido postrouting` with the start-up rules and three pools.
const std::string kPostrouting =
    "table inet zovadido {\n"
    "\tchain postrouting { # handle 18\n"
    "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
    "\t\toifname @wan_interfaces masquerade # handle 19\n"
    "\t\toifname @wan_interfaces ip saddr 10.0.1.0/24 masquerade # handle 20\n"
    "\t\toifname @wan_interfaces ip saddr 10.0.1.0/24 masquerade comment \"zovadido: pppoe NAT 10.0.1.0/24\" # "
    "handle 21\n"
    "\t\toifname @wan_interfaces ip saddr 10.0.10.0/24 masquerade comment \"zovadido: pppoe NAT 10.0.10.0/24\" # "
    "handle 22\n"
    "\t\toifname @wan_interfaces ip saddr 110.0.1.0/24 masquerade comment \"zovadido: pppoe NAT 110.0.1.0/24\" # "
    "handle 23\n"
    "\t}\n}\n";

TEST_F(FirewallTest, PPPoESubnets) {
  ASSERT_TRUE(fw.AddPPPoESubnet(subnet("10.0.10.0/24")).has_value());
  EXPECT_THAT(runner.lines(), ElementsAre("nft add rule inet zovadido postrouting oifname @wan_interfaces ip saddr "
                                          "10.0.10.0/24 masquerade comment \"zovadido: pppoe NAT 10.0.10.0/24\""));
  runner.clearCalls();
  runner.on("nft --handle list chain inet zovadido postrouting", kPostrouting);
  ASSERT_TRUE(fw.RemovePPPoESubnet(subnet("10.0.1.0/24")).has_value());
  // The pool's rule and the start-up rule go; 10.0.10.0/24 and 110.0.1.0/24 stay.
  EXPECT_THAT(runner.lines(), ElementsAre("nft --handle list chain inet zovadido postrouting",
                                          "nft delete rule inet zovadido postrouting handle 20",
                                          "nft delete rule inet zovadido postrouting handle 21"));
}

// PPPoE subscribers are admitted by address in allowed_ips, and removing one that is not there
// counts as success. Interfaces added later are written in quotes, unlike the bare eth0 that Init
// puts into the same set.
TEST_F(FirewallTest, PPPoEClientsAndWANInterfaces) {
  runner.failExit("nft delete element inet zovadido allowed_ips { 10.0.1.5 }", 1, kNoSuchFile);
  EXPECT_TRUE(fw.AllowPPPoEClient(ip4("10.0.1.5")).has_value());
  EXPECT_TRUE(fw.BlockPPPoEClient(ip4("10.0.1.5")).has_value());
  EXPECT_TRUE(fw.AddWANInterface("pppoe-wan").has_value());
  EXPECT_TRUE(fw.RemoveWANInterface("pppoe-wan").has_value());
  EXPECT_THAT(runner.lines(), ElementsAre("nft add element inet zovadido allowed_ips { 10.0.1.5 }",
                                          "nft delete element inet zovadido allowed_ips { 10.0.1.5 }",
                                          "nft add element inet zovadido wan_interfaces { \"pppoe-wan\" }",
                                          "nft delete element inet zovadido wan_interfaces { \"pppoe-wan\" }"));

  // A subscriber that could not be admitted hears so (the set gone, the kernel out of memory).
  runner.failExit("nft add element inet zovadido allowed_ips { 10.0.1.6 }", 1,
                  "Error: Could not process rule: No such file or directory\n");
  auto r = fw.AllowPPPoEClient(ip4("10.0.1.6"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("allow PPPoE client 10.0.1.6: nft [add element"));
}

// `nft -a list chain inet zovadido speedtest_monitor` with subscribers ann and anne.
const std::string kMonitor =
    "table inet zovadido {\n"
    "\tchain speedtest_monitor { # handle 31\n"
    "\t\tip saddr 10.0.1.5 ip daddr @speedtest_servers counter name \"speedtest_ann\" comment \"st:ann\" # handle 34\n"
    "\t\tip daddr 10.0.1.5 ip saddr @speedtest_servers counter name \"speedtest_ann\" comment \"st:ann\" # handle 35\n"
    "\t\tip saddr 10.0.1.6 ip daddr @speedtest_servers counter name \"speedtest_anne\" comment \"st:anne\" # handle 37\n"
    "\t\tip daddr 10.0.1.6 ip saddr @speedtest_servers counter name \"speedtest_anne\" comment \"st:anne\" # handle 38\n"
    "\t}\n}\n";

// The set has to exist before the monitor rules can name it, and the chain before the jump to it.
// The forward listing is unscripted and comes back empty, after which the jump is inserted. The
// user name "a.b" appears as a_2eb in the counter name and in the comment, so nft sees no
// character it would treat specially.
TEST_F(FirewallTest, SpeedTestSetUpAndCounters) {
  ASSERT_TRUE(fw.InitSpeedTestSet(ranges({"1.1.1.1", "2.2.2.0/24"})).has_value());
  ASSERT_TRUE(fw.AddSpeedTestCounter("a.b", ip4("10.0.1.7")).has_value());
  EXPECT_THAT(runner.lines(),
              ElementsAre("nft add set inet zovadido speedtest_servers { type ipv4_addr; flags interval; }",
                          "nft add element inet zovadido speedtest_servers { 1.1.1.1 }",
                          "nft add element inet zovadido speedtest_servers { 2.2.2.0/24 }",
                          "nft add chain inet zovadido speedtest_monitor",
                          "nft -a list chain inet zovadido forward",
                          "nft insert rule inet zovadido forward jump speedtest_monitor",
                          "nft add counter inet zovadido speedtest_a_2eb",
                          "nft add rule inet zovadido speedtest_monitor ip saddr 10.0.1.7 ip daddr @speedtest_servers "
                          "counter name speedtest_a_2eb comment \"st:a_2eb\"",
                          "nft add rule inet zovadido speedtest_monitor ip daddr 10.0.1.7 ip saddr @speedtest_servers "
                          "counter name speedtest_a_2eb comment \"st:a_2eb\""));

  // Each row fails one step and expects that step's own prefix. A failed listing of the forward
  // chain is an error here, while ClearDMZ passes over the same answer.
  for (auto [failing, message] : std::vector<std::pair<std::string, std::string>>{
           {"nft add set inet zovadido speedtest_servers { type ipv4_addr; flags interval; }",
            "create speedtest_servers set"},
           {"nft add chain inet zovadido speedtest_monitor", "create speedtest_monitor chain"},
           {"nft -a list chain inet zovadido forward", "list forward chain"},
           {"nft insert rule inet zovadido forward jump speedtest_monitor", "add speedtest_monitor jump"}}) {
    FakeRunner r;
    FirewallManager f("eth1", "eth0", "10.0.0.1", r);
    r.failExit(failing, 1, kNoSuchFile);
    // An empty server list keeps the element commands out of the run, so the failing step is the
    // one scripted above.
    EXPECT_THAT(f.InitSpeedTestSet({}).error().message(), testing::StartsWith(message + ": nft ["));
  }
}

// "ann" is the beginning of "anne", so the comment must match completely: handles 34 and 35 go, 37
// and 38 stay. The rules are deleted before the counter, because nft refuses to delete a counter
// that a rule still uses.
TEST_F(FirewallTest, RemoveSpeedTestCounterKeepsOtherUsers) {
  runner.on("nft -a list chain inet zovadido speedtest_monitor", kMonitor);
  ASSERT_TRUE(fw.RemoveSpeedTestCounter("ann").has_value());
  EXPECT_THAT(runner.lines(), ElementsAre("nft -a list chain inet zovadido speedtest_monitor",
                                          "nft delete rule inet zovadido speedtest_monitor handle 34",
                                          "nft delete rule inet zovadido speedtest_monitor handle 35",
                                          "nft delete counter inet zovadido speedtest_ann"));
  // The counter goes even when the chain cannot be listed.
  FakeRunner r2;
  FirewallManager fw2("eth1", "eth0", "10.0.0.1", r2);
  r2.failExit("nft -a list chain inet zovadido speedtest_monitor", 1, kNoSuchFile);
  ASSERT_TRUE(fw2.RemoveSpeedTestCounter("ann").has_value());
  EXPECT_THAT(r2.lines(), ElementsAre("nft -a list chain inet zovadido speedtest_monitor",
                                      "nft delete counter inet zovadido speedtest_ann"));
}

// Four readings of the same counter use the scripted answers in order: zero, the largest 64-bit
// value, a number beyond it, and a text without a counter.
TEST_F(FirewallTest, ReadSpeedTestCounter) {
  const std::string cmd = "nft list counter inet zovadido speedtest_ann";
  runner.on(cmd, "table inet zovadido {\n\tcounter speedtest_ann {\n\t\tpackets 0 bytes 0\n\t}\n}\n")
      .on(cmd, "table inet zovadido {\n\tcounter speedtest_ann {\n\t\tpackets 812 bytes 18446744073709551615\n\t}\n}\n")
      .on(cmd, "table inet zovadido {\n\tcounter speedtest_ann {\n\t\tpackets 1 bytes 99999999999999999999\n\t}\n}\n")
      .on(cmd, "no counter here\n");
  EXPECT_EQ(fw.ReadSpeedTestCounter("ann").value(), 0u);
  // 18446744073709551615 is 2^64 - 1, so the value must be held unsigned; a signed 64-bit number
  // could not represent it.
  EXPECT_EQ(fw.ReadSpeedTestCounter("ann").value(), 18446744073709551615u);
  EXPECT_EQ(fw.ReadSpeedTestCounter("ann").value(), 0u) << "too large to parse";
  // Output without a byte count reads as 0 as well. Only a failed command gives an error, as the
  // next lines show for a counter that does not exist.
  EXPECT_EQ(fw.ReadSpeedTestCounter("ann").value(), 0u);

  runner.failExit("nft list counter inet zovadido speedtest_bob", 1, kNoSuchFile);
  auto missing = fw.ReadSpeedTestCounter("bob");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), testing::StartsWith("nft [list counter inet zovadido speedtest_bob]"));
  runner.failExit("nft reset counter inet zovadido speedtest_bob", 1, kNoSuchFile);
  EXPECT_THAT(fw.ResetSpeedTestCounter("bob").error().message(), testing::StartsWith("nft [reset counter"));
}

// Takes things down against the direction of their references: the jump at handle 63 goes first,
// then the chain's rules and the chain, then the set those rules named. nft refuses to delete a
// chain or set that is still in use, so another order would leave objects behind.
TEST_F(FirewallTest, CleanupSpeedTestRemovesTheJumpAndObjects) {
  runner.on("nft -a list chain inet zovadido forward", kForward);
  fw.CleanupSpeedTest();
  EXPECT_THAT(runner.lines(), ElementsAre("nft -a list chain inet zovadido forward",
                                          "nft delete rule inet zovadido forward handle 63",
                                          "nft flush chain inet zovadido speedtest_monitor",
                                          "nft delete chain inet zovadido speedtest_monitor",
                                          "nft flush set inet zovadido speedtest_servers",
                                          "nft delete set inet zovadido speedtest_servers"));
}

}  // namespace
}  // namespace zz::traffic
