/*
 * Turns the text of `df`, /proc/meminfo and a thermal zone into plain numbers and gathers them
 * into one snapshot. The temperature, memory and disk readings fail independently: a source that
 * cannot be read leaves its field at 0 and the rest are still filled in.
 */
#include "remote/health.h"

#include <charconv>

#include "core/text.h"
#include "host/system_info.h"

namespace zz::remote {
namespace {

double parseDouble(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be a number: "42" gives 42, but "42kB" stops early and gives 0.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

}  // namespace

double DiskUsedPercent(std::string_view dfOutput) {
  auto lines = text::splitLines(text::trimSpace(dfOutput));
  if (lines.size() < 2) return 0;
  auto f = text::fields(lines[1]);
  if (f.size() < 5) return 0;
  std::string_view use = f[4];
  // A line "/dev/root 1000 420 580 42% /" has "42%" as its fifth field and yields 42.
  if (use.ends_with('%')) use.remove_suffix(1);
  return parseDouble(use);
}

double MemUsedPercent(std::string_view meminfo) {
  // The second field of each line: the number, whatever unit follows.
  auto number = [](const std::string& value) -> double {
    auto f = text::fields(value);
    return f.empty() ? 0 : parseDouble(f[0]);
  };
  auto m = host::parseMemInfo(meminfo);
  const double total = m.contains("MemTotal") ? number(m["MemTotal"]) : 0;
  const double available = m.contains("MemAvailable") ? number(m["MemAvailable"]) : 0;
  // Guards the division below; 1000 total with 250 available gives 75.
  if (total <= 0) return 0;
  return (total - available) / total * 100;
}

double CPUTempCelsius(std::string_view thermal) {
  auto milli = text::parseInt(text::trimSpace(thermal));
  return milli ? static_cast<double>(*milli) / 1000 : 0;
}

HealthSnapshot ReadHostHealth(host::CommandRunner& runner, const HealthPaths& paths) {
  HealthSnapshot h;
  if (auto t = text::readFile(paths.thermalFile)) h.CPUTemp = CPUTempCelsius(*t);
  if (auto m = text::readFile(paths.meminfoFile)) h.MemUsedPercent = MemUsedPercent(*m);
  if (auto df = host::RunCmd(runner, "df", {"/"})) h.DiskUsedPercent = DiskUsedPercent(*df);
  h.UptimeSecs = host::readUptime(paths.uptimeFile).seconds;
  return h;
}

}  // namespace zz::remote
