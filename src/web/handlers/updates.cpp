#include "web/handlers/updates.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "maintenance/updater.h"
#include "web/json_body.h"
#include "web/reply.h"

namespace zz::web {

namespace {
constexpr const char* kNoUpdater = "updater not configured";
}

void UpdateHandler::CheckUpdate(Request&, Response& res) {
  if (!updater_) return writeJSON(res, 200, nlohmann::ordered_json{{"available", false}, {"error", kNoUpdater}});
  writeJSON(res, 200, updater_->CheckUpdate().toJSON());
}

void UpdateHandler::InstallUpdate(Request& req, Response& res) {
  if (!updater_) return writeError(res, 400, kNoUpdater);
  JsonBody body(req);
  std::string version = body.text("version").value_or("");
  if (!body.ok() || version.empty()) return writeError(res, 400, "version is required");
  // Refused here rather than reported as started: the dashboard would otherwise wait on the
  // other installation's progress.
  auto started = updater_->StartInstall(version, [version](const Error& e) {
    log::def().error("update: install failed", {{"version", version}, {"error", e}});
  });
  if (!started) return writeError(res, 409, started.error().message());
  writeJSON(res, 200, nlohmann::ordered_json{{"status", "started"}, {"version", version}});
}

void UpdateHandler::UpdateProgress(Request&, Response& res) {
  if (!updater_) return writeJSON(res, 200, nlohmann::ordered_json{{"status", "idle"}});
  writeJSON(res, 200, updater_->Progress().toJSON());
}

void UpdateHandler::Rollback(Request&, Response& res) {
  if (!updater_) return writeError(res, 400, kNoUpdater);
  if (auto r = updater_->Rollback(); !r) return writeError(res, 500, r.error().message());
  writeJSON(res, 200, nlohmann::ordered_json{{"success", "true"}, {"message", "rolled back to previous version; restarting..."}});
}

}  // namespace zz::web
