#include "host/supervisor.h"

#include <algorithm>

#include "core/thread_name.h"

namespace zz::host {

using SteadyClock = std::chrono::steady_clock;

SupervisedProcess::SupervisedProcess(Settings settings) : settings_(std::move(settings)) {}

SupervisedProcess::~SupervisedProcess() { Stop(); }

Result<> SupervisedProcess::Start() {
  std::scoped_lock life(lifeMu_);
  if (watcher_.joinable()) return {};
  auto child = ChildProcess::Start(settings_.program, settings_.args);
  if (!child) return fail(child.error());
  {
    std::scoped_lock lock(mu_);
    child_ = std::move(*child);
    running_ = true;
    stopping_ = false;
    startedAt_ = SteadyClock::now();
  }
  watcher_ = std::thread([this] {
    nameThread("supervisor");
    watch();
  });
  return {};
}

void SupervisedProcess::Stop() noexcept {
  std::scoped_lock life(lifeMu_);
  if (!watcher_.joinable()) return;
  std::shared_ptr<ChildProcess> child;
  {
    std::scoped_lock lock(mu_);
    // Must be set before the kill: the watcher reads it once the child has ended, and otherwise
    // would report the exit and restart.
    stopping_ = true;
    child = child_;
  }
  wake_.notify_all();
  if (child) {
    child->Kill();
    child->Wait();
  }
  // Joined without mu_, which the watcher has to take before it can see stopping_ and return.
  watcher_.join();
  std::scoped_lock lock(mu_);
  child_.reset();
  running_ = false;
}

bool SupervisedProcess::IsRunning() const {
  std::scoped_lock lock(mu_);
  return running_;
}

pid_t SupervisedProcess::pid() const {
  std::scoped_lock lock(mu_);
  return running_ && child_ ? child_->pid() : 0;
}

void SupervisedProcess::watch() {
  auto delay = settings_.minBackoff;
  for (;;) {
    std::shared_ptr<ChildProcess> child;
    SteadyClock::time_point started;
    {
      std::scoped_lock lock(mu_);
      child = child_;
      started = startedAt_;
    }
    const int status = child->Wait();
    {
      std::scoped_lock lock(mu_);
      if (stopping_) return;
      running_ = false;
    }
    if (settings_.onExit) settings_.onExit(status);
    // Only a long enough run resets the pause; a successful spawn alone doesn't. With the default
    // settings quick exits wait 1, 2, 4, 8, 16, 32 and then 60 seconds.
    if (SteadyClock::now() - started >= settings_.maxBackoff) delay = settings_.minBackoff;

    for (;;) {
      {
        std::unique_lock lock(mu_);
        // The predicate keeps a spurious wake-up from cutting the pause short; true means Stop was
        // called.
        if (wake_.wait_for(lock, delay, [this] { return stopping_; })) return;
      }
      delay = std::min(delay * 2, settings_.maxBackoff);
      auto next = ChildProcess::Start(settings_.program, settings_.args);
      Result<> outcome;
      {
        std::scoped_lock lock(mu_);
        if (stopping_) return;  // a child spawned just now dies with `next`
        if (next) {
          child_ = std::move(*next);
          running_ = true;
          startedAt_ = SteadyClock::now();
        } else {
          outcome = fail(next.error());
        }
      }
      if (settings_.onRestart) settings_.onRestart(outcome);
      if (outcome) break;
    }
  }
}

}  // namespace zz::host
