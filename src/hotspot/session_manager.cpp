#include "hotspot/session_manager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/db/orm.h"
#include "core/db/records.h"
#include "core/log.h"

namespace zz::hotspot {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::chrono::seconds secs(std::int64_t n) { return std::chrono::seconds(n); }

std::string noSession(const std::string& mac) { return "no active session for MAC " + mac; }

std::string ipText(const std::optional<net::Ipv4>& ip) { return ip ? ip->str() : std::string(); }

// Whole minutes, a started minute counting as one.
std::int64_t durationMins(std::int64_t seconds) { return seconds / 60 + (seconds % 60 > 0 ? 1 : 0); }

}  // namespace

SessionManager::SessionManager(db::Database& db, traffic::FirewallManager& firewall,
                               traffic::BandwidthManager& shaper, const Clock& clock, std::string persistPath)
    : db_(db),
      firewall_(firewall),
      shaper_(shaper),
      clock_(clock),
      persistPath_(std::move(persistPath)),
      progress_(db, clock),
      events_(kEventQueueCapacity, [this](SessionEvent& event) {
        EventCallback callback;
        {
          std::scoped_lock lock(callbackMu_);
          callback = callback_;
        }
        if (!callback) return;
        // A throwing consumer must not take the worker (and the process) down with it.
        try {
          callback(event.name, event.payload());
        } catch (const std::exception& e) {
          log::def().error("session_manager: event callback failed", {{"event", event.name}, {"error", e.what()}});
        }
      }) {
  reconciler_.Start();
  blockRetry_.Start();
}

SessionManager::~SessionManager() {
  reconciler_.Stop();
  blockRetry_.Stop();
}

void SessionManager::SetVLANService(VLANProvider* vlans) {
  std::unique_lock lock(mu_);
  vlans_ = vlans;
}

void SessionManager::SetEventCallback(EventCallback callback) {
  std::scoped_lock lock(callbackMu_);
  callback_ = std::move(callback);
}

VLANProvider* SessionManager::vlanProvider() const {
  std::shared_lock lock(mu_);
  return vlans_;
}

SessionManager::ShaperChoice SessionManager::chooseShaper(VLANProvider* vlans, const std::string& ip,
                                                          std::int64_t up, std::int64_t down) {
  ShaperChoice choice{&shaper_, up, down};
  if (!vlans) return choice;
  auto vlan = vlans->GetVLANForIP(ip);
  if (!vlan) return choice;
  if (choice.down == 0 && vlan->SpeedDownKbps > 0) choice.down = vlan->SpeedDownKbps;
  if (choice.up == 0 && vlan->SpeedUpKbps > 0) choice.up = vlan->SpeedUpKbps;
  if (auto* own = vlans->GetActiveBandwidth(vlan->VlanID)) choice.shaper = own;
  return choice;
}

void SessionManager::emitLocked(SessionEvent event) {
  if (batch_) {
    batch_->push_back(std::move(event));
    return;
  }
  std::string name = event.name;
  if (events_.push(std::move(event)) == EventQueue::Push::Full)
    log::def().warn("session_manager: event channel full, dropping event", {{"event", name}});
}

Result<> SessionManager::updateSessionRow(std::int64_t id,
                                          const std::vector<std::pair<const char*, db::Value>>& columns) {
  progress_.forget(id);  // an older progress write must not land after this one
  std::string sql = "UPDATE sessions SET ";
  db::Params params;
  for (const auto& [name, value] : columns) {
    sql += name;
    sql += " = ?, ";
    params.push_back(value);
  }
  sql += "updated_at = ? WHERE id = ?";
  params.emplace_back(clock_.now());
  params.emplace_back(id);
  auto r = db_.exec(sql, params);
  if (!r) return fail(r.error());
  return {};
}

Result<> SessionManager::StartSessionSecs(const std::string& mac, const std::string& ip, std::int64_t seconds,
                                          const std::string& type, std::int64_t upKbps, std::int64_t downKbps,
                                          std::int64_t dataLimitBytes) {
  std::unique_lock lock(mu_);
  return startSessionLocked(mac, ip, seconds, type, upKbps, downKbps, dataLimitBytes);
}

