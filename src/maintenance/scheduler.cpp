#include "maintenance/scheduler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/db/orm.h"
#include "core/db/records.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "host/archive.h"
#include "maintenance/installation_backup.h"

namespace zz::maintenance {
namespace {

constexpr std::size_t kKeptBackups = 3;
// Prefix and suffix both build the names of new archives and select the files that may be deleted,
// so other files in the backup directory are left alone.
constexpr std::string_view kArchivePrefix = "zovadido-backup-";
constexpr std::string_view kArchiveSuffix = ".tar.gz";

struct Field {
  const char* name;
  int lo, hi;
};
// In the order of the expression's fields and of localFields, since all three are paired by index.
// Both bounds are inclusive.
constexpr std::array<Field, 5> kFields = {{{"minute", 0, 59},
                                           {"hour", 0, 23},
                                           {"day of month", 1, 31},
                                           {"month", 1, 12},
                                           {"day of week", 0, 6}}};

// tm_mon counts from 0, hence the + 1; tm_wday already has 0 for Sunday, as the expressions do.
std::array<int, 5> localFields(Time t) {
  std::time_t secs = static_cast<std::time_t>(t.unix());
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return {tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_wday};
}

// Fixed-width numbers with the year in front make name order equal to time order, which the sort
// in Backup depends on. Example: zovadido-backup-20250309-040500.tar.gz.
std::string archiveName(Time t) {
  std::time_t secs = static_cast<std::time_t>(t.unix());
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(kArchivePrefix) + buf + std::string(kArchiveSuffix);
}

}  // namespace

// Every field has to match, day of month and day of week included when both are numbers. "30 4 * *
// 0" matches on Sundays at 04:30 and in no other minute. A malformed expression logs a warning and
// counts as no match.
bool cronMatches(std::string_view expr, Time t) {
  const auto fields = text::fields(expr);
  if (fields.size() != 5) {
    log::def().warn("scheduler: invalid cron expression", {{"expr", expr}});
    return false;
  }
  const auto now = localFields(t);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == "*") continue;
    auto v = text::parseInt(fields[i]);
    if (!v) {
      log::def().warn("scheduler: invalid cron field", {{"field", fields[i]}, {"position", i}, {"expr", expr}});
      return false;
    }
    if (*v != now[i]) return false;
  }
  return true;
}

// Adds the range check that cronMatches lacks: "60 * * * *" parses there but never equals a
// minute, while here it yields "cronExpr minute must be * or a number from 0 to 59".
std::string cronProblem(std::string_view expr) {
  const auto fields = text::fields(expr);
  if (fields.size() != 5)
    return "cronExpr must have five fields (minute hour day-of-month month day-of-week)";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == "*") continue;
    auto v = text::parseInt(fields[i]);
    const Field& f = kFields[i];
    if (!v || *v < f.lo || *v > f.hi)
      return std::string("cronExpr ") + f.name + " must be * or a number from " + std::to_string(f.lo) + " to " +
             std::to_string(f.hi);
  }
  return "";
}

Scheduler::Scheduler(db::Database& db, host::CommandRunner& runner, SchedulerPaths paths, const Clock& clock)
    : db_(db),
      runner_(runner),
      paths_(std::move(paths)),
      clock_(clock),
      loop_({.name = "scheduler", .period = std::chrono::seconds(60)}, [this](std::stop_token) { Tick(clock_.now()); }) {}

// The loop's callback uses this object, so the loop is stopped before any member is destroyed.
Scheduler::~Scheduler() { Stop(); }

// The count only proves that the table can be read; Tick loads the rows itself. With no active
// schedules the loop still starts, so that later ones are picked up.
Result<> Scheduler::Start() {
  auto& logger = log::def();
  logger.info("scheduler: starting, loading schedules from DB");
  auto n = db::count<db::Schedule>(db_, "is_active = ?", {true});
  if (!n) return fail(Error::wrap("scheduler: load schedules", n.error()));
  logger.info("scheduler: loaded schedules", {{"count", *n}});
  loop_.Start();
  started_ = true;
  return {};
}

void Scheduler::Stop() {
  loop_.Stop();
  // The exchange keeps the message to one per Start, even when Stop is called by hand and again by
  // the destructor.
  if (started_.exchange(false)) log::def().info("scheduler: stopped");
}

