/*
 * Gathers the gateway's figures into one MibSnapshot, then turns that snapshot into SNMP table
 * rows. collectSnapshot does the reading: configuration, interface list, service callbacks,
 * database and host files, where an absent callback or a failed query leaves its fields at their
 * defaults. The build functions read nothing but the snapshot and hand their rows to an EntrySink
 * through Rows, in ascending OID order, which anyone adding a row must keep. Between collections,
 * state lives in the CPU and rate samplers of the context and in the function-local link watch and
 * speed cache.
 */
#include "snmp/mib.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/db/orm.h"
#include "core/log.h"
#include "core/time.h"
#include "host/system_info.h"
#include "snmp/netlink_links.h"

namespace zz::snmp {
namespace {

// Rows under one prefix: prefix + suffix arcs, without re-parsing text for every row.
class Rows {
 public:
  // The prefix is parsed once here. The sink is held by reference, so it must outlive this object.
  Rows(std::string_view prefix, EntrySink& out) : base_(oidToInts(prefix)), out_(out) {}
  // prefix.a.0 style scalars and prefix.a.b.c... rows.
  void add(std::initializer_list<std::int64_t> suffix, std::uint8_t tag, Value v) {
    // oid_ is scratch space, reset to the prefix for each row so that no arcs of the previous row
    // remain. Prefix 1.3.6.1.2.1.1 with suffix {5, 0} gives 1.3.6.1.2.1.1.5.0.
    oid_ = base_;
    oid_.insert(oid_.end(), suffix);
    out_.add(oid_, tag, std::move(v));
  }