Result<> SessionManager::startSessionLocked(const std::string& mac, const std::string& ip, std::int64_t seconds,
                                            const std::string& type, std::int64_t upKbps, std::int64_t downKbps,
                                            std::int64_t dataLimitBytes) {
  auto& logger = log::def();
  if (auto it = sessions_.find(mac); it != sessions_.end()) {
    ActiveSession& s = it->second;
    s.RemainingSecs += seconds;
    s.ExpiresAt += secs(seconds);
    if (!updateSessionRow(s.SessionID, {{"expires_at", s.ExpiresAt}, {"remaining_secs", s.RemainingSecs}}))
      logger.error("session_manager: failed to update extended session", {{"mac", mac}});
    logger.info("session_manager: extended existing session",
                {{"mac", mac}, {"addedSecs", seconds}, {"totalRemaining", s.RemainingSecs}});
    emitLocked(SessionEvent("session:extend").add("mac", mac).add("remainingSecs", s.RemainingSecs).add("addedSecs", seconds));
    return {};
  }

  // Nothing of a malformed address is stored or handed to the firewall.
  auto addr = net::Mac::parse(mac);
  if (!addr) return fail(Error::wrap("create session", addr.error()));
  std::optional<net::Ipv4> addrIP;
  if (!ip.empty()) {
    auto a = net::Ipv4::parse(ip);
    if (!a) return fail(Error::wrap("create session", a.error()));
    addrIP = *a;
  }

  const Time now = clock_.now();
  auto client = db::first<db::Client>(db_, "mac = ?", {mac});
  if (!client) return fail(Error::wrap("create client record", client.error()));
  // The operator's block holds until it is lifted: no session by payment, voucher or transfer.
  if (*client && (*client)->IsBlocked) return fail(Error("client " + mac + " is blocked"));
  std::int64_t clientID = 0;
  if (!*client) {
    db::Client row;
    row.MAC = mac;
    row.IPAddress = ip;
    if (auto r = db::insert(db_, row); !r) return fail(Error::wrap("create client record", r.error()));
    clientID = row.ID;
  } else {
    clientID = (*client)->ID;
    if (!db_.exec("UPDATE clients SET ip_address = ?, last_seen = ? WHERE mac = ?", {ip, now, mac}))
      logger.error("session_manager: failed to update client IP", {{"mac", mac}});
  }

  db::Session row;
  row.ClientID = clientID;
  row.MAC = mac;
  row.IPAddress = ip;
  row.Type = type;
  row.StartedAt = now;
  row.ExpiresAt = now + secs(seconds);
  row.RemainingSecs = seconds;
  row.DataLimitBytes = dataLimitBytes;
  row.SpeedUpKbps = upKbps;
  row.SpeedDownKbps = downKbps;
  row.IsActive = true;
  if (auto r = db::insert(db_, row); !r) return fail(Error::wrap("create session", r.error()));

  ActiveSession s;
  s.SessionID = row.ID;
  s.MAC = *addr;
  s.IP = addrIP;
  s.ExpiresAt = row.ExpiresAt;
  s.RemainingSecs = seconds;
  s.SpeedUp = upKbps;
  s.SpeedDown = downKbps;
  s.DataLimit = dataLimitBytes;
  s.HasDataCounter = dataLimitBytes > 0;
  sessions_[mac] = s;

  if (auto r = firewall_.AllowClient(*addr, addrIP); !r) {
    logger.error("session_manager: failed to allow client in firewall, rolling back",
                 {{"mac", mac}, {"ip", ip}, {"error", r.error()}});
    sessions_.erase(mac);
    if (!db::deleteByKey<db::Session>(db_, row.ID))
      logger.error("session_manager: failed to rollback session from DB", {{"mac", mac}});
    // Whatever part of the admission went in comes out again.
    if (auto b = blockEndedLocked(*addr, addrIP); !b) retryBlockLater(*addr, addrIP, b.error(), 1);
    return fail(Error::wrap("firewall allow", r.error()));
  }

  // Without an address the shaper's filter and the counters have nothing to match.
  auto choice = chooseShaper(vlans_, ip, upKbps, downKbps);
  if (addrIP)
    if (auto r = choice.shaper->AddClientShaping(*addr, *addrIP, choice.up, choice.down); !r)
      logger.error("session_manager: failed to add bandwidth shaping", {{"mac", mac}, {"error", r.error()}});
  if (dataLimitBytes > 0 && addrIP)
    if (auto r = firewall_.AddDataCounter(*addrIP); !r)
      logger.error("session_manager: failed to add data counter", {{"ip", ip}, {"error", r.error()}});

  logger.info("session_manager: session started", {{"mac", mac},
                                                   {"ip", ip},
                                                   {"durationSecs", seconds},
                                                   {"type", type},
                                                   {"sessionId", static_cast<std::uint64_t>(row.ID)}});
  emitLocked(SessionEvent("session:start").add("mac", mac).add("ip", ip).add("sessionId", static_cast<std::uint64_t>(row.ID)).add("durationMins", durationMins(seconds)).add("remainingSecs", seconds).add("type", type));
  return {};
}

