/*
 * Checks the host probes against scripted input instead of a real router. Neighbour and ARP
 * lookups run through a fake runner that returns canned output and records the command lines, so
 * the tests can pin both the result and the order of commands. Board and release detection read
 * small files written to a temporary directory, with log capture showing which function reports a
 * failure. The WAN address test is the exception: it queries the interfaces of the machine running
 * it.
 */
#include "host/probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::host {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;



// Normalizing is purely textual: it trims the ends, upper-cases and turns dashes into colons, so
// malformed input still comes back changed. Callers therefore need IsValidMAC to judge the shape.
// It takes the raw string, and accepts surrounding whitespace and mixed separators.
// "a:bb:cc:dd:ee:fff" has the right 17 characters but misplaced colons, so a length check alone
// would not do.
TEST(MAC, NormalizeAndValidate) {
  struct Case {
    std::string in;
    std::string normalized;
    bool valid;
  } cases[] = {
      // valid
      {" aa-bb-cc-dd-ee-0f ", "AA:BB:CC:DD:EE:0F", true},
      {"aa:bb-cc:dd-ee:ff", "AA:BB:CC:DD:EE:FF", true},  // mixed separators
      {"AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF", true},
      {"\t01:23:45:67:89:ab\n", "01:23:45:67:89:AB", true},
      // invalid, yet normalized the same way
      {"aabb.ccdd.eeff", "AABB.CCDD.EEFF", false},
      {"aa:bb:cc:dd:ee", "AA:BB:CC:DD:EE", false},
      {"aa:bb:cc:dd:ee:ff:00", "AA:BB:CC:DD:EE:FF:00", false},
      {"aa:bb:cc:dd:ee:fg", "AA:BB:CC:DD:EE:FG", false},
      {"aa_bb_cc_dd_ee_ff", "AA_BB_CC_DD_EE_FF", false},
      {"a:bb:cc:dd:ee:fff", "A:BB:CC:DD:EE:FFF", false},
      {"aa:bb:cc dd:ee:ff", "AA:BB:CC DD:EE:FF", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeMAC(c.in), c.normalized) << '"' << c.in << '"';
    EXPECT_EQ(IsValidMAC(c.in), c.valid) << '"' << c.in << '"';
  }
}

TEST(MACFromIP, NeighbourEntryWithAddressWinsStaleIncluded) {
  test::FakeRunner runner;
  runner.on("ip neigh show 10.0.0.5", "10.0.0.5 dev br-lan lladdr aa:bb:cc:dd:ee:0f STALE\n");
  EXPECT_EQ(MACFromIP(runner, "10.0.0.5"), "AA:BB:CC:DD:EE:0F");
  // The exact list proves that arp is not run once the neighbour table has given an address, even
  // a STALE one.
  EXPECT_THAT(runner.lines(), ElementsAre("ip neigh show 10.0.0.5"));
}

TEST(MACFromIP, FallsThroughToArp) {
  const std::string arpTable =
      "Address                  HWtype  HWaddress           Flags Mask            Iface\n"
      "10.0.0.7                 ether   11:22:33:44:55:66   C                     br-lan\n"
      "10.0.0.5                 ether   de-ad-be-ef-00-01   C                     br-lan\n";
  struct Case {
    const char* what;
    std::function<void(test::FakeRunner&)> script;
    std::string want;
  } cases[] = {
      {"failed neighbour entry has no address; arp lines of other hosts are skipped",
       [&](test::FakeRunner& r) {
         r.on("ip neigh show 10.0.0.5", "10.0.0.5 dev br-lan  FAILED\n").on("arp -n 10.0.0.5", arpTable);
       },
       "DE:AD:BE:EF:00:01"},
      {"ip fails",
       [](test::FakeRunner& r) {
         r.failExit("ip neigh show 10.0.0.5", 1)
             .on("arp -n 10.0.0.5", "10.0.0.5 ether de:ad:be:ef:00:01 C br-lan\n");
       },
       "DE:AD:BE:EF:00:01"},
      {"arp finds nothing",
       [](test::FakeRunner& r) { r.on("arp -n 10.0.0.5", "10.0.0.5 (10.0.0.5) -- no entry\n"); }, ""},
      {"both fail",
       [](test::FakeRunner& r) { r.failExit("ip neigh show 10.0.0.5", 1).failExit("arp -n 10.0.0.5", 1); }, ""},
  };
  for (const auto& c : cases) {
    // A fresh runner for each case keeps the recorded commands of one case out of the next.
    test::FakeRunner runner;
    c.script(runner);
    EXPECT_EQ(MACFromIP(runner, "10.0.0.5"), c.want) << c.what;
    // Both commands must appear in this order whatever the outcome: a failing ip command leads on
    // to arp and does not end the lookup.
    EXPECT_THAT(runner.lines(), ElementsAre("ip neigh show 10.0.0.5", "arp -n 10.0.0.5")) << c.what;
  }
}

