/*
 * Runs BandwidthManager against a FakeRunner that records each tc and ip command instead of
 * executing it, and compares the recorded lines with the expected text, order included. The
 * helpers at the top build that text for the two trees and for single clients, and Shaper bundles
 * a runner with a manager. Download is shaped on eth1, upload on the IFB device ifb0. Errors in
 * the download part are returned to the caller, while errors in the upload part are logged and
 * shaping goes on without it.
 */
#include "traffic/bandwidth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "fakes/addresses.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::traffic {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using test::ip4;
using test::mac;

const std::string kA = "AA:BB:CC:00:00:01";
const std::string kB = "AA:BB:CC:00:00:02";
const std::string kC = "AA:BB:CC:00:00:03";
// Used as the stderr of failing commands; it is what tc prints when the kernel lacks a queue
// discipline such as cake.
const std::string kUnknownQdisc = "Error: Specified qdisc kind is unknown.\n";


// The commands that shape one client on eth1 (and ifb0 when up > 0).
std::vector<std::string> addLines(const std::string& ip, int n, int down, int m = 0, int up = 0) {
  // Class numbers are joined as text but tc reads them as hexadecimal. Rate and ceil are set to
  // the same value, so a client cannot borrow above its own rate.
  std::string c = "1:" + std::to_string(n), d = std::to_string(down) + "kbit";
  // Three commands per direction, in this order: class, leaf qdisc, filter. Tests pick the filters
  // out by position, [2] for download and [5] for upload, so the order here matters to them too.
  std::vector<std::string> out = {
      "tc class add dev eth1 parent 1:1 classid " + c + " htb rate " + d + " ceil " + d,
      "tc qdisc add dev eth1 parent " + c + " cake bandwidth " + d + " besteffort wash no-split-gso",
      "tc filter add dev eth1 parent 1:0 prio " + std::to_string(n) + " protocol ip u32 match ip dst " + ip +
          "/32 flowid " + c,
  };
  // With m at 0 there is no upload part. On ifb0 the client is the sender, so its filter matches
  // the source address where the download filter matches the destination.
  if (m != 0) {
    std::string uc = "1:" + std::to_string(m), u = std::to_string(up) + "kbit";
    out.push_back("tc class add dev ifb0 parent 1:1 classid " + uc + " htb rate " + u + " ceil " + u);
    out.push_back("tc qdisc add dev ifb0 parent " + uc + " cake bandwidth " + u + " besteffort wash no-split-gso");
    out.push_back("tc filter add dev ifb0 parent 1:0 prio " + std::to_string(m) + " protocol ip u32 match ip src " +
                  ip + "/32 flowid " + uc);
  }
  return out;
}

std::vector<std::string> removeLines(int n, int m = 0) {
  std::vector<std::string> out;
  auto on = [&](const std::string& dev, int k) {
    std::string c = "1:" + std::to_string(k);
    // Removal undoes the steps in reverse, since tc refuses to delete a class that a filter still
    // points to. The priority equals the class number, so the filter can be named without knowing
    // the client's address.
    out.push_back("tc filter del dev " + dev + " parent 1:0 prio " + std::to_string(k));
    out.push_back("tc qdisc del dev " + dev + " parent " + c);
    out.push_back("tc class del dev " + dev + " classid " + c);
  };
  // The eth1 part is removed before the ifb0 part, and the two may have different numbers.
  on("eth1", n);
  if (m != 0) on("ifb0", m);
  return out;
}

// The tree has one root class, 1:1, with the global rate, and below it 1:99, which takes traffic
// that no filter matches. The old root qdisc is deleted first so that the new one can be added.
// The rates 20000 and 5000 are those of Shaper.
const std::vector<std::string> kDownloadInit = {
    "tc qdisc del dev eth1 root",
    "tc qdisc add dev eth1 root handle 1: htb default 99",
    "tc class add dev eth1 parent 1: classid 1:1 htb rate 20000kbit ceil 20000kbit",
    "tc class add dev eth1 parent 1:1 classid 1:99 htb rate 5000kbit ceil 5000kbit",
    "tc qdisc add dev eth1 parent 1:99 cake bandwidth 5000kbit besteffort wash no-split-gso",
};

