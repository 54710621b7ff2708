#pragma once

namespace zz::app {
// Runs the daemon: start-up, serve until SIGINT/SIGTERM, shutdown. Returns the exit status.
int run();
}  // namespace zz::app
