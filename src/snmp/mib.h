#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/db/database.h"
#include "core/db/records.h"
#include "core/error.h"
#include "snmp/host_metrics.h"
#include "snmp/oid_table.h"

// What the agent serves: one snapshot of the gateway's figures, taken off the request path,
// and the groups that turn it into table rows (the standard system and interfaces groups, and
// the enterprise subtree under 1.3.6.1.4.1.99999).
namespace zz::snmp {

inline constexpr const char* kEnterprise = "1.3.6.1.4.1.99999";

struct RadiusCounters {
  bool running = false;
  std::uint64_t accepts = 0;
  std::uint64_t rejects = 0;
  std::uint64_t acctRecords = 0;
};

struct NetworkFacts {
  std::string wanIP;
  std::int64_t clientCount = 0;
  std::int64_t uniqueMACCount = 0;
};

// The other services, read through functions the application fills in. An empty function
// means the service is absent and its group takes its documented short form.
struct MibSources {
  std::function<nlohmann::json()> pppoeStatus;  // "running", "totalSubs", "activeSubs", "connectedSubs"
  std::function<Result<std::vector<db::Subscriber>>()> pppoeSubscribers;  // newest first
  std::function<Result<std::vector<db::VLAN>>()> vlans;
  std::function<RadiusCounters()> radiusStats;
  std::function<std::optional<NetworkFacts>()> network;
  std::function<std::size_t()> liveSessions;
};

struct InterfaceRow {
  std::string name;
  InterfaceStats stats;
};

// Everything one rebuild read, for the table and for /metrics alike.
struct MibSnapshot {
  std::chrono::system_clock::time_point takenAt;

  // system
  std::string version;   // "dev" when empty
  std::string hostname;  // "" when unreadable
  std::string arch;
  std::string contact;   // machine.name
  std::string location;  // machine.location
  std::string machineUUID, wanInterface, lanInterface, wanIP, lanIP;
  std::uint64_t agentUptimeCentis = 0;

  std::vector<InterfaceRow> interfaces;

  // clients
  std::uint64_t clientCount = 0, uniqueMACs = 0, liveSessions = 0, pausedSessions = 0, sessionsToday = 0,
                sessionsTotal = 0;
  // billing, in hundredths
  std::uint64_t incomeTodayCents = 0, incomeTotalCents = 0, coinToday = 0, voucherToday = 0;

  // PPPoE
  bool pppoeRunning = false;
  std::uint64_t pppoeTotal = 0, pppoeActive = 0, pppoeConnected = 0;
  bool pppoeTable = false;  // a subscriber list was read
  std::vector<db::Subscriber> subscribers;

  std::vector<db::VLAN> vlans;
  RadiusCounters radius;

  // bandwidth
  std::int64_t globalDownKbps = 0, defaultDownKbps = 0, globalUpKbps = 0, defaultUpKbps = 0;
  std::uint64_t wanRxKbps = 0, wanTxKbps = 0, lanRxKbps = 0, lanTxKbps = 0;

  // health
  std::int64_t cpuPercent = 0, memoryPercent = 0, diskPercent = 0, temperature = 0, schedEntities = 0;
  std::string load1;
  std::uint64_t uptimeSecs = 0;
};

// What a collection reads besides the sources.
struct CollectContext {
  Config& cfg;
  db::Database* db = nullptr;
  const MibSources& sources;
  const HostPaths& paths;
  CpuSampler& cpu;
  RateTracker& rates;
  std::string version;
  std::chrono::steady_clock::time_point startTime;
};

MibSnapshot collectSnapshot(const CollectContext& ctx);

// "eth0", "eth1", then the ppp* entries of sysClassNet in name order, with their counters.
// A ppp interface that vanishes while it is read is left out.
std::vector<InterfaceRow> collectInterfaces(const std::string& sysClassNet);

// The groups, each stating its rows in OID order.
void buildSystemGroup(const MibSnapshot& s, EntrySink& out);
void buildInterfacesGroup(const MibSnapshot& s, EntrySink& out);
void buildEnterpriseSystemGroup(const MibSnapshot& s, EntrySink& out);
void buildClientsGroup(const MibSnapshot& s, EntrySink& out);
void buildBillingGroup(const MibSnapshot& s, EntrySink& out);
void buildPPPoEGroup(const MibSnapshot& s, EntrySink& out);
void buildVLANGroup(const MibSnapshot& s, EntrySink& out);
void buildRadiusGroup(const MibSnapshot& s, EntrySink& out);
void buildBandwidthGroup(const MibSnapshot& s, EntrySink& out);
void buildHealthGroup(const MibSnapshot& s, EntrySink& out);
// Every group in table order.
void buildAllGroups(const MibSnapshot& s, EntrySink& out);

// ifSpeed in bit/s from Mbit/s, saturated at 4294967295.
std::uint64_t ifSpeedBits(std::uint32_t mbps);

}  // namespace zz::snmp