// A classful qdisc shapes what leaves a device, so packets arriving from clients on eth1 are
// redirected into ifb0 and shaped as they leave that. The filter "match u32 0 0" fits any IPv4
// packet. Tests refer to entries 5, 8, 9 and 10 by index, so a line added in the middle shifts
// what they fail.
const std::vector<std::string> kUploadInit = {
    "ip link del ifb0",
    "ip link add ifb0 type ifb",
    "ip link set ifb0 up",
    "tc qdisc del dev eth1 ingress",
    "tc qdisc add dev eth1 ingress",
    "tc filter add dev eth1 parent ffff: protocol ip u32 match u32 0 0 action mirred egress redirect dev ifb0",
    "tc qdisc del dev ifb0 root",
    "tc qdisc add dev ifb0 root handle 1: htb default 99",
    "tc class add dev ifb0 parent 1: classid 1:1 htb rate 10000kbit ceil 10000kbit",
    "tc class add dev ifb0 parent 1:1 classid 1:99 htb rate 2000kbit ceil 2000kbit",
    "tc qdisc add dev ifb0 parent 1:99 cake bandwidth 2000kbit besteffort wash no-split-gso",
};

// Takes a by value, so the shared expectation lists are copied and not changed.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A shaper with global 20000 down / 10000 up and defaults 5000 down / 2000 up, after Init.
struct Shaper {
  // The argument order is easy to get wrong: global down, global up, then default up before
  // default down. Passing 0 for defaultUp switches upload shaping off.
  explicit Shaper(std::int64_t defaultUp = 2000) : bw("eth1", 20000, 10000, defaultUp, 5000, runner) {}
  void init() {
    EXPECT_TRUE(bw.Init());
    // Forgets the commands of the setup, so a test sees just the lines its own calls produce.
    runner.clearCalls();
  }
  // Must stay above bw: members are built in the order of declaration, and bw's constructor is
  // handed the runner.
  test::FakeRunner runner;
  BandwidthManager bw;
};

TEST(BandwidthConstruction, ValuesBelowOneTakeDefaults) {
  // A global down below 1 becomes 100000. Global up and default down then fall back to global
  // down: {20000, 0, 0, 0} gives 20000 for both. Default up has no such fallback and ends at 0,
  // which means no upload shaping.
  struct Case {
    std::int64_t gd, gu, du, dd;
    std::int64_t wantGD, wantGU, wantDU, wantDD;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 100000, 100000, 0, 100000},
      {20000, 0, 0, 0, 20000, 20000, 0, 20000},
      {-5, -1, -1, -1, 100000, 100000, 0, 100000},
      {20000, 8000, 1000, 4000, 20000, 8000, 1000, 4000},
  };
  test::FakeRunner runner;
  for (const auto& c : cases) {
    BandwidthManager bw("eth1", c.gd, c.gu, c.du, c.dd, runner);
    EXPECT_EQ(bw.GlobalDownKbps(), c.wantGD) << c.gd;
    EXPECT_EQ(bw.GlobalUpKbps(), c.wantGU) << c.gd;
    EXPECT_EQ(bw.DefaultUpKbps(), c.wantDU) << c.gd;
    EXPECT_EQ(bw.DefaultDownKbps(), c.wantDD) << c.gd;
    EXPECT_EQ(bw.IFBDevice(), "ifb0");
    // This holds even for the last row, which asks for 1000 up: upload shaping counts as enabled
    // only after Init has built its tree.
    EXPECT_FALSE(bw.UploadEnabled());
  }
  // The factory takes: device, global down, global up, default up, default down, IFB device.
  auto vlan = NewBandwidthManagerWithIFB("eth1.20", 1, 2, 3, 4, "ifb_v20", runner);
  // Four different numbers make any swapped pair of arguments visible.
  EXPECT_EQ(vlan->LanInterface(), "eth1.20");
  EXPECT_EQ(vlan->IFBDevice(), "ifb_v20");
  EXPECT_EQ(vlan->GlobalDownKbps(), 1);
  EXPECT_EQ(vlan->GlobalUpKbps(), 2);
  EXPECT_EQ(vlan->DefaultUpKbps(), 3);
  EXPECT_EQ(vlan->DefaultDownKbps(), 4);
  // Building a manager, by constructor or by factory, runs no command; the device is first touched
  // by Init.
  EXPECT_THAT(runner.lines(), IsEmpty());
}

