#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/db/database.h"
#include "core/inside_networks.h"
#include "core/error.h"
#include "host/background_loop.h"
#include "host/udp_server.h"
#include "snmp/ber.h"
#include "snmp/mib.h"
#include "snmp/oid_table.h"

namespace zz::snmp {

// One answer of a request: a table row, or the requested OID with an exception tag.
struct Answer {
  long row = -1;
  Oid oid;                     // when row < 0
  std::uint8_t exception = 0;  // noSuchObject or endOfMibView, when row < 0
};

// Lookups over one table. v1 managers cannot decode Counter64, so for them those rows do not
// exist (`hideCounter64`).
std::vector<Answer> handleGet(const OidTable& table, const std::vector<VarBind>& binds, bool hideCounter64 = false);
std::vector<Answer> handleGetNext(const OidTable& table, const std::vector<VarBind>& binds, bool hideCounter64 = false);
// Non-repeaters then rows of repetitions; N and M capped as they come in. Stops after the row
// in which the answers reach maxAnswers (the caller trims to the datagram anyway).
std::vector<Answer> handleGetBulk(const OidTable& table, const Message& msg, std::size_t maxAnswers = 1u << 20);

// Largest payload sent: what one UDP datagram holds, and what passes any Ethernet path when
// the path MTU is not known (a manager off the machine), to which GetBulk answers are trimmed.
inline constexpr std::size_t kMaxDatagram = 65507;
inline constexpr std::size_t kUnknownPathPayload = 1472;

// The Response to a decoded request (a GetBulk answer trimmed to maxSize, anything else
// answered tooBig past one datagram), or nothing when the request gets no answer (a version
// other than v1/v2c, a binding list with an undecodable binding, a Response PDU, a GetBulk in
// a v1 message).
std::optional<std::string> respond(const Message& msg, const OidTable& table, std::size_t maxSize);

// The SNMP agent: a UDP listener answering Get, GetNext and GetBulk from a table that a
// background loop rebuilds every 10 seconds; a request never waits for a rebuild.
class SNMPAgent {
 public:
  struct Options {
    HostPaths paths;
    std::chrono::milliseconds rebuildPeriod{10000};
    int workers = 2;  // threads reading the socket
    CpuSampler* cpu = nullptr;     // default: the process-wide sampler
    RateTracker* rates = nullptr;  // default: the process-wide tracker
    // The gateway's own side, answered besides snmp.allowFrom; default: loopback and the
    // configured LAN. Asked again at every rebuild, so new VLANs are answered within a period.
    InsideNetworks inside;
  };

  SNMPAgent(Config& cfg, db::Database* db, MibSources sources, Options options);
  SNMPAgent(Config& cfg, db::Database* db, MibSources sources);
  ~SNMPAgent();
  SNMPAgent(const SNMPAgent&) = delete;
  SNMPAgent& operator=(const SNMPAgent&) = delete;

  // The version text the system groups report.
  void SetVersion(std::string version);

  // Opens the socket on snmp.port (161 when 0), builds the table, starts the loops. Does
  // nothing when snmp.enabled is off; fails when the port cannot be had.
  Result<> Start();
  // Idempotent.
  void Stop() noexcept;
  bool IsRunning() const;
  // The port the socket is bound to (0 when not running).
  std::uint16_t port() const;

  // Builds a new snapshot and table and swaps them in.
  void rebuildOIDTree();
  // What the agent serves now; null when it is not running.
  std::shared_ptr<const OidTable> table() const;
  std::shared_ptr<const MibSnapshot> snapshot() const;

  // Whether a datagram from this address is answered at all: the gateway's own side and
  // snmp.allowFrom, as of the last rebuild. Nothing is answered while the agent is stopped.
  bool allowsSource(const net::IpAddress& from) const;

  // One datagram from `from` (an IPv4 address in text) to its reply; nothing = dropped.
  std::optional<std::string> handlePacket(std::string_view datagram, std::string_view from, bool loopback) const;

 private:
  // IPv4 blocks as (network, mask), checked for every datagram.
  struct SourceFilter {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> v4;
    bool allows(std::uint32_t address) const;
  };
  struct Published {
    std::shared_ptr<const OidTable> table;
    std::shared_ptr<const MibSnapshot> snapshot;
    std::shared_ptr<const SourceFilter> sources;
  };
  std::shared_ptr<const SourceFilter> buildSourceFilter() const;
  void answer(std::span<host::Datagram> batch) const;
  Published current() const;

  Config& cfg_;
  db::Database* db_;
  const MibSources sources_;
  const Options options_;
  CpuSampler& cpu_;
  RateTracker& rates_;

  std::mutex lifeMu_;  // Start and Stop, one at a time

  mutable std::shared_mutex mu_;
  bool running_ = false;                             // guarded by mu_
  Published published_;                             // guarded by mu_
  std::chrono::steady_clock::time_point startTime_;  // guarded by mu_
  std::string version_;                              // guarded by mu_
  std::uint16_t port_ = 0;                           // guarded by mu_
  std::unique_ptr<host::UdpServer> server_;          // guarded by lifeMu_

  host::BackgroundLoop rebuild_;
};

}  // namespace zz::snmp
