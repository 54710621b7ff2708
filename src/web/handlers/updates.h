#pragma once

#include "web/http.h"

namespace zz::maintenance {
class Updater;
}

namespace zz::web {

// The admin endpoints of over-the-air updates. Without an updater they say so.
class UpdateHandler {
 public:
  explicit UpdateHandler(maintenance::Updater* updater) : updater_(updater) {}

  void CheckUpdate(Request& req, Response& res);
  void InstallUpdate(Request& req, Response& res);
  void UpdateProgress(Request& req, Response& res);
  void Rollback(Request& req, Response& res);

 private:
  maintenance::Updater* updater_;
};

}  // namespace zz::web
