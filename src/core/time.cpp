/*
 * Turns instants into text and back, does arithmetic on them and supplies the clocks. An instant
 * is whole seconds since the Unix epoch plus nanoseconds, and fromUnix brings the nanoseconds into
 * 0..999'999'999. Formatting shifts the seconds by the local offset and splits the result into
 * date and clock time; parsing walks the text once with a cursor, checks the date and clock ranges
 * last and takes the offset off again. Results that must fit a single 64-bit nanosecond count are
 * saturated.
 */
#include "core/time.h"

#include "core/text.h"

#include <ctime>
#include <limits>

namespace zz {
namespace {

using namespace std::chrono;

constexpr std::int64_t kNanosPerSec = 1'000'000'000;
constexpr std::int64_t kSecsPerDay = 86'400;

// Integer division rounds toward zero, so one is taken off when there is a remainder and the signs
// differ: -1 / 86'400 is 0, but floorDiv gives -1, the day before the epoch.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The process's UTC offset at t in seconds. Offsets that are not whole minutes (old local mean
// times) cannot be written as ±hh:mm, so such instants are shown in UTC.
long localOffset(const Time& t) {
  // A zone west of UTC would otherwise show the zero time as a moment in the year before 1.
  if (t.isZero()) return 0;
  std::time_t secs = static_cast<std::time_t>(t.unix());
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return tm.tm_gmtoff % 60 == 0 ? tm.tm_gmtoff : 0;
}

// value in decimal, zero-padded to width characters (the sign included), as "%0*ld" would.
void appendDigits(std::string& out, long value, int width) {
  char buf[24];
  char* const end = buf + sizeof buf;
  char* p = end;
  const bool negative = value < 0;
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (end - p < width - (negative ? 1 : 0)) *--p = '0';
  if (negative) *--p = '-';
  out.append(p, end);
}

// Date, separator, clock time and trimmed fraction of t shifted by offset seconds.
void appendLocal(std::string& out, const Time& t, long offset, char sep) {
  std::int64_t local = t.unix() + offset;
  std::int64_t days = floorDiv(local, kSecsPerDay);
  // Flooring keeps this within 0..86'399 before 1970 too: local -1 gives day -1 and second 86'399,
  // that is 23:59:59 on 31 December 1969.
  std::int64_t sod = local - days * kSecsPerDay;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  appendDigits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  appendDigits(out, static_cast<long>(static_cast<unsigned>(ymd.month())), 2);
  out += '-';
  appendDigits(out, static_cast<long>(static_cast<unsigned>(ymd.day())), 2);
  out += sep;
  appendDigits(out, static_cast<long>(sod / 3600), 2);
  out += ':';
  appendDigits(out, static_cast<long>(sod / 60 % 60), 2);
  out += ':';
  appendDigits(out, static_cast<long>(sod % 60), 2);
  if (t.nanosecond() != 0) {
    std::string frac;
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 5'000'000
    // becomes "005000000" and is trimmed to "005". The trimming stops because the value is not
    // zero.
    appendDigits(frac, t.nanosecond(), 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
}

void appendOffset(std::string& out, long offset) {
  out += offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  appendDigits(out, offset / 3600, 2);
  out += ':';
  appendDigits(out, offset / 60 % 60, 2);
}


enum class Form { RFC3339, DB };

// A cursor over text it does not own. A failed match leaves pos_ where it was, so another
// alternative can be tried at the same place.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool digits(int n, int& out) {
    if (s_.size() - pos_ < static_cast<std::size_t>(n)) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos_ += n;
    return true;
  }
  bool lit(char c) { return accept([c](char x) { return x == c; }); }
  template <typename Pred>
  bool accept(Pred pred) {
    if (pos_ < s_.size() && pred(s_[pos_])) return ++pos_, true;
    return false;
  }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool done() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

Result<Time> parseTime(std::string_view s, Form form) {
  auto bad = [&](const char* why) { return fail("parsing time " + text::quote(s) + ": " + why); };
  Parser p(s);
  int y, mo, d, h, mi, sec;
  if (!(p.digits(4, y) && p.lit('-') && p.digits(2, mo) && p.lit('-') && p.digits(2, d))) return bad("bad date");
  bool sepOK = form == Form::RFC3339 ? p.accept([](char c) { return c == 'T' || c == 't'; })
                                     : p.accept([](char c) { return c == ' ' || c == 'T'; });
  if (!sepOK) return bad("bad date/time separator");
  if (!(p.digits(2, h) && p.lit(':') && p.digits(2, mi) && p.lit(':') && p.digits(2, sec))) return bad("bad clock time");

  std::int64_t nanos = 0;
  if (p.lit('.')) {
    int n = 0, digit;
    while (p.peek() >= '0' && p.peek() <= '9') {
      if (++n > 9) return bad("more than nine fractional digits");
      p.digits(1, digit);
      nanos = nanos * 10 + digit;
    }
    if (n == 0) return bad("missing fractional digits");
    // Scales the digits read to nanoseconds: ".25" gives 25 after two digits, and seven more
    // factors of ten make 250'000'000.
    for (; n < 9; ++n) nanos *= 10;
  }

  long offset = 0;
  if (p.accept([](char c) { return c == 'Z' || c == 'z'; })) {
  } else if (char sign = p.peek(); sign == '+' || sign == '-') {
    p.lit(sign);
    int oh, om;
    if (!(p.digits(2, oh) && p.lit(':') && p.digits(2, om)) || oh > 23 || om > 59) return bad("bad UTC offset");
    offset = (oh * 3600L + om * 60L) * (sign == '-' ? -1 : 1);
  } else if (form == Form::RFC3339) {
    return bad("missing UTC offset");
  }
  if (!p.done()) return bad("extra text");

  // ok() knows month lengths and leap years, so 2025-02-29 is refused here although its digits
  // parsed.
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return bad("day out of range");
  if (h > 23 || mi > 59 || sec > 59) return bad("clock time out of range");
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The text holds local time, so the offset is subtracted: 1970-01-01T08:00:00+08:00 gives 28'800
  // - 28'800 = 0.
  return Time::fromUnix(days * kSecsPerDay + h * 3600L + mi * 60L + sec - offset, nanos);
}

}  // namespace

Time Time::now() { return fromSys(system_clock::now()); }

Time Time::fromUnix(std::int64_t secs, std::int64_t nanos) {
  Time t;
  // A negative or oversized nanos is carried into the seconds: fromUnix(5, -1) becomes 4 s and
  // 999'999'999 ns. Each instant thus has one representation, which the member-wise comparisons of
  // the class rely on.
  t.secs_ = secs + floorDiv(nanos, kNanosPerSec);
  t.nanos_ = static_cast<std::int32_t>(nanos - floorDiv(nanos, kNanosPerSec) * kNanosPerSec);
  return t;
}

Time Time::fromSys(sys_time<nanoseconds> tp) { return fromUnix(0, tp.time_since_epoch().count()); }

namespace {
// secs * 1e9 + nanos (|nanos| < 2e9), saturated to the 64-bit range. No 128-bit integers: 32-bit
// ARM has none. Negative seconds take a negative remainder so that an overflow of the product
// always means the sum is out of range too.
std::int64_t saturatedNanos(std::int64_t secs, std::int64_t nanos) {
  using Limits = std::numeric_limits<std::int64_t>;
  secs += floorDiv(nanos, kNanosPerSec);
  nanos -= floorDiv(nanos, kNanosPerSec) * kNanosPerSec;  // now 0 <= nanos < 1e9
  // Near the lower limit the floored pair would fail: -9'223'372'037 s times 1e9 overflows, though
  // adding 145'224'192 ns would bring it back into range. As -9'223'372'036 s and -854'775'808 ns
  // the same value fits exactly.
  if (secs < 0) {
    secs += 1;
    nanos -= kNanosPerSec;
  }
  std::int64_t n = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSec, &n) || __builtin_add_overflow(n, nanos, &n)) {
    return secs < 0 || (secs == 0 && nanos < 0) ? Limits::min() : Limits::max();
  }
  return n;
}
}  // namespace

