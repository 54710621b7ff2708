// The Prometheus text: every family typed once, label values escaped, the snapshot's figures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "snmp/prometheus.h"

namespace zz::snmp {
namespace {

// sample line -> value, and the TYPE of each family, as a scraper reads them.
struct Parsed {
  // The key is the metric name with its labels as written, so each interface has its own entry.
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> types;
};

// Splits the text into samples and types. It checks for repeated TYPE lines itself, so any test
// that parses a text also tests that rule.
Parsed parse(const std::string& text) {
  Parsed p;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      auto rest = line.substr(7);
      auto sp = rest.find(' ');
      EXPECT_EQ(p.types.count(rest.substr(0, sp)), 0u) << "family typed twice: " << line;
      p.types[rest.substr(0, sp)] = rest.substr(sp + 1);
    } else if (!line.empty() && line[0] != '#') {
      // Label values may contain spaces, so the value is what follows the last space and not the
      // first.
      auto sp = line.rfind(' ');
      p.samples[line.substr(0, sp)] = line.substr(sp + 1);
    }
  }
  return p;
}

TEST(PrometheusText, SnapshotFigures) {
  MibSnapshot s;
  s.version = "2.1.0";
  s.hostname = "gw\"1";
  // The byte count is above 32 bits on purpose: 4294967296 + 7 must appear in full as 4294967303.
  // The speed is in Mbit/s, so 1000 becomes 1000000000 bits per second.
  s.interfaces = {{"eth0", {.RxBytes = (1ull << 32) + 7, .TxBytes = 9, .Speed = 1000, .OperStatus = "up"}},
                  {"ppp0", {.OperStatus = "down"}}};
  // Kept in cents and printed in whole units with two decimals: 12345 becomes 123.45.
  s.incomeTodayCents = 12345;
  s.radius = {true, 7, 3, 11};
  s.load1 = "0.52";
  s.subscribers.push_back({});
  // Holds a backslash and a line feed. A raw line feed would split the sample into two lines.
  s.subscribers[0].Username = "a\\b\nc";
  ProcessFigures proc{.cpuSeconds = 1.5, .residentBytes = 4096, .openFds = 12};
  const std::string text = renderMetrics(&s, proc);
  const Parsed p = parse(text);

  EXPECT_EQ(p.samples.at("zazozozuro_snmp_agent_running"), "1");
  EXPECT_EQ(p.samples.at(R"(zazozozuro_interface_receive_bytes_total{interface="eth0"})"), "4294967303");
  EXPECT_EQ(p.samples.at(R"(zazozozuro_interface_up{interface="ppp0"})"), "0");
  EXPECT_EQ(p.samples.at(R"(zazozozuro_interface_speed_bits_per_second{interface="eth0"})"), "1000000000");
  EXPECT_EQ(p.samples.at("zazozozuro_revenue_today"), "123.45");
  EXPECT_EQ(p.samples.at("zazozozuro_radius_access_accepts_total"), "7");
  EXPECT_EQ(p.samples.at("zazozozuro_host_load1"), "0.52");
  EXPECT_EQ(p.samples.at("process_resident_memory_bytes"), "4096");
  EXPECT_EQ(p.samples.at("process_cpu_seconds_total"), "1.5");
  EXPECT_EQ(p.types.at("zazozozuro_interface_receive_bytes_total"), "counter");
  EXPECT_EQ(p.types.at("zazozozuro_clients"), "gauge");
  // Quotes, backslashes and line feeds in label values are escaped.
  EXPECT_THAT(text, ::testing::HasSubstr(R"(hostname="gw\"1")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"(username="a\\b\nc")"));
  // Every sample belongs to a typed family.
  for (const auto& [sample, value] : p.samples) {
    // The family is the name in front of the labels. Without labels find gives npos and the whole
    // key is taken.
    const std::string family = sample.substr(0, sample.find('{'));
    EXPECT_EQ(p.types.count(family), 1u) << sample;
  }
}

TEST(PrometheusText, WithoutAgentOnlyProcessFigures) {
  const Parsed p = parse(renderMetrics(nullptr, ProcessFigures{}));
  EXPECT_EQ(p.samples.at("zazozozuro_snmp_agent_running"), "0");
  // With no snapshot the family is left out instead of being reported as 0, which would look like
  // a real count.
  EXPECT_EQ(p.samples.count("zazozozuro_clients"), 0u);
  EXPECT_EQ(p.samples.count("process_open_fds"), 1u);
}

TEST(PrometheusText, ProcessFiguresOfThisProcess) {
  const ProcessFigures f = readProcessFigures();
  EXPECT_GT(f.residentBytes, 0u);
  // Standard input, output and error are normally open, so the count should be at least 3.
  EXPECT_GT(f.openFds, 2u);
  EXPECT_GE(f.threads, 1u);
  // 1.6e9 seconds after the Unix epoch falls in 2020. A start time still counted from boot would
  // be far smaller.
  EXPECT_GT(f.startTimeSeconds, 1.6e9);
}

}  // namespace
}  // namespace zz::snmp
