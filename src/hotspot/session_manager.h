#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/database.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/time.h"
#include "host/background_loop.h"
#include "hotspot/event_queue.h"
#include "hotspot/progress_writer.h"
#include "hotspot/vlan_provider.h"
#include "traffic/bandwidth.h"
#include "traffic/firewall.h"

namespace zz::hotspot {

// One running or paused hotspot session.
struct ActiveSession {
  std::int64_t SessionID = 0;  // id of its row in sessions
  std::uint64_t RowGeneration = 0;  // db::Database::replacements() when that id was given out
  net::Mac MAC;                 // its text is the table key
  std::optional<net::Ipv4> IP;  // none: a client without an address
  Time ExpiresAt;                 // wall-clock end while running; recomputed on resume
  std::optional<Time> PausedAt;   // set while paused
  std::int64_t RemainingSecs = 0;
  std::int64_t SpeedUp = 0;    // kbit/s, 0 = the shaper's default
  std::int64_t SpeedDown = 0;  // kbit/s, 0 = the shaper's default
  std::int64_t DataLimit = 0;  // bytes, 0 or less = no budget
  std::int64_t DataUsed = 0;
  std::int64_t DataUsedBaseline = 0;  // used before the current firewall counter existed
  // A firewall counter for IP was added in this run (the firewall starts empty at every
  // start-up); a second one would count every byte twice.
  bool HasDataCounter = false;

  bool paused() const { return PausedAt.has_value(); }
  bool hasDataLimit() const { return DataLimit > 0; }
  std::string IPText() const { return IP ? IP->str() : std::string(); }
};

// What a session's saved form holds between a shutdown and the next start.
struct PersistedSession {
  std::string MAC;
  std::string IP;
  std::int64_t RemainingSecs = 0;
  std::int64_t DataRemainingBytes = 0;
  std::uint64_t RateID = 0;
  bool Paused = false;
};

// The live table of hotspot sessions keyed by MAC: admits clients in the firewall, shapes
// them, counts them down once a second (Tick), enforces data budgets, keeps the sessions and
// clients tables up to date and reports every change as an event.
//
// Lock order: mu_ before any firewall or shaper queue, never the other way round.
class SessionManager {
 public:
  using EventCallback = std::function<void(const std::string& event, const nlohmann::json& payload)>;

  static constexpr std::size_t kEventQueueCapacity = 256;
  static constexpr std::int64_t kMaxExtendMins = 1440;
  static constexpr std::int64_t kMaxSessionSecs = 72 * 3600;

  // Starts the event worker.
  SessionManager(db::Database& db, traffic::FirewallManager& firewall, traffic::BandwidthManager& shaper,
                 const Clock& clock = SystemClock::instance(),
                 std::string persistPath = paths::kPersistedSessionsFile);
  // Waits for a running reconciliation and for the event worker to drain.
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // nullptr: no VLAN service.
  void SetVLANService(VLANProvider* vlans);
  void SetEventCallback(EventCallback callback);

  // Loads the sessions stored as active: re-admits running ones, keeps paused ones blocked,
  // expires those whose end passed while the gateway was off.
  Result<> Start();
  // One second of the session clock. Only the clock's thread calls it.
  void Tick();
  // The clock's progress writes go to the database in the background; returns once those
  // made so far are there.
  void FlushProgress() { progress_.flush(); }
  // Returns once the events emitted so far have reached the callback.
  void FlushEvents() { events_.flush(); }

  // Every change these acknowledge is in the database when they return success; when it cannot
  // be written they return an error (IsStorageFailure) and the session stays as it was.
  Result<> StartSessionSecs(const std::string& mac, const std::string& ip, std::int64_t seconds,
                            const std::string& type, std::int64_t upKbps, std::int64_t downKbps,
                            std::int64_t dataLimitBytes);
  Result<> ExtendSession(const std::string& mac, std::int64_t minutes);
  Result<> PauseSession(const std::string& mac);
  Result<> ResumeSession(const std::string& mac);
  Result<> KickSession(const std::string& mac);
  Result<> AutoTransferSession(const std::string& fromMAC, const std::string& toMAC, const std::string& toIP);
  // Copies of every session, running and paused, in no particular order.
  std::vector<ActiveSession> GetAllActive() const;
  // Whether an action failed because the database did not take its change (a failure of
  // ours, not a refusal of the request).
  static bool IsStorageFailure(const Error& e);

