/*
 * Exercises a loop that runs a step on its own thread, by period or by Trigger, and on the
 * caller's thread through RunOnce. The tests hold steps open with latches, flags and stop tokens
 * to fix the order of events between threads, and poll counters where the timing is free. The main
 * rule under test is that Stop returns after a running step has ended, except when the step itself
 * calls it. The schedule arithmetic is checked separately, without a thread.
 */
#include "host/background_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fakes/test_support.h"

namespace zz::host {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5s;  // upper bound for things that should happen at once

// Polls about once a millisecond and returns as soon as pred holds. The predicate is tried before
// the clock is looked at, so it runs at least once.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kWait) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BackgroundLoop, StopWithoutStartAndStopTwiceAreHarmless) {
  std::atomic<int> steps{0};
  BackgroundLoop loop({.name = "idle", .period = 1ms}, [&](std::stop_token) { ++steps; });
  loop.Stop();
  loop.Stop();
  EXPECT_FALSE(loop.Trigger());
  loop.RunOnce();  // runs without the thread
  EXPECT_EQ(steps, 1);
}

TEST(BackgroundLoop, RunsOnItsPeriodAndCanBeStartedAgain) {
  std::atomic<int> steps{0};
  BackgroundLoop loop({.name = "fast", .period = 2ms}, [&](std::stop_token) { ++steps; });
  loop.Start();
  loop.Start();  // already running
  ASSERT_TRUE(eventually([&] { return steps >= 3; }));
  loop.Stop();
  // The count can be kept for later because no step runs once Stop has returned.
  const int stopped = steps;
  loop.Start();
  ASSERT_TRUE(eventually([&] { return steps >= stopped + 3; }));
  loop.Stop();
}

TEST(BackgroundLoop, StopSetsTheTokenAndWaitsForTheRunningStep) {
  // The latch starts at one, so the step may run just once: counting down below zero is undefined.
  std::latch entered(1);
  std::atomic<bool> finished{false};
  BackgroundLoop loop({.name = "waiting"}, [&](std::stop_token stop) {
    entered.count_down();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nobody notifies this variable and the predicate stays false, so the stop token alone can end
    // the wait. If Stop did not set the token, the test would hang.
    cv.wait(lock, stop, [] { return false; });  // until told to stop
    finished = true;
  });
  loop.Start();
  ASSERT_TRUE(loop.Trigger());
  entered.wait();
  EXPECT_FALSE(loop.Trigger());  // never two at once
  loop.Stop();
  EXPECT_TRUE(finished);
}

TEST(BackgroundLoop, StopWaitsForARunOnceOnAnotherThread) {
  std::latch entered(1), release(1);
  std::atomic<bool> finished{false};
  BackgroundLoop loop({.name = "once"}, [&](std::stop_token) {
    entered.count_down();
    release.wait();
    finished = true;
  });
  std::thread caller([&] { loop.RunOnce(); });
  entered.wait();
  // The async policy matters: a deferred call would not start until get(), and wait_for would
  // report deferred instead of timeout.
  auto stopped = std::async(std::launch::async, [&] { loop.Stop(); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  // The step must be released before get(), since Stop waits for the step and the step waits for
  // this latch.
  release.count_down();
  stopped.get();
  EXPECT_TRUE(finished);
  caller.join();
}

TEST(BackgroundLoop, ATriggeredStepRunsEvenWhenStopComesFirst) {
  std::atomic<int> steps{0};
  BackgroundLoop loop({.name = "late"}, [&](std::stop_token) { ++steps; });
  loop.Start();
  // A true result is a promise that the step will run, even if Stop arrives before the thread has
  // picked it up.
  ASSERT_TRUE(loop.Trigger());
  loop.Stop();
  EXPECT_EQ(steps, 1);
}

TEST(BackgroundLoop, AThrowingStepIsLoggedWithTheLoopNameAndTheLoopGoesOn) {
  test::LogCapture logs;
  std::atomic<int> steps{0};
  BackgroundLoop loop({.name = "flaky", .period = 1ms}, [&](std::stop_token) {
    // Odd steps throw: RunOnce takes step 1, and reaching 4 later shows that the thread outlived
    // the throw in step 3.
    if (++steps % 2) throw std::runtime_error("disk on fire");
  });
  loop.RunOnce();
  EXPECT_THAT(logs.matching("background loop: step failed"),
              testing::ElementsAre(testing::AllOf(testing::HasSubstr("loop=flaky"), testing::HasSubstr("disk on fire"))));
  loop.Start();
  ASSERT_TRUE(eventually([&] { return steps >= 4; }));
  loop.Stop();
}

TEST(BackgroundLoop, ScheduleCatchesUpWithoutDriftingOrBursting) {
  using T = std::chrono::steady_clock::time_point;
  const T due{std::chrono::seconds(100)};
  struct Case {
    const char* name;
    std::chrono::milliseconds ended;  // after `due`
    std::chrono::milliseconds next;   // after `due`
  } cases[] = {
      {"on time", 2ms, 1000ms},
      {"late by less than a period: next one at once", 900ms, 1000ms},
      {"exactly one period late", 1000ms, 1000ms},
      {"late by 3.5 periods: missed ones skipped, still on the grid", 3500ms, 4000ms},
      {"late by just over two periods", 2001ms, 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The next time is the end of the step rounded up to a whole period after due: 3500 ms gives
    // 4000, not the 4500 that counting from the end would give, and exactly 1000 stays 1000.
    EXPECT_EQ(BackgroundLoop::NextDue(due, due + c.ended, 1000ms), due + c.next);
  }
}

TEST(BackgroundLoop, AStepCanStopItsOwnLoop) {
  std::atomic<int> steps{0};
  BackgroundLoop* self = nullptr;
  BackgroundLoop loop({.name = "self", .period = 1ms}, [&](std::stop_token) {
    ++steps;
    self->Stop();
  });
  // Set before Start, so the step does not meet a null pointer.
  self = &loop;
  loop.Start();
  ASSERT_TRUE(eventually([&] { return steps >= 1; }));
  EXPECT_FALSE(loop.Trigger());  // stopped
  EXPECT_EQ(steps, 1);
  loop.Start();  // joins the old thread first
  ASSERT_TRUE(eventually([&] { return steps >= 2; }));
}

// A step that stops its own loop while another thread's Stop waits for that step to end.
TEST(BackgroundLoop, AStepStoppingItsLoopDuringAnOuterStopEnds) {
  std::atomic<bool> inStep{false}, outerStopping{false};
  BackgroundLoop* self = nullptr;
  BackgroundLoop loop({.name = "both", .period = 1ms}, [&](std::stop_token) {
    inStep = true;
    while (!outerStopping) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // the outer Stop is waiting for this thread by now
    self->Stop();
  });
  self = &loop;
  loop.Start();
  ASSERT_TRUE(eventually([&] { return inStep.load(); }));
  // The flag must be set before Stop: the step spins until it sees it, and Stop waits for the
  // step.
  outerStopping = true;
  loop.Stop();
  EXPECT_FALSE(loop.Trigger());
}

}  // namespace
}  // namespace zz::host
