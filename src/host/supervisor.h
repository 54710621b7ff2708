#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "host/exec.h"

namespace zz::host {

// Keeps one server process up. Start spawns it; when it ends by itself it is started again
// after a pause that doubles with each quick failure (from minBackoff up to maxBackoff, and
// back to minBackoff once a run lasted maxBackoff), so a server that cannot start never
// turns into a storm. Stop ends it for good.
class SupervisedProcess {
 public:
  struct Settings {
    std::string program;
    std::vector<std::string> args;
    // Called on the watcher's thread, without any lock of this object; they must not call
    // Start or Stop of this object.
    std::function<void(int waitStatus)> onExit;           // the process ended by itself
    std::function<void(const Result<>& spawn)> onRestart;  // each restart attempt
    std::chrono::milliseconds minBackoff{1000};
    std::chrono::milliseconds maxBackoff{60000};
  };

  explicit SupervisedProcess(Settings settings);
  ~SupervisedProcess();  // Stop()
  SupervisedProcess(const SupervisedProcess&) = delete;
  SupervisedProcess& operator=(const SupervisedProcess&) = delete;

  // The first spawn's error is returned (and nothing is watched then). No-op while started.
  Result<> Start();
  // Kills the process, reaps it and ends the watcher; no restart follows. Idempotent.
  void Stop() noexcept;
  // A process of ours is alive right now (false during a restart pause).
  bool IsRunning() const;
  // The current process's pid, 0 when none.
  pid_t pid() const;

 private:
  void watch();

  const Settings settings_;
  std::mutex lifeMu_;   // Start and Stop, one at a time
  std::thread watcher_;  // guarded by lifeMu_
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::shared_ptr<ChildProcess> child_;  // guarded by mu_
  bool running_ = false;                 // guarded by mu_
  bool stopping_ = false;                // guarded by mu_
  std::chrono::steady_clock::time_point startedAt_;  // guarded by mu_
};

}  // namespace zz::host
