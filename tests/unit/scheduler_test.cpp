/*
 * Checks the scheduler from cron text to finished backup archive. Times are handed in or come from
 * a fake clock, so nothing waits for a real minute, and commands go to a fake runner that only
 * records them. Schedules are rows in a migrated temporary database, which a tick reads, matches
 * against the time it is given and marks as run. Backups are real archives on disk, which the
 * tests list or unpack with the system's tar.
 */
#include "maintenance/scheduler.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "core/db/records.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::maintenance {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Local time is UTC in these tests; 2025-06-01 was a Sunday.
Time at(const char* rfc3339) { return parseRFC3339(rfc3339).value(); }

class SchedulerTest : public ::testing::Test {
 protected:
  // Cron fields are compared with local time, so the zone is fixed before the first test; tzset
  // makes the C library take up the changed variable.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void SetUp() override {
    db = std::move(db::OpenDatabase(dir.file("test.db")).value());
    ASSERT_TRUE(db::autoMigrate(*db).has_value());
    // Backup names are built from this clock, so a backup made without advancing it is stamped
    // 20250601-020000.
    clock.set(at("2025-06-01T02:00:00Z"));
  }
  // Stores the row without checking the expression or the action, which lets a test plant an
  // action the scheduler doesn't know.
  std::int64_t schedule(const std::string& action, const std::string& cron) {
    db::Schedule s;
    s.Action = action;
    s.CronExpr = cron;
    EXPECT_TRUE(db::insert(*db, s).has_value());
    return s.ID;
  }
  test::TempDir dir;
  test::LogCapture logs;
  FakeClock clock;
  std::unique_ptr<db::Database> db;
  test::FakeRunner runner;
};

TEST_F(SchedulerTest, CronMatching) {
  struct Case {
    const char* expr;
    const char* time;
    bool match;
  };
  // Seconds play no part: 02:30:59 still matches "30 2". Extra spaces and a leading plus sign are
  // tolerated.
  for (const auto& c : std::vector<Case>{
           {"30 2 * * *", "2025-06-01T02:30:00Z", true},
           {"30 2 * * *", "2025-06-17T02:30:59Z", true},
           {"30 2 * * *", "2025-06-01T02:31:00Z", false},
           {"30 2 * * *", "2025-06-01T03:30:00Z", false},
           {"0 0 1 1 *", "2026-01-01T00:00:00Z", true},
           {"0 0 1 1 *", "2026-02-01T00:00:00Z", false},
           {"0 3 * * 0", "2025-06-01T03:00:00Z", true},   // Sunday
           {"0 3 * * 0", "2025-06-02T03:00:00Z", false},  // Monday
           {"0 3 * * 7", "2025-06-01T03:00:00Z", false},  // 7 is not Sunday here
           {" 0  3 * *   0 ", "2025-06-01T03:00:00Z", true},
           {"+5 * * * *", "2025-06-01T03:05:00Z", true},
       })
    EXPECT_EQ(cronMatches(c.expr, at(c.time)), c.match) << c.expr << " at " << c.time;
  // Day of week 7 simply never matched above; it left no warning. Only cronProblem refuses it.
  EXPECT_TRUE(logs.lines().empty());

  // The field count must be exactly five; four and six each log one warning.
  EXPECT_FALSE(cronMatches("0 3 * *", at("2025-06-01T03:00:00Z")));
  EXPECT_FALSE(cronMatches("0 3 * * * *", at("2025-06-01T03:00:00Z")));
  EXPECT_EQ(logs.matching("scheduler: invalid cron expression").size(), 2u);
  // Steps are not supported: the field is reported by its position, counted from 0, and the
  // expression doesn't match.
  EXPECT_FALSE(cronMatches("*/5 * * * *", at("2025-06-01T03:00:00Z")));
  EXPECT_EQ(logs.matching("position=0").size(), 1u);
  // An invalid day of week is noticed only when everything before it matched.
  EXPECT_FALSE(cronMatches("0 3 * * 1-5", at("2025-06-01T04:00:00Z")));
  EXPECT_EQ(logs.matching("scheduler: invalid cron field").size(), 1u);
  EXPECT_FALSE(cronMatches("0 3 * * 1-5", at("2025-06-01T03:00:00Z")));
  EXPECT_EQ(logs.matching("position=4").size(), 1u);
}

TEST_F(SchedulerTest, CronProblems) {
  EXPECT_EQ(cronProblem("30 2 * * *"), "");
  EXPECT_EQ(cronProblem("59 23 31 12 6"), "");
  // The first five are each one step outside a field's range, for example minute 60 or day 0. The
  // others use steps, lists or names, or have too few fields.
  for (const char* bad : {"60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *", "* * * * 7", "*/5 * * * *",
                          "1,2 * * * *", "* * * * MON", "* * * *", ""})
    EXPECT_NE(cronProblem(bad), "") << bad;
  EXPECT_EQ(cronProblem("* * * * 7"), "cronExpr day of week must be * or a number from 0 to 6");
}

