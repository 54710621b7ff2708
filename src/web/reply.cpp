/*
 * Logs the given cause, then answers 500 with a separate text.
 */
#include "web/reply.h"

namespace zz::web {

void serverError(Response& res, std::string_view answer, std::string_view logMessage, log::Attrs attrs) {
  log::def().error(logMessage, attrs);
  writeError(res, 500, answer);
}

}  // namespace zz::web