Result<> SessionManager::ExtendSession(const std::string& mac, std::int64_t minutes) {
  if (minutes <= 0) return fail("extension duration must be positive");
  if (minutes > kMaxExtendMins) return fail("extension exceeds maximum of " + std::to_string(kMaxExtendMins) + " minutes");

  std::unique_lock lock(mu_);
  auto it = sessions_.find(mac);
  if (it == sessions_.end()) return fail(noSession(mac));
  ActiveSession& s = it->second;
  const std::int64_t remaining = s.RemainingSecs + minutes * 60;
  if (remaining > kMaxSessionSecs)
    return fail("extension would exceed maximum session duration of " + std::to_string(kMaxSessionSecs / 3600) +
                " hours");
  s.RemainingSecs = remaining;
  s.ExpiresAt += std::chrono::minutes(minutes);
  if (!updateSessionRow(s.SessionID, {{"expires_at", s.ExpiresAt}, {"remaining_secs", s.RemainingSecs}}))
    log::def().error("session_manager: failed to update extended session", {{"mac", mac}});
  log::def().info("session_manager: session extended", {{"mac", mac}, {"addedMins", minutes}});
  emitLocked(SessionEvent("session:extend").add("mac", mac).add("remainingSecs", s.RemainingSecs).add("addedSecs", minutes * 60));
  return {};
}

Result<> SessionManager::PauseSession(const std::string& mac) {
  net::Mac addr;
  std::optional<net::Ipv4> ip;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(mac);
    if (it == sessions_.end()) return fail(noSession(mac));
    ActiveSession& s = it->second;
    if (s.paused()) return fail("session for MAC " + mac + " is already paused");
    const Time now = clock_.now();
    s.PausedAt = now;
    if (!updateSessionRow(s.SessionID, {{"is_paused", true}, {"paused_at", now}, {"remaining_secs", s.RemainingSecs}}))
      log::def().error("session_manager: failed to update paused session", {{"mac", mac}});
    log::def().info("session_manager: session paused", {{"mac", mac}, {"remaining", s.RemainingSecs}});
    emitLocked(SessionEvent("session:pause").add("mac", mac).add("remainingSecs", s.RemainingSecs));
    addr = s.MAC;
    ip = s.IP;
  }
  // Shaping and the data counter stay: a resume puts the client back as it was.
  if (auto r = blockEnded(addr, ip); !r) {
    log::def().error("session_manager: failed to block client on pause", {{"mac", mac}, {"error", r.error()}});
    retryBlockLater(addr, ip, r.error(), 1);
  }
  return {};
}

Result<> SessionManager::ResumeSession(const std::string& mac) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(mac);
  if (it == sessions_.end()) return fail(noSession(mac));
  ActiveSession& s = it->second;
  if (!s.paused()) return fail("session for MAC " + mac + " is not paused");
  s.PausedAt.reset();
  s.ExpiresAt = clock_.now() + secs(s.RemainingSecs);
  // A session paused in this run kept its counter; one loaded paused at start-up has none yet.
  // The new counter starts from what the session had used. Done before the admission, whose
  // failure leaves the session running.
  const auto addrIP = s.IP;
  if (s.hasDataLimit() && !s.HasDataCounter && addrIP) {
    if (auto r = firewall_.AddDataCounter(*addrIP); !r)
      log::def().error("session_manager: failed to add data counter", {{"ip", s.IPText()}, {"error", r.error()}});
    s.DataUsedBaseline = s.DataUsed;
    s.HasDataCounter = true;
  }

  if (auto r = firewall_.AllowClient(s.MAC, addrIP); !r)
    return fail(Error::wrap("firewall allow on resume", r.error()));
  // The shaper replaces the classes the client still has from before the pause.
  auto choice = chooseShaper(vlans_, s.IPText(), s.SpeedUp, s.SpeedDown);
  if (addrIP)
    if (auto r = choice.shaper->AddClientShaping(s.MAC, *addrIP, choice.up, choice.down); !r)
      log::def().error("session_manager: failed to restore shaping on resume", {{"mac", mac}, {"error", r.error()}});
  if (!updateSessionRow(s.SessionID, {{"paused_at", nullptr}, {"is_paused", false}, {"expires_at", s.ExpiresAt}}))
    log::def().error("session_manager: failed to update resumed session", {{"mac", mac}});
  log::def().info("session_manager: session resumed", {{"mac", mac}, {"remaining", s.RemainingSecs}});
  emitLocked(SessionEvent("session:resume").add("mac", mac).add("remainingSecs", s.RemainingSecs));
  return {};
}

