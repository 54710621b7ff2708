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
#include "web/json_body.h"
#include "web/multipart.h"

namespace zz::web {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kArchiveRoot = "zovadido-backup";
// The server executable, under its installed name and the name older installations used:
// never put into a backup, never replaced by a restore.
constexpr std::string_view kExecutableNames[] = {"zazozozuro", "zovadido"};

// `rel` (a path relative to the installation, "/"-separated) names the server executable.
bool isServerExecutable(std::string_view rel) {
  const auto slash = rel.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  for (auto name : kExecutableNames)
    if (base == name) return true;
  return false;
}

std::string errnoMessage(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + text::errnoText(err);
}

}  // namespace

SystemHandler::SystemHandler(Config& cfg, host::CommandRunner& runner, SystemPaths paths)
    : cfg_(cfg), runner_(runner), paths_(std::move(paths)) {
  paths_.installDir = files::cleanPath(paths_.installDir);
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

  Result<> closed;
  auto writer = host::TarGzWriter::open(fd.get());
  if (!writer) {
    closed = fail(std::move(writer.error()));
  } else {
    auto skipExecutable = [&](const std::string& path, const struct stat& st) {
      return !S_ISDIR(st.st_mode) && isServerExecutable(path) && (st.st_mode & 0111);
    };
    if (auto r = writer->addTree(paths_.installDir, kArchiveRoot, skipExecutable); !r)
      log::def().error("system: backup failed", {{"error", r.error()}});
    // What was written so far is closed into a readable archive.
    closed = writer->close();
  }
  if (!closed) {
    // The archive itself could not be written (temporary space full): nothing usable to send.
    log::def().error("system: backup failed", {{"error", closed.error()}});
    ::unlink(tmp.c_str());
    writeError(res, 500, "failed to create backup");
    return;
  }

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

  host::ExtractOptions options;
  // The running server's executable is never replaced: not by an executable of that name
  // anywhere, nor by any file at its own place.
  options.skip = [](std::string_view rel, mode_t mode) {
    return isServerExecutable(rel) && ((mode & 0111) || rel.find('/') == std::string_view::npos);
  };
  options.onOutside = [](const std::string& name) {
    log::def().warn("system: restore skipping path traversal attempt", {{"path", name}});
  };
  options.onFailure = [](host::ExtractStep step, const std::string& name, const Error& e) {
    const char* msg = step == host::ExtractStep::Mkdir    ? "system: restore mkdir failed"
                      : step == host::ExtractStep::Create ? "system: restore create file failed"
                                                          : "system: restore write failed";
    log::def().error(msg, {{"path", name}, {"error", e}});
  };
  auto restored = host::extractTarGz(data, paths_.installDir, options);
  if (!restored) {
    log::def().error("system: restore tar read error", {{"error", restored.error().error}});
    if (restored.error().kind == host::ExtractFailure::Setup)
      writeError(res, 500, "failed to read archive");
    else
      writeError(res, 400, "corrupt archive: " + restored.error().error.message());
    return;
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