 private:
  Oid base_;
  Oid oid_;
  EntrySink& out_;
};

// These three fix the argument to one integer or string type before it becomes a Value, so callers
// can pass a size_t, an int or a literal without choosing the kind themselves.
Value u(std::uint64_t v) { return v; }
Value i(std::int64_t v) { return v; }
Value str(std::string v) { return v; }

std::string orDefault(const std::string& v, const char* fallback) { return v.empty() ? fallback : v; }

// Today as YYYY-MM-DD in the process's local time zone, the form the date comparisons in
// collectDatabase use.
std::string localDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string hostName() {
  // Zero-filled, with the last byte kept from gethostname, so the text is terminated even when a
  // long name is cut short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// A count of the status object whatever numeric kind it holds; anything else is 0.
std::uint64_t countOf(const nlohmann::json& status, const char* key) {
  if (!status.is_object()) return 0;
  auto it = status.find(key);
  if (it == status.end()) return 0;
  // Tested before is_number_integer, which is also true for unsigned values; this way a count
  // above the signed 64-bit maximum keeps its value.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // Converting NaN or infinity to an integer is undefined, so those count as 0. Fractions are
    // cut: 12.9 becomes 12.
    return std::isfinite(d) ? static_cast<std::uint64_t>(static_cast<std::int64_t>(d)) : 0;
  }
  return 0;
}

std::uint64_t countRows(db::Database* db, const char* sql, const db::Params& params = {}) {
  if (!db) return 0;
  auto rows = db->query(sql, params);
  // A failed query, an empty result and a row without columns all give 0, so callers cannot tell a
  // failure from a true count of zero.
  if (!rows || rows->empty() || (*rows)[0].size() == 0) return 0;
  return static_cast<std::uint64_t>((*rows)[0][0].asInt());
}

// Pesos to hundredths, sub-cent fractions dropped. 133.45 is stored as 133.4499999...: the
// small allowance keeps such a sum from losing a cent to its binary form.
std::uint64_t cents(double pesos) {
  // NaN, infinities, zero and negative sums all end here as 0, so the conversion to unsigned never
  // sees a negative number. Above zero, 0.129 becomes 12.
  if (!std::isfinite(pesos) || pesos <= 0) return 0;
  return static_cast<std::uint64_t>(std::floor(pesos * 100 + 1e-6));
}

// Fills the session and billing figures. Each query stands alone: one that fails leaves its own
// field at 0 and the rest still run. Without a database all of them stay 0.
void collectDatabase(db::Database* db, MibSnapshot& s) {
  if (!db) return;
  // Taken once, so every query below asks about the same day even if midnight passes between them.
  const std::string today = localDate();
  s.pausedSessions = countRows(db, "SELECT COUNT(*) FROM sessions WHERE is_paused = ? AND is_active = ?", {true, true});
  s.sessionsTotal = countRows(db, "SELECT COUNT(*) FROM sessions");
  // Two checks: the first that the query succeeded, the second that a row for today exists. On a
  // day without a row, today's sessions and income stay 0.
  if (auto day = db::first<db::SalesDaily>(*db, "date = ?", {today}); day && *day) {
    s.sessionsToday = static_cast<std::uint64_t>((*day)->TotalSessions);
    s.incomeTodayCents = cents((*day)->TotalIncome);
  }
  // SUM over an empty table is NULL; COALESCE turns it into 0 before it is read as a number.
  if (auto rows = db->query("SELECT COALESCE(SUM(total_income), 0) FROM sales_dailies"); rows && !rows->empty())
    s.incomeTotalCents = cents((*rows)[0][0].asReal());
  const char* byType = "SELECT COUNT(*) FROM transactions WHERE type = ? AND DATE(created_at) = ?";
  s.coinToday = countRows(db, byType, {"coin", today});
  s.voucherToday = countRows(db, byType, {"voucher", today});
}

}  // namespace

std::uint64_t ifSpeedBits(std::uint32_t mbps) {
  // Widened before multiplying, since 10000 Mbit/s is 10,000,000,000 bit/s and would overflow 32
  // bits. That speed is then capped at 4294967295, while 1000 Mbit/s passes unchanged as
  // 1,000,000,000.
  const std::uint64_t bits = static_cast<std::uint64_t>(mbps) * 1000000u;
  return std::min<std::uint64_t>(bits, 4294967295u);
}

namespace {

constexpr const char* kSysClassNet = "/sys/class/net";

// Link speeds change only when a link renegotiates, and reading one costs the kernel's
// network lock: a PPP link's is read when it appears and again about hourly, spread over
// rebuilds so that 2,000 links never cost 2,000 reads at once. The fixed pair is read each time.
class SpeedCache {
 public:
  std::uint32_t get(const std::string& sysClassNet, const std::string& name, bool always) {
    auto& e = speeds_[name];
    // A new entry starts with age 0 and is read at once. It then gets an age of 360 to 719, taken
    // from the hash of its name: with 360, the next 360 calls are answered from the cache and the
    // one after reads again.
    if (always || e.age-- <= 0) {
      e.speed = readInterfaceStats(sysClassNet, name).Speed;
      e.age = 360 + static_cast<int>(std::hash<std::string>{}(name) % 360);
    }
    // Marks the entry as used in this round; sweep keeps only entries carrying the current
    // generation.
    e.seen = generation_;
    return e.speed;
  }
  // Forgets links that were not asked for since the previous call.
  void sweep() {
    std::erase_if(speeds_, [this](const auto& kv) { return kv.second.seen != generation_; });
    ++generation_;
  }