sys_time<nanoseconds> Time::toSys() const {
  return sys_time<nanoseconds>{nanoseconds{saturatedNanos(secs_, nanos_)}};
}

Time Time::operator+(nanoseconds d) const {
  std::int64_t n = d.count();
  // Quotient and remainder both take the sign of d, so the nanosecond sum may be negative or above
  // 999'999'999; fromUnix carries it into the seconds.
  return fromUnix(secs_ + n / kNanosPerSec, nanos_ + n % kNanosPerSec);
}

nanoseconds Time::operator-(const Time& other) const {
  return nanoseconds{saturatedNanos(secs_ - other.secs_, std::int64_t{nanos_} - other.nanos_)};
}

std::string formatRFC3339(Time t) {
  long offset = localOffset(t);
  std::string out;
  out.reserve(35);
  appendLocal(out, t, offset, 'T');
  if (offset == 0) {
    out += 'Z';
  } else {
    appendOffset(out, offset);
  }
  return out;
}

std::string formatDBTime(Time t) {
  long offset = localOffset(t);
  std::string out;
  out.reserve(35);
  appendLocal(out, t, offset, ' ');
  appendOffset(out, offset);
  return out;
}

Result<Time> parseRFC3339(std::string_view s) { return parseTime(s, Form::RFC3339); }
Result<Time> parseDBTime(std::string_view s) { return parseTime(s, Form::DB); }

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

Time FakeClock::now() const {
  std::scoped_lock lock(mu_);
  return now_;
}

void FakeClock::set(Time t) {
  std::scoped_lock lock(mu_);
  now_ = t;
}

void FakeClock::advance(nanoseconds d) {
  std::scoped_lock lock(mu_);
  // The lock covers the read and the write, so concurrent advances add up.
  now_ += d;
}

}  // namespace zz