TEST(BandwidthInit, WithoutUploadShapingBuildsOnlyTheDownloadTree) {
  Shaper s(0);
  test::LogCapture logs;
  ASSERT_TRUE(s.bw.Init());
  EXPECT_THAT(s.runner.lines(), ElementsAreArray(kDownloadInit));
  EXPECT_FALSE(s.bw.UploadEnabled());
  EXPECT_EQ(logs.matching("bandwidth: download shaping initialization complete").size(), 1u);

  // All-zero configuration: 100000 kbit everywhere and no IFB device.
  test::FakeRunner runner;
  BandwidthManager zero("eth1", 0, 0, 0, 0, runner);
  ASSERT_TRUE(zero.Init());
  EXPECT_THAT(runner.lines(), ElementsAre("tc qdisc del dev eth1 root", "tc qdisc add dev eth1 root handle 1: htb default 99",
                                          "tc class add dev eth1 parent 1: classid 1:1 htb rate 100000kbit ceil 100000kbit",
                                          "tc class add dev eth1 parent 1:1 classid 1:99 htb rate 100000kbit ceil 100000kbit",
                                          "tc qdisc add dev eth1 parent 1:99 cake bandwidth 100000kbit besteffort wash no-split-gso"));
}

TEST(BandwidthInit, WithUploadShapingBuildsTheIFBTree) {
  Shaper s;
  test::LogCapture logs;
  ASSERT_TRUE(s.bw.Init());
  // The whole download tree comes before the first upload command, so download shaping is in place
  // whatever happens to the IFB part.
  EXPECT_THAT(s.runner.lines(), ElementsAreArray(concat(kDownloadInit, kUploadInit)));
  EXPECT_TRUE(s.bw.UploadEnabled());
  auto done = logs.matching("bandwidth: upload shaping initialized via IFB");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_THAT(done[0], HasSubstr("device=ifb0"));
  EXPECT_THAT(done[0], HasSubstr("globalUpKbps=10000"));
}

TEST(BandwidthInit, DownloadFailuresAreReturnedAndCakeFallsBackToFqCodel) {
  const std::string cake = "tc qdisc add dev eth1 parent 1:99 cake bandwidth 5000kbit besteffort wash no-split-gso";
  const std::string fq = "tc qdisc add dev eth1 parent 1:99 fq_codel";
  struct Case {
    std::vector<std::string> failing;
    // Checked as a prefix, so a row can stop before the command's arguments and stderr. The last
    // row spells out the full form: the step, the command in brackets, the exit status and the
    // stderr text.
    std::string wantError;  // empty: Init succeeds
  };
  const Case cases[] = {
      {{"tc qdisc add dev eth1 root handle 1: htb default 99"}, "add root qdisc: tc [qdisc add dev eth1 root"},
      {{"tc class add dev eth1 parent 1: classid 1:1 htb rate 20000kbit ceil 20000kbit"},
       "init download tree: add root class on eth1: tc [class add"},
      {{"tc class add dev eth1 parent 1:1 classid 1:99 htb rate 5000kbit ceil 5000kbit"},
       "init download tree: add default class on eth1: tc [class add"},
      {{cake}, ""},
      {{cake, fq}, "add default qdisc: tc [qdisc add dev eth1 parent 1:99 fq_codel]: exit status 2 (stderr: Error: "
                   "Specified qdisc kind is unknown.\n)"},
  };
  for (const auto& c : cases) {
    // Default up is 0, which leaves out the upload tree; otherwise the last command of the
    // successful row would belong to ifb0.
    Shaper s(0);
    test::LogCapture logs;
    for (const auto& line : c.failing) s.runner.failExit(line, 2, kUnknownQdisc);
    auto r = s.bw.Init();
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // The failed cake command stays in the record and fq_codel follows it, so the list is the
      // normal one plus one line.
      EXPECT_THAT(s.runner.lines(), ElementsAreArray(concat(kDownloadInit, {fq})));
      EXPECT_EQ(logs.matching("bandwidth: CAKE not available, falling back to fq_codel").size(), 1u);
    } else {
      ASSERT_FALSE(r) << c.failing.back();
      EXPECT_THAT(r.error().message(), StartsWith(c.wantError));
      // Nothing runs after the failing step.
      EXPECT_EQ(s.runner.lines().back(), c.failing.back());
    }
  }
}

