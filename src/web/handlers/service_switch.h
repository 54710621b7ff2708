#pragma once

#include <functional>
#include <string_view>

#include "core/config.h"
#include "core/error.h"
#include "web/http.h"

namespace zz::web {

// POST {"enabled": bool} for a service that is switched on and off at run time: stores the
// flag as `setting` (a field of cfg, written under its lock), then starts or stops the service.
// "enabled" must be given: a body without it is not taken as "switch off". `name` is the
// service's name in the log ("admin: failed to save <name> config").
void switchService(Request& req, Response& res, Config& cfg, bool& setting, std::string_view name,
                   const std::function<Result<>()>& start, const std::function<void()>& stop);

}  // namespace zz::web
