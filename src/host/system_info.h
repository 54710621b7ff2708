#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "host/exec.h"

// Facts about the machine as the system page shows them. Readers never fail: what cannot be
// read is left empty (numbers 0).
namespace zz::host {

// "Key: value" lines to a map, both sides trimmed; lines without ":" are skipped.
std::map<std::string, std::string> parseMemInfo(std::string_view text);
// "2048000 kB" -> 2048000; "512 KB" -> 512; anything else that is not a number -> 0.
std::int64_t parseKB(std::string_view text);

struct Uptime {
  double seconds = 0;
  std::string text;  // "1d 2h 3m"
};
// The first field of /proc/uptime.
Uptime readUptime(const std::string& path);

struct MemoryInfo {
  std::string total;  // "MemTotal" as written ("2048000 kB")
  std::string free;   // "MemAvailable", or "MemFree" without it
  std::string used;   // "%d kB"; empty unless the total is above 0
};
MemoryInfo readMemory(const std::string& meminfoPath);

// A thermal zone's millidegrees as "48.5°C"; "N/A" when the file cannot be read, "" when it
// holds no integer.
std::string readCpuTemperature(const std::string& path);

// The line of `df -h /` that describes the root file system, as printed.
std::string rootDiskUsage(CommandRunner& runner);

// The compiler that built this binary, and the target architecture under the names the
// dashboard knows (amd64, arm64, ...).
const char* buildToolchain();
const char* buildArch();

}  // namespace zz::host