TEST(BandwidthInit, UploadFailureIsLoggedAndLeavesUploadShapingOff) {
  // Every required step of the IFB tree, and the error it is reported with.
  const std::pair<std::string, std::string> cases[] = {
      {"ip link add ifb0 type ifb", "create IFB device: "},
      {"ip link set ifb0 up", "bring up IFB device: "},
      {"tc qdisc add dev eth1 ingress", "add ingress qdisc: "},
      {kUploadInit[5], "add ingress redirect filter: "},
      {"tc qdisc add dev ifb0 root handle 1: htb default 99", "add IFB root qdisc: "},
      {kUploadInit[8], "init upload tree: add root class on ifb0: "},
      {kUploadInit[9], "init upload tree: add default class on ifb0: "},
  };
  for (const auto& [line, wantError] : cases) {
    Shaper s;
    test::LogCapture logs;
    s.runner.failExit(line, 2, "boom");
    // Init still reports success, so a caller has to ask UploadEnabled to learn that upload limits
    // are off.
    ASSERT_TRUE(s.bw.Init()) << line;
    EXPECT_FALSE(s.bw.UploadEnabled()) << line;
    // The upload part stops at the failing step and the steps before it are not undone.
    EXPECT_EQ(s.runner.lines().back(), line);
    auto warn = logs.matching("bandwidth: upload shaping initialization failed — upload limits will NOT be enforced");
    ASSERT_EQ(warn.size(), 1u) << line;
    EXPECT_THAT(warn[0], HasSubstr(wantError)) << line;

    // No client gets an upload class.
    s.runner.clearCalls();
    // An upload rate of 1000 is asked for, but the expected lines hold the download part alone.
    ASSERT_TRUE(s.bw.AddClientShaping(mac(kA), ip4("10.0.0.10"), 1000, 3000));
    EXPECT_THAT(s.runner.lines(), ElementsAreArray(addLines("10.0.0.10", 10, 3000))) << line;
  }
}

TEST(BandwidthInit, CakeMissingOnIFBFallsBackWithErrorsIgnored) {
  Shaper s;
  test::LogCapture logs;
  // Both leaf qdiscs fail here. On eth1 the failing fq_codel would end Init with an error; on ifb0
  // upload shaping stays on, because the classes that carry the limits exist.
  s.runner.failExit(kUploadInit[10], 2, kUnknownQdisc)
      .failExit("tc qdisc add dev ifb0 parent 1:99 fq_codel", 2, kUnknownQdisc);
  ASSERT_TRUE(s.bw.Init());
  EXPECT_TRUE(s.bw.UploadEnabled());
  EXPECT_EQ(s.runner.lines().back(), "tc qdisc add dev ifb0 parent 1:99 fq_codel");
  EXPECT_EQ(logs.matching("bandwidth: CAKE not available on IFB, falling back to fq_codel").size(), 1u);
}

