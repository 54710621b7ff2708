#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zz {

// A point in time with nanosecond precision. The default value is the "zero time",
// 0001-01-01 00:00:00 UTC, which stands for "not set" in records and JSON.
//
// Kept as seconds plus nanoseconds rather than one int64 nanosecond count, because that
// count only spans the years 1678..2262 and the zero time lies far outside it.
class Time {
 public:
  constexpr Time() = default;

  static Time now();
  static Time fromUnix(std::int64_t secs, std::int64_t nanos = 0);
  static Time fromSys(std::chrono::sys_time<std::chrono::nanoseconds> tp);

  bool isZero() const { return secs_ == kZeroSecs && nanos_ == 0; }
  std::int64_t unix() const { return secs_; }
  std::int32_t nanosecond() const { return nanos_; }
  // Clamped to the range of sys_time<nanoseconds> (the zero time gives its minimum).
  std::chrono::sys_time<std::chrono::nanoseconds> toSys() const;

  Time operator+(std::chrono::nanoseconds d) const;
  Time operator-(std::chrono::nanoseconds d) const { return *this + (-d); }
  Time& operator+=(std::chrono::nanoseconds d) { return *this = *this + d; }
  // The distance between two times, saturated to the range of nanoseconds.
  std::chrono::nanoseconds operator-(const Time& other) const;

  friend constexpr auto operator<=>(const Time&, const Time&) = default;
  friend constexpr bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr std::int64_t kZeroSecs = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t secs_ = kZeroSecs;                         // since the Unix epoch
  std::int32_t nanos_ = 0;                                  // 0..999'999'999
};

// "2025-03-01T14:05:09.123456789+08:00": local time, trailing fractional zeros trimmed,
// "Z" when local time is UTC. The zero time is "0001-01-01T00:00:00Z".
std::string formatRFC3339(Time t);
// "2025-03-01 14:05:09.123+08:00": local time, fraction trimmed, offset always ±hh:mm.
std::string formatDBTime(Time t);

// RFC 3339 with 'T', 0..9 fractional digits and "Z" or ±hh:mm.
Result<Time> parseRFC3339(std::string_view s);
// The database form; also accepts 'T' as separator and a missing offset (read as UTC), which
// is how CURRENT_TIMESTAMP and rows written by other tools look.
Result<Time> parseDBTime(std::string_view s);

// Where services read the time from, so tests can move it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time now() const override { return Time::now(); }
  static SystemClock& instance();
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::fromUnix(1'740'000'000)) : now_(start) {}
  Time now() const override;
  void set(Time t);
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  Time now_;  // guarded by mu_
};

}  // namespace zz