 private:
  struct Entry {
    std::uint32_t speed = 0;
    int age = 0;
    std::uint64_t seen = 0;
  };
  std::map<std::string, Entry> speeds_;
  std::uint64_t generation_ = 1;
};

// Merges a netlink dump with the cached speeds into table rows: the fixed pair first, then the ppp
// links by name. Takes the links by value because it moves names and counters out of them.
std::vector<InterfaceRow> fromLinks(std::vector<Link> links, const std::string& sysClassNet) {
  // The cache outlives the call and is shared by all callers, so the lock is held for the whole
  // merge, including the sweep.
  static std::mutex mu;
  static SpeedCache speeds;
  std::scoped_lock lock(mu);

  std::vector<InterfaceRow> rows;
  rows.reserve(links.size() + 2);
  for (const char* fixed : {"eth0", "eth1"}) {
    // Listed whether or not it exists; a missing one reads as zeros, down.
    InterfaceRow row{fixed, {.OperStatus = "down"}};
    for (const auto& l : links) {
      if (l.name != fixed) continue;
      row.stats = l.stats;
      // The netlink messages are not read for a speed, so it comes from sysfs.
      row.stats.Speed = speeds.get(sysClassNet, fixed, true);
    }
    rows.push_back(std::move(row));
  }
  // Pointers into links stay valid because that vector neither grows nor shrinks from here on.
  std::vector<Link*> ppp;
  for (auto& l : links)
    if (l.name.starts_with("ppp")) ppp.push_back(&l);
  // Text order, so ppp10 comes before ppp2, the same order the directory scan below gives.
  std::sort(ppp.begin(), ppp.end(), [](const Link* a, const Link* b) { return a->name < b->name; });
  for (Link* l : ppp) {
    // Must come before the next line, which moves the name away.
    l->stats.Speed = speeds.get(sysClassNet, l->name, false);
    rows.push_back({std::move(l->name), std::move(l->stats)});
  }
  // Only after every link was asked for: swept earlier in the round, all entries would still carry
  // the old generation and be dropped, and every speed read again.
  speeds.sweep();
  return rows;
}

}  // namespace

std::vector<InterfaceRow> collectInterfaces(const std::string& sysClassNet) {
  // The kernel's own table, when the directory is the kernel's: one netlink dump.
  if (sysClassNet == kSysClassNet) {
    // Kept across calls, since the watch holds the link table it has learned. When it yields
    // nothing, control falls through to the directory scan.
    static LinkWatch watch;
    if (auto links = watch.links()) return fromLinks(std::move(*links), sysClassNet);
  }
  std::vector<std::string> ppp;
  if (DIR* dir = ::opendir(sysClassNet.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name.starts_with("ppp")) ppp.emplace_back(name);
    }
    ::closedir(dir);
  }
  std::sort(ppp.begin(), ppp.end());

  std::vector<InterfaceRow> rows;
  rows.reserve(ppp.size() + 2);
  for (const char* fixed : {"eth0", "eth1"}) rows.push_back({fixed, readInterfaceStats(sysClassNet, fixed)});
  for (auto& name : ppp) {
    // A link that went down between the listing and the read has no state left to report.
    if (::access((sysClassNet + "/" + name).c_str(), F_OK) != 0) continue;
    InterfaceStats stats = readInterfaceStats(sysClassNet, name);
    // Checked again because the link may vanish during the read, and its files would then read as
    // zeros and "down" rather than fail.
    if (::access((sysClassNet + "/" + name).c_str(), F_OK) != 0) continue;
    rows.push_back({std::move(name), std::move(stats)});
  }
  return rows;
}

