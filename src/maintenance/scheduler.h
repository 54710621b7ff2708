#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/db/database.h"
#include "core/time.h"
#include "host/background_loop.h"
#include "host/exec.h"

namespace zz::maintenance {

// Cron expressions of five fields (minute, hour, day of month, month, day of week with
// 0 = Sunday), each "*" or one number, matched against local time.
bool cronMatches(std::string_view expr, Time t);
// Why an expression can never be run as meant ("" when it is fine): the admin endpoint
// refuses such expressions instead of storing a schedule that would never fire.
std::string cronProblem(std::string_view expr);

struct SchedulerPaths {
  std::string installDir = "/opt/zovadido";
  std::string backupDir = "/opt/zovadido/backups";
};

// Runs the active rows of the schedules table: "reboot" and "backup" (the installation
// directory into the three newest archives), checked once a minute.
class Scheduler {
 public:
  explicit Scheduler(db::Database& db, host::CommandRunner& runner = host::systemRunner(), SchedulerPaths paths = {},
                     const Clock& clock = SystemClock::instance());
  ~Scheduler();

  // Checks that the schedules can be read, then ticks every 60 s until Stop.
  Result<> Start();
  void Stop();

  // One tick at time t (the loop passes the clock's time).
  void Tick(Time t);
  // The backup action; the archive's path. Failures leave no partial archive.
  Result<std::string> Backup(std::int64_t scheduleID = 0);

 private:
  void reboot(std::int64_t id);

  db::Database& db_;
  host::CommandRunner& runner_;
  const SchedulerPaths paths_;
  const Clock& clock_;
  host::BackgroundLoop loop_;
  std::atomic<bool> started_ = false;
};

}  // namespace zz::maintenance
