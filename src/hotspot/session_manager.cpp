/*
 * Keeps the active sessions in a map guarded by mu_ and makes the database, firewall and shaper
 * follow it. Actions on an existing session run one at a time under actionMu_: they mark it in
 * saving_, write its row with mu_ free, then lock again and apply the change. Tick counts the
 * sessions down and hands the final rows of those that ran out to the progress writer, which
 * retries them on its own thread. Events reach the callback through a bounded queue. Locks are
 * taken in the order actionMu_, mu_, writer's locks, and generation numbers keep writes off a
 * replaced database.
 */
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

// No address becomes empty text, which is also how rows and callers spell a session without one.
std::string ipText(const std::optional<net::Ipv4>& ip) { return ip ? ip->str() : std::string(); }

// Whole minutes, a started minute counting as one.
std::int64_t durationMins(std::int64_t seconds) { return seconds / 60 + (seconds % 60 > 0 ? 1 : 0); }

}  // namespace

// db and clock must outlive this object, since progress_ keeps references to them and uses them on
// its own thread. The two background workers are started in the body, when every member has been
// built.
SessionManager::SessionManager(db::Database& db, traffic::FirewallManager& firewall,
                               traffic::BandwidthManager& shaper, const Clock& clock, std::string persistPath)
    : db_(db),
      firewall_(firewall),
      shaper_(shaper),
      clock_(clock),
      persistPath_(std::move(persistPath)),
      progress_(db, clock),
      events_(kEventQueueCapacity, [this](SessionEvent& event) {
        // Copied under the lock and called without it, so a slow consumer does not hold up
        // SetEventCallback and may even call it. With no callback set, the event is discarded.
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

// Stops the two workers while the members are still alive. Running sessions are not saved here,
// that is Stop()'s work; progress_ makes its last attempt in its own destructor.
SessionManager::~SessionManager() {
  reconciler_.Stop();
  blockRetry_.Stop();
}

// Only the pointer is kept, so the provider must live as long as it is set. Null turns the VLAN
// lookup off and leaves the default shaper in use.
void SessionManager::SetVLANService(VLANProvider* vlans) {
  std::unique_lock lock(mu_);
  vlans_ = vlans;
}

// An event whose handler has already copied the old callback may still reach it after this
// returns.
void SessionManager::SetEventCallback(EventCallback callback) {
  std::scoped_lock lock(callbackMu_);
  callback_ = std::move(callback);
}

// For code that does not hold mu_, such as cleanupSessionExternal. Code under the lock reads
// vlans_ directly, because locking a shared_mutex twice on one thread is undefined.
VLANProvider* SessionManager::vlanProvider() const {
  std::shared_lock lock(mu_);
  return vlans_;
}

// Picks the shaper and the speeds for an address. A speed of the session's own wins and a zero
// takes the VLAN's: up 0 and down 5000 on a VLAN with 1000 up and 2000 down gives 1000 up and 5000
// down. The VLAN's own shaper, if it has one, replaces the default. Removals pass zeros, since
// they use only the shaper.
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

// Requires mu_, which also guards batch_. While Tick has batch_ set, events gather there and are
// queued together; otherwise they are pushed at once. A full queue costs the event and a warning,
// never the caller's action.
void SessionManager::emitLocked(SessionEvent event) {
  if (batch_) {
    batch_->push_back(std::move(event));
    return;
  }
  // Copied because the warning needs the name after the event has been moved away.
  std::string name = event.name;
  if (events_.push(std::move(event)) == EventQueue::Push::Full)
    log::def().warn("session_manager: event channel full, dropping event", {{"event", name}});
}

// Sets the given columns and updated_at in one transaction. Column names go into the SQL as they
// are, so they must be literals from the code; the values are bound. If the database was replaced
// since `generation`, the id may belong to a different row: nothing is written and the call still
// succeeds.
Result<> SessionManager::updateSessionRow(std::int64_t id, std::uint64_t generation,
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
  // Parameters follow the placeholders: the column values first, then the time, then the id.
  params.emplace_back(clock_.now());
  params.emplace_back(id);
  auto r = db_.transaction([&](db::Database& db) -> Result<> {
    if (db.replacements() != generation) return {};
    if (auto w = db.exec(sql, params); !w) return fail(w.error());
    return {};
  });
  if (!r) return fail(r.error());
  return {};
}

// Holds actionMu_ for the whole call, database writes included, so the next action waits until
// this one has finished.
Result<> SessionManager::StartSessionSecs(const std::string& mac, const std::string& ip, std::int64_t seconds,
                                          const std::string& type, std::int64_t upKbps, std::int64_t downKbps,
                                          std::int64_t dataLimitBytes) {
  std::scoped_lock action(actionMu_);
  return startSessionAction(mac, ip, seconds, type, upKbps, downKbps, dataLimitBytes);
}

// Finds or creates the client row, inserts the session row and returns its id. `strict` is for a
// caller inside a larger transaction, as in AutoTransferSession; without it a failed update of the
// client's address is only logged. The "create client record" and "create session" prefixes are
// what IsStorageFailure looks for. The blocked-client error has none and so counts as a refusal.
Result<std::int64_t> SessionManager::writeNewRows(db::Database& db, const NewRows& rows, bool strict) {
  auto client = db::first<db::Client>(db, "mac = ?", {rows.mac});
  if (!client) return fail(Error::wrap("create client record", client.error()));
  // The operator's block holds until it is lifted: no session by payment, voucher or transfer.
  if (*client && (*client)->IsBlocked) return fail(Error("client " + rows.mac + " is blocked"));
  std::int64_t clientID = 0;
  if (!*client) {
    db::Client row;
    row.MAC = rows.mac;
    row.IPAddress = rows.ip;
    if (auto r = db::insert(db, row); !r) return fail(Error::wrap("create client record", r.error()));
    clientID = row.ID;
  } else {
    clientID = (*client)->ID;
    if (auto r = db.exec("UPDATE clients SET ip_address = ?, last_seen = ? WHERE mac = ?", {rows.ip, rows.at, rows.mac});
        !r) {
      // Inside a larger transaction a failed statement may have ended it: nothing more may follow.
      if (strict) return fail(Error::wrap("create client record", r.error()));
      log::def().error("session_manager: failed to update client IP", {{"mac", rows.mac}, {"error", r.error()}});
    }
  }

  db::Session row;
  row.ClientID = clientID;
  row.MAC = rows.mac;
  row.IPAddress = rows.ip;
  row.Type = rows.type;
  row.StartedAt = rows.at;
  // Start and expiry come from the same rows.at, so their difference is exactly the seconds
  // granted; writeEnd works out the used time from that difference.
  row.ExpiresAt = rows.at + secs(rows.seconds);
  row.RemainingSecs = rows.seconds;
  row.DataLimitBytes = rows.dataLimitBytes;
  row.SpeedUpKbps = rows.upKbps;
  row.SpeedDownKbps = rows.downKbps;
  row.IsActive = true;
  if (auto r = db::insert(db, row); !r) return fail(Error::wrap("create session", r.error()));
  return row.ID;
}

// Closes the session row and adds its use to the client's totals. Callers run it inside a
// transaction, so a failure in the second update also takes back the first and a retry starts from
// an active row.
Result<> SessionManager::writeEnd(db::Database& db, const EndRow& end) {
  if (db.replacements() != end.generation) return {};  // the row is gone with the old database
  // An ended row is left alone, so a change tried again never counts twice.
  auto r = db.exec(
      "UPDATE sessions SET is_active = 0, remaining_secs = ?, data_used_bytes = ?, updated_at = ? "
      "WHERE id = ? AND is_active = 1",
      {end.remainingSecs, end.dataUsed, end.at, end.sessionID});
  if (!r) return fail(r.error());
  if (r->changes == 0) return {};
  auto row = db::findByKey<db::Session>(db, end.sessionID);
  if (!row) return fail(row.error());
  if (!*row) return {};
  // Used time is the span from start to expiry less what is left: 10:00 to 11:00 with 600 seconds
  // left gives 3600 - 600 = 3000. The floor of 0 keeps the client's total from shrinking.
  const auto allotted = std::chrono::duration_cast<std::chrono::seconds>((*row)->ExpiresAt - (*row)->StartedAt);
  const std::int64_t used = std::max<std::int64_t>(0, allotted.count() - end.remainingSecs);
  auto totals = db.exec(
      "UPDATE clients SET total_time_secs = total_time_secs + ?, total_data_bytes = total_data_bytes + ?, "
      "last_seen = ? WHERE mac = ?",
      {used, end.dataUsed, end.at, end.mac});
  if (!totals) return fail(totals.error());
  return {};
}

// Requires mu_. Copies all the final row needs, so the write can happen without the lock and after
// the session has left the map. A count that ran below zero is stored as 0.
SessionManager::EndRow SessionManager::endRowLocked(const std::string& mac, const ActiveSession& s) const {
  return {s.SessionID, s.RowGeneration, mac, std::max<std::int64_t>(0, s.RemainingSecs), s.DataUsed, clock_.now()};
}

// Requires mu_ held exclusively and the session's row already written. Enters the session in the
// map, then opens the firewall, the shaper and, with a data limit, the counter. A firewall failure
// undoes the entry and is returned, unless admittedBefore is set: then it is only logged and the
// call always succeeds. Failures of shaper and counter are logged and leave the session running.
Result<> SessionManager::admitNewLocked(const NewRows& rows, std::int64_t sessionID, std::uint64_t generation,
                                        bool admittedBefore) {
  auto& logger = log::def();
  ActiveSession s;
  s.SessionID = sessionID;
  s.RowGeneration = generation;
  s.MAC = rows.addr;
  s.IP = rows.ipAddr;
  s.ExpiresAt = rows.at + secs(rows.seconds);
  s.RemainingSecs = rows.seconds;
  s.SpeedUp = rows.upKbps;
  s.SpeedDown = rows.downKbps;
  s.DataLimit = rows.dataLimitBytes;
  // Tells ResumeSession that a counter is in place, so that it does not add another and move the
  // baseline.
  s.HasDataCounter = rows.dataLimitBytes > 0;
  sessions_[rows.mac] = s;

  if (auto r = firewall_.AllowClient(rows.addr, rows.ipAddr); !r) {
    if (admittedBefore) {
      logger.error("session_manager: failed to re-allow client", {{"mac", rows.mac}, {"error", r.error()}});
    } else {
      logger.error("session_manager: failed to allow client in firewall, rolling back",
                   {{"mac", rows.mac}, {"ip", rows.ip}, {"error", r.error()}});
      sessions_.erase(rows.mac);
      // Whatever part of the admission went in comes out again.
      if (auto b = blockEndedLocked(rows.addr, rows.ipAddr); !b) retryBlockLater(rows.addr, rows.ipAddr, b.error(), 1);
      return fail(Error::wrap("firewall allow", r.error()));
    }
  }

  // Without an address the shaper's filter and the counters have nothing to match.
  auto choice = chooseShaper(vlans_, rows.ip, rows.upKbps, rows.downKbps);
  if (rows.ipAddr)
    if (auto r = choice.shaper->AddClientShaping(rows.addr, *rows.ipAddr, choice.up, choice.down); !r)
      logger.error("session_manager: failed to add bandwidth shaping", {{"mac", rows.mac}, {"error", r.error()}});
  if (rows.dataLimitBytes > 0 && rows.ipAddr)
    if (auto r = firewall_.AddDataCounter(*rows.ipAddr); !r)
      logger.error("session_manager: failed to add data counter", {{"ip", rows.ip}, {"error", r.error()}});

  logger.info("session_manager: session started", {{"mac", rows.mac},
                                                   {"ip", rows.ip},
                                                   {"durationSecs", rows.seconds},
                                                   {"type", rows.type},
                                                   {"sessionId", static_cast<std::uint64_t>(sessionID)}});
  // durationMins is rounded up: a session of 90 seconds is announced as 2 minutes, while
  // remainingSecs carries the exact 90.
  emitLocked(SessionEvent("session:start").add("mac", rows.mac).add("ip", rows.ip).add("sessionId", static_cast<std::uint64_t>(sessionID)).add("durationMins", durationMins(rows.seconds)).add("remainingSecs", rows.seconds).add("type", rows.type));
  return {};
}

// Requires actionMu_, which keeps another action from starting the same device between the lookup
// and the insert. The rows are written with mu_ free, so the clock goes on counting. They come
// before the admission, because the map entry needs the id of the new row.
Result<> SessionManager::startSessionAction(const std::string& mac, const std::string& ip, std::int64_t seconds,
                                            const std::string& type, std::int64_t upKbps, std::int64_t downKbps,
                                            std::int64_t dataLimitBytes) {
  bool known;
  {
    std::shared_lock lock(mu_);
    known = sessions_.contains(mac);
  }
  // The type, speeds and data budget of the call are ignored; a paused session stays paused.
  if (known) return addTimeAction(mac, seconds, false);

  // Nothing of a malformed address is stored or handed to the firewall.
  auto rows = newRows(mac, ip, seconds, type, upKbps, downKbps, dataLimitBytes);
  if (!rows) return fail(std::move(rows.error()));
  // Taken before the insert: a replacement in between makes the new row's writes do nothing
  // rather than land on another row.
  const std::uint64_t generation = db_.replacements();
  auto id = writeNewRows(db_, *rows, false);
  if (!id) return fail(std::move(id.error()));

  std::unique_lock lock(mu_);
  auto admitted = admitNewLocked(*rows, *id, generation, false);
  lock.unlock();
  if (!admitted) {
    // The session never ran, so its row is deleted. Should that fail, the kept job only clears
    // is_active, which is enough: Start() loads no row without it.
    if (auto r = db::deleteByKey<db::Session>(db_, *id); !r) {
      log::def().error("session_manager: failed to rollback session from DB", {{"mac", mac}, {"error", r.error()}});
      // Never to be loaded as running at the next start.
      progress_.keep(*id, generation, mac, "session_manager: failed to rollback session from DB",
                     [id = *id](db::Database& db) -> Result<> {
                       if (auto r = db.exec("UPDATE sessions SET is_active = 0 WHERE id = ?", {id}); !r)
                         return fail(r.error());
                       return {};
                     });
    }
    return fail(std::move(admitted.error()));
  }
  return {};
}

// Parses both addresses once, so the later steps carry the parsed form beside the text. An empty
// ip is allowed and means no address; any other text that does not parse is an error. The time is
// taken here once and shared by the client and session rows.
Result<SessionManager::NewRows> SessionManager::newRows(const std::string& mac, const std::string& ip,
                                                        std::int64_t seconds, const std::string& type,
                                                        std::int64_t upKbps, std::int64_t downKbps,
                                                        std::int64_t dataLimitBytes) const {
  auto addr = net::Mac::parse(mac);
  if (!addr) return fail(addr.error());
  std::optional<net::Ipv4> ipAddr;
  if (!ip.empty()) {
    auto a = net::Ipv4::parse(ip);
    if (!a) return fail(a.error());
    ipAddr = *a;
  }
  return NewRows{mac, ip, *addr, ipAddr, seconds, type, upKbps, downKbps, dataLimitBytes, clock_.now()};
}

// Requires actionMu_. Reads under mu_, writes the row without it, then applies the change under
// mu_ again. With 600 seconds left and 1800 added the row says 2400; if the clock counted 2
// meanwhile, memory holds 598 + 1800 = 2398, and a later progress write brings the row into line.
// `limit` turns on the cap for ExtendSession; a start on a known device goes without it.
Result<> SessionManager::addTimeAction(const std::string& mac, std::int64_t seconds, bool limit) {
  std::int64_t id = 0, remaining = 0;
  std::uint64_t generation = 0;
  Time expires;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(mac);
    if (it == sessions_.end()) return fail(noSession(mac));
    const ActiveSession& s = it->second;
    remaining = s.RemainingSecs + seconds;
    if (limit && remaining > kMaxSessionSecs)
      return fail("extension would exceed maximum session duration of " + std::to_string(kMaxSessionSecs / 3600) +
                  " hours");
    id = s.SessionID;
    generation = s.RowGeneration;
    expires = s.ExpiresAt + secs(seconds);
    // While marked, the session is still counted down, but Tick neither ends it nor posts its
    // progress. Each path from here on has to take the mark off again, or the session would never
    // be ended by the clock.
    saving_.insert(mac);
  }
  auto written = updateSessionRow(id, generation, {{"expires_at", expires}, {"remaining_secs", remaining}});

  std::unique_lock lock(mu_);
  saving_.erase(mac);
  auto it = sessions_.find(mac);
  if (!written) {
    log::def().error("session_manager: failed to update extended session", {{"mac", mac}, {"error", written.error()}});
    return fail(Error::wrap("save extended session", written.error()));
  }
  if (it == sessions_.end()) return fail(noSession(mac));
  ActiveSession& s = it->second;
  // Seconds the clock counted while the row was written stay counted.
  s.RemainingSecs += seconds;
  s.ExpiresAt += secs(seconds);
  if (limit)
    log::def().info("session_manager: session extended", {{"mac", mac}, {"addedMins", seconds / 60}});
  else
    log::def().info("session_manager: extended existing session",
                    {{"mac", mac}, {"addedSecs", seconds}, {"totalRemaining", s.RemainingSecs}});
  emitLocked(SessionEvent("session:extend").add("mac", mac).add("remainingSecs", s.RemainingSecs).add("addedSecs", seconds));
  return {};
}

// Both bounds are checked on the minutes, before the multiplication by 60, so a huge argument is
// refused instead of overflowing.
Result<> SessionManager::ExtendSession(const std::string& mac, std::int64_t minutes) {
  if (minutes <= 0) return fail("extension duration must be positive");
  if (minutes > kMaxExtendMins) return fail("extension exceeds maximum of " + std::to_string(kMaxExtendMins) + " minutes");
  std::scoped_lock action(actionMu_);
  return addTimeAction(mac, minutes * 60, true);
}

// The row is written first: if that fails, the session runs on and the client stays connected, and
// the caller gets the error. Once the row is in, a firewall that does not block no longer fails
// the pause; the block is handed to the retries.
Result<> SessionManager::PauseSession(const std::string& mac) {
  std::scoped_lock action(actionMu_);
  std::int64_t id = 0, remaining = 0;
  std::uint64_t generation = 0;
  Time now;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(mac);
    if (it == sessions_.end()) return fail(noSession(mac));
    const ActiveSession& s = it->second;
    if (s.paused()) return fail("session for MAC " + mac + " is already paused");
    id = s.SessionID;
    generation = s.RowGeneration;
    remaining = s.RemainingSecs;
    now = clock_.now();
    saving_.insert(mac);
  }
  auto written = updateSessionRow(id, generation, {{"is_paused", true}, {"paused_at", now}, {"remaining_secs", remaining}});

  net::Mac addr;
  std::optional<net::Ipv4> ip;
  {
    std::unique_lock lock(mu_);
    saving_.erase(mac);
    if (!written) {
      log::def().error("session_manager: failed to update paused session", {{"mac", mac}, {"error", written.error()}});
      return fail(Error::wrap("save paused session", written.error()));
    }
    auto it = sessions_.find(mac);
    if (it == sessions_.end()) return fail(noSession(mac));
    ActiveSession& s = it->second;
    s.PausedAt = now;
    // The session stands where its row says: seconds counted while the row was written are
    // given back.
    s.RemainingSecs = remaining;
    log::def().info("session_manager: session paused", {{"mac", mac}, {"remaining", s.RemainingSecs}});
    emitLocked(SessionEvent("session:pause").add("mac", mac).add("remainingSecs", s.RemainingSecs));
    // Copied out for the block below, because `s` must not be used once mu_ is released.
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

// Puts a paused session back to running with an expiry counted from now: 500 seconds left at the
// pause means 500 seconds from the resume, however long the pause was. A failed row write leaves
// it paused. A firewall failure is returned as an error, though row and memory already say
// running.
Result<> SessionManager::ResumeSession(const std::string& mac) {
  std::scoped_lock action(actionMu_);
  std::int64_t id = 0;
  std::uint64_t generation = 0;
  Time expires;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(mac);
    if (it == sessions_.end()) return fail(noSession(mac));
    const ActiveSession& s = it->second;
    if (!s.paused()) return fail("session for MAC " + mac + " is not paused");
    id = s.SessionID;
    generation = s.RowGeneration;
    expires = clock_.now() + secs(s.RemainingSecs);
    saving_.insert(mac);
  }
  // Written before the client is let in, so that a session running here never has a row that
  // says paused.
  auto written = updateSessionRow(id, generation, {{"paused_at", nullptr}, {"is_paused", false}, {"expires_at", expires}});

  std::unique_lock lock(mu_);
  saving_.erase(mac);
  if (!written) {
    log::def().error("session_manager: failed to update resumed session", {{"mac", mac}, {"error", written.error()}});
    return fail(Error::wrap("save resumed session", written.error()));
  }
  auto it = sessions_.find(mac);
  if (it == sessions_.end()) return fail(noSession(mac));
  ActiveSession& s = it->second;
  // From here on the clock counts this session again.
  s.PausedAt.reset();
  s.ExpiresAt = expires;
  // A session paused in this run kept its counter; one loaded paused at start-up has none yet.
  // The new counter starts from what the session had used. Done before the admission, whose
  // failure leaves the session running.
  const auto addrIP = s.IP;
  if (s.hasDataLimit() && !s.HasDataCounter && addrIP) {
    if (auto r = firewall_.AddDataCounter(*addrIP); !r)
      log::def().error("session_manager: failed to add data counter", {{"ip", s.IPText()}, {"error", r.error()}});
    // Tick takes usage as counter reading plus baseline. With 300 bytes used before and a fresh
    // counter at 0, a reading of 50 gives 350 rather than 50.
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
  log::def().info("session_manager: session resumed", {{"mac", mac}, {"remaining", s.RemainingSecs}});
  emitLocked(SessionEvent("session:resume").add("mac", mac).add("remainingSecs", s.RemainingSecs));
  return {};
}

// The row is ended first and the session leaves the map only if that worked, so a failed kick
// changes nothing and can be repeated. The clock's own endings go the other way: out of the map at
// once, with the row left to the writer's retries.
Result<> SessionManager::KickSession(const std::string& mac) {
  std::scoped_lock action(actionMu_);
  EndRow end;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(mac);
    if (it == sessions_.end()) return fail(noSession(mac));
    end = endRowLocked(mac, it->second);
    saving_.insert(mac);
  }
  // updateSessionRow does this itself, but this write goes around it. Without it, progress still
  // queued or in flight could meet the end of the row.
  progress_.forget(end.sessionID);
  auto written = db_.transaction([&](db::Database& db) { return writeEnd(db, end); });

  std::optional<ExpiredInfo> info;
  {
    std::unique_lock lock(mu_);
    saving_.erase(mac);
    if (!written) {
      log::def().error("session_manager: failed to update expired session", {{"mac", mac}, {"error", written.error()}});
      return fail(Error::wrap("save ended session", written.error()));
    }
    info = removeSessionLocked(mac, "kick");
    if (!info) return fail(noSession(mac));
    log::def().info("session_manager: session kicked", {{"mac", mac}});
    emitLocked(SessionEvent("session:kick").add("mac", mac).add("sessionId", static_cast<std::uint64_t>(info->sessionID)));
  }
  // Done with mu_ free but actionMu_ still held: a StartSessionSecs for the same device waits, so
  // this block cannot fall on its new session.
  cleanupSessionExternal(*info);
  return {};
}

// Moves what is left of one session to another device. A target that already has a session gets
// the time added; otherwise it gets a new session with the source's speeds and data limit. The
// order is: take a snapshot and mark, check and admit the target, write both rows in one
// transaction, then change the map. A failure up to the commit removes the marks, blocks a target
// let in here, and leaves the source running.
Result<> SessionManager::AutoTransferSession(const std::string& fromMAC, const std::string& toMAC,
                                             const std::string& toIP) {
  std::scoped_lock action(actionMu_);
  auto& logger = log::def();
  // This puts another level of text around the error; IsStorageFailure follows the causes and
  // still finds the inner prefix.
  auto wrapped = [](Error e) { return fail(Error::wrap("start transferred session", std::move(e))); };

  // The target is checked before anything changes: a transfer that cannot go through keeps
  // the source session as it was.
  EndRow end;
  std::int64_t up = 0, down = 0, limit = 0;
  bool toKnown = false;
  std::int64_t toID = 0, toRemaining = 0;
  std::uint64_t toGeneration = 0;
  Time toExpires;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(fromMAC);
    if (it == sessions_.end()) return fail(noSession(fromMAC));
    end = endRowLocked(fromMAC, it->second);
    up = it->second.SpeedUp;
    down = it->second.SpeedDown;
    limit = it->second.DataLimit;
    // With both MACs equal the target counts as unknown: the old row is ended and a new one opened
    // for the device, instead of adding the session's time to itself.
    if (toMAC != fromMAC)
      if (auto t = sessions_.find(toMAC); t != sessions_.end()) {
        toKnown = true;
        toID = t->second.SessionID;
        toGeneration = t->second.RowGeneration;
        // A source with 900 seconds left and a target with 300 give the target's row 1200.
        toRemaining = t->second.RemainingSecs + end.remainingSecs;
        toExpires = t->second.ExpiresAt + secs(end.remainingSecs);
      }
    saving_.insert(fromMAC);
    if (toKnown) saving_.insert(toMAC);
  }
  // Takes mu_ itself, so it is only for the returns made without the lock; after the transaction
  // the marks are removed directly.
  auto unmark = [&] {
    std::unique_lock lock(mu_);
    saving_.erase(fromMAC);
    if (toKnown) saving_.erase(toMAC);
  };
  // Fixed at the snapshot, so row and memory get the same amount. Seconds the clock takes from the
  // source during the write are not deducted from the target.
  const std::int64_t moved = end.remainingSecs;
  std::optional<NewRows> rows;
  if (!toKnown) {
    auto r = newRows(toMAC, toIP, moved, "transfer", up, down, limit);
    if (!r) {
      unmark();
      return wrapped(std::move(r.error()));
    }
    rows = std::move(*r);
    // The client row tells whether the target may have a session at all.
    auto client = db::first<db::Client>(db_, "mac = ?", {toMAC});
    // writeNewRows checks the block again inside the transaction. It is asked here first because
    // the firewall is opened before that, and a blocked client must not be let through even
    // briefly.
    if (!client || (*client && (*client)->IsBlocked)) {
      unmark();
      if (!client) return wrapped(Error::wrap("create client record", client.error()));
      return wrapped(Error("client " + toMAC + " is blocked"));
    }
    // Let in before the rows are written, so that a failed admission leaves nothing to undo
    // in the database.
    if (auto a = firewall_.AllowClient(rows->addr, rows->ipAddr); !a) {
      unmark();
      logger.error("session_manager: failed to allow client in firewall, rolling back",
                   {{"mac", toMAC}, {"ip", toIP}, {"error", a.error()}});
      if (auto b = blockEnded(rows->addr, rows->ipAddr); !b) retryBlockLater(rows->addr, rows->ipAddr, b.error(), 1);
      return wrapped(Error::wrap("firewall allow", a.error()));
    }
  }

  progress_.forget(end.sessionID);
  if (toKnown) progress_.forget(toID);
  // The source's end and the target's time land together or not at all.
  std::int64_t newID = 0;
  bool refused = false;  // the target may have no session (not a failure of the database)
  std::uint64_t newGeneration = 0;
  auto written = db_.transaction([&](db::Database& db) -> Result<> {
    if (auto r = writeEnd(db, end); !r) return fail(Error::wrap("save ended session", r.error()));
    // Read inside the transaction, so that it belongs to the database the new row goes into.
    newGeneration = db.replacements();
    if (toKnown) {
      // After a replacement the target's id means nothing in the new database, so its row is left
      // alone; the time is still moved in memory below.
      if (db.replacements() != toGeneration) return {};
      auto r = db.exec("UPDATE sessions SET expires_at = ?, remaining_secs = ?, updated_at = ? WHERE id = ?",
                       {toExpires, toRemaining, end.at, toID});
      if (!r) return fail(Error::wrap("save extended session", r.error()));
      return {};
    }
    auto id = writeNewRows(db, *rows, true);
    if (!id) {
      // Of writeNewRows' errors only the blocked client lacks a storage prefix. The flag keeps the
      // step below from relabelling that refusal as a failed save.
      refused = !IsStorageFailure(id.error());
      return fail(std::move(id.error()));
    }
    newID = *id;
    return {};
  });
  // A commit that failed has no text of ours yet.
  if (!written && !refused && !IsStorageFailure(written.error()))
    written = fail(Error::wrap("save ended session", written.error()));

  std::unique_lock lock(mu_);
  saving_.erase(fromMAC);
  if (toKnown) saving_.erase(toMAC);
  if (!written) {
    lock.unlock();
    logger.error("session_manager: failed to save transferred session", {{"mac", fromMAC}, {"error", written.error()}});
    // Only a target let in by this call is closed again. One that had a session of its own keeps
    // its access.
    if (rows)
      if (auto r = blockEnded(rows->addr, rows->ipAddr); !r) {
        logger.error("session_manager: failed to block on expire", {{"mac", toMAC}, {"error", r.error()}});
        retryBlockLater(rows->addr, rows->ipAddr, r.error(), 1);
      }
    return wrapped(std::move(written.error()));
  }

  auto info = removeSessionLocked(fromMAC, "transfer");
  if (info) {
    // The source is taken down before the target is set up. Both may have the same address, and
    // removing the source's counter afterwards would take the target's with it.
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

  if (toKnown) {
    if (auto t = sessions_.find(toMAC); t != sessions_.end()) {
      ActiveSession& s = t->second;
      s.RemainingSecs += moved;
      s.ExpiresAt += secs(moved);
      logger.info("session_manager: extended existing session",
                  {{"mac", toMAC}, {"addedSecs", moved}, {"totalRemaining", s.RemainingSecs}});
      emitLocked(SessionEvent("session:extend").add("mac", toMAC).add("remainingSecs", s.RemainingSecs).add("addedSecs", moved));
    }
  } else {
    // Admitted above; admitted again here in case a reconciliation took it out meanwhile.
    (void)admitNewLocked(*rows, newID, newGeneration, true);
  }
  logger.info("session_manager: session transferred", {{"from", fromMAC}, {"to", toMAC}, {"remainingSecs", moved}});
  return {};
}

// Tells a failure of the database from a refusal by the text of the error, at each level of its
// causes, since callers wrap errors again. The prefixes must stay equal to the texts given to
// Error::wrap in this file: one changed only there would make a failed save look like a refusal.
bool SessionManager::IsStorageFailure(const Error& e) {
  static constexpr std::string_view kPrefixes[] = {"create client record: ", "create session: ",
                                                   "save extended session: ", "save paused session: ",
                                                   "save resumed session: ", "save ended session: "};
  for (const Error* level = &e; level; level = level->cause())
    for (auto prefix : kPrefixes)
      if (level->message().starts_with(prefix)) return true;
  return false;
}

// Returns copies, so the caller needs no lock to read them; they show the moment of the call and
// do not follow later changes.
std::vector<ActiveSession> SessionManager::GetAllActive() const {
  std::shared_lock lock(mu_);
  std::vector<ActiveSession> out;
  out.reserve(sessions_.size());
  for (const auto& [mac, s] : sessions_) out.push_back(s);
  return out;
}

// Requires mu_ held exclusively. Changes memory only and returns what the caller needs to clean up
// firewall and shaper, or nothing when there is no such session. Only the reason "expire" makes an
// event here: a kick emits its own, and a transfer reports none for the source.
std::optional<SessionManager::ExpiredInfo> SessionManager::removeSessionLocked(const std::string& mac,
                                                                              const std::string& reason) {
  auto it = sessions_.find(mac);
  if (it == sessions_.end()) return std::nullopt;
  const ActiveSession& s = it->second;
  // Copied before the erase, which ends the life of `s`. For the same reason `mac` must not refer
  // to the map's own key: it is still used afterwards.
  ExpiredInfo info{mac, s.MAC, s.IP, s.SessionID, s.DataUsed, s.DataLimit, std::max<std::int64_t>(0, s.RemainingSecs)};
  sessions_.erase(it);
  log::def().info("session_manager: session expired",
                  {{"mac", mac}, {"sessionId", static_cast<std::uint64_t>(info.sessionID)}, {"reason", reason}});
  if (reason == "expire")
    emitLocked(SessionEvent("session:expire").add("mac", mac).add("sessionId", static_cast<std::uint64_t>(info.sessionID)));
  return info;
}

// Call it without mu_, because vlanProvider locks it. The steps do not depend on each other's
// success: a failure is logged or handed to the retries and the next step still runs.
void SessionManager::cleanupSessionExternal(const ExpiredInfo& info) {
  auto& logger = log::def();
  // One attempt here; the retries run on their own thread, so a failing firewall never holds
  // up the clock or the other sessions' ends.
  if (auto r = blockEnded(info.addr, info.ip); !r) retryBlockLater(info.addr, info.ip, r.error(), 1);
  // Comes after the block: in the other order a client still allowed could open new tracked
  // connections in between.
  if (info.ip) firewall_.FlushConntrack(*info.ip);
  auto choice = chooseShaper(vlanProvider(), ipText(info.ip), 0, 0);
  if (auto r = choice.shaper->RemoveClientShaping(info.addr); !r)
    logger.error("session_manager: failed to remove shaping on expire", {{"mac", info.mac}, {"error", r.error()}});
  if (info.dataLimit > 0 && info.ip)
    if (auto r = firewall_.RemoveDataCounter(*info.ip); !r)
      logger.error("session_manager: failed to remove data counter", {{"ip", ipText(info.ip)}, {"error", r.error()}});
}

// An empty result after a failed listing means no news: Tick finds no reading and leaves each
// usage as it was. A session without an address, or one the listing does not name, reads as 0.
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

// Each call takes one second off every running session, so it has to be called once a second. Data
// counters are read first with mu_ free, the counting happens under mu_, and the firewall and
// shaper work for ended sessions follows after it is released.
void SessionManager::Tick() {
  const std::uint64_t n = ++ticks_;
  // A reconciliation still running after a minute means nft is stuck; a second one would
  // only pile up behind it.
  if (n % 60 == 0) reconciler_.Trigger();

  std::map<std::string, std::int64_t> readings;
  // Usage is refreshed on every fifth tick only, so a session can go past its data limit for some
  // seconds before it is ended.
  if (n % 5 == 0) {
    std::vector<std::pair<std::string, std::optional<net::Ipv4>>> limited;
    {
      std::unique_lock lock(mu_);
      for (const auto& [mac, s] : sessions_)
        if (!s.paused() && s.hasDataLimit()) limited.emplace_back(mac, s.IP);
    }
    // A session may be gone by the time the listing is back, so the loop below looks readings up
    // by MAC and ignores the ones left over.
    if (!limited.empty()) readings = readDataUsage(limited);
  }

  std::vector<ExpiredInfo> expired;
  {
    std::unique_lock lock(mu_);
    // The tick's events go to the queue together at the end, in the order they were made.
    tickEvents_.clear();
    batch_ = &tickEvents_;
    const Time now = clock_.now();
    // Names are collected and the sessions removed after the loop, because removeSessionLocked
    // erases from the map being walked here.
    std::vector<std::string> ending;
    // These point into sessions_, so they have to be used up before the loop over `ending` starts
    // erasing.
    std::vector<const ActiveSession*> progress;
    for (auto& [mac, s] : sessions_) {
      if (s.paused()) continue;
      --s.RemainingSecs;
      // A session whose change is being written ends, and has its progress written, once the
      // change is in: its row must not be overtaken by an older state.
      const bool held = !saving_.empty() && saving_.contains(mac);
      if (auto r = readings.find(mac); r != readings.end() && s.hasDataLimit())
        s.DataUsed = r->second + s.DataUsedBaseline;
      // Tested before the time, so a session out of both is logged as out of data. A held one is
      // left for a later tick: its usage stays, and the test is met again.
      if (s.hasDataLimit() && s.DataUsed >= s.DataLimit) {
        if (held) continue;
        log::def().info("session_manager: data limit reached",
                        {{"mac", mac}, {"used", s.DataUsed}, {"limit", s.DataLimit}});
        ending.push_back(mac);
        continue;
      }
      // A held session may go below zero while its change is written. If that change adds time it
      // is saved: at -2, a top-up of 600 leaves 598 and it runs on.
      if (s.RemainingSecs <= 0) {
        if (!held) ending.push_back(mac);
        continue;
      }
      // Sessions reach a multiple of 30 (90, 60, 30) on different ticks, which spreads the writes.
      // Zero never gets here, as the test above has taken it out.
      if (s.RemainingSecs % 30 == 0 && !held) progress.push_back(&s);
      // Only the newest remaining time of a session matters to a dashboard that fell behind.
      emitLocked(SessionEvent("session:tick").latestOnly(mac).add("mac", mac).add("remainingSecs", s.RemainingSecs).add("dataUsed", s.DataUsed).add("dataLimit", s.DataLimit));
    }
    for (const ActiveSession* p : progress)
      progress_.post(p->SessionID, {p->RemainingSecs, now + secs(p->RemainingSecs),
                                    p->hasDataLimit() ? std::optional(p->DataUsed) : std::nullopt, p->RowGeneration});
    // The rows are written on the writer's thread, tried again until the database takes them.
    for (const auto& mac : ending) {
      // Taken before the removal destroys the session. The job holds this copy only and does not
      // touch the map or mu_, so the writer can run it at any later time.
      const EndRow end = endRowLocked(mac, sessions_.at(mac));
      if (auto info = removeSessionLocked(mac, "expire")) {
        progress_.keep(end.sessionID, end.generation, mac, "session_manager: failed to update expired session",
                       [end](db::Database& db) { return writeEnd(db, end); });
        expired.push_back(std::move(*info));
      }
    }
    // Must be reset before mu_ is released: events of other methods would otherwise gather in
    // tickEvents_ and be lost when the next tick clears it.
    batch_ = nullptr;
    auto pushed = events_.pushAll(tickEvents_);
    // One line for all the tick's dropped events (expiries when the queue is full).
    if (pushed.dropped > 0)
      log::def().warn("session_manager: event channel full, dropping event",
                      {{"event", pushed.firstDropped}, {"dropped", pushed.dropped}});
  }
  for (const auto& info : expired) cleanupSessionExternal(info);
}

// Rebuilds the map from the rows still marked active. A paused session is only loaded, one with
// time left is let in again with shaping and counter, and one that ran out is marked inactive and
// blocked. Time that passed while the process was down counts for sessions that were not paused.
// Only a failed query is returned as an error; trouble with a single row is logged and the rest go
// on.
Result<> SessionManager::Start() {
  auto& logger = log::def();
  logger.info("session_manager: starting, loading active sessions from DB");
  // Read before the query: if the database is replaced in between, later writes for these ids do
  // nothing instead of landing on other rows.
  const std::uint64_t generation = db_.replacements();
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
    s.RowGeneration = generation;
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
      // PausedAt is what marks a session as paused, so a row without a pause time gets the present
      // one.
      s.PausedAt = row.PausedAt.value_or(now);
      // The saved count is used and not the expiry, which may have passed during the pause. The
      // firewall is not opened; ResumeSession does that and adds the counter.
      s.RemainingSecs = row.RemainingSecs;
      sessions_[row.MAC] = s;
      logger.info("session_manager: restored paused session", {{"mac", row.MAC}, {"remaining", s.RemainingSecs}});
      continue;
    }

    // An expiry of 12:10:00 read at 12:03:20 gives 400 seconds. Fractions are cut off, so a
    // session with less than one second left counts as run out.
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

    // One attempt here; if it fails the writer goes on trying, so that the row is not loaded as
    // active again at the next start.
    if (auto r = updateSessionRow(row.ID, generation, {{"is_active", false}}); !r) {
      logger.error("session_manager: failed to mark stale session inactive", {{"mac", row.MAC}, {"error", r.error()}});
      progress_.keep(row.ID, generation, row.MAC, "session_manager: failed to mark stale session inactive",
                     [id = row.ID, now](db::Database& db) -> Result<> {
                       if (auto r = db.exec("UPDATE sessions SET is_active = 0, updated_at = ? WHERE id = ?", {now, id}); !r)
                         return fail(r.error());
                       return {};
                     });
    }
    // Blocked although this run never let the client in: rules from before the restart may still
    // be in force.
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