MibSnapshot collectSnapshot(const CollectContext& ctx) {
  MibSnapshot s;
  s.takenAt = std::chrono::system_clock::now();
  s.version = ctx.version;
  s.hostname = hostName();
  s.arch = host::buildArch();
  {
    // The lock covers just these copies and is released before the queries and callbacks below, so
    // slow ones do not hold up a writer of the configuration.
    std::shared_lock lock(ctx.cfg.mutex());
    s.contact = ctx.cfg.Machine.Name;
    s.location = ctx.cfg.Machine.Location;
    s.machineUUID = ctx.cfg.Cloud.MachineUUID;
    s.wanInterface = ctx.cfg.Network.WAN.Interface;
    s.lanInterface = ctx.cfg.Network.LAN.Interface;
    s.lanIP = ctx.cfg.Network.LAN.IP;
    s.globalDownKbps = ctx.cfg.Bandwidth.GlobalDownKbps;
    s.defaultDownKbps = ctx.cfg.Bandwidth.DefaultDownKbps;
    s.globalUpKbps = ctx.cfg.Bandwidth.GlobalUpKbps;
    s.defaultUpKbps = ctx.cfg.Bandwidth.DefaultUpKbps;
  }
  const auto up = std::chrono::steady_clock::now() - ctx.startTime;
  // Hundredths of a second, as TimeTicks needs: 12345 ms becomes 1234. A start time ahead of now
  // would be negative and wrap in the unsigned cast, hence the floor at 0.
  s.agentUptimeCentis = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(up).count() / 10));

  s.interfaces = collectInterfaces(ctx.paths.sysClassNet);

  const MibSources& src = ctx.sources;
  if (src.network) {
    if (auto facts = src.network()) {
      s.wanIP = facts->wanIP;
      // A negative count is raised to 0 before the cast, which would otherwise make it huge.
      s.clientCount = static_cast<std::uint64_t>(std::max<std::int64_t>(0, facts->clientCount));
      s.uniqueMACs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, facts->uniqueMACCount));
    }
  }
  if (src.liveSessions) s.liveSessions = src.liveSessions();
  collectDatabase(ctx.db, s);

  if (src.pppoeStatus) {
    const nlohmann::json status = src.pppoeStatus();
    auto running = status.is_object() ? status.find("running") : status.end();
    // The type is checked before get<bool>, which throws on any other kind of value. A missing or
    // non-boolean "running" therefore means not running.
    s.pppoeRunning = status.is_object() && running != status.end() && running->is_boolean() && running->get<bool>();
    s.pppoeTotal = countOf(status, "totalSubs");
    s.pppoeActive = countOf(status, "activeSubs");
    s.pppoeConnected = countOf(status, "connectedSubs");
  }
  if (src.pppoeSubscribers) {
    if (auto subs = src.pppoeSubscribers()) {
      // Set for an empty list too: it tells "no subscribers" from "list not available", and
      // buildPPPoEGroup leaves the table out only in the second case.
      s.pppoeTable = true;
      s.subscribers = std::move(*subs);
    } else {
      log::def().debug("snmp: failed to list PPPoE subscribers", {{"error", subs.error()}});
    }
  }
  if (src.vlans) {
    if (auto vlans = src.vlans()) s.vlans = std::move(*vlans);
    else log::def().debug("snmp: failed to list VLANs", {{"error", vlans.error()}});
  }
  if (src.radiusStats) s.radius = src.radiusStats();

  // Read separately from s.interfaces, because the configured WAN and LAN may be interfaces that
  // list does not hold.
  const InterfaceStats wan = readInterfaceStats(ctx.paths.sysClassNet, s.wanInterface);
  const InterfaceStats lan = readInterfaceStats(ctx.paths.sysClassNet, s.lanInterface);
  // Both go in one call because the tracker keeps a single sample time for the pair. Sampling
  // replaces the stored counters, so another caller using the same tracker shortens the interval
  // measured here; the CPU reading below works the same way.
  auto [wanRate, lanRate] = ctx.rates.sample(s.wanInterface, wan, s.lanInterface, lan);
  s.wanRxKbps = wanRate.rxKbps;
  s.wanTxKbps = wanRate.txKbps;
  s.lanRxKbps = lanRate.rxKbps;
  s.lanTxKbps = lanRate.txKbps;

  s.cpuPercent = ctx.cpu.read(ctx.paths.procStat);
  s.memoryPercent = readMemoryPercent(ctx.paths.meminfo);
  s.diskPercent = readDiskPercent(ctx.paths.rootFs);
  s.temperature = readTemperature(ctx.paths.thermal);
  s.load1 = readLoadAverage(ctx.paths.loadavg);
  s.schedEntities = readSchedulingEntities(ctx.paths.loadavg);
  s.uptimeSecs = readUptimeSeconds(ctx.paths.uptime);
  return s;
}

