#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace zz::app {

// What ended the serving phase: a signal (by its conventional name, "interrupt" or
// "terminated") or a server failure.
struct StopReason {
  std::optional<std::string> signal;
  std::optional<Error> serverError;
};

// Waits for SIGINT, SIGTERM or a posted server failure, whichever comes first. Construct it
// before any thread starts: it blocks both signals so every later thread inherits the mask and
// the signals are only ever taken here.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // One slot: the first failure wins, later ones are dropped. Safe from any thread.
  void postServerError(Error error);
  StopReason wait();

 private:
  int signalFd_ = -1;
  int eventFd_ = -1;
  std::optional<Error> serverError_;  // written before eventFd_ is signalled
};

}  // namespace zz::app