Result<> SessionManager::KickSession(const std::string& mac) {
  std::optional<ExpiredInfo> info;
  {
    std::unique_lock lock(mu_);
    if (!sessions_.contains(mac)) return fail(noSession(mac));
    info = removeSessionLocked(mac, "kick");
    log::def().info("session_manager: session kicked", {{"mac", mac}});
    emitLocked(SessionEvent("session:kick").add("mac", mac).add("sessionId", static_cast<std::uint64_t>(info->sessionID)));
  }
  cleanupSessionExternal(*info);
  return {};
}

Result<> SessionManager::AutoTransferSession(const std::string& fromMAC, const std::string& toMAC,
                                             const std::string& toIP) {
  std::int64_t remaining = 0, up = 0, down = 0, limit = 0;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(fromMAC);
    if (it == sessions_.end()) return fail(noSession(fromMAC));
    up = it->second.SpeedUp;
    down = it->second.SpeedDown;
    limit = it->second.DataLimit;
    auto info = removeSessionLocked(fromMAC, "transfer");
    remaining = info->remainingSecs;

    auto& logger = log::def();
    if (auto r = blockEndedLocked(info->addr, info->ip); !r) {
      logger.error("session_manager: failed to block on expire", {{"mac", fromMAC}, {"error", r.error()}});
      retryBlockLater(info->addr, info->ip, r.error(), 1);
    }
    auto choice = chooseShaper(vlans_, ipText(info->ip), 0, 0);
    if (auto r = choice.shaper->RemoveClientShaping(info->addr); !r)
      logger.error("session_manager: failed to remove shaping on expire", {{"mac", fromMAC}, {"error", r.error()}});
    if (limit > 0 && info->ip)
      if (auto r = firewall_.RemoveDataCounter(*info->ip); !r)
        logger.error("session_manager: failed to remove data counter", {{"ip", ipText(info->ip)}, {"error", r.error()}});
  }
  if (auto r = StartSessionSecs(toMAC, toIP, remaining, "transfer", up, down, limit); !r)
    return fail(Error::wrap("start transferred session", r.error()));
  log::def().info("session_manager: session transferred",
                  {{"from", fromMAC}, {"to", toMAC}, {"remainingSecs", remaining}});
  return {};
}

std::vector<ActiveSession> SessionManager::GetAllActive() const {
  std::shared_lock lock(mu_);
  std::vector<ActiveSession> out;
  out.reserve(sessions_.size());
  for (const auto& [mac, s] : sessions_) out.push_back(s);
  return out;
}

std::optional<SessionManager::ExpiredInfo> SessionManager::removeSessionLocked(const std::string& mac,
                                                                              const std::string& reason) {
  auto it = sessions_.find(mac);
  if (it == sessions_.end()) return std::nullopt;
  const ActiveSession& s = it->second;
  ExpiredInfo info{mac, s.MAC, s.IP, s.SessionID, s.DataUsed, s.DataLimit, std::max<std::int64_t>(0, s.RemainingSecs)};

  auto& logger = log::def();
  if (!updateSessionRow(s.SessionID, {{"is_active", false},
                                      {"remaining_secs", info.remainingSecs},
                                      {"data_used_bytes", s.DataUsed}}))
    logger.error("session_manager: failed to update expired session", {{"mac", mac}});
  if (auto row = db::findByKey<db::Session>(db_, s.SessionID); row && *row) {
    const auto allotted = std::chrono::duration_cast<std::chrono::seconds>((*row)->ExpiresAt - (*row)->StartedAt);
    const std::int64_t used = std::max<std::int64_t>(0, allotted.count() - info.remainingSecs);
    (void)db_.exec(
        "UPDATE clients SET total_time_secs = total_time_secs + ?, total_data_bytes = total_data_bytes + ?, "
        "last_seen = ? WHERE mac = ?",
        {used, s.DataUsed, clock_.now(), mac});
  }

  sessions_.erase(it);
  logger.info("session_manager: session expired",
              {{"mac", mac}, {"sessionId", static_cast<std::uint64_t>(info.sessionID)}, {"reason", reason}});
  if (reason == "expire")
    emitLocked(SessionEvent("session:expire").add("mac", mac).add("sessionId", static_cast<std::uint64_t>(info.sessionID)));
  return info;
}

