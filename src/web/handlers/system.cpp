#include "web/handlers/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/build_settings.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "host/archive.h"
#include "host/system_info.h"
#include "maintenance/installation_backup.h"
#include "maintenance/installation_restore.h"
#include "web/json_body.h"
#include "web/multipart.h"

namespace zz::web {
namespace {

using ojson = nlohmann::ordered_json;

std::string errnoMessage(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + text::errnoText(err);
}

}  // namespace

SystemHandler::SystemHandler(Config& cfg, db::Database* db, host::CommandRunner& runner, SystemPaths paths)
    : cfg_(cfg), db_(db), runner_(runner), paths_(std::move(paths)) {
  paths_.installDir = files::cleanPath(paths_.installDir);
  if (db_ != nullptr) paths_.databaseFile = db_->path();
}

SystemHandler::~SystemHandler() { WaitBackground(); }

void SystemHandler::SetWireGuardInfo(std::function<WireGuardInfo()> fn) {
  std::scoped_lock lock(fnMu_);
  wgInfoFn_ = std::move(fn);
}

void SystemHandler::SetHeartbeatDiag(std::function<nlohmann::json()> fn) {
  std::scoped_lock lock(fnMu_);
  heartbeatFn_ = std::move(fn);
}

void SystemHandler::WaitBackground() {
  std::unique_lock lock(bgMu_);
  bgDone_.wait(lock, [&] { return bgRunning_ == 0; });
}

void SystemHandler::rebootInBackground(std::string failureMessage) {
  {
    std::scoped_lock lock(bgMu_);
    ++bgRunning_;
  }
  auto task = [this, msg = std::move(failureMessage), delay = rebootDelay_] {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (auto r = host::RunCmd(runner_, "reboot", {}); !r) log::def().error(msg, {{"error", r.error()}});
    // Signals the waiters only once this thread is past every use of the handler.
    std::unique_lock lock(bgMu_);
    --bgRunning_;
    std::notify_all_at_thread_exit(bgDone_, std::move(lock));
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    log::def().error("system: reboot failed", {{"error", std::string(e.what())}});
    std::scoped_lock lock(bgMu_);
    --bgRunning_;
    bgDone_.notify_all();
  }
}

void SystemHandler::SystemInfo(Request&, Response& res) {
  const host::Uptime uptime = host::readUptime(paths_.uptimeFile);
  const host::MemoryInfo mem = host::readMemory(paths_.meminfoFile);

  std::string assignedIP, endpoint;
  {
    std::shared_lock lock(cfg_.mutex());
    assignedIP = cfg_.RemoteAccess.AssignedIP;
    endpoint = cfg_.RemoteAccess.ServerEndpoint;
  }
  std::function<WireGuardInfo()> wgFn;
  std::function<nlohmann::json()> hbFn;
  {
    std::scoped_lock lock(fnMu_);
    wgFn = wgInfoFn_;
    hbFn = heartbeatFn_;
  }
  WireGuardInfo wg;
  if (wgFn) wg = wgFn();
  ojson remote = {{"enabled", true}, {"connected", wg.Running}};
  if (!wg.PublicKey.empty()) remote["publicKey"] = wg.PublicKey;
  if (!assignedIP.empty()) remote["ip"] = assignedIP;
  if (!endpoint.empty()) remote["endpoint"] = endpoint;
  if (hbFn) {
    nlohmann::json hb = hbFn();
    if (!hb.is_null() && !(hb.is_object() && hb.empty())) remote["heartbeat"] = ojson::parse(hb.dump());
  }

  ojson body;
  body["version"] = build::kVersion;
  body["uptime"] = uptime.text;
  body["uptimeSecs"] = uptime.seconds;
  body["memTotal"] = mem.total;
  body["memFree"] = mem.free;
  body["memUsed"] = mem.used;
  body["diskInfo"] = host::rootDiskUsage(runner_);
  body["cpuTemp"] = host::readCpuTemperature(paths_.thermalFile);
  body["goVersion"] = host::buildToolchain();
  body["goos"] = "linux";
  body["goarch"] = host::buildArch();
  body["remoteAccess"] = std::move(remote);
  writeJSON(res, 200, body);
}

void SystemHandler::SystemLogs(Request& req, Response& res) {
  std::string lines = req.queryParam("lines");
  if (lines.empty()) lines = "100";
  // The count becomes a command argument; anything but digits could be read as an option.
  if (lines.size() > 9 || !std::all_of(lines.begin(), lines.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    writeError(res, 400, "invalid lines parameter");
    return;
  }
  auto out = host::RunCmd(runner_, "logread", {"-l", lines});
  if (!out) out = host::RunCmd(runner_, "journalctl", {"-n", lines, "--no-pager", "-u", "zovadido"});
  if (!out) {
    log::def().warn("system: failed to read logs", {{"error", out.error()}});
    writeError(res, 500, "failed to read logs");
    return;
  }
  writeJSON(res, 200, ojson{{"logs", *out}, {"lines", lines}});
}

void SystemHandler::Reboot(Request&, Response& res) {
  log::def().warn("system: reboot requested");
  writeJSON(res, 200, ojson{{"success", "true"}, {"message", "rebooting..."}});
  rebootInBackground("system: reboot failed");
}

void SystemHandler::Backup(Request&, Response& res) {
  log::def().info("system: creating backup", {{"dir", paths_.installDir}});

  std::string tmp = (std::filesystem::temp_directory_path() / "zovadido-backup-XXXXXX").string();
  files::Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) {
    int err = errno;
    log::def().error("system: backup failed", {{"error", errnoMessage("create", tmp, err)}});
    writeError(res, 500, "failed to create backup");
    return;
  }
  auto unusable = [&](const Error& e) {
    log::def().error("system: backup failed", {{"error", e}});
    ::unlink(tmp.c_str());
    writeError(res, 500, "failed to create backup");
  };

  auto writer = host::TarGzWriter::open(fd.get());
  if (!writer) return unusable(writer.error());
  auto written = maintenance::WriteInstallationBackup(*writer, {.installDir = paths_.installDir, .db = db_});
  // Without its database the archive would be no backup at all.
  if (!written && written.error().stage == maintenance::BackupFailure::Database) return unusable(written.error().error);
  if (!written) log::def().error("system: backup failed", {{"error", written.error().error}});
  // What was written so far is closed into a readable archive.
  if (auto closed = writer->close(); !closed) return unusable(closed.error());  // temporary space full, say

  res.status = 200;
  res.headers.set("Content-Type", "application/gzip");
  res.headers.set("Content-Disposition", "attachment; filename=zovadido-backup.tar.gz");
  res.bodyFile = tmp;
  res.removeBodyFile = true;
}

void SystemHandler::Restore(Request& req, Response& res) {
  log::def().info("system: restore initiated");

  const bool tooLarge = req.bodyTooLarge || req.body.size() > kRestoreMaxBody;
  std::string_view data = req.body;
  std::string contentType = req.header("Content-Type");
  if (text::toLower(contentType).starts_with("multipart/")) {
    std::optional<std::string_view> file;
    if (!tooLarge) file = multipart::formFile(contentType, req.body, "backup");
    if (!file) {
      writeError(res, 400, "missing backup file");
      return;
    }
    data = *file;
  }
  if (tooLarge || !host::looksLikeGzip(data)) {
    writeError(res, 400, "invalid gzip archive");
    return;
  }

  maintenance::RestoreTarget target{.installDir = paths_.installDir,
                                    .db = db_,
                                    .configFile = cfg_.path(),
                                    .maxEntries = restoreLimits_.maxEntries,
                                    .maxBytes = restoreLimits_.maxBytes};
  auto restored = maintenance::RestoreInstallation(data, target);
  if (!restored) {
    const auto& f = restored.error();
    switch (f.kind) {
      case maintenance::RestoreFailure::Corrupt:
        log::def().error("system: restore tar read error", {{"error", f.error}});
        return writeError(res, 400, "corrupt archive: " + f.error.message());
      case maintenance::RestoreFailure::TooLarge:
        log::def().warn("system: restore archive too large", {{"error", f.error}});
        return writeError(res, 400, "archive too large: " + f.error.message());
      case maintenance::RestoreFailure::BadDatabase:
        log::def().warn("system: restore refused the archive's database", {{"error", f.error}});
        return writeError(res, 400, "invalid database in archive");
      case maintenance::RestoreFailure::BadConfig:
        log::def().warn("system: restore refused the archive's configuration", {{"error", f.error}});
        return writeError(res, 400, "invalid configuration file in archive");
      case maintenance::RestoreFailure::System:
        log::def().error("system: restore failed", {{"error", f.error}});
        return writeError(res, 500, "failed to restore");
    }
  }
  log::def().info("system: restore complete", {{"files", *restored}});
  writeJSON(res, 200,
            ojson{{"success", true}, {"filesRestored", *restored}, {"message", "restore complete; rebooting..."}});
  rebootInBackground("system: reboot after restore failed");
}

void SystemHandler::FactoryReset(Request& req, Response& res) {
  JsonBody body(req);
  const bool confirm = body.flag("confirm").value_or(false);
  if (!body.ok()) return writeError(res, 400, "invalid request body");
  if (!confirm) {
    writeError(res, 400, "confirmation required; send {\"confirm\": true}");
    return;
  }

  log::def().warn("system: factory reset initiated");
  const std::string& db = paths_.databaseFile;
  if (::unlink(db.c_str()) != 0) {
    int err = errno;
    if (err != ENOENT)
      log::def().error("system: failed to remove database", {{"error", errnoMessage("remove", db, err)}});
  }
  ::unlink((db + "-wal").c_str());
  ::unlink((db + "-shm").c_str());

  writeJSON(res, 200, ojson{{"success", "true"}, {"message", "factory reset complete; rebooting..."}});
  rebootInBackground("system: reboot after factory reset failed");
}

}  // namespace zz::web
