#pragma once

#include <string>

#include "core/db/database.h"
#include "core/error.h"
#include "web/http.h"

namespace zz::hotspot {
// A forward declaration is enough, as only pointers to the class and to its members are used here.
class SessionManager;
}

namespace zz::web {

// The dashboard's everyday operations on hotspot sessions and client devices.
class AdminOpsHandler {
 public:
  // sessions may be null: the session actions then answer 503.
  AdminOpsHandler(db::Database& db, hotspot::SessionManager* sessions) : db_(db), sessions_(sessions) {}

  void ListSessions(Request& req, Response& res);
  void KickSession(Request& req, Response& res);
  void PauseSession(Request& req, Response& res);
  void ResumeSession(Request& req, Response& res);
  void ExtendSession(Request& req, Response& res);
  void TransferSession(Request& req, Response& res);
  void ListClients(Request& req, Response& res);
  void BlockClient(Request& req, Response& res);
  void UnblockClient(Request& req, Response& res);

 private:
  void setBlocked(Request& req, Response& res, bool blocked);
  void simpleAction(Request& req, Response& res, Result<> (hotspot::SessionManager::*action)(const std::string&),
                    const char* failedAnswer, const char* failedLog, const char* doneLog);

  // Both are borrowed and must outlive the handler.
  db::Database& db_;
  hotspot::SessionManager* sessions_;
};

}  // namespace zz::web