void buildSystemGroup(const MibSnapshot& s, EntrySink& out) {
  Rows r("1.3.6.1.2.1.1", out);
  r.add({1, 0}, kTagOctetString, str("ZovadiDo Piso WiFi Controller v" + orDefault(s.version, "dev")));
  r.add({2, 0}, kTagOid, oidToInts(kEnterprise));
  // TimeTicks is 32 bits wide, so the value is wrapped here and starts again from 0 after about
  // 497 days.
  r.add({3, 0}, kTagTimeTicks, u(s.agentUptimeCentis & 0xFFFFFFFFu));
  r.add({4, 0}, kTagOctetString, str(orDefault(s.contact, "ZovadiDo Operator")));
  r.add({5, 0}, kTagOctetString, str(orDefault(s.hostname, "zovadido")));
  r.add({6, 0}, kTagOctetString, str(orDefault(s.location, "Piso WiFi Vendo")));
  r.add({7, 0}, kTagInteger, i(72));
}

// The row index is the position in the snapshot plus one, not the kernel's interface index: eth0
// is 1, eth1 is 2 and ppp links follow from 3. A ppp link that comes or goes shifts the ones after
// it.
void buildInterfacesGroup(const MibSnapshot& s, EntrySink& out) {
  Rows r("1.3.6.1.2.1.2", out);
  r.add({1, 0}, kTagInteger, i(static_cast<std::int64_t>(s.interfaces.size())));
  // Column by column: the table's OID order.
  auto column = [&](std::int64_t c, auto&& value) {
    for (std::size_t k = 0; k < s.interfaces.size(); ++k) {
      auto [tag, v] = value(s.interfaces[k], static_cast<std::int64_t>(k + 1));
      r.add({2, 1, c, static_cast<std::int64_t>(k + 1)}, tag, std::move(v));
    }
  };
  using P = std::pair<std::uint8_t, Value>;
  // Only the exact text "up" gives 1; every other state, "unknown" and "dormant" included, gives
  // 2.
  auto up = [](const InterfaceRow& row) { return row.stats.OperStatus == "up" ? 1 : 2; };
  column(1, [](const InterfaceRow&, std::int64_t idx) { return P{kTagInteger, idx}; });
  column(2, [](const InterfaceRow& row, std::int64_t) { return P{kTagOctetString, row.name}; });
  column(3, [](const InterfaceRow& row, std::int64_t) {
    return P{kTagInteger, std::int64_t{row.name.starts_with("ppp") ? 23 : 6}};
  });
  column(5, [](const InterfaceRow& row, std::int64_t) { return P{kTagGauge32, ifSpeedBits(row.stats.Speed)}; });
  column(7, [&](const InterfaceRow& row, std::int64_t) { return P{kTagInteger, std::int64_t{up(row)}}; });
  column(8, [&](const InterfaceRow& row, std::int64_t) { return P{kTagInteger, std::int64_t{up(row)}}; });
  column(10, [](const InterfaceRow& row, std::int64_t) { return P{kTagCounter32, row.stats.RxBytes}; });
  column(14, [](const InterfaceRow& row, std::int64_t) { return P{kTagCounter32, row.stats.RxErrors}; });
  column(16, [](const InterfaceRow& row, std::int64_t) { return P{kTagCounter32, row.stats.TxBytes}; });
  column(20, [](const InterfaceRow& row, std::int64_t) { return P{kTagCounter32, row.stats.TxErrors}; });
}

void buildEnterpriseSystemGroup(const MibSnapshot& s, EntrySink& out) {
  Rows r(std::string(kEnterprise) + ".1", out);
  r.add({1, 0}, kTagOctetString, str(orDefault(s.version, "dev")));
  // The snapshot keeps an unreadable name empty and each group picks its own fallback: "unknown"
  // here, "zovadido" in the system group.
  r.add({2, 0}, kTagOctetString, str(orDefault(s.hostname, "unknown")));
  r.add({3, 0}, kTagOctetString, str(s.arch));
  r.add({6, 0}, kTagOctetString, str(s.machineUUID));
  r.add({7, 0}, kTagOctetString, str(s.wanInterface));
  r.add({8, 0}, kTagOctetString, str(s.lanInterface));
  r.add({9, 0}, kTagOctetString, str(s.wanIP));
  r.add({10, 0}, kTagOctetString, str(s.lanIP));
  // Whole seconds, and not wrapped at 32 bits as the system group's TimeTicks are.
  r.add({11, 0}, kTagCounter64, u(s.agentUptimeCentis / 100));
}

