/*
 * Switches the dropbear SSH service through its init script and reports its state. Both endpoints
 * check the platform key before anything else. A toggle saves the setting first and then runs the
 * commands, while the boot path reads the saved setting and acts only when it is off.
 */
#include "web/handlers/platform.h"

#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "web/json_body.h"
#include "web/middleware.h"
#include "web/reply.h"

namespace zz::web {
namespace {
constexpr const char* kDropbear = "/etc/init.d/dropbear";
}  // namespace

// "enable" and "disable" decide whether dropbear starts at boot, "start" and "stop" act on it now.
// A failure of the first command is only logged and the second still runs, because the second
// alone decides the result.
Result<> applySSHState(host::CommandRunner& runner, bool on) {
  if (on) {
    if (auto r = host::RunCmd(runner, kDropbear, {"enable"}); !r)
      log::def().warn("platform: dropbear enable failed", {{"error", r.error()}});
    if (auto r = host::RunCmd(runner, kDropbear, {"start"}); !r) return fail(std::move(r.error()));
    return {};
  }
  if (auto r = host::RunCmd(runner, kDropbear, {"disable"}); !r)
    log::def().warn("platform: dropbear disable failed", {{"error", r.error()}});
  if (auto r = host::RunCmd(runner, kDropbear, {"stop"}); !r) return fail(std::move(r.error()));
  return {};
}

void ApplySSHStateFromConfig(Config& cfg, host::CommandRunner& runner) {
  // With SSH switched on no command runs, so this function never starts dropbear itself.
  if (cfg.IsSSHEnabled()) return;
  log::def().info("platform: SSH disabled in config, stopping dropbear");
  if (auto r = applySSHState(runner, false); !r)
    log::def().warn("platform: failed to stop dropbear at startup", {{"error", r.error()}});
}

PlatformHandler::PlatformHandler(Config& cfg, host::CommandRunner& runner) : cfg_(cfg), runner_(runner) {}

bool PlatformHandler::authenticate(const Request& req) {
  std::string key;
  {
    std::shared_lock lock(cfg_.mutex());
    key = cfg_.Machine.PlatformKey;
  }
  // With no key configured everybody is refused; otherwise an empty header value would equal the
  // empty key.
  if (key.empty()) return false;
  return constantTimeEquals(req.header("X-Platform-Key"), key);
}

void PlatformHandler::SSHToggle(Request& req, Response& res) {
  if (!authenticate(req)) {
    writeError(res, 401, "unauthorized");
    return;
  }
  // "enabled" must be given: a request without it is not taken as "switch SSH off".
  JsonBody body(req);
  const auto given = body.flag("enabled");
  if (!body.ok() || !given) return writeError(res, 400, "invalid request body");
  const bool enabled = *given;

  // A failed save returns before dropbear is touched, so the service is never switched to a state
  // that was not stored.
  if (auto r = cfg_.SetSSHEnabled(enabled); !r)
    return serverError(res, "failed to save config", "platform: failed to save SSH config", {{"error", r.error()}});
  if (auto r = applySSHState(runner_, enabled); !r)
    return serverError(res, "failed to apply SSH state", "platform: failed to apply SSH state",
                       {{"enabled", enabled}, {"error", r.error()}});
  const std::string state = enabled ? "enabled" : "disabled";
  log::def().warn("platform: SSH " + state + " by platform owner");
  writeJSON(res, 200, nlohmann::ordered_json{{"success", true}, {"sshEnabled", enabled}, {"message", "SSH " + state}});
}

void PlatformHandler::SSHStatus(Request& req, Response& res) {
  if (!authenticate(req)) {
    writeError(res, 401, "unauthorized");
    return;
  }
  // pgrep exits with an error when no process matches, so success of the command is the answer;
  // its output is not needed.
  const bool running = host::RunCmd(runner_, "pgrep", {"dropbear"}).has_value();
  writeJSON(res, 200, nlohmann::ordered_json{{"sshEnabled", cfg_.IsSSHEnabled()}, {"sshRunning", running}});
}

}  // namespace zz::web
