#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace zz::host {

// A named step run on a thread of its own: every `period` on a steady grid (a late step is
// followed at once by the next, whole periods missed are skipped, the grid never drifts),
// and whenever Trigger asks. Never two steps at once; an exception in a step is logged with
// the loop's name and the loop goes on.
class BackgroundLoop {
 public:
  struct Settings {
    std::string name;                       // in log lines
    std::chrono::milliseconds period{0};    // 0: steps only on Trigger
    std::string threadName;                 // default "bg:<name>" (cut to 15 characters)
  };
  // Steps that wait should wait on the token: it is set when the loop is asked to stop.
  using Step = std::function<void(std::stop_token)>;

  BackgroundLoop(Settings settings, Step step);
  ~BackgroundLoop();  // Stop()
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  // Starts the thread; the first scheduled step comes one period later. No-op while running;
  // a stopped loop can be started again.
  void Start();
  // Sets the stop token, waits for a running step (RunOnce included) and ends the thread.
  // Idempotent and safe without Start.
  void Stop() noexcept;
  // Runs a step on the loop's thread now. False when the loop is not running or a step is
  // running or already asked for; a step accepted here runs even if Stop comes first.
  bool Trigger();
  // Runs one step on the caller's thread, after any running one (tests, one-off runs).
  void RunOnce();

  const std::string& name() const { return settings_.name; }

  // When the step after one due at `due` is due, the step having ended at `now`: one period
  // on, or, after a step that overran by more than a period, the first point of the grid
  // still ahead of the missed ones.
  static std::chrono::steady_clock::time_point NextDue(std::chrono::steady_clock::time_point due,
                                                       std::chrono::steady_clock::time_point now,
                                                       std::chrono::milliseconds period);

 private:
  void run(std::stop_token stop);
  void runStep(std::stop_token stop) noexcept;

  const Settings settings_;
  const Step step_;

  std::mutex lifeMu_;       // Start and Stop, one at a time
  std::jthread thread_;     // guarded by lifeMu_
  std::stop_source stop_;   // guarded by lifeMu_; the token RunOnce passes
  std::atomic<std::thread::id> loopThread_;  // the thread running the loop, while it does

  std::mutex stateMu_;
  std::condition_variable_any wake_;
  bool running_ = false;    // guarded by stateMu_
  bool triggered_ = false;  // guarded by stateMu_
  bool busy_ = false;       // guarded by stateMu_; the loop's thread is in a step

  std::mutex stepMu_;  // held for a whole step
};

}  // namespace zz::host
