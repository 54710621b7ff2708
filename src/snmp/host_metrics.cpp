/*
 * Reads host figures from small kernel text files and statvfs and reduces them to plain numbers
 * and strings. Nothing here reports an error: a file that is missing or does not parse gives 0, an
 * empty string or, for an interface state, "down", so callers cannot tell a failed read from a
 * real zero. Most functions are stateless. CpuSampler and RateTracker instead remember the
 * previous reading under a mutex, since CPU load and traffic rates exist only as differences
 * between two calls, and the first call gives zeros.
 */
#include "snmp/host_metrics.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace zz::snmp {
namespace {

// Whole small files (sysfs attributes, /proc lines) without the cost of a stream.
bool readSmall(const std::string& path, std::string& out) {
  // Reads until end of file because the sizes that procfs and sysfs report do not tell how much
  // text will come. Past 1 MiB it stops and still returns true with what it has. After a read
  // error the result is false, though out may hold a part.
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return ok;
}

// Accepts the text only if all of it is a number, so spaces must be trimmed first and a minus sign
// fails for unsigned types. On "12x" it returns false but has already set v to 12, so callers must
// not use v after a failure.
template <typename T>
bool parseDecimal(std::string_view s, T& v) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

std::string_view firstLine(std::string_view s) { return s.substr(0, s.find('\n')); }

}  // namespace

void to_json(nlohmann::json& j, const InterfaceStats& s) {
  j = nlohmann::json{{"rxBytes", s.RxBytes},     {"txBytes", s.TxBytes},   {"rxPackets", s.RxPackets},
                     {"txPackets", s.TxPackets}, {"rxErrors", s.RxErrors}, {"txErrors", s.TxErrors},
                     {"speed", s.Speed},         {"operStatus", s.OperStatus}};
}

std::uint64_t readSysfsUint64(const std::string& path) {
  std::string text;
  std::uint64_t v = 0;
  if (!readSmall(path, text) || !parseDecimal(text::trimSpace(text), v)) return 0;
  return v;
}

std::string readSysfsString(const std::string& path) {
  std::string text;
  if (!readSmall(path, text)) return {};
  return std::string(text::trimSpace(text));
}

InterfaceStats readInterfaceStats(const std::string& sysClassNet, const std::string& name) {
  const std::string dir = sysClassNet + "/" + name + "/";
  InterfaceStats s;
  s.RxBytes = readSysfsUint64(dir + "statistics/rx_bytes");
  s.TxBytes = readSysfsUint64(dir + "statistics/tx_bytes");
  s.RxPackets = readSysfsUint64(dir + "statistics/rx_packets");
  s.TxPackets = readSysfsUint64(dir + "statistics/tx_packets");
  s.RxErrors = readSysfsUint64(dir + "statistics/rx_errors");
  s.TxErrors = readSysfsUint64(dir + "statistics/tx_errors");
  std::uint32_t speed = 0;
  // Parsing as unsigned rejects the -1 that sysfs gives for an unknown speed, leaving Speed at its
  // default. The temporary string lives until the condition has been evaluated, so the view into
  // it stays valid.
  if (parseDecimal(std::string_view(readSysfsString(dir + "speed")), speed)) s.Speed = speed;
  s.OperStatus = readSysfsString(dir + "operstate");
  if (s.OperStatus.empty()) s.OperStatus = "down";
  return s;
}

// Splits "MemTotal:  16384 kB" into "MemTotal" and 16384, leaving the value in kB. A line without
// a colon gives an empty key, which matches none of the names looked for.
std::pair<std::string, std::int64_t> parseMeminfoLine(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {"", 0};
  std::string_view rest = text::trimSpace(line.substr(colon + 1));
  if (rest.ends_with(" kB")) rest = text::trimSpace(rest.substr(0, rest.size() - 3));
  std::int64_t v = 0;
  // Needed because a partly numeric text can leave its leading digits in v.
  if (!parseDecimal(rest, v)) v = 0;
  return {std::string(line.substr(0, colon)), v};
}

int readMemoryPercent(const std::string& meminfoPath) {
  std::string text;
  if (!readSmall(meminfoPath, text)) return 0;
  std::int64_t total = 0, free = 0, buffers = 0, cached = 0, available = 0;
  bool haveAvailable = false;
  for (std::string_view line : text::splitLines(text)) {
    auto [key, v] = parseMeminfoLine(line);
    if (key == "MemTotal") total = v;
    else if (key == "MemFree") free = v;
    else if (key == "Buffers") buffers = v;
    else if (key == "Cached") cached = v;
    else if (key == "MemAvailable") available = v, haveAvailable = true;
  }
  if (total <= 0) return 0;
  // Kernels without MemAvailable get an estimate from free memory, buffers and page cache. The
  // flag, not a zero value, decides, so a reported 0 is still respected.
  if (!haveAvailable) available = free + buffers + cached;
  // With 8000 kB in total and 6000 available this gives 25. The clamp keeps the result from going
  // negative if available exceeds total.
  return static_cast<int>(std::max<std::int64_t>(0, total - available) * 100 / total);
}