TEST(DetectBoard, ModelsMapToSoCAndName) {
  // Two models carry an embedded NUL, so they are built with explicit lengths (24 characters plus
  // the NUL gives 25). Built from a plain literal, the string would stop at the NUL and the
  // stripping would go untested. An unrecognized model is still a successful detection, with
  // "unknown" as its values.
  struct Case {
    std::string model;
    std::string soc;
    std::string name;
  } cases[] = {
      {std::string("Xunlong Orange Pi Zero 3\0", 25), "H618", "orangepizero3"},
      {"Xunlong Orange Pi One\n", "H3", "orangepione"},
      {std::string("Raspberry Pi 4 Model B Rev 1.4\0\n", 32), "BCM", "rpi"},
      {"FriendlyElec NanoPi R2S", "unknown", "unknown"},
  };
  test::TempDir dir;
  test::LogCapture logs{log::Level::Info};
  for (const auto& c : cases) {
    std::string model = dir.write("model", c.model);
    auto board = DetectBoard(model, dir.file("gpio"));
    ASSERT_TRUE(board) << board.error().message();
    EXPECT_EQ(board->SoC, c.soc);
    EXPECT_EQ(board->Model.find('\0'), std::string::npos);
    EXPECT_EQ(board->Model.find('\n'), std::string::npos);
    EXPECT_EQ(DetectBoardName(model, dir.file("gpio")), c.name);
  }
  ASSERT_FALSE(logs.lines().empty());
  // Index 0 is the line logged for the first case. Its chipBase is 0 because the gpio directory is
  // never created here.
  EXPECT_THAT(logs.lines()[0],
              HasSubstr("level=INFO msg=\"gpio: board detected\" model=\"Xunlong Orange Pi Zero 3\" soc=H618 chipBase=0"));
}

// The directory grows step by step, so each expectation depends on the entries made before it. At
// the end gpiochip0 and gpiochip512 both exist: the Orange Pi gets 512, while the Raspberry Pi
// gets 0 from the same directory.
TEST(DetectBoard, ChipBaseFromGPIOClassDir) {
  test::TempDir dir;
  test::LogCapture logs{log::Level::Info};
  std::string model = dir.write("model", "Xunlong Orange Pi One");
  std::string rpi = dir.write("rpi", "Raspberry Pi 3 Model B");
  fs::create_directories(dir.path / "gpio");

  EXPECT_EQ(DetectBoard(model, dir.file("gpio"))->ChipBase, 0) << "no chip directory";
  fs::create_directory(dir.path / "gpio" / "gpiochip0");
  EXPECT_EQ(DetectBoard(model, dir.file("gpio"))->ChipBase, 0);
  fs::create_directory(dir.path / "gpio" / "gpiochip512");
  EXPECT_EQ(DetectBoard(model, dir.file("gpio"))->ChipBase, 512) << "512 is preferred";
  EXPECT_EQ(DetectBoard(rpi, dir.file("gpio"))->ChipBase, 0) << "only the Allwinner boards have a base";
}

TEST(DetectBoard, MissingModelFile) {
  test::TempDir dir;
  test::LogCapture logs{log::Level::Info};
  std::string missing = dir.file("model");

  auto board = DetectBoard(missing, dir.file("gpio"));
  ASSERT_FALSE(board);
  EXPECT_EQ(board.error().message(), "read device-tree model: open " + missing + ": no such file or directory");
  // DetectBoard hands the error back without logging it. DetectBoardName has no error to return,
  // so it logs one warning and falls back to "unknown"; the single line counted below covers both
  // calls.
  EXPECT_TRUE(logs.lines().empty());

  EXPECT_EQ(DetectBoardName(missing, dir.file("gpio")), "unknown");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_THAT(logs.lines()[0], HasSubstr("level=WARN msg=\"updater: board detection failed, using unknown\" "
                                       "error=\"read device-tree model: open " +
                                       missing + ": no such file or directory\""));
}

// Either quote style and a missing final newline are accepted. An empty or absent release gives an
// empty string, not the bare product prefix, so callers can test for emptiness.
TEST(DetectOSVersion, ReleaseFile) {
  test::TempDir dir;
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"DISTRIB_ID='OpenWrt'\nDISTRIB_RELEASE='23.05.2'\nDISTRIB_REVISION='r23630'\n", "ZovadiDo OS 23.05.2"},
      {"DISTRIB_RELEASE=\"22.03.5\"", "ZovadiDo OS 22.03.5"},
      {"DISTRIB_RELEASE='1.0'\nDISTRIB_RELEASE='2.0'\n", "ZovadiDo OS 2.0"},  // later line wins
      {"DISTRIB_RELEASE=''\n", ""},
      {"DISTRIB_ID='OpenWrt'\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectOSVersion(dir.write("openwrt_release", c.content)), c.want) << c.content;
  EXPECT_EQ(DetectOSVersion(dir.file("absent")), "");
}

TEST(WANIP, FirstIPv4OfTheInterface) {
  EXPECT_EQ(getWANIP("lo"), "127.0.0.1");
  EXPECT_EQ(getWANIP("zz-no-such-if0"), "");
}

}  // namespace
}  // namespace zz::host