void buildClientsGroup(const MibSnapshot& s, EntrySink& out) {
  Rows r(std::string(kEnterprise) + ".2", out);
  r.add({1, 0}, kTagGauge32, u(s.clientCount));
  r.add({2, 0}, kTagGauge32, u(s.uniqueMACs));
  r.add({3, 0}, kTagGauge32, u(s.liveSessions));
  r.add({4, 0}, kTagGauge32, u(s.pausedSessions));
  r.add({5, 0}, kTagCounter32, u(s.sessionsToday));
  r.add({6, 0}, kTagCounter64, u(s.sessionsTotal));
}

void buildBillingGroup(const MibSnapshot& s, EntrySink& out) {
  Rows r(std::string(kEnterprise) + ".3", out);
  // Money is sent as whole hundredths, so 133.45 pesos appears as 13345.
  r.add({1, 0}, kTagCounter64, u(s.incomeTodayCents));
  r.add({2, 0}, kTagCounter64, u(s.incomeTotalCents));
  r.add({3, 0}, kTagCounter32, u(s.coinToday));
  r.add({4, 0}, kTagCounter32, u(s.voucherToday));
}

void buildPPPoEGroup(const MibSnapshot& s, EntrySink& out) {
  Rows r(std::string(kEnterprise) + ".4", out);
  r.add({1, 0}, kTagInteger, i(s.pppoeRunning ? 1 : 2));
  r.add({2, 0}, kTagGauge32, u(s.pppoeTotal));
  r.add({3, 0}, kTagGauge32, u(s.pppoeActive));
  r.add({4, 0}, kTagGauge32, u(s.pppoeConnected));
  // The four scalars are always stated; the table follows only when a subscriber list was read.
  if (!s.pppoeTable) return;
  const auto& subs = s.subscribers;
  // Columns outside, subscribers inside, to keep OID order. The index is the place in the list, so
  // it belongs to a subscriber only within this snapshot.
  for (std::int64_t c = 1; c <= 10; ++c) {
    for (std::size_t k = 0; k < subs.size(); ++k) {
      const db::Subscriber& sub = subs[k];
      const auto idx = static_cast<std::int64_t>(k + 1);
      // Text is the default kind; the integer columns below must override the tag together with
      // the value.
      std::uint8_t tag = kTagOctetString;
      Value v;
      switch (c) {
        case 1: tag = kTagInteger, v = idx; break;
        case 2: v = sub.Username; break;
        case 3: v = sub.PlanName; break;
        case 4: v = sub.AssignedIP; break;
        case 5: v = sub.PPPInterface; break;
        case 6: tag = kTagInteger, v = sub.SpeedDownKbps; break;
        case 7: tag = kTagInteger, v = sub.SpeedUpKbps; break;
        case 8: tag = kTagInteger, v = std::int64_t{sub.IsActive ? 1 : 0}; break;
        case 9: v = formatRFC3339(sub.ExpiresAt); break;
        // A subscriber without a connection time gets empty text rather than no row, so each
        // column has the same number of rows.
        case 10: v = sub.ConnectedAt ? formatRFC3339(*sub.ConnectedAt) : std::string(); break;
      }
      r.add({5, 1, c, idx}, tag, std::move(v));
    }
  }
}

