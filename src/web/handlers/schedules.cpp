/*
 * Serves the admin endpoints for stored maintenance schedules: listing, creating and deleting
 * them. Listing goes through listAnswer_, whose callback reads the table and writes the JSON,
 * while creating and deleting work on the database directly. Creation checks the body, the action
 * and the cron expression before the insert, so a refused request leaves no row behind.
 */
#include "web/handlers/schedules.h"

#include <nlohmann/json.hpp>

#include "core/db/orm.h"
#include "core/db/records.h"
#include "core/log.h"
#include "maintenance/scheduler.h"
#include "web/json_body.h"
#include "web/reply.h"

namespace zz::web {

void ScheduleHandler::ListSchedules(Request& req, Response& res) {
  listAnswer_.respond(req, res, [&] {
    auto rows = db::findAll<db::Schedule>(db_);
    if (!rows)
      return serverError(res, "failed to list schedules", "admin: failed to list schedules", {{"error", rows.error()}});
    writeJSONText(res, 200, db::recordsJson(*rows));
  });
}

void ScheduleHandler::CreateSchedule(Request& req, Response& res) {
  JsonBody body(req);
  db::Schedule row;
  // Absent fields become empty strings here, so a body without an action fails the action test
  // below and one without a cronExpr gets its own message.
  row.Action = body.text("action").value_or("");
  row.CronExpr = body.text("cronExpr").value_or("");
  if (!body.ok()) return writeError(res, 400, "invalid request body");
  if (row.Action != "reboot" && row.Action != "backup") return writeError(res, 400, "action must be 'reboot' or 'backup'");
  if (row.CronExpr.empty()) return writeError(res, 400, "cronExpr is required");
  // Stored only when the scheduler can run it: one that never fires would mislead the operator.
  if (auto problem = maintenance::cronProblem(row.CronExpr); !problem.empty()) return writeError(res, 400, problem);
  row.IsActive = true;
  if (auto r = db::insert(db_, row); !r)
    return serverError(res, "failed to create schedule", "admin: failed to create schedule", {{"error", r.error()}});
  log::def().info("admin: schedule created", {{"id", row.ID}, {"action", row.Action}, {"cron", row.CronExpr}});
  writeJSON(res, 201, db::Json(row));
}

void ScheduleHandler::DeleteSchedule(Request& req, Response& res) {
  auto id = parseID(req.param("id"));
  if (!id) return writeError(res, 400, "invalid schedule ID");
  auto n = db::deleteByKey<db::Schedule>(db_, static_cast<std::int64_t>(*id));
  if (!n) return serverError(res, "failed to delete schedule", "admin: failed to delete schedule", {{"error", n.error()}});
  // n counts the deleted rows. An id that matches nothing is no database error: the count is 0,
  // the client gets 404 and no deletion is logged.
  if (*n == 0) return writeError(res, 404, "schedule not found");
  log::def().info("admin: schedule deleted", {{"id", *id}});
  writeSuccess(res);
}

}  // namespace zz::web
