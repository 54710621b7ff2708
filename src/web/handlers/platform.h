#pragma once

#include "core/config.h"
#include "core/error.h"
#include "host/exec.h"
#include "web/http.h"

namespace zz::web {

// /api/platform: the platform owner's SSH switch, guarded by the machine's platform key (sent
// as "X-Platform-Key") instead of the admin token.
class PlatformHandler {
 public:
  explicit PlatformHandler(Config& cfg, host::CommandRunner& runner = host::systemRunner());

  void SSHToggle(Request& req, Response& res);
  void SSHStatus(Request& req, Response& res);

 private:
  bool authenticate(const Request& req);

  Config& cfg_;
  host::CommandRunner& runner_;
};

// Enables and starts dropbear (on) or disables and stops it (off); the error is that of the
// start or stop command.
Result<> applySSHState(host::CommandRunner& runner, bool on);
// At boot: stops dropbear when the configuration switched SSH off.
void ApplySSHStateFromConfig(Config& cfg, host::CommandRunner& runner = host::systemRunner());

}  // namespace zz::web
