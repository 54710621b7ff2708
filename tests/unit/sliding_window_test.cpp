#include "core/sliding_window.h"

#include <gtest/gtest.h>

#include <string>

namespace zz {
namespace {

using namespace std::chrono_literals;

TEST(SlidingWindowLimiter, LimitsPerKeyWithinTheWindow) {
  FakeClock clock;
  SlidingWindowLimiter limiter(3, 5min, clock);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(limiter.limited("a"));
    limiter.record("a");
    clock.advance(1min);
  }
  EXPECT_TRUE(limiter.limited("a"));
  EXPECT_FALSE(limiter.limited("b"));  // other keys are counted apart

  // The first event leaves the window exactly five minutes after it happened.
  clock.advance(2min);
  EXPECT_FALSE(limiter.limited("a"));
  limiter.record("a");
  EXPECT_TRUE(limiter.limited("a"));

  limiter.clear("a");
  EXPECT_FALSE(limiter.limited("a"));
}

TEST(SlidingWindowLimiter, ForgetsKeysThatAreNeverSeenAgain) {
  FakeClock clock;
  SlidingWindowLimiter limiter(1, 1min, clock);
  for (int i = 0; i < 5000; ++i) limiter.record("host-" + std::to_string(i));
  EXPECT_TRUE(limiter.limited("host-0"));
  clock.advance(2min);
  // Recording past the sweep threshold drops every key whose events all expired.
  for (int i = 0; i < 2000; ++i) limiter.record("late-" + std::to_string(i));
  EXPECT_FALSE(limiter.limited("host-4999"));
  EXPECT_TRUE(limiter.limited("late-0"));
}

}  // namespace
}  // namespace zz