TEST_F(SchedulerTest, TicksRunMatchingActionsAndRecordTheirRun) {
  Scheduler s(*db, runner, {.installDir = dir.file("opt"), .backupDir = dir.file("opt/backups")}, clock);
  const auto reboot = schedule("reboot", "30 2 * * *");
  const auto unknown = schedule("shutdown", "30 2 * * *");
  const auto later = schedule("reboot", "45 2 * * *");

  s.Tick(at("2025-06-01T02:29:00Z"));
  EXPECT_THAT(runner.lines(), IsEmpty());
  // The time passed in decides what matches; the fake clock still stands at 02:00.
  s.Tick(at("2025-06-01T02:30:00Z"));
  EXPECT_THAT(runner.lines(), ElementsAre("reboot"));
  EXPECT_TRUE(logs.has("WARN", "scheduler: unknown action"));
  // An unknown action is marked as run too, although it only produced a warning.
  for (auto id : {reboot, unknown})
    EXPECT_TRUE(db::findByKey<db::Schedule>(*db, id).value()->LastRunAt.has_value()) << id;
  EXPECT_FALSE(db::findByKey<db::Schedule>(*db, later).value()->LastRunAt.has_value());

  // Rows are read at every tick: a deleted schedule never runs again, a new one runs at once.
  ASSERT_EQ(db::deleteByKey<db::Schedule>(*db, later).value(), 1);
  schedule("backup", "45 2 * * *");
  s.Tick(at("2025-06-01T02:45:00Z"));
  // The backup is made without the command runner, so the earlier reboot is still its only entry.
  EXPECT_THAT(runner.lines(), ElementsAre("reboot"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("opt/backups")), {}), 1);
}

TEST_F(SchedulerTest, BackupsLeaveOutThemselvesAndTheExecutableAndKeepThree) {
  dir.write("opt/config/zovadido.json", "{}");
  dir.write("opt/web/index.html", "<p>");
  dir.write("opt/zovadido", "binary");
  ::chmod(dir.file("opt/zovadido").c_str(), 0755);
  Scheduler s(*db, runner, {.installDir = dir.file("opt"), .backupDir = dir.file("opt/backups")}, clock);
  std::string last;
  // The clock moves a minute each round, giving five distinct names from 02:01 to 02:05. The two
  // oldest are removed, leaving 02:03, 02:04 and 02:05.
  for (int i = 0; i < 5; ++i) {
    clock.advance(1min);
    auto file = s.Backup(1);
    ASSERT_TRUE(file.has_value());
    last = *file;
  }
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("opt/backups")))
    kept.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(kept.begin(), kept.end());
  EXPECT_THAT(kept, ElementsAre("zovadido-backup-20250601-020300.tar.gz", "zovadido-backup-20250601-020400.tar.gz",
                                "zovadido-backup-20250601-020500.tar.gz"));
  EXPECT_EQ(logs.matching("scheduler: removed old backup").size(), 2u);

  std::string members;
  FILE* p = ::popen(("tar -tzf " + last).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) members += buf;
  ::pclose(p);
  // The exact listing also fixes the member order. Earlier archives were lying in opt/backups when
  // this one was made, so their absence shows that the backup directory is skipped, as is the
  // executable.
  EXPECT_EQ(members, "zovadido-backup/\nzovadido-backup/config/\nzovadido-backup/config/zovadido.json\n"
                     "zovadido-backup/web/\nzovadido-backup/web/index.html\n");
}

// The database of the installation goes in as a copy taken through SQLite, never as its live
// files; what a backup cut short left under its temporary name is cleared.
TEST_F(SchedulerTest, BackupsHoldACopyOfTheLiveDatabase) {
  std::filesystem::create_directories(dir.file("opt/data"));
  auto live = std::move(db::OpenDatabase(dir.file("opt/data/zovadido.db")).value());
  ASSERT_TRUE(db::autoMigrate(*live));
  ASSERT_TRUE(live->exec("INSERT INTO schedules (action, cron_expr) VALUES ('reboot', '0 4 * * *')"));
  // The connection stays open, so recent writes may exist only in the write-ahead log. Copying the
  // main file alone could then lose the inserted row.
  ASSERT_TRUE(std::filesystem::exists(dir.file("opt/data/zovadido.db-wal")));
  dir.write("opt/backups/.zovadido-backup-20250601-010000.tar.gz.a1b2c3.tmp", "half an archive");

  // Uses the installation's own open database here, not the fixture's.
  Scheduler s(*live, runner, {.installDir = dir.file("opt"), .backupDir = dir.file("opt/backups")}, clock);
  auto file = s.Backup(1);
  ASSERT_TRUE(file.has_value());
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("opt/backups")))
    kept.push_back(e.path().filename().string());
  EXPECT_THAT(kept, ElementsAre("zovadido-backup-20250601-020000.tar.gz"));
  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string out = dir.file("unpacked");
  std::filesystem::create_directories(out);
  ASSERT_EQ(std::system(("tar -xzf " + *file + " -C " + out).c_str()), 0);
  const std::string base = out + "/zovadido-backup/data/zovadido.db";
  // Must be checked before the copy is opened, since opening a database can create these files
  // beside it.
  EXPECT_FALSE(std::filesystem::exists(base + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(base + "-shm"));
  auto copy = std::move(db::OpenDatabase(base).value());
  auto rows = copy->query("SELECT action FROM schedules");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The row written through the live connection arrived in the archive.
  EXPECT_EQ((*rows)[0][0].asText(), "reboot");
}

TEST_F(SchedulerTest, AFailedBackupLeavesNoArchive) {
  // The walk fails at once: the installation directory is missing.
  Scheduler s(*db, runner, {.installDir = dir.file("missing"), .backupDir = dir.file("backups")}, clock);
  auto r = s.Backup(1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("missing"));
  // is_empty throws if the directory doesn't exist, so this also needs the backup directory to
  // have been created before the walk failed.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("backups")));
  EXPECT_TRUE(logs.has("ERROR", "scheduler: backup failed"));
}

}  // namespace
}  // namespace zz::maintenance