void SessionManager::cleanupSessionExternal(const ExpiredInfo& info) {
  auto& logger = log::def();
  // One attempt here; the retries run on their own thread, so a failing firewall never holds
  // up the clock or the other sessions' ends.
  if (auto r = blockEnded(info.addr, info.ip); !r) retryBlockLater(info.addr, info.ip, r.error(), 1);
  if (info.ip) firewall_.FlushConntrack(*info.ip);
  auto choice = chooseShaper(vlanProvider(), ipText(info.ip), 0, 0);
  if (auto r = choice.shaper->RemoveClientShaping(info.addr); !r)
    logger.error("session_manager: failed to remove shaping on expire", {{"mac", info.mac}, {"error", r.error()}});
  if (info.dataLimit > 0 && info.ip)
    if (auto r = firewall_.RemoveDataCounter(*info.ip); !r)
      logger.error("session_manager: failed to remove data counter", {{"ip", ipText(info.ip)}, {"error", r.error()}});
}

std::map<std::string, std::int64_t> SessionManager::readDataUsage(
    const std::vector<std::pair<std::string, std::optional<net::Ipv4>>>& macIPs) {
  std::map<std::string, std::int64_t> readings;
  // One listing serves every session; a failed listing leaves every reading out.
  auto all = firewall_.GetAllDataUsage();
  if (!all) return readings;
  for (const auto& [mac, ip] : macIPs) {
    if (!ip) {
      readings[mac] = 0;
      continue;
    }
    auto it = all->find(*ip);
    readings[mac] = it == all->end() ? 0 : it->second;
  }
  return readings;
}

void SessionManager::Tick() {
  const std::uint64_t n = ++ticks_;
  // A reconciliation still running after a minute means nft is stuck; a second one would
  // only pile up behind it.
  if (n % 60 == 0) reconciler_.Trigger();

  std::map<std::string, std::int64_t> readings;
  if (n % 5 == 0) {
    std::vector<std::pair<std::string, std::optional<net::Ipv4>>> limited;
    {
      std::unique_lock lock(mu_);
      for (const auto& [mac, s] : sessions_)
        if (!s.paused() && s.hasDataLimit()) limited.emplace_back(mac, s.IP);
    }
    if (!limited.empty()) readings = readDataUsage(limited);
  }

  std::vector<ExpiredInfo> expired;
  {
    std::unique_lock lock(mu_);
    // The tick's events go to the queue together at the end, in the order they were made.
    tickEvents_.clear();
    batch_ = &tickEvents_;
    const Time now = clock_.now();
    std::vector<std::string> ending;
    std::vector<const ActiveSession*> progress;
    for (auto& [mac, s] : sessions_) {
      if (s.paused()) continue;
      --s.RemainingSecs;
      if (auto r = readings.find(mac); r != readings.end() && s.hasDataLimit()) {
        s.DataUsed = r->second + s.DataUsedBaseline;
        if (s.DataUsed >= s.DataLimit) {
          log::def().info("session_manager: data limit reached",
                          {{"mac", mac}, {"used", s.DataUsed}, {"limit", s.DataLimit}});
          ending.push_back(mac);
          continue;
        }
      }
      if (s.RemainingSecs <= 0) {
        ending.push_back(mac);
        continue;
      }
      if (s.RemainingSecs % 30 == 0) progress.push_back(&s);
      // Only the newest remaining time of a session matters to a dashboard that fell behind.
      emitLocked(SessionEvent("session:tick").latestOnly(mac).add("mac", mac).add("remainingSecs", s.RemainingSecs).add("dataUsed", s.DataUsed).add("dataLimit", s.DataLimit));
    }
    for (const ActiveSession* p : progress)
      progress_.post(p->SessionID, {p->RemainingSecs, now + secs(p->RemainingSecs),
                                    p->hasDataLimit() ? std::optional(p->DataUsed) : std::nullopt});
    for (const auto& mac : ending)
      if (auto info = removeSessionLocked(mac, "expire")) expired.push_back(std::move(*info));
    batch_ = nullptr;
    auto pushed = events_.pushAll(tickEvents_);
    // One line for all the tick's dropped events (expiries when the queue is full).
    if (pushed.dropped > 0)
      log::def().warn("session_manager: event channel full, dropping event",
                      {{"event", pushed.firstDropped}, {"dropped", pushed.dropped}});
  }
  for (const auto& info : expired) cleanupSessionExternal(info);
}

