#include "host/background_loop.h"

#include <exception>
#include <utility>

#include "core/log.h"
#include "core/thread_name.h"

namespace zz::host {

using SteadyClock = std::chrono::steady_clock;

BackgroundLoop::BackgroundLoop(Settings settings, Step step)
    : settings_(std::move(settings)), step_(std::move(step)) {}

BackgroundLoop::~BackgroundLoop() { Stop(); }

void BackgroundLoop::Start() {
  std::scoped_lock life(lifeMu_);
  if (thread_.joinable()) {
    if (!stop_.stop_requested()) return;  // running
    thread_.join();  // stopped from inside a step: finish that first
  }
  stop_ = std::stop_source();
  {
    std::scoped_lock lock(stateMu_);
    running_ = true;
    triggered_ = false;
  }
  thread_ = std::jthread([this, token = stop_.get_token()](std::stop_token) { run(token); });
}

void BackgroundLoop::Stop() noexcept {
  auto askToStop = [this] {
    stop_.request_stop();
    {
      std::scoped_lock lock(stateMu_);
      running_ = false;
    }
    wake_.notify_all();
  };
  try {
    if (loopThread_.load() == std::this_thread::get_id()) {
      // From a step of this loop: the thread ends after the step; Start or the destructor joins
      // it. Without lifeMu_, which a Stop on another thread may hold while it waits for this
      // thread to end; stop_ is only replaced once this thread has ended.
      askToStop();
      return;
    }
    std::scoped_lock life(lifeMu_);
    askToStop();
    if (thread_.joinable()) thread_.join();
    // A RunOnce on another thread may still be in its step.
    std::scoped_lock step(stepMu_);
  } catch (const std::exception& e) {
    log::def().error("background loop: stop failed", {{"loop", settings_.name}, {"error", e.what()}});
  }
}

bool BackgroundLoop::Trigger() {
  {
    std::scoped_lock lock(stateMu_);
    if (!running_ || busy_ || triggered_) return false;
    triggered_ = true;
  }
  wake_.notify_all();
  return true;
}

void BackgroundLoop::RunOnce() {
  std::stop_token token;
  {
    std::scoped_lock life(lifeMu_);
    token = stop_.get_token();
  }
  runStep(token);
}

void BackgroundLoop::run(std::stop_token stop) {
  loopThread_ = std::this_thread::get_id();
  // Named so that top -H and /proc tell the loops apart.
  nameThread(settings_.threadName.empty() ? "bg:" + settings_.name : settings_.threadName);
  struct Leave {
    std::atomic<std::thread::id>& id;
    ~Leave() { id = std::thread::id(); }
  } leave{loopThread_};
  const auto period = settings_.period;
  auto next = SteadyClock::now() + period;
  for (;;) {
    {
      std::unique_lock lock(stateMu_);
      auto asked = [&] { return triggered_; };
      if (period.count() > 0)
        wake_.wait_until(lock, stop, next, asked);
      else
        wake_.wait(lock, stop, asked);
      if (stop.stop_requested() && !triggered_) return;
      triggered_ = false;
      busy_ = true;
    }
    runStep(stop);
    {
      std::scoped_lock lock(stateMu_);
      busy_ = false;
    }
    if (period.count() <= 0) continue;
    const auto now = SteadyClock::now();
    if (now < next) continue;  // a triggered step between two scheduled ones
    next = NextDue(next, now, period);
  }
}

SteadyClock::time_point BackgroundLoop::NextDue(SteadyClock::time_point due, SteadyClock::time_point now,
                                                std::chrono::milliseconds period) {
  // Periods missed during a slow step are skipped, not fired in a burst; a step less than a
  // period late is followed at once.
  const auto behind = now - due;
  if (behind > period) due += (behind / period) * period;
  return due + period;
}

void BackgroundLoop::runStep(std::stop_token stop) noexcept {
  std::scoped_lock step(stepMu_);
  try {
    step_(std::move(stop));
  } catch (const std::exception& e) {
    log::def().error("background loop: step failed", {{"loop", settings_.name}, {"error", e.what()}});
  } catch (...) {
    log::def().error("background loop: step failed", {{"loop", settings_.name}, {"error", "unknown exception"}});
  }
}

}  // namespace zz::host