TEST(BandwidthClients, FirstClientsAreNumberedFromTenAndNumbersAreReusedLastInFirstOut) {
  Shaper s;
  s.init();
  // The rates are given as up, then down, and 0 selects the default for that direction.
  ASSERT_TRUE(s.bw.AddClientShaping(mac(kA), ip4("10.0.0.10"), 0, 0));  // defaults: 2000 up, 5000 down
  ASSERT_TRUE(s.bw.AddClientShaping(mac(kB), ip4("10.0.0.11"), 700, 3000));
  EXPECT_THAT(s.runner.lines(), ElementsAreArray(concat(addLines("10.0.0.10", 10, 5000, 10, 2000),
                                                        addLines("10.0.0.11", 11, 3000, 11, 700))));

  s.runner.clearCalls();
  ASSERT_TRUE(s.bw.RemoveClientShaping(mac(kA)));
  ASSERT_TRUE(s.bw.RemoveClientShaping(mac(kB)));
  // Freed numbers form a stack: 10 was returned first and 11 second, so the next client gets 11
  // and the one after it gets 10.
  ASSERT_TRUE(s.bw.AddClientShaping(mac(kC), ip4("10.0.0.12"), 1000, 1000));
  EXPECT_THAT(s.runner.lines(), ElementsAreArray(concat(concat(removeLines(10, 10), removeLines(11, 11)),
                                                        addLines("10.0.0.12", 11, 1000, 11, 1000))));
  ASSERT_TRUE(s.bw.AddClientShaping(mac(kA), ip4("10.0.0.10"), 0, 0));
  EXPECT_EQ(s.bw.Client(mac(kA))->classID, 10u);
  EXPECT_EQ(s.bw.Client(mac(kA))->upClassID, 10u);
  EXPECT_EQ(s.bw.ClientCount(), 2u);
}

TEST(BandwidthClients, NumbersSkipTheDefaultClassOnBothTrees) {
  Shaper s;
  s.init();
  // Room for the 17 characters of a MAC address and the closing zero byte. After the loop it still
  // holds the last address, which is looked up below.
  char text[18];
  for (int i = 0; i < 90; ++i) {
    std::snprintf(text, sizeof text, "AA:BB:CC:00:01:%02X", i);
    ASSERT_TRUE(s.bw.AddClientShaping(mac(text), ip4("10.0.1." + std::to_string(i + 1)), 0, 0));
  }
  auto last = s.bw.Client(mac(text));
  ASSERT_TRUE(last);
  // The numbers 10 to 98 serve 89 clients. The 90th would get 99, the class for unmatched traffic,
  // and moves on to 100.
  EXPECT_EQ(last->classID, 100u);
  EXPECT_EQ(last->upClassID, 100u);
  for (const auto& line : s.runner.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("1:99")));
}

TEST(BandwidthClients, DownloadAndUploadNumbersAreIndependent) {
  Shaper s;
  s.init();
  const std::string firstClass = "tc class add dev eth1 parent 1:1 classid 1:10 htb rate 5000kbit ceil 5000kbit";
  // The two answers for the same command are used in turn: the first call fails, a later one
  // succeeds.
  s.runner.failExit(firstClass, 2, "boom").on(firstClass, "");  // fails once
  auto r = s.bw.AddClientShaping(mac(kA), ip4("10.0.0.10"), 0, 0);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("add client class " + kA + ": tc [class add"));

  ASSERT_TRUE(s.bw.AddClientShaping(mac(kB), ip4("10.0.0.11"), 0, 0));
  auto b = s.bw.Client(mac(kB));
  ASSERT_TRUE(b);
  // The failed client took download number 10 but stopped before it took an upload number, so the
  // next client gets 11 for download and 10 for upload.
  EXPECT_EQ(b->classID, 11u);
  EXPECT_EQ(b->upClassID, 10u);

  // The failed client stays recorded with its download number, which removal gives back.
  s.runner.clearCalls();
  ASSERT_TRUE(s.bw.RemoveClientShaping(mac(kA)));
  // The failed client had no upload class, so nothing is deleted on ifb0.
  EXPECT_THAT(s.runner.lines(), ElementsAreArray(removeLines(10)));
  ASSERT_TRUE(s.bw.AddClientShaping(mac(kC), ip4("10.0.0.12"), 0, 0));
  EXPECT_EQ(s.bw.Client(mac(kC))->classID, 10u);
  EXPECT_EQ(s.bw.Client(mac(kC))->upClassID, 11u);
}

