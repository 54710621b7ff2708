#pragma once

#include <cstdint>
#include <string>

#include "snmp/mib.h"

// The agent's snapshot in the Prometheus text exposition format (version 0.0.4), for
// operators who scrape rather than poll SNMP.
namespace zz::snmp {

inline constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

// The daemon's own figures, as Prometheus client libraries name them.
struct ProcessFigures {
  double cpuSeconds = 0;
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
  std::uint64_t openFds = 0;
  std::uint64_t maxFds = 0;
  std::uint64_t threads = 0;
};
ProcessFigures readProcessFigures(const std::string& procSelf = "/proc/self", const std::string& procStat = "/proc/stat");

// snapshot may be null (the agent is not running): then only the process figures and the
// agent's state are written.
std::string renderMetrics(const MibSnapshot* snapshot, const ProcessFigures& process);

// A label value with backslash, double quote and line feed escaped.
std::string escapeLabel(std::string_view value);

}  // namespace zz::snmp