  // Saves every session to the persisted-sessions file (atomically); an empty table writes nothing.
  Result<> PersistSessions();
  // Starts the sessions saved by PersistSessions and deletes the file. Returns how many.
  int RestoreSessions();
  // Closes the event queue (first call only) and saves each session's progress to its row.
  void Stop();
  // What one reconciliation found and did.
  struct ReconcileReport {
    bool listed = false;  // the admission sets could be read
    int readmitted = 0;   // running sessions put back
    int removed = 0;      // admissions without a running session or a connected subscriber taken out
    int violations = 0;   // such admissions still in place (their removal failed; retried)
  };
  // Brings the firewall's admission sets in line with the running sessions and the connected
  // PPPoE subscribers: re-admits running sessions, removes every MAC, pair and address that
  // has neither. Tick runs it in the background every 60th second; callable directly.
  ReconcileReport Reconcile();

  // Blocks that failed are retried on a thread of their own, with a growing pause (first,
  // doubled up to max), until the firewall agrees. Tests set a long first pause and call
  // RetryPendingBlocks themselves.
  void SetBlockRetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max);
  // Retries every pending block now, due or not; returns how many are still pending.
  std::size_t RetryPendingBlocks();
  std::size_t PendingBlocks() const;
  // Pause before the clock's unwritten changes (ended sessions) are tried again.
  void SetSaveRetryPause(std::chrono::milliseconds pause) { progress_.setRetryPause(pause); }
  // Ended sessions whose row the database has not taken yet.
  std::size_t UnsavedEndings() { return progress_.unwritten(); }

 private:
  // A removal that failed and is tried again: a hotspot admission (MAC, IP) or a subscriber's
  // address in allowed_ips.
  struct PendingBlock {
    net::Mac mac;
    std::optional<net::Ipv4> ip;
    bool pppoeAddress = false;  // then only ip counts
    int attempts = 0;  // failed so far
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq = 0;  // which queueing this is; a newer one is not dropped by an older success
  };

  struct ExpiredInfo {
    std::string mac;  // the table key, for logs and events
    net::Mac addr;
    std::optional<net::Ipv4> ip;
    std::int64_t sessionID = 0;
    std::int64_t dataUsed = 0;
    std::int64_t dataLimit = 0;
    std::int64_t remainingSecs = 0;
  };
  // What ending a session writes: its row, then the client's totals.
  struct EndRow {
    std::int64_t sessionID = 0;
    std::uint64_t generation = 0;  // of sessionID
    std::string mac;
    std::int64_t remainingSecs = 0;  // not below 0
    std::int64_t dataUsed = 0;
    Time at;
  };
  // A new session's rows (client and session), as StartSessionSecs writes them.
  struct NewRows {
    std::string mac;
    std::string ip;
    net::Mac addr;
    std::optional<net::Ipv4> ipAddr;
    std::int64_t seconds = 0;
    std::string type;
    std::int64_t upKbps = 0;
    std::int64_t downKbps = 0;
    std::int64_t dataLimitBytes = 0;
    Time at;
  };
  struct ShaperChoice {
    traffic::BandwidthManager* shaper;
    std::int64_t up;
    std::int64_t down;
  };

  // Requires mu_ (either mode) or a provider pointer read under it.
  ShaperChoice chooseShaper(VLANProvider* vlans, const std::string& ip, std::int64_t up, std::int64_t down);
  // The provider pointer, read under a shared lock, for work done without mu_.
  VLANProvider* vlanProvider() const;

  // Requires mu_ held exclusively.
  void emitLocked(SessionEvent event);
  // Takes the session out of the table (its row is written by the caller).
  std::optional<ExpiredInfo> removeSessionLocked(const std::string& mac, const std::string& reason);
  EndRow endRowLocked(const std::string& mac, const ActiveSession& s) const;

  // Require actionMu_: the write happens without mu_, so the clock goes on meanwhile.
  Result<> startSessionAction(const std::string& mac, const std::string& ip, std::int64_t seconds,
                              const std::string& type, std::int64_t upKbps, std::int64_t downKbps,
                              std::int64_t dataLimitBytes);
  // Adds time to a session in the table; `limit` applies the longest-session check.
  Result<> addTimeAction(const std::string& mac, std::int64_t seconds, bool limit);
  // Puts a session whose rows were just written into the table and admits it; a failed
  // admission takes it out again and returns the error (the caller undoes the rows), unless
  // the client was admitted before, when it only logs.
  Result<> admitNewLocked(const NewRows& rows, std::int64_t sessionID, std::uint64_t generation, bool admittedBefore);
  // The parsed addresses and the values of a new session's rows.
  Result<NewRows> newRows(const std::string& mac, const std::string& ip, std::int64_t seconds,
                          const std::string& type, std::int64_t upKbps, std::int64_t downKbps,
                          std::int64_t dataLimitBytes) const;