TEST(BandwidthClients, AddingAShapedMACReplacesItsShaping) {
  Shaper s;
  s.init();
  ASSERT_TRUE(s.bw.AddClientShaping(mac(kA), ip4("10.0.0.10"), 1000, 2000));
  ASSERT_TRUE(s.bw.AddClientShaping(mac(kB), ip4("10.0.0.11"), 1000, 2000));
  s.runner.clearCalls();

  ASSERT_TRUE(s.bw.AddClientShaping(mac(kA), ip4("10.0.0.10"), 1500, 3000));
  // The old shaping is removed before the new one is built, which frees number 10 and lets the new
  // classes take it at once. Adding first would give the client a second set of classes.
  EXPECT_THAT(s.runner.lines(),
              ElementsAreArray(concat(removeLines(10, 10), addLines("10.0.0.10", 10, 3000, 10, 1500))));
  EXPECT_EQ(s.bw.ClientCount(), 2u);

  // One removal takes all of it away and frees its numbers.
  s.runner.clearCalls();
  ASSERT_TRUE(s.bw.RemoveClientShaping(mac(kA)));
  EXPECT_THAT(s.runner.lines(), ElementsAreArray(removeLines(10, 10)));
  ASSERT_TRUE(s.bw.AddClientShaping(mac(kC), ip4("10.0.0.12"), 0, 0));
  EXPECT_EQ(s.bw.Client(mac(kC))->classID, 10u);
  EXPECT_EQ(s.bw.Client(mac(kC))->upClassID, 10u);
}

TEST(BandwidthClients, ClientFailures) {
  const std::string cls = "tc class add dev eth1 parent 1:1 classid 1:10 htb rate 3000kbit ceil 3000kbit";
  const std::string cake = "tc qdisc add dev eth1 parent 1:10 cake bandwidth 3000kbit besteffort wash no-split-gso";
  const std::string fq = "tc qdisc add dev eth1 parent 1:10 fq_codel";
  // The filter line names no rate, so the index is all that matters here.
  const std::string filter = addLines("10.0.0.10", 10, 3000)[2];
  const std::string upCls = "tc class add dev ifb0 parent 1:1 classid 1:10 htb rate 1000kbit ceil 1000kbit";
  const std::string upCake = "tc qdisc add dev ifb0 parent 1:10 cake bandwidth 1000kbit besteffort wash no-split-gso";
  const std::string upFq = "tc qdisc add dev ifb0 parent 1:10 fq_codel";
  const std::string upFilter = addLines("10.0.0.10", 10, 3000, 10, 1000)[5];
  struct Case {
    std::vector<std::string> failing;
    std::string wantError;  // empty: success
    std::string wantLog;
    std::string wantLast;   // the last command run
  };
  // The first four rows fail on eth1, where an error ends the call unless fq_codel takes over from
  // cake. The last three fail on ifb0 and the call succeeds: without a class it stops there, while
  // a missing leaf qdisc does not keep the filter from being added.
  const Case cases[] = {
      {{cls}, "add client class " + kA + ": ", "", cls},
      {{cake}, "", "bandwidth: CAKE not available for client, falling back to fq_codel", upFilter},
      {{cake, fq}, "add client leaf qdisc " + kA + ": ", "bandwidth: CAKE not available for client", fq},
      {{filter}, "add client filter " + kA + ": ", "", filter},
      {{upCls}, "", "bandwidth: failed to add upload class", upCls},
      {{upCake, upFq}, "", "", upFilter},
      {{upFilter}, "", "bandwidth: failed to add upload filter", upFilter},
  };
  for (const auto& c : cases) {
    Shaper s;
    s.init();
    test::LogCapture logs;
    for (const auto& line : c.failing) s.runner.failExit(line, 2, kUnknownQdisc);
    auto r = s.bw.AddClientShaping(mac(kA), ip4("10.0.0.10"), 1000, 3000);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << c.failing.back();
    } else {
      ASSERT_FALSE(r) << c.failing.back();
      EXPECT_THAT(r.error().message(), StartsWith(c.wantError));
    }
    if (!c.wantLog.empty()) {
      EXPECT_EQ(logs.matching(c.wantLog).size(), 1u) << c.failing.back();
    }
    // The last command shows how far the call got: it is the failing line where work stops, and
    // the upload filter where it went through to the end.
    EXPECT_EQ(s.runner.lines().back(), c.wantLast);
    if (c.failing.back() == upCake) {
      // The fallback was tried once although its own failure is neither returned nor expected in
      // the log.
      EXPECT_EQ(s.runner.count(upFq), 1u);
    }
  }
}