void Scheduler::Tick(Time t) {
  // Read at every tick, so a schedule the operator created or deleted counts from the next
  // minute on (a deleted reboot schedule must not go on rebooting the gateway).
  auto rows = db::findAll<db::Schedule>(db_, {.where = "is_active = ?", .params = {true}});
  if (!rows) {
    log::def().warn("scheduler: load schedules", {{"error", rows.error()}});
    return;
  }
  // Actions run one after another in this loop, so a long backup delays the rows behind it. They
  // are still matched against the same t and do not miss their minute.
  for (const auto& s : *rows) {
    if (!cronMatches(s.CronExpr, t)) continue;
    log::def().info("scheduler: cron matched, executing action", {{"id", s.ID}, {"action", s.Action}, {"cron", s.CronExpr}});
    // The result can be dropped because Backup logs its own failures. last_run_at is written
    // whatever the outcome.
    if (s.Action == "backup") (void)Backup(s.ID);
    else if (s.Action == "reboot") reboot(s.ID);
    else log::def().warn("scheduler: unknown action", {{"action", s.Action}, {"id", s.ID}});
    (void)db_.exec("UPDATE schedules SET last_run_at = ? WHERE id = ?", {clock_.now(), s.ID});
  }
}

void Scheduler::reboot(std::int64_t id) {
  log::def().info("scheduler: executing reboot", {{"id", id}});
  if (auto r = host::RunCmd(runner_, "reboot", {}); !r)
    log::def().error("scheduler: reboot failed", {{"id", id}, {"error", r.error()}});
}

Result<std::string> Scheduler::Backup(std::int64_t scheduleID) {
  auto& logger = log::def();
  logger.info("scheduler: executing backup", {{"id", scheduleID}});
  if (auto r = files::mkdirAll(paths_.backupDir, 0755); !r) {
    logger.error("scheduler: failed to create backup directory", {{"error", r.error()}});
    return fail(r.error());
  }
  // What a backup cut short by a crash left behind under its temporary name.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(paths_.backupDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("." + std::string(kArchivePrefix)) && name.ends_with(".tmp"))
      std::filesystem::remove(entry.path(), ec);
  }
  const std::string file = paths_.backupDir + "/" + archiveName(clock_.now());
  // Under a temporary name until complete, so that no half archive ever counts among the three
  // kept. Only root reads it: it holds the configuration's secrets and the subscribers' passwords.
  auto out = files::AtomicFile::create(file, 0600, files::AtomicFile::Temp::Unique);
  if (!out) {
    logger.error("scheduler: failed to create backup file", {{"error", out.error()}});
    return fail(out.error());
  }
  Result<> written;
  std::optional<host::TarGzWriter> writer;
  if (auto opened = host::TarGzWriter::open(out->fd()); opened) writer.emplace(std::move(*opened));
  else written = fail(opened.error());
  if (writer) {
    const std::string backupDir = files::cleanPath(paths_.backupDir);
    // Not the backups themselves.
    auto skip = [&](const std::string& path, const struct stat&) {
      return files::isWithin(backupDir, files::cleanPath(path));
    };
    if (auto r = WriteInstallationBackup(*writer, {.installDir = paths_.installDir, .db = &db_}, skip); !r)
      written = fail(r.error().error);
    if (auto closed = writer->close(); written && !closed) written = closed;
  }
  // On the card before it counts as one of the three kept.
  if (written) written = out->commit();
  if (!written) {
    logger.error("scheduler: backup failed", {{"error", written.error()}});
    return fail(written.error());
  }

  std::vector<std::string> archives;
  for (const auto& entry : std::filesystem::directory_iterator(paths_.backupDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kArchivePrefix) && name.ends_with(kArchiveSuffix)) archives.push_back(name);
  }
  std::sort(archives.begin(), archives.end());
  for (std::size_t i = 0; i + kKeptBackups < archives.size(); ++i) {
    const std::string old = paths_.backupDir + "/" + archives[i];
    ::unlink(old.c_str());
    logger.info("scheduler: removed old backup", {{"file", old}});
  }
  logger.info("scheduler: backup completed", {{"file", file}});
  return file;
}

}  // namespace zz::maintenance
