#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/exec.h"

namespace zz::remote {

// The machine's health as the heartbeat reports it; a value that cannot be read is 0.
struct HealthSnapshot {
  double CPUTemp = 0;          // °C
  double MemUsedPercent = 0;
  double DiskUsedPercent = 0;  // of the root file system
  double UptimeSecs = 0;
  std::int64_t ConnectedClients = 0;
  bool SSHEnabled = false;
};

struct HealthPaths {
  std::string thermalFile = "/sys/class/thermal/thermal_zone0/temp";
  std::string meminfoFile = "/proc/meminfo";
  std::string uptimeFile = "/proc/uptime";
};

// The host's part of the snapshot: temperature, memory, disk (`df /`) and uptime. The caller
// adds what the services know (clients, SSH).
HealthSnapshot ReadHostHealth(host::CommandRunner& runner, const HealthPaths& paths = {});

// The use percentage of the root file system from `df /` output: the fifth field of its
// second line without the "%"; 0 when the output has no such field.
double DiskUsedPercent(std::string_view dfOutput);
// (MemTotal - MemAvailable) / MemTotal * 100 from /proc/meminfo text; 0 without a total.
double MemUsedPercent(std::string_view meminfo);
// Millidegrees as written by a thermal zone, in degrees; 0 when not an integer.
double CPUTempCelsius(std::string_view thermal);

}  // namespace zz::remote