TEST(BandwidthClients, UnknownMACs) {
  Shaper s;
  s.init();
  test::LogCapture logs;
  auto r = s.bw.UpdateClientShaping(mac(kA), 1000, 1000);
  // An update needs something to change, so an unknown client is an error. A removal has already
  // reached its goal, so it succeeds and leaves a warning.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bandwidth: no shaping found for client " + kA);
  EXPECT_TRUE(s.bw.RemoveClientShaping(mac(kA)));
  auto warn = logs.matching("bandwidth: no shaping found for client");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("level=WARN"));
  EXPECT_THAT(s.runner.lines(), IsEmpty());
}

TEST(BandwidthClients, UpdateChangesOnlyTheClasses) {
  Shaper s;
  s.init();
  ASSERT_TRUE(s.bw.AddClientShaping(mac(kA), ip4("10.0.0.10"), 1000, 3000));
  s.runner.clearCalls();
  // Up is 1500 and down is 0, so the download class goes to the default of 5000. Changing the
  // classes in place keeps the filters and leaf qdiscs attached.
  ASSERT_TRUE(s.bw.UpdateClientShaping(mac(kA), 1500, 0));
  EXPECT_THAT(s.runner.lines(),
              ElementsAre("tc class change dev eth1 parent 1:1 classid 1:10 htb rate 5000kbit ceil 5000kbit",
                          "tc class change dev ifb0 parent 1:1 classid 1:10 htb rate 1500kbit ceil 1500kbit"));

  s.runner.clearCalls();
  s.runner.failExit("tc class change dev eth1 parent 1:1 classid 1:10 htb rate 4000kbit ceil 4000kbit", 2, "x");
  auto r = s.bw.UpdateClientShaping(mac(kA), 1500, 4000);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("update client class " + kA + ": "));
  // The download class is changed first, and when that fails the upload class is not touched.
  EXPECT_EQ(s.runner.lines().size(), 1u);
}

