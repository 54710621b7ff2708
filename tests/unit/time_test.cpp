/*
 * Checks a nanosecond time value: its zero, its local formatting, the RFC 3339 and database
 * parsers, arithmetic that saturates at the 64-bit limits, and a clock moved by hand. Formatting
 * follows the zone of the process, so tests that depend on it hold a TZ object while they run.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace zz {
namespace {

using namespace std::chrono_literals;

// 2025-03-01 06:05:09 UTC = 14:05:09 in Manila.
constexpr std::int64_t kMarch1 = 1'740'809'109;

// Sets the process-wide zone for one scope. The destructor goes back to UTC, not to the earlier
// value, so two of these must not be nested.
class TZ {
 public:
  explicit TZ(const char* zone) {
    setenv("TZ", zone, 1);
    // Makes the C library read the changed variable again.
    tzset();
  }
  ~TZ() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST(TimeTest, ZeroTimeIsTheDefaultAndSortsFirst) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_FALSE(Time::now().isZero());
  // -62'135'596'800 is the start of year 1 in Unix seconds, the instant the zero time stands for.
  // The next check shows that earlier instants exist and sort before it.
  EXPECT_LT(zero, Time::fromUnix(-62'135'596'800, 1));
  EXPECT_LT(Time::fromUnix(-62'135'596'801), zero);
  EXPECT_FALSE((zero + 1ns).isZero());
}

// Trailing zeros of the fraction are cut, and a whole second has no fraction: 100 ns prints as
// .0000001. The zero time prints in UTC even with Manila set.
TEST(TimeTest, Formatting) {
  TZ manila("Asia/Manila");
  struct Case {
    Time t;
    const char* rfc;
    const char* db;
  } cases[] = {
      {Time::fromUnix(kMarch1, 123'000'000), "2025-03-01T14:05:09.123+08:00", "2025-03-01 14:05:09.123+08:00"},
      {Time::fromUnix(kMarch1, 123'456'789), "2025-03-01T14:05:09.123456789+08:00",
       "2025-03-01 14:05:09.123456789+08:00"},
      {Time::fromUnix(kMarch1, 100), "2025-03-01T14:05:09.0000001+08:00", "2025-03-01 14:05:09.0000001+08:00"},
      {Time::fromUnix(kMarch1), "2025-03-01T14:05:09+08:00", "2025-03-01 14:05:09+08:00"},
      // Local midnight falls on the previous UTC day.
      {Time::fromUnix(kMarch1 - 14 * 3600 - 5 * 60 - 9), "2025-03-01T00:00:00+08:00", "2025-03-01 00:00:00+08:00"},
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.rfc);
    EXPECT_EQ(formatDBTime(c.t), c.db);
  }
}

TEST(TimeTest, OffsetFollowsTheProcessZoneAtThatInstant) {
  {
    TZ utc("UTC");
    EXPECT_EQ(formatRFC3339(Time::fromUnix(kMarch1)), "2025-03-01T06:05:09Z");
    EXPECT_EQ(formatDBTime(Time::fromUnix(kMarch1)), "2025-03-01 06:05:09+00:00");
  }
  // Created after the UTC block has closed, since that block's destructor would otherwise replace
  // this zone. The offset is the one in force at the formatted instant: -04:00 in July, -05:00 in
  // March and for the second before 1970.
  TZ newYork("America/New_York");
  EXPECT_EQ(formatRFC3339(Time::fromUnix(1'720'000'000)), "2024-07-03T05:46:40-04:00");
  EXPECT_EQ(formatDBTime(Time::fromUnix(kMarch1)), "2025-03-01 01:05:09-05:00");
  EXPECT_EQ(formatDBTime(Time::fromUnix(-1)), "1969-12-31 18:59:59-05:00");
}

// An offset is subtracted to reach UTC: 20:35:09 at -09:30 is 06:05:09 on the next day, and 2025
// has no 29 February. T and Z are also accepted in lower case.
TEST(TimeTest, ParseRFC3339) {
  const Time want = Time::fromUnix(kMarch1, 123'000'000);
  struct Case {
    const char* text;
    Time want;
  } good[] = {
      {"2025-03-01T14:05:09.123+08:00", want},
      {"2025-03-01T06:05:09.123Z", want},
      {"2025-03-01t06:05:09.123z", want},
      {"2025-02-28T20:35:09.123-09:30", want},
      {"2025-03-01T06:05:09Z", Time::fromUnix(kMarch1)},
      {"2025-03-01T06:05:09.000000001Z", Time::fromUnix(kMarch1, 1)},
      {"0001-01-01T00:00:00Z", Time()},
      {"2024-02-29T00:00:00Z", Time::fromUnix(1'709'164'800)},
  };
  for (const Case& c : good) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.text;
  }

  // Fields have fixed widths and are checked against the calendar; second 60 is refused too, so
  // leap seconds do not parse.
  const char* bad[] = {
      "",
      "2025-03-01",
      "2025-03-01 14:05:09Z",           // DB separator
      "2025-03-01T14:05:09",            // no offset
      "2025-03-01T14:05:09.Z",          // empty fraction
      "2025-03-01T14:05:09.1234567891Z",  // ten digits
      "2025-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T23:60:00Z",
      "2025-03-01T23:59:60Z",
      "2025-03-01T14:05:09+0800",
      "2025-03-01T14:05:09+08",
      "2025-03-01T14:05:09+24:00",
      "2025-3-1T14:05:09Z",
      "2025-03-01T14:05:09Zjunk",
  };
  for (const char* text : bad) EXPECT_FALSE(parseRFC3339(text).has_value()) << text;
  EXPECT_EQ(parseRFC3339("2025-03-01T14:05:09").error().message(),
            "parsing time \"2025-03-01T14:05:09\": missing UTC offset");
}

// More lenient than the RFC 3339 parser: the separator may be a space or T, and a missing offset
// means UTC. Seconds are still required, and no space may precede the offset.
TEST(TimeTest, ParseDBTime) {
  struct Case {
    const char* text;
    Time want;
  } good[] = {
      {"2025-03-01 14:05:09.123+08:00", Time::fromUnix(kMarch1, 123'000'000)},
      {"2025-03-01T14:05:09+08:00", Time::fromUnix(kMarch1)},
      {"2025-03-01 06:05:09Z", Time::fromUnix(kMarch1)},
      {"2025-03-01 06:05:09", Time::fromUnix(kMarch1)},  // CURRENT_TIMESTAMP: UTC
      {"2025-03-01T06:05:09.5", Time::fromUnix(kMarch1, 500'000'000)},
      {"0001-01-01 00:00:00+00:00", Time()},
  };
  for (const Case& c : good) {
    auto t = parseDBTime(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  for (const char* text : {"", "2025-03-01", "2025-03-01 14:05", "yesterday", "2025-03-01 14:05:09 +08:00"})
    EXPECT_FALSE(parseDBTime(text).has_value()) << text;
}

TEST(TimeTest, FormatsParseBackToTheSameInstant) {
  for (const char* zone : {"Asia/Manila", "America/New_York", "UTC"}) {
    TZ tz(zone);
    // Covers a fraction with leading zeros, a full nine digits, an instant before 1970 and the
    // last day with a four-digit year.
    for (Time t : {Time(), Time::fromUnix(kMarch1, 1), Time::fromUnix(kMarch1, 999'999'999), Time::fromUnix(-86'401),
                   Time::fromUnix(253'402'214'400, 999'999'999) /* 9999-12-31 */, Time::now()}) {
      EXPECT_EQ(parseRFC3339(formatRFC3339(t)).value(), t) << zone << " " << formatRFC3339(t);
      EXPECT_EQ(parseDBTime(formatDBTime(t)).value(), t) << zone << " " << formatDBTime(t);
    }
  }
}

