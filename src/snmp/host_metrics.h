#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

// Readers of host figures from /proc, /sys and the file system. Every reader takes its path,
// so tests feed it fixtures, and none fails: what cannot be read or parsed is 0 or "".
namespace zz::snmp {

struct HostPaths {
  std::string procStat = "/proc/stat";
  std::string meminfo = "/proc/meminfo";
  std::string loadavg = "/proc/loadavg";
  std::string uptime = "/proc/uptime";
  std::string thermal = "/sys/class/thermal/thermal_zone0/temp";
  std::string sysClassNet = "/sys/class/net";
  std::string rootFs = "/";
};

// The counters of one network interface.
struct InterfaceStats {
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  std::uint64_t RxPackets = 0;
  std::uint64_t TxPackets = 0;
  std::uint64_t RxErrors = 0;
  std::uint64_t TxErrors = 0;
  std::uint32_t Speed = 0;  // Mbit/s, 0 = unknown
  std::string OperStatus;   // "down" when unreadable
  friend bool operator==(const InterfaceStats&, const InterfaceStats&) = default;
};
void to_json(nlohmann::json& j, const InterfaceStats& s);

std::uint64_t readSysfsUint64(const std::string& path);
std::string readSysfsString(const std::string& path);
// sysClassNet/name/{statistics/*, speed, operstate}.
InterfaceStats readInterfaceStats(const std::string& sysClassNet, const std::string& name);

// "MemTotal:  2048 kB" -> {"MemTotal", 2048}; no ":" -> {"", 0}.
std::pair<std::string, std::int64_t> parseMeminfoLine(std::string_view line);
int readMemoryPercent(const std::string& meminfoPath);
int readDiskPercent(const std::string& mountPoint);
int readTemperature(const std::string& path);
std::string readLoadAverage(const std::string& loadavgPath);
// The number after "/" in the fourth field of /proc/loadavg.
std::int64_t readSchedulingEntities(const std::string& loadavgPath);
std::uint64_t readUptimeSeconds(const std::string& uptimePath);

// CPU busy percent since the previous reading (0 on the first).
class CpuSampler {
 public:
  int read(const std::string& procStatPath);
  // The sampler every agent of the process shares.
  static CpuSampler& process();

 private:
  std::mutex mu_;
  bool have_ = false;         // guarded by mu_
  std::uint64_t total_ = 0;   // guarded by mu_
  std::uint64_t idle_ = 0;    // guarded by mu_
};

// Receive and transmit rates of interfaces, in kbit/s, between successive samples.
class RateTracker {
 public:
  struct Rates {
    std::uint64_t rxKbps = 0;
    std::uint64_t txKbps = 0;
  };
  using Clock = std::chrono::steady_clock;
  // Rates of both interfaces since the previous sample, then stores this one.
  std::pair<Rates, Rates> sample(const std::string& wanName, const InterfaceStats& wan, const std::string& lanName,
                                 const InterfaceStats& lan, Clock::time_point now = Clock::now());
  static RateTracker& process();

 private:
  std::mutex mu_;
  std::map<std::string, InterfaceStats> previous_;  // guarded by mu_
  Clock::time_point at_{};                          // guarded by mu_; zero = no sample yet
};

}  // namespace zz::snmp
