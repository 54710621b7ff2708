/*
 * Turns kernel text files and command output into display strings, and reports the compiler and
 * architecture fixed at build time. The readers fetch a whole file, parse it strictly and fall
 * back to an empty or placeholder value when the text doesn't fit. Memory figures pass through the
 * key-value parser first and are turned into numbers only to work out the used amount.
 */
#include "host/system_info.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/text.h"

namespace zz::host {

std::map<std::string, std::string> parseMemInfo(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto line : text::splitLines(text)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // A repeated key overwrites the earlier value.
    out[std::string(text::trimSpace(line.substr(0, colon)))] = std::string(text::trimSpace(line.substr(colon + 1)));
  }
  return out;
}

std::int64_t parseKB(std::string_view text) {
  std::string_view s = text::trimSpace(text);
  if (s.ends_with(" kB")) s.remove_suffix(3);
  else if (s.ends_with(" KB")) s.remove_suffix(3);
  std::int64_t v = 0;
  // from_chars takes no leading '+', so one is dropped here. It stays in front of a '-', which
  // makes "+-5" fail and give 0.
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole text: "12 MB" gives 0, and so does a value too large for 64
  // bits.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

Uptime readUptime(const std::string& path) {
  Uptime up;
  auto data = text::readFile(path);
  if (!data) return up;
  auto f = text::fields(*data);
  if (f.empty()) return up;
  std::string first(f[0]);
  char* end = nullptr;
  double v = std::strtod(first.c_str(), &end);
  // strtod also accepts words such as "inf" and "nan"; these and negative values must be refused
  // before the cast to an integer below.
  if (!end || *end != '\0' || !std::isfinite(v) || v < 0) return up;
  up.seconds = v;
  // 93784 seconds give "1d 2h 3m": one day leaves 7384 seconds, which hold two hours, and 184
  // seconds past the hour hold three minutes.
  auto secs = static_cast<std::int64_t>(v);
  up.text = std::to_string(secs / 86400) + "d " + std::to_string(secs % 86400 / 3600) + "h " +
            std::to_string(secs % 3600 / 60) + "m";
  return up;
}

MemoryInfo readMemory(const std::string& meminfoPath) {
  MemoryInfo mem;
  auto data = text::readFile(meminfoPath);
  if (!data) return mem;
  auto info = parseMemInfo(*data);
  // operator[] yields "" for a missing key, which the fallback to MemFree relies on.
  mem.total = info["MemTotal"];
  mem.free = info["MemAvailable"];
  if (mem.free.empty()) mem.free = info["MemFree"];
  // A total of "2048000 kB" with "1024000 kB" free gives "1024000 kB" used.
  if (std::int64_t total = parseKB(mem.total); total > 0) mem.used = std::to_string(total - parseKB(mem.free)) + " kB";
  return mem;
}

std::string readCpuTemperature(const std::string& path) {
  auto data = text::readFile(path);
  if (!data) return "N/A";
  std::string_view s = text::trimSpace(*data);
  long long milli = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), milli);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f\u00b0C", static_cast<double>(milli) / 1000.0);
  return buf;
}

std::string rootDiskUsage(CommandRunner& runner) {
  auto out = RunCmd(runner, "df", {"-h", "/"});
  if (!out) return "";
  auto lines = text::splitLines(text::trimSpace(*out));
  // The first line is the column heading; output without a second line gives "".
  return lines.size() >= 2 ? std::string(lines[1]) : "";
}

const char* buildToolchain() {
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it has to be tested first.
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

// The order of the tests matters: 64-bit MIPS also defines __mips__, and little-endian PowerPC
// also defines __powerpc64__, so the narrower test comes before the general one.
const char* buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__mips__) && defined(__mips64)
#if defined(__MIPSEL__)
  return "mips64le";
#else
  return "mips64";
#endif
#elif defined(__mips__)
#if defined(__MIPSEL__)
  return "mipsle";
#else
  return "mips";
#endif
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#else
  return "unknown";
#endif
}

}  // namespace zz::host
