#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/db/database.h"
#include "core/time.h"

namespace zz::hotspot {

// Writes what the session clock changes on a thread of its own, so that a slow, busy or full
// database never holds up the clock:
// - the periodic progress of running sessions: only the latest of a session is kept, a failed
//   write is dropped (the next one catches up), a row that is no longer active is left alone;
// - changes that must land (a session the clock ended): kept and retried, in the order posted,
//   until the database takes them.
class ProgressWriter {
 public:
  struct Progress {
    std::int64_t remainingSecs = 0;
    Time expiresAt;
    std::optional<std::int64_t> dataUsed;  // sessions with a data budget only
    std::uint64_t generation = 0;          // db::Database::replacements() of the session's id
  };
  // Runs in a transaction of its own; a failure is retried later.
  using Job = std::function<Result<>(db::Database&)>;

  ProgressWriter(db::Database& db, const Clock& clock);
  // Writes what is pending (one attempt for kept changes), then ends the thread.
  ~ProgressWriter();
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;

  // Never waits for the database.
  void post(std::int64_t sessionID, Progress progress);
  // Never waits for the database. A failure is logged once, as `failedLog` with "mac" and
  // "error". The session's pending progress is dropped: the job's write supersedes it.
  // A change of a database that was replaced since `generation` is dropped: its row is gone.
  void keep(std::int64_t sessionID, std::uint64_t generation, std::string mac, std::string failedLog, Job job);
  // Drops the session's pending progress after any write in flight has landed, so that a
  // write the caller makes next cannot be overtaken by an older one.
  void forget(std::int64_t sessionID);
  // Returns once everything posted so far has been tried once (kept changes stop at the
  // first that fails, to keep their order).
  void flush();
  // Kept changes not written yet.
  std::size_t unwritten();

  // How long a failed kept change waits before the next attempt (tests shorten it).
  void setRetryPause(std::chrono::milliseconds pause);

 private:
  struct Kept {
    std::int64_t sessionID;
    std::uint64_t generation;
    std::string mac;
    std::string failedLog;
    Job job;
    bool failedBefore = false;
  };

  void run();
  // Requires writeMu_.
  void writePendingLocked();
  void writeKeptLocked();

  db::Database& db_;
  const Clock& clock_;
  std::mutex writeMu_;  // held for a whole write; taken before pendingMu_
  std::mutex pendingMu_;
  std::condition_variable ready_;
  std::unordered_map<std::int64_t, Progress> pending_;  // guarded by pendingMu_
  std::deque<Kept> kept_;                               // guarded by pendingMu_; popped under writeMu_ too
  bool keptFresh_ = false;                              // guarded by pendingMu_; a kept change not tried yet
  std::chrono::milliseconds retryPause_{2000};          // guarded by pendingMu_
  bool closed_ = false;                                 // guarded by pendingMu_
  std::thread worker_;
};

}  // namespace zz::hotspot