  // The row changes, inside the caller's transaction.
  static Result<> writeEnd(db::Database& db, const EndRow& end);
  // The client row (created, or its address updated) and the session row; returns the row id.
  // `strict`: a failed address update fails too (inside a larger transaction).
  static Result<std::int64_t> writeNewRows(db::Database& db, const NewRows& rows, bool strict);

  // Without mu_: block (a failure goes to the retries), flush, unshape, drop the counter.
  void cleanupSessionExternal(const ExpiredInfo& info);

  // Takes an ended admission (MAC, IP) out of the firewall, unless the MAC is admitted again
  // by now: a running session with the same address keeps everything, one with another
  // address keeps the MAC. Holds mu_ (shared) across the commands, so no start slips in
  // between the look and the removal. The Locked form expects mu_ held.
  Result<> blockEnded(const net::Mac& mac, const std::optional<net::Ipv4>& ip);
  Result<> blockEndedLocked(const net::Mac& mac, const std::optional<net::Ipv4>& ip);
  // Requires mu_ (either mode).
  const ActiveSession* findSessionLocked(const net::Mac& mac) const;
  // Queues a failed block for the retry thread (logs the failure).
  void retryBlockLater(const net::Mac& mac, const std::optional<net::Ipv4>& ip, const Error& error, int attempt);
  void retryBlockLater(const PendingBlock& block, const Error& error, int attempt);
  // Takes a subscriber's address out of allowed_ips unless a connected subscriber holds it.
  Result<> removeStalePPPoEAddress(net::Ipv4 ip);
  // dueOnly: only the retries whose pause is over.
  std::size_t retryBlocks(bool dueOnly);
  // The byte counts of these sessions' addresses, from one counter listing; key = MAC.
  std::map<std::string, std::int64_t> readDataUsage(
      const std::vector<std::pair<std::string, std::optional<net::Ipv4>>>& macIPs);

  // UPDATE sessions SET <columns>, updated_at WHERE id = ?; nothing when the database was
  // replaced since the id was given out (it names another row now).
  Result<> updateSessionRow(std::int64_t id, std::uint64_t generation,
                            const std::vector<std::pair<const char*, db::Value>>& columns);

  db::Database& db_;
  traffic::FirewallManager& firewall_;
  traffic::BandwidthManager& shaper_;
  const Clock& clock_;
  const std::string persistPath_;

  // One acknowledged action at a time; taken before mu_. An action writes its change
  // holding this one only, then applies it under mu_.
  std::mutex actionMu_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ActiveSession> sessions_;  // guarded by mu_
  // Sessions whose change an action is writing: the clock counts them down but neither ends
  // them nor writes their progress until the change is applied or dropped.
  std::unordered_set<std::string> saving_;  // guarded by mu_
  VLANProvider* vlans_ = nullptr;                            // guarded by mu_
  // The worker reads the callback for every event; a lock of its own keeps it from queueing
  // behind a tick that holds mu_.
  std::mutex callbackMu_;
  EventCallback callback_;  // guarded by callbackMu_

  // While Tick holds mu_: where emitLocked collects the tick's events.
  std::vector<SessionEvent>* batch_ = nullptr;  // guarded by mu_
  std::vector<SessionEvent> tickEvents_;  // guarded by mu_; kept to reuse its memory

  std::once_flag stopOnce_;
  std::uint64_t ticks_ = 0;  // clock thread only

  // Ended admissions whose removal failed, keyed by MAC and address. A leaf lock: never held
  // while mu_ is taken or a command runs.
  mutable std::mutex pendingMu_;
  std::map<std::string, PendingBlock> pendingBlocks_;  // guarded by pendingMu_
  std::uint64_t pendingSeq_ = 0;                       // guarded by pendingMu_
  std::chrono::milliseconds retryFirst_{1000};         // guarded by pendingMu_
  std::chrono::milliseconds retryMax_{30000};          // guarded by pendingMu_
  host::BackgroundLoop blockRetry_{{.name = "block retry", .period = std::chrono::seconds(1)},
                                   [this](std::stop_token) { retryBlocks(true); }};

  // Runs Reconcile in the background when Tick asks, never two at once.
  host::BackgroundLoop reconciler_{{.name = "reconciliation"}, [this](std::stop_token) { Reconcile(); }};

  ProgressWriter progress_;
  // Last, so the worker stops before the members its consumer reads go away.
  EventQueue events_;
};

}  // namespace zz::hotspot