int readDiskPercent(const std::string& mountPoint) {
  struct statvfs st {};
  if (::statvfs(mountPoint.c_str(), &st) != 0) return 0;
  if (st.f_blocks == 0 || st.f_frsize == 0) return 0;
  // f_bfree counts the blocks reserved for root as free. The block size cancels out.
  const std::uint64_t blocks = st.f_blocks;
  // Of 1000 blocks with 250 free, 75 percent are used; the root reserve does not count as used.
  return static_cast<int>((blocks - st.f_bfree) * 100 / blocks);
}

int readTemperature(const std::string& path) {
  std::string text;
  std::int64_t milli = 0;
  if (!readSmall(path, text) || !parseDecimal(text::trimSpace(text), milli)) return 0;
  // The file holds thousandths of a degree: 48500 becomes 48, the fraction being dropped.
  return static_cast<int>(milli / 1000);
}

std::string readLoadAverage(const std::string& loadavgPath) {
  std::string text;
  if (!readSmall(loadavgPath, text)) return {};
  auto f = text::fields(text);
  return f.empty() ? std::string() : std::string(f[0]);
}

// The fourth field of loadavg is runnable/total, as in "2/345"; the number behind the slash is
// returned.
std::int64_t readSchedulingEntities(const std::string& loadavgPath) {
  std::string text;
  if (!readSmall(loadavgPath, text)) return 0;
  auto f = text::fields(text);
  if (f.size() < 4) return 0;
  const auto slash = f[3].find('/');
  std::int64_t v = 0;
  if (slash == std::string_view::npos || !parseDecimal(f[3].substr(slash + 1), v)) return 0;
  return v;
}

std::uint64_t readUptimeSeconds(const std::string& uptimePath) {
  std::string text;
  if (!readSmall(uptimePath, text)) return 0;
  auto f = text::fields(text);
  if (f.empty()) return 0;
  double secs = 0;
  auto [ptr, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), secs);
  // Only the start of the field has to be a number here, unlike in parseDecimal. The fraction is
  // cut off below, so 350.97 gives 350.
  if (ec != std::errc() || secs < 0) return 0;
  return static_cast<std::uint64_t>(secs);
}

int CpuSampler::read(const std::string& procStatPath) {
  std::string text;
  if (!readSmall(procStatPath, text)) return 0;
  auto f = text::fields(firstLine(text));
  if (f.size() < 5 || f[0] != "cpu") return 0;
  std::uint64_t total = 0, idle = 0;
  int numeric = 0;
  for (std::size_t i = 1; i < f.size(); ++i) {
    std::uint64_t v = 0;
    if (!parseDecimal(f[i], v)) continue;
    total += v;
    ++numeric;
    // Positions count numeric fields after the "cpu" label.
    if (numeric == 4 || numeric == 5) idle += v;  // idle and iowait
  }
  std::scoped_lock lock(mu_);
  int percent = 0;
  // Without an earlier reading, or with no ticks since it, there is nothing to divide by and the
  // result stays 0. If total grew by 200 and idle by 150, the load is 25 percent.
  if (have_ && total != total_) {
    const std::uint64_t dTotal = total - total_;
    const std::uint64_t dIdle = idle - idle_;
    percent = static_cast<int>((dTotal - dIdle) * 100 / dTotal);
  }
  have_ = true;
  total_ = total;
  idle_ = idle;
  return percent;
}

// All users of this instance share one baseline, so each read shortens the interval the next one
// measures.
CpuSampler& CpuSampler::process() {
  static CpuSampler sampler;
  return sampler;
}

std::pair<RateTracker::Rates, RateTracker::Rates> RateTracker::sample(const std::string& wanName,
                                                                      const InterfaceStats& wan,
                                                                      const std::string& lanName,
                                                                      const InterfaceStats& lan, Clock::time_point now) {
  std::scoped_lock lock(mu_);
  std::pair<Rates, Rates> out;
  const double secs = std::chrono::duration<double>(now - at_).count();
  // A default time point means no sample has been taken. A clock that did not advance also gives
  // zero rates, which avoids dividing by zero.
  if (at_ != Clock::time_point{} && secs > 0) {
    auto rate = [secs](std::uint64_t cur, std::uint64_t prev) -> std::uint64_t {
      if (cur < prev) return 0;  // the interface was reset
      // Bytes become kilobits per second: 1250000 bytes in 10 seconds are 1000.
      return static_cast<std::uint64_t>(static_cast<double>(cur - prev) * 8 / secs / 1000);
    };
    auto rates = [&](const std::string& name, const InterfaceStats& s) {
      Rates r;
      auto it = previous_.find(name);
      // An interface not seen before has no counters to compare with, so its rates stay 0 until
      // the next sample.
      if (it == previous_.end()) return r;
      r.rxKbps = rate(s.RxBytes, it->second.RxBytes);
      r.txKbps = rate(s.TxBytes, it->second.TxBytes);
      return r;
    };
    out = {rates(wanName, wan), rates(lanName, lan)};
  }
  // Stored after the rates are computed, since they need the old counters, and even when none
  // could be computed, so that the next call has a baseline.
  previous_[wanName] = wan;
  previous_[lanName] = lan;
  at_ = now;
  return out;
}

RateTracker& RateTracker::process() {
  static RateTracker tracker;
  return tracker;
}

}  // namespace zz::snmp
