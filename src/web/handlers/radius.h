#pragma once

#include "core/config.h"
#include "core/db/database.h"
#include "web/http.h"

namespace zz::subscribers {
class RadiusService;
}

namespace zz::web {

// The RADIUS endpoints under /api/admin/radius: status with counters, the on/off switch and
// the stored accounting records.
class RadiusHandler {
 public:
  // radius may be null: status then reports it unavailable and the toggle answers 503.
  RadiusHandler(subscribers::RadiusService* radius, db::Database& db, Config& cfg)
      : radius_(radius), db_(db), cfg_(cfg) {}

  // GET /api/admin/radius/status
  void RADIUSStatus(Request& req, Response& res);
  // POST /api/admin/radius/toggle {"enabled": bool}: saves the setting, then starts or stops
  void RADIUSToggle(Request& req, Response& res);
  // GET /api/admin/radius/accounting?limit=1..200&offset=n, newest first
  void ListRADIUSAccounting(Request& req, Response& res);

 private:
  subscribers::RadiusService* radius_;
  db::Database& db_;
  Config& cfg_;
};

}  // namespace zz::web
