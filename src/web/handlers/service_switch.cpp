#include "web/handlers/service_switch.h"

#include <mutex>
#include <string>

#include "web/json_body.h"
#include "web/reply.h"

namespace zz::web {

void switchService(Request& req, Response& res, Config& cfg, bool& setting, std::string_view name,
                   const std::function<Result<>()>& start, const std::function<void()>& stop) {
  JsonBody body(req);
  const auto enabled = body.flag("enabled");
  if (!body.ok() || !enabled) return writeError(res, 400, "invalid request");
  {
    std::scoped_lock lock(cfg.mutex());
    setting = *enabled;
    if (auto saved = cfg.SaveLocked(); !saved)
      return serverError(res, "failed to save config", "admin: failed to save " + std::string(name) + " config",
                         {{"error", saved.error()}});
  }
  if (*enabled) {
    if (auto started = start(); !started) return writeError(res, 500, started.error().message());
  } else {
    stop();
  }
  writeSuccess(res);
}

}  // namespace zz::web
