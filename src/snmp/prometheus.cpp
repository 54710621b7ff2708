/*
 * Turns an SNMP snapshot and the process's own /proc figures into Prometheus text. The caller
 * gathers the process figures with readProcessFigures and passes them to renderMetrics, which
 * appends everything to one local Writer: whether there is a snapshot, then the snapshot's
 * families if so, then the process figures. A family's HELP and TYPE lines must come before its
 * samples and its samples must stand together, which is why the loops over interfaces, subscribers
 * and VLANs run inside a family.
 */
#include "snmp/prometheus.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>

#include "core/text.h"

namespace zz::snmp {
namespace {

// Collects the text in one string. family() writes a metric's header and sample() one line below
// it; the order and the matching names are up to the caller, as nothing is checked here. Help
// texts go out unescaped, so they must hold no line feed or backslash.
class Writer {
 public:
  void family(const char* name, const char* type, const char* help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  template <typename T>
  void sample(const char* name, T value, std::initializer_list<std::pair<const char*, std::string_view>> labels = {}) {
    out_ += name;
    // Without labels the braces are left out; with them the line reads name{a="x",b="y"} 5. Label
    // names are written as given and only the values are escaped.
    if (labels.size()) {
      out_ += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += k;
        out_ += "=\"";
        out_ += escapeLabel(v);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    // Integers stay out of the floating-point branch because a byte counter above 2^53 would lose
    // its low digits as a double.
    if constexpr (std::is_floating_point_v<T>) {
      // The shortest text that reads back as the same double.
      char buf[64];
      // The shortest form of a double takes at most 24 characters, so the buffer is large enough
      // and r.ec is not looked at.
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value));
      out_.append(buf, r.ptr);
    } else {
      out_ += std::to_string(value);
    }
    out_ += '\n';
  }
  // One family with one unlabelled sample.
  template <typename T>
  void one(const char* name, const char* type, const char* help, T value) {
    family(name, type, help);
    sample(name, value);
  }
  // Moves the text out, so this is the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

void writeSnapshot(Writer& w, const MibSnapshot& s) {
  // A sample's value is a number, so these texts travel as labels on a constant 1; an empty
  // version is reported as "dev".
  w.family("zazozozuro_info", "gauge", "Build and host identity; always 1.");
  w.sample("zazozozuro_info", 1,
           {{"version", s.version.empty() ? "dev" : s.version},
            {"arch", s.arch},
            {"hostname", s.hostname},
            {"wan_interface", s.wanInterface},
            {"lan_interface", s.lanInterface}});
  // A duration in double keeps the fraction of a second that a cast to whole seconds would cut
  // off.
  w.one("zazozozuro_snmp_snapshot_timestamp_seconds", "gauge", "When the figures below were read.",
        std::chrono::duration<double>(s.takenAt.time_since_epoch()).count());
  // The cast comes before the division so that hundredths survive: 12345 gives 123.45.
  w.one("zazozozuro_snmp_agent_uptime_seconds", "gauge", "Seconds since the SNMP agent started.",
        static_cast<double>(s.agentUptimeCentis) / 100);

  // Interfaces, labelled by name.
  struct Column {
    const char* name;
    const char* type;
    const char* help;
    // A plain function pointer: the lambdas below capture nothing and convert to it, which lets
    // the table be constexpr.
    std::uint64_t (*get)(const InterfaceRow&);
  };
  static constexpr Column columns[] = {
      {"zazozozuro_interface_receive_bytes_total", "counter", "Bytes received.",
       [](const InterfaceRow& r) { return r.stats.RxBytes; }},
      {"zazozozuro_interface_transmit_bytes_total", "counter", "Bytes transmitted.",
       [](const InterfaceRow& r) { return r.stats.TxBytes; }},
      {"zazozozuro_interface_receive_packets_total", "counter", "Packets received.",
       [](const InterfaceRow& r) { return r.stats.RxPackets; }},
      {"zazozozuro_interface_transmit_packets_total", "counter", "Packets transmitted.",
       [](const InterfaceRow& r) { return r.stats.TxPackets; }},
      {"zazozozuro_interface_receive_errors_total", "counter", "Receive errors.",
       [](const InterfaceRow& r) { return r.stats.RxErrors; }},
      {"zazozozuro_interface_transmit_errors_total", "counter", "Transmit errors.",
       [](const InterfaceRow& r) { return r.stats.TxErrors; }},
      {"zazozozuro_interface_speed_bits_per_second", "gauge", "Link speed as ifSpeed reports it (0 = unknown).",
       [](const InterfaceRow& r) { return ifSpeedBits(r.stats.Speed); }},
      {"zazozozuro_interface_up", "gauge", "1 when the operational state is up.",
       [](const InterfaceRow& r) { return std::uint64_t{r.stats.OperStatus == "up"}; }},
  };
  // Columns are the outer loop so that the samples of one metric stay under its header: two
  // interfaces give eight headers with two lines each. Without interfaces the headers still
  // appear.
  for (const Column& c : columns) {
    w.family(c.name, c.type, c.help);
    for (const auto& row : s.interfaces) w.sample(c.name, c.get(row), {{"interface", row.name}});
  }

  w.one("zazozozuro_clients", "gauge", "Client devices on the network.", s.clientCount);
  w.one("zazozozuro_clients_unique_macs", "gauge", "Distinct client MAC addresses.", s.uniqueMACs);
  w.one("zazozozuro_sessions_live", "gauge", "Hotspot sessions running now.", s.liveSessions);
  w.one("zazozozuro_sessions_paused", "gauge", "Active hotspot sessions that are paused.", s.pausedSessions);
  w.one("zazozozuro_sessions_today", "gauge", "Sessions sold today.", s.sessionsToday);
  w.one("zazozozuro_sessions_total", "counter", "Sessions ever stored.", s.sessionsTotal);

  // Stored in cents, reported in units: 1250 gives 12.5.
  w.one("zazozozuro_revenue_today", "gauge", "Takings today, in currency units.",
        static_cast<double>(s.incomeTodayCents) / 100);
  w.one("zazozozuro_revenue_total", "counter", "Takings of every day, in currency units.",
        static_cast<double>(s.incomeTotalCents) / 100);
  // One header for two samples, told apart by the label; calling one() twice would repeat the HELP
  // and TYPE lines.
  w.family("zazozozuro_transactions_today", "gauge", "Payments today by kind.");
  w.sample("zazozozuro_transactions_today", s.coinToday, {{"type", "coin"}});
  w.sample("zazozozuro_transactions_today", s.voucherToday, {{"type", "voucher"}});

  // A flag is widened to an integer and appears as 0 or 1.
  w.one("zazozozuro_pppoe_running", "gauge", "1 when the PPPoE server runs.", std::uint64_t{s.pppoeRunning});
  w.family("zazozozuro_pppoe_subscribers", "gauge", "PPPoE subscribers by state.");
  w.sample("zazozozuro_pppoe_subscribers", s.pppoeTotal, {{"state", "total"}});
  w.sample("zazozozuro_pppoe_subscribers", s.pppoeActive, {{"state", "active"}});
  w.sample("zazozozuro_pppoe_subscribers", s.pppoeConnected, {{"state", "connected"}});
  w.family("zazozozuro_pppoe_subscriber_connected", "gauge", "1 when the subscriber has a PPP link.");
  // A non-empty PPPInterface is what counts as connected. Subscribers without a link still get a
  // line, with 0, so their series do not vanish when they go offline.
  for (const auto& sub : s.subscribers)
    w.sample("zazozozuro_pppoe_subscriber_connected", std::uint64_t{!sub.PPPInterface.empty()},
             {{"username", sub.Username}, {"plan", sub.PlanName}});

  w.one("zazozozuro_vlans", "gauge", "VLANs defined.", static_cast<std::uint64_t>(s.vlans.size()));
  w.family("zazozozuro_vlan_enabled", "gauge", "1 when the VLAN is enabled.");
  // The temporary from std::to_string lives until the sample call returns, so the label's view of
  // it stays valid.
  for (const auto& v : s.vlans)
    w.sample("zazozozuro_vlan_enabled", std::uint64_t{v.Enabled}, {{"vlan", std::to_string(v.VlanID)}, {"name", v.Name}});

  w.one("zazozozuro_radius_running", "gauge", "1 when the RADIUS server runs.", std::uint64_t{s.radius.running});
  w.one("zazozozuro_radius_access_accepts_total", "counter", "Access-Accepts sent.", s.radius.accepts);
  w.one("zazozozuro_radius_access_rejects_total", "counter", "Access-Rejects sent.", s.radius.rejects);
  w.one("zazozozuro_radius_accounting_records_total", "counter", "Accounting records stored.", s.radius.acctRecords);

  // Each pair of scope and direction must be distinct, since two lines with the same name and
  // labels would be the same series twice.
  w.family("zazozozuro_bandwidth_cap_kbps", "gauge", "Configured speed caps, kbit/s.");
  w.sample("zazozozuro_bandwidth_cap_kbps", s.globalDownKbps, {{"scope", "global"}, {"direction", "down"}});
  w.sample("zazozozuro_bandwidth_cap_kbps", s.defaultDownKbps, {{"scope", "default"}, {"direction", "down"}});
  w.sample("zazozozuro_bandwidth_cap_kbps", s.globalUpKbps, {{"scope", "global"}, {"direction", "up"}});
  w.sample("zazozozuro_bandwidth_cap_kbps", s.defaultUpKbps, {{"scope", "default"}, {"direction", "up"}});
  w.family("zazozozuro_bandwidth_rate_kbps", "gauge", "Rates between the last two snapshots, kbit/s.");
  w.sample("zazozozuro_bandwidth_rate_kbps", s.wanRxKbps, {{"side", "wan"}, {"direction", "rx"}});
  w.sample("zazozozuro_bandwidth_rate_kbps", s.wanTxKbps, {{"side", "wan"}, {"direction", "tx"}});
  w.sample("zazozozuro_bandwidth_rate_kbps", s.lanRxKbps, {{"side", "lan"}, {"direction", "rx"}});
  w.sample("zazozozuro_bandwidth_rate_kbps", s.lanTxKbps, {{"side", "lan"}, {"direction", "tx"}});

  w.one("zazozozuro_host_cpu_percent", "gauge", "CPU busy percent since the previous snapshot.", s.cpuPercent);
  w.one("zazozozuro_host_memory_used_percent", "gauge", "Memory in use, percent.", s.memoryPercent);
  w.one("zazozozuro_host_disk_used_percent", "gauge", "Root file system in use, percent.", s.diskPercent);
  w.one("zazozozuro_host_temperature_celsius", "gauge", "Thermal zone 0, whole degrees.", s.temperature);
  // The load average is kept as text. from_chars leaves its target untouched when it finds no
  // number, so an empty or unreadable text gives 0.
  double load = 0;
  std::from_chars(s.load1.data(), s.load1.data() + s.load1.size(), load);
  w.one("zazozozuro_host_load1", "gauge", "One-minute load average.", load);
  w.one("zazozozuro_host_uptime_seconds", "gauge", "Seconds since the host booted.", s.uptimeSecs);
  w.one("zazozozuro_host_scheduling_entities", "gauge", "Processes and threads on the host.", s.schedEntities);
}

}  // namespace

std::string escapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b.
  // Bytes of multi-byte UTF-8 characters never equal these three ASCII characters and pass
  // unchanged.
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

ProcessFigures readProcessFigures(const std::string& procSelf, const std::string& procStat) {
  // The figures start at 0, and a source that cannot be read leaves its own at that instead of
  // failing the call.
  ProcessFigures f;
  // The stat file counts times in clock ticks and resident memory in pages; these two factors turn
  // them into seconds and bytes. sysconf answers -1 on failure, hence the tick > 0 tests below.
  const long tick = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (auto stat = text::readFile(procSelf + "/stat")) {
    // Fields after the command name, which may hold spaces: state is field 3.
    const auto close = stat->rfind(')');
    // The search runs from the end because the command name may itself contain a closing
    // parenthesis.
    if (close != std::string::npos) {
      auto f3 = text::fields(std::string_view(*stat).substr(close + 1));
      auto num = [&](std::size_t field) -> double {  // field numbers as proc(5) counts them
        // The split starts at field 3, so field 14 is at index 11. A field the line does not have
        // reads as 0.
        const std::size_t i = field - 3;
        if (i >= f3.size()) return 0;
        double v = 0;
        std::from_chars(f3[i].data(), f3[i].data() + f3[i].size(), v);
        return v;
      };
      // User plus system time: 250 and 50 ticks at 100 ticks a second make 3 seconds.
      if (tick > 0) f.cpuSeconds = (num(14) + num(15)) / static_cast<double>(tick);
      f.threads = static_cast<std::uint64_t>(num(20));
      f.virtualBytes = static_cast<std::uint64_t>(num(23));
      // Field 24 counts pages, unlike field 23, which is in bytes already: 500 pages of 4096 bytes
      // are 2048000.
      f.residentBytes = static_cast<std::uint64_t>(num(24)) * static_cast<std::uint64_t>(page);
      // Start time is in ticks since boot.
      if (auto s = text::readFile(procStat); s && tick > 0) {
        for (auto line : text::splitLines(*s)) {
          // The btime line holds the boot time in seconds since the epoch. Adding the start ticks,
          // as seconds, gives the start: btime 1000 and 500 ticks at 100 a second make 1005.
          if (!line.starts_with("btime ")) continue;
          double btime = 0;
          auto v = text::trimSpace(line.substr(6));
          std::from_chars(v.data(), v.data() + v.size(), btime);
          f.startTimeSeconds = btime + num(22) / static_cast<double>(tick);
        }
      }
    }
  }
  if (DIR* d = ::opendir((procSelf + "/fd").c_str())) {
    // Descriptors are listed by number, so skipping names with a leading dot removes just "." and
    // "..".
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++f.openFds;
    ::closedir(d);
  }
  struct rlimit lim {};
  // rlim_cur is the soft limit, the one the kernel enforces.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) f.maxFds = lim.rlim_cur;
  return f;
}

std::string renderMetrics(const MibSnapshot* snapshot, const ProcessFigures& p) {
  Writer w;
  // Written in both cases, so a scrape can tell a stopped agent from a failed scrape.
  w.one("zazozozuro_snmp_agent_running", "gauge", "1 when the SNMP agent runs and the figures below are current.",
        std::uint64_t{snapshot != nullptr});
  // Without a snapshot these families are absent rather than 0, which would look like real
  // readings.
  if (snapshot) writeSnapshot(w, *snapshot);
  w.one("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", p.cpuSeconds);
  w.one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.residentBytes);
  w.one("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", p.virtualBytes);
  w.one("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
        p.startTimeSeconds);
  w.one("process_open_fds", "gauge", "Number of open file descriptors.", p.openFds);
  w.one("process_max_fds", "gauge", "Maximum number of open file descriptors.", p.maxFds);
  w.one("process_threads", "gauge", "Number of OS threads in the process.", p.threads);
  return w.take();
}

}  // namespace zz::snmp
