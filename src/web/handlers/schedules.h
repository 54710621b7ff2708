#pragma once

#include "core/db/database.h"
#include "web/http.h"
#include "web/kept_answer.h"

namespace zz::web {

// The admin endpoints of scheduled maintenance actions (reboot, backup).
class ScheduleHandler {
 public:
  explicit ScheduleHandler(db::Database& db) : db_(db) {}

  void ListSchedules(Request& req, Response& res);
  void CreateSchedule(Request& req, Response& res);
  void DeleteSchedule(Request& req, Response& res);

 private:
  db::Database& db_;
  KeptAnswer listAnswer_{db_};
};

}  // namespace zz::web