TEST(BandwidthDefaults, UpdateDefaultsReshapesTreesAndEveryClient) {
  Shaper s;
  s.init();
  ASSERT_TRUE(s.bw.AddClientShaping(mac(kA), ip4("10.0.0.10"), 1000, 3000));
  ASSERT_TRUE(s.bw.AddClientShaping(mac(kB), ip4("10.0.0.11"), 700, 8000));
  s.runner.clearCalls();
  test::LogCapture logs;

  // The order here differs from the constructor: after the two global rates come default down and
  // then default up. A 0 for global up or default up keeps the current value, but a 0 for default
  // down takes the new global down, so 5000 becomes 50000 here.
  s.bw.UpdateDefaults(50000, 0, 0, 0);
  EXPECT_EQ(s.bw.GlobalDownKbps(), 50000);
  EXPECT_EQ(s.bw.DefaultDownKbps(), 50000);
  EXPECT_EQ(s.bw.GlobalUpKbps(), 10000);
  EXPECT_EQ(s.bw.DefaultUpKbps(), 2000);
  // The shared classes are changed before the clients. Both clients end at the defaults of 50000
  // down and 2000 up; the rates they were added with, such as 700 and 8000, are given up.
  EXPECT_THAT(s.runner.lines(),
              ElementsAre("tc class change dev eth1 parent 1: classid 1:1 htb rate 50000kbit ceil 50000kbit",
                          "tc class change dev eth1 parent 1:1 classid 1:99 htb rate 50000kbit ceil 50000kbit",
                          "tc class change dev ifb0 parent 1: classid 1:1 htb rate 10000kbit ceil 10000kbit",
                          "tc class change dev ifb0 parent 1:1 classid 1:99 htb rate 2000kbit ceil 2000kbit",
                          "tc class change dev eth1 parent 1:1 classid 1:10 htb rate 50000kbit ceil 50000kbit",
                          "tc class change dev ifb0 parent 1:1 classid 1:10 htb rate 2000kbit ceil 2000kbit",
                          "tc class change dev eth1 parent 1:1 classid 1:11 htb rate 50000kbit ceil 50000kbit",
                          "tc class change dev ifb0 parent 1:1 classid 1:11 htb rate 2000kbit ceil 2000kbit"));
  auto updated = logs.matching("bandwidth: defaults updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_THAT(updated[0], HasSubstr("reshapingClients=2"));

  // Failures are logged and the remaining clients are still re-shaped.
  s.runner.clearCalls();
  s.runner.failExit("tc class change dev eth1 parent 1: classid 1:1 htb rate 60000kbit ceil 60000kbit", 2, "x")
      .failExit("tc class change dev eth1 parent 1:1 classid 1:10 htb rate 4000kbit ceil 4000kbit", 2, "x");
  s.bw.UpdateDefaults(60000, 12000, 4000, 3000);
  EXPECT_EQ(logs.matching("bandwidth: failed to update download tree").size(), 1u);
  EXPECT_EQ(logs.matching("bandwidth: failed to re-shape client").size(), 1u);
  // Two earlier commands failed, one on the root class and one on client 10. That client 11 still
  // gets its new upload rate of 3000 shows that neither ended the run.
  EXPECT_EQ(s.runner.lines().back(),
            "tc class change dev ifb0 parent 1:1 classid 1:11 htb rate 3000kbit ceil 3000kbit");
}

TEST(BandwidthCleanup, CleanupTwiceAndNumberingStartsOver) {
  Shaper s;
  s.init();
  ASSERT_TRUE(s.bw.AddClientShaping(mac(kA), ip4("10.0.0.10"), 0, 0));
  ASSERT_TRUE(s.bw.AddClientShaping(mac(kB), ip4("10.0.0.11"), 0, 0));
  s.runner.clearCalls();

  ASSERT_TRUE(s.bw.Cleanup());
  ASSERT_TRUE(s.bw.Cleanup());
  // The first call removes both trees, the ingress qdisc and the IFB device. By the second call
  // upload shaping is off, so it deletes the eth1 root alone and still succeeds.
  EXPECT_THAT(s.runner.lines(),
              ElementsAre("tc qdisc del dev eth1 root", "tc qdisc del dev ifb0 root", "tc qdisc del dev eth1 ingress",
                          "ip link del ifb0", "tc qdisc del dev eth1 root"));
  EXPECT_FALSE(s.bw.UploadEnabled());
  EXPECT_EQ(s.bw.ClientCount(), 0u);

  ASSERT_TRUE(s.bw.Init());
  ASSERT_TRUE(s.bw.AddClientShaping(mac(kB), ip4("10.0.0.11"), 0, 0));
  // Cleanup also resets the counters: two clients had used 10 and 11, so numbering that carried on
  // would give 12.
  EXPECT_EQ(s.bw.Client(mac(kB))->classID, 10u);
  EXPECT_EQ(s.bw.Client(mac(kB))->upClassID, 10u);
}

}  // namespace
}  // namespace zz::traffic
