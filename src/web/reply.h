#pragma once

#include <string_view>

#include "core/log.h"
#include "web/http.h"

namespace zz::web {

// A failure of our own (database, host, hashing): the cause goes to the log at ERROR, the
// client gets 500 {"error": answer}, a fixed text that never carries the cause.
void serverError(Response& res, std::string_view answer, std::string_view logMessage, log::Attrs attrs);

}  // namespace zz::web