TEST(TimeTest, Arithmetic) {
  Time t = Time::fromUnix(kMarch1, 900'000'000);
  EXPECT_EQ(t + 200ms, Time::fromUnix(kMarch1 + 1, 100'000'000));
  // 0.9 s - 1.95 s is -1.05 s, stored as -2 s plus 950'000'000 ns because the nanosecond part
  // stays non-negative.
  EXPECT_EQ(t - 1'950ms, Time::fromUnix(kMarch1 - 2, 950'000'000));
  EXPECT_EQ(Time::fromUnix(10, -1), Time::fromUnix(9, 999'999'999));
  EXPECT_EQ((t + 90s) - t, 90s);
  EXPECT_EQ(t - (t + 90s), -90s);
  // The zero time is further back than nanoseconds reach: the difference saturates.
  EXPECT_EQ(t - Time(), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time::fromSys(Time::fromUnix(kMarch1, 5).toSys()), Time::fromUnix(kMarch1, 5));
}

TEST(TimeTest, NanosecondLimitsAreExact) {
  // Right at the ends of the 64-bit nanosecond range, where seconds * 1e9 alone would overflow.
  using ns = std::chrono::nanoseconds;
  struct Case {
    std::int64_t secs, nanos;
    ns want;
  };
  // The largest value is 9'223'372'036 s plus 854'775'807 ns; one more nanosecond stays at the
  // maximum. The minimum works alike: -9'223'372'037 s plus 145'224'192 ns.
  const Case cases[] = {
      {9'223'372'036, 854'775'807, ns::max()},
      {9'223'372'036, 854'775'808, ns::max()},
      {9'223'372'036, 854'775'806, ns::max() - ns(1)},
      {-9'223'372'037, 145'224'192, ns::min()},
      {-9'223'372'037, 145'224'193, ns::min() + ns(1)},
      {-9'223'372'037, 145'224'191, ns::min()},
      {-1, 0, ns(-1'000'000'000)},
      {-1, 1, ns(-999'999'999)},
  };
  for (const auto& c : cases) {
    // Conversion and subtraction are held to the same limits.
    EXPECT_EQ(Time::fromUnix(c.secs, c.nanos).toSys().time_since_epoch(), c.want) << c.secs << " " << c.nanos;
    EXPECT_EQ(Time::fromUnix(c.secs, c.nanos) - Time::fromUnix(0), c.want) << c.secs << " " << c.nanos;
  }
}

TEST(TimeTest, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(Time::fromUnix(kMarch1));
  const Clock& c = clock;
  EXPECT_EQ(c.now(), Time::fromUnix(kMarch1));
  clock.advance(61s);
  EXPECT_EQ(c.now(), Time::fromUnix(kMarch1 + 61));
  // Unlike a steady clock, it can be set back.
  clock.set(Time());
  EXPECT_TRUE(c.now().isZero());
}

}  // namespace
}  // namespace zz