Result<> SessionManager::Start() {
  auto& logger = log::def();
  logger.info("session_manager: starting, loading active sessions from DB");
  auto rows = db::findAll<db::Session>(db_, {.where = "is_active = ?", .params = {true}});
  if (!rows) return fail(Error::wrap("load active sessions", rows.error()));

  std::unique_lock lock(mu_);
  const Time now = clock_.now();
  for (const auto& row : *rows) {
    // Rows are text from outside this process: parsed here, once.
    auto addr = net::Mac::parse(row.MAC);
    std::optional<net::Ipv4> rowIP;
    if (addr && !row.IPAddress.empty())
      if (auto a = net::Ipv4::parse(row.IPAddress)) rowIP = *a;
    if (!addr || (!row.IPAddress.empty() && !rowIP)) {
      logger.error("session_manager: skipping session with invalid address", {{"mac", row.MAC}, {"ip", row.IPAddress}});
      continue;
    }
    ActiveSession s;
    s.SessionID = row.ID;
    s.MAC = *addr;
    s.IP = rowIP;
    s.ExpiresAt = row.ExpiresAt;
    s.SpeedUp = row.SpeedUpKbps;
    s.SpeedDown = row.SpeedDownKbps;
    s.DataLimit = row.DataLimitBytes;
    s.DataUsed = row.DataUsedBytes;
    // The counter made on resume or now starts at 0.
    s.DataUsedBaseline = row.DataUsedBytes;

    if (row.IsPaused) {
      s.PausedAt = row.PausedAt.value_or(now);
      s.RemainingSecs = row.RemainingSecs;
      sessions_[row.MAC] = s;
      logger.info("session_manager: restored paused session", {{"mac", row.MAC}, {"remaining", s.RemainingSecs}});
      continue;
    }

    const std::int64_t remaining = std::chrono::duration_cast<std::chrono::seconds>(row.ExpiresAt - now).count();
    if (remaining > 0) {
      s.RemainingSecs = remaining;
      s.HasDataCounter = s.hasDataLimit();
      sessions_[row.MAC] = s;
      if (auto r = firewall_.AllowClient(*addr, rowIP); !r)
        logger.error("session_manager: failed to re-allow client", {{"mac", row.MAC}, {"error", r.error()}});
      auto choice = chooseShaper(vlans_, row.IPAddress, s.SpeedUp, s.SpeedDown);
      if (rowIP)
        if (auto r = choice.shaper->AddClientShaping(*addr, *rowIP, choice.up, choice.down); !r)
          logger.error("session_manager: failed to re-add shaping", {{"mac", row.MAC}, {"error", r.error()}});
      if (s.hasDataLimit() && rowIP)
        if (auto r = firewall_.AddDataCounter(*rowIP); !r)
          logger.error("session_manager: failed to re-add data counter", {{"ip", row.IPAddress}, {"error", r.error()}});
      logger.info("session_manager: restored active session", {{"mac", row.MAC}, {"remaining", remaining}});
      continue;
    }

    if (!updateSessionRow(row.ID, {{"is_active", false}}))
      logger.error("session_manager: failed to mark stale session inactive", {{"mac", row.MAC}});
    if (auto r = firewall_.BlockClient(*addr, rowIP); !r)
      logger.error("session_manager: failed to block expired stale client", {{"mac", row.MAC}, {"error", r.error()}});
    if (auto r = shaper_.RemoveClientShaping(*addr); !r)
      logger.error("session_manager: failed to remove shaping for stale client",
                   {{"mac", row.MAC}, {"error", r.error()}});
    logger.info("session_manager: expired stale session", {{"mac", row.MAC}});
  }
  logger.info("session_manager: loaded sessions", {{"count", sessions_.size()}});
  return {};
}

}  // namespace zz::hotspot