void buildVLANGroup(const MibSnapshot& s, EntrySink& out) {
  Rows r(std::string(kEnterprise) + ".5", out);
  r.add({1, 0}, kTagGauge32, u(s.vlans.size()));
  std::vector<const db::VLAN*> byTag;
  for (const auto& v : s.vlans) byTag.push_back(&v);
  std::stable_sort(byTag.begin(), byTag.end(), [](auto* a, auto* b) { return a->VlanID < b->VlanID; });
  for (std::int64_t c = 1; c <= 5; ++c) {
    for (const db::VLAN* v : byTag) {
      std::uint8_t tag = kTagOctetString;
      Value val;
      switch (c) {
        case 1: tag = kTagInteger, val = v->VlanID; break;
        case 2: val = v->Name; break;
        case 3: val = v->Subnet; break;
        case 4: val = v->GatewayIP; break;
        case 5: tag = kTagInteger, val = std::int64_t{v->Enabled ? 1 : 0}; break;
      }
      r.add({2, 1, c, v->VlanID}, tag, std::move(val));
    }
  }
}

void buildRadiusGroup(const MibSnapshot& s, EntrySink& out) {
  Rows r(std::string(kEnterprise) + ".6", out);
  const RadiusCounters& c = s.radius;
  r.add({1, 0}, kTagInteger, i(c.running ? 1 : 2));
  r.add({2, 0}, kTagCounter64, u(c.accepts));
  r.add({3, 0}, kTagCounter64, u(c.rejects));
  r.add({4, 0}, kTagCounter64, u(c.acctRecords));
  // Rows 5 and 6 restate the counters above as Counter32, the fifth as a sum: 90 accepts and 10
  // rejects give 100.
  r.add({5, 0}, kTagCounter32, u(c.accepts + c.rejects));
  r.add({6, 0}, kTagCounter32, u(c.acctRecords));
}

void buildBandwidthGroup(const MibSnapshot& s, EntrySink& out) {
  Rows r(std::string(kEnterprise) + ".7", out);
  // Rows 1 to 4 are the configured limits; 5 to 8 are the rates measured between the last two
  // samples.
  r.add({1, 0}, kTagInteger, i(s.globalDownKbps));
  r.add({2, 0}, kTagInteger, i(s.defaultDownKbps));
  r.add({3, 0}, kTagInteger, i(s.globalUpKbps));
  r.add({4, 0}, kTagInteger, i(s.defaultUpKbps));
  r.add({5, 0}, kTagGauge32, u(s.wanRxKbps));
  r.add({6, 0}, kTagGauge32, u(s.wanTxKbps));
  r.add({7, 0}, kTagGauge32, u(s.lanRxKbps));
  r.add({8, 0}, kTagGauge32, u(s.lanTxKbps));
}

void buildHealthGroup(const MibSnapshot& s, EntrySink& out) {
  Rows r(std::string(kEnterprise) + ".8", out);
  r.add({1, 0}, kTagInteger, i(s.cpuPercent));
  r.add({2, 0}, kTagInteger, i(s.memoryPercent));
  r.add({3, 0}, kTagInteger, i(s.diskPercent));
  // The host readers give 0 for what they cannot read, so a 0 here may also mean that there is no
  // readable sensor.
  r.add({4, 0}, kTagInteger, i(s.temperature));
  r.add({5, 0}, kTagOctetString, str(s.load1));
  r.add({6, 0}, kTagCounter64, u(s.uptimeSecs));
  r.add({7, 0}, kTagInteger, i(s.schedEntities));
}

// The call order is the OID order: the two standard groups under 1.3.6.1.2.1 sort before the
// enterprise subtree, whose groups run from .1 to .8. A new group belongs at the place its prefix
// sorts to.
void buildAllGroups(const MibSnapshot& s, EntrySink& out) {
  buildSystemGroup(s, out);
  buildInterfacesGroup(s, out);
  buildEnterpriseSystemGroup(s, out);
  buildClientsGroup(s, out);
  buildBillingGroup(s, out);
  buildPPPoEGroup(s, out);
  buildVLANGroup(s, out);
  buildRadiusGroup(s, out);
  buildBandwidthGroup(s, out);
  buildHealthGroup(s, out);
}

}  // namespace zz::snmp
