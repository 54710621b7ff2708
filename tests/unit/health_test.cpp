/*
 * Feeds the health parsers text in the formats of df, meminfo, a thermal file and an uptime file,
 * and compares the numbers they extract. A separate test then collects the same values through
 * ReadHostHealth, from temporary files and a fake command runner. Input that is missing or cannot
 * be parsed gives 0, not an error.
 */
#include "remote/health.h"

#include <gtest/gtest.h>

#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::remote {
namespace {

TEST(HealthTest, DiskUse) {
  EXPECT_DOUBLE_EQ(DiskUsedPercent("Filesystem 1K-blocks Used Available Use% Mounted on\n"
                                   "/dev/root 7342952 4392212 2620004 63% /\n"),
                   63);
  EXPECT_DOUBLE_EQ(DiskUsedPercent("Filesystem 1K-blocks Used Available Use% Mounted on\n"), 0);
  // This row ends before the percent column, and in the next one that column holds no number; both
  // read as 0.
  EXPECT_DOUBLE_EQ(DiskUsedPercent("Filesystem\n/dev/root 1 2 3\n"), 0);
  EXPECT_DOUBLE_EQ(DiskUsedPercent("h\n/dev/root 1 2 3 -% /\n"), 0);
}

TEST(HealthTest, MemoryUse) {
  // (2000 - 500) / 2000 is 75 percent; MemFree plays no part.
  EXPECT_DOUBLE_EQ(MemUsedPercent("MemTotal:       2000 kB\nMemFree: 100 kB\nMemAvailable:    500 kB\n"), 75);
  // Without MemAvailable nothing counts as available.
  EXPECT_DOUBLE_EQ(MemUsedPercent("MemTotal: 2000 kB\nMemFree: 1000 kB\n"), 100);
  // Without a total there is nothing to divide by.
  EXPECT_DOUBLE_EQ(MemUsedPercent("MemAvailable: 500 kB\n"), 0);
  EXPECT_DOUBLE_EQ(MemUsedPercent(""), 0);
}

TEST(HealthTest, Temperature) {
  // The input is in thousandths of a degree and must be a whole number: 48500 gives 48.5, while
  // the text "48.5" is refused and gives 0.
  EXPECT_DOUBLE_EQ(CPUTempCelsius("48500\n"), 48.5);
  EXPECT_DOUBLE_EQ(CPUTempCelsius("-2000"), -2);
  EXPECT_DOUBLE_EQ(CPUTempCelsius("48.5"), 0);
  EXPECT_DOUBLE_EQ(CPUTempCelsius(""), 0);
}

TEST(HealthTest, HostSnapshotFromFilesAndDf) {
  test::TempDir dir;
  test::FakeRunner runner;
  runner.on("df /", "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sda1 100 41 59 41% /\n");
  HealthPaths paths{.thermalFile = dir.write("temp", "51000\n"),
                    .meminfoFile = dir.write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n"),
                    .uptimeFile = dir.write("uptime", "93784.52 180000.10\n")};
  auto h = ReadHostHealth(runner, paths);
  EXPECT_DOUBLE_EQ(h.CPUTemp, 51);
  EXPECT_DOUBLE_EQ(h.MemUsedPercent, 75);
  EXPECT_DOUBLE_EQ(h.DiskUsedPercent, 41);
  // Only the first of the file's two numbers is the uptime.
  EXPECT_DOUBLE_EQ(h.UptimeSecs, 93784.52);

  // Nothing readable: all zero.
  test::FakeRunner failing;
  failing.failExit("df /", 1);
  h = ReadHostHealth(failing, {.thermalFile = dir.file("none"), .meminfoFile = dir.file("none"), .uptimeFile = dir.file("none")});
  EXPECT_DOUBLE_EQ(h.CPUTemp + h.MemUsedPercent + h.DiskUsedPercent + h.UptimeSecs, 0);
}

}  // namespace
}  // namespace zz::remote
