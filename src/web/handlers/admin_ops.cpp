#include "web/handlers/admin_ops.h"

#include <nlohmann/json.hpp>

#include "core/db/orm.h"
#include "core/db/records.h"
#include "core/log.h"
#include "hotspot/session_manager.h"
#include "host/probes.h"
#include "web/json_body.h"
#include "web/middleware.h"
#include "web/reply.h"

namespace zz::web {
namespace {

using ojson = nlohmann::ordered_json;

// The {mac} of a path in the form the session manager keys its sessions by; "" when it is
// no MAC address. Any of the usual spellings is taken (aa-bb-..., lower case).
std::string pathMAC(const Request& req) {
  const std::string mac = req.param("mac");
  // The raw text is checked before it is normalised, so "" can only mean a refused MAC; callers
  // test for it with empty().
  if (!host::IsValidMAC(mac)) return "";
  return host::NormalizeMAC(mac);
}

// A session action the manager refused: 422 with its text. One whose change the database did
// not take: 500 with a fixed text, the session unchanged.
void actionFailed(Response& res, const Error& e, const char* failedAnswer, const char* failedLog, log::Attrs attrs) {
  std::vector<log::Attr> all(attrs);
  all.emplace_back("error", e);
  if (hotspot::SessionManager::IsStorageFailure(e)) {
    log::def().log(log::Level::Error, failedLog, all);
    return writeError(res, 500, failedAnswer);
  }
  log::def().log(log::Level::Warn, failedLog, all);
  writeError(res, 422, e.message());
}

}  // namespace

void AdminOpsHandler::ListSessions(Request&, Response& res) {
  auto rows = db::findAll<db::Session>(db_, {.where = "is_active = ?", .params = {true}, .orderBy = "started_at DESC"});
  if (!rows) return serverError(res, "failed to list sessions", "admin: failed to list sessions", {{"error", rows.error()}});
  // Each with its client: one query for all of them.
  auto clients = db::findAll<db::Client>(
      db_, {.where = "id IN (SELECT client_id FROM sessions WHERE is_active = ?)", .params = {true}});
  // A failed client query does not fail the request: the sessions then go out without their client
  // details.
  if (clients) {
    // The map points into *clients, which must stay unchanged while the map is in use.
    std::unordered_map<std::int64_t, const db::Client*> byID;
    for (const auto& c : *clients) byID[c.ID] = &c;
    // Taken by reference so that the client lands in the row that is written out; a session whose
    // client was not found is left as it was read.
    for (auto& s : *rows)
      if (auto it = byID.find(s.ClientID); it != byID.end()) s.Client = *it->second;
  }
  writeJSONText(res, 200, db::recordsJson(*rows));
}


// A session action without a body: 400 for a bad MAC, then as actionFailed.
void AdminOpsHandler::simpleAction(Request& req, Response& res, Result<> (hotspot::SessionManager::*action)(
                                                                     const std::string&),
                                   const char* failedAnswer, const char* failedLog, const char* doneLog) {
  const std::string mac = pathMAC(req);
  if (mac.empty()) return writeError(res, 400, "invalid MAC address");
  if (!sessions_) return writeError(res, 503, "sessions not available");
  if (auto r = (sessions_->*action)(mac); !r) return actionFailed(res, r.error(), failedAnswer, failedLog, {{"mac", mac}});
  log::def().info(doneLog, {{"mac", mac}});
  writeSuccess(res);
}

void AdminOpsHandler::KickSession(Request& req, Response& res) {
  simpleAction(req, res, &hotspot::SessionManager::KickSession, "failed to kick session", "admin: kick failed",
               "admin: session kicked");
}

void AdminOpsHandler::PauseSession(Request& req, Response& res) {
  simpleAction(req, res, &hotspot::SessionManager::PauseSession, "failed to pause session", "admin: pause failed",
               "admin: session paused");
}

void AdminOpsHandler::ResumeSession(Request& req, Response& res) {
  simpleAction(req, res, &hotspot::SessionManager::ResumeSession, "failed to resume session", "admin: resume failed",
               "admin: session resumed");
}

void AdminOpsHandler::ExtendSession(Request& req, Response& res) {
  const std::string mac = pathMAC(req);
  if (mac.empty()) return writeError(res, 400, "invalid MAC address");
  JsonBody body(req);
  const std::int64_t minutes = body.integer("minutes").value_or(0);
  if (!body.ok()) return writeError(res, 400, "invalid request body");
  if (minutes <= 0) return writeError(res, 400, "minutes must be positive");
  if (!sessions_) return writeError(res, 503, "sessions not available");
  if (auto r = sessions_->ExtendSession(mac, minutes); !r)
    return actionFailed(res, r.error(), "failed to extend session", "admin: extend failed",
                        {{"mac", mac}, {"minutes", minutes}});
  log::def().info("admin: session extended", {{"mac", mac}, {"minutes", minutes}});
  writeSuccess(res);
}

void AdminOpsHandler::TransferSession(Request& req, Response& res) {
  const std::string mac = pathMAC(req);
  if (mac.empty()) return writeError(res, 400, "invalid MAC address");
  JsonBody body(req);
  const std::string newMac = body.text("newMac").value_or("");
  const std::string newIp = body.text("newIp").value_or("");
  if (!body.ok()) return writeError(res, 400, "invalid request body");
  if (!host::IsValidMAC(newMac)) return writeError(res, 400, "invalid target MAC address");
  if (!sessions_) return writeError(res, 503, "sessions not available");
  const std::string to = host::NormalizeMAC(newMac);
  if (auto r = sessions_->AutoTransferSession(mac, to, newIp); !r)
    return actionFailed(res, r.error(), "failed to transfer session", "admin: transfer session failed",
                        {{"mac", mac}, {"newMac", to}});
  log::def().info("admin: session transferred", {{"from", mac}, {"to", to}});
  writeSuccess(res);
}

// The order is given twice on purpose: the inner one picks the page's rows, and the outer one
// sorts them, since IN promises no order. The id breaks ties between equal last_seen values, so a
// client keeps its place from page to page.
void AdminOpsHandler::ListClients(Request& req, Response& res) {
  // Pages count from 1: page 3 with limit 20 skips 40 rows. The product is computed in 64 bits, so
  // a high page number does not overflow an int.
  auto [page, limit] = parsePagination(req);
  // A failed count shows as total 0 instead of failing the whole list.
  auto total = db::count<db::Client>(db_);
  // The page's IDs come from the last_seen index alone; only its own rows are read.
  auto rows = db::findAll<db::Client>(
      db_, {.where = "id IN (SELECT id FROM clients ORDER BY last_seen DESC, id DESC LIMIT ? OFFSET ?)",
            .params = {static_cast<std::int64_t>(limit), static_cast<std::int64_t>(page - 1) * limit},
            .orderBy = "last_seen DESC, id DESC"});
  if (!rows) return serverError(res, "failed to list clients", "admin: failed to list clients", {{"error", rows.error()}});
  writeJSON(res, 200, ojson{{"clients", db::Json(*rows)}, {"total", total ? *total : 0}, {"page", page}, {"limit", limit}});
}

void AdminOpsHandler::BlockClient(Request& req, Response& res) { setBlocked(req, res, true); }

void AdminOpsHandler::UnblockClient(Request& req, Response& res) { setBlocked(req, res, false); }

void AdminOpsHandler::setBlocked(Request& req, Response& res, bool blocked) {
  const std::string mac = pathMAC(req);
  if (mac.empty()) return writeError(res, 400, "invalid MAC address");
  auto r = db_.exec("UPDATE clients SET is_blocked = ? WHERE mac = ?", {blocked, mac});
  if (!r) {
    return blocked ? serverError(res, "failed to block client", "admin: block client failed", {{"error", r.error()}})
                   : serverError(res, "failed to unblock client", "admin: unblock client failed", {{"error", r.error()}});
  }
  if (r->changes == 0) return writeError(res, 404, "client not found");
  if (blocked) {
    // No running session is fine; a session whose end was not saved is still running.
    if (sessions_)
      if (auto k = sessions_->KickSession(mac); !k && hotspot::SessionManager::IsStorageFailure(k.error()))
        return serverError(res, "failed to block client", "admin: block client failed", {{"error", k.error()}});
    log::def().info("admin: client blocked", {{"mac", mac}});
  } else {
    log::def().info("admin: client unblocked", {{"mac", mac}});
  }
  writeSuccess(res);
}

}  // namespace zz::web
