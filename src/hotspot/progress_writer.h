#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/db/database.h"
#include "core/time.h"

namespace zz::hotspot {

// Writes the clock's periodic progress of running sessions on a thread of its own, so that a
// slow or busy database never holds up the clock. Only the latest progress of a session is
// kept; a row that is no longer active is left alone.
class ProgressWriter {
 public:
  struct Progress {
    std::int64_t remainingSecs = 0;
    Time expiresAt;
    std::optional<std::int64_t> dataUsed;  // sessions with a data budget only
  };

  ProgressWriter(db::Database& db, const Clock& clock);
  // Writes what is pending, then ends the thread.
  ~ProgressWriter();
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;

  // Never waits for the database.
  void post(std::int64_t sessionID, Progress progress);
  // Drops the session's pending progress after any write in flight has landed, so that a
  // write the caller makes next cannot be overtaken by an older one.
  void forget(std::int64_t sessionID);
  // Returns once everything posted so far is written (or failed).
  void flush();

 private:
  void run();
  // Requires writeMu_.
  void writePendingLocked();

  db::Database& db_;
  const Clock& clock_;
  std::mutex writeMu_;  // held for a whole write; taken before pendingMu_
  std::mutex pendingMu_;
  std::condition_variable ready_;
  std::unordered_map<std::int64_t, Progress> pending_;  // guarded by pendingMu_
  bool closed_ = false;                                 // guarded by pendingMu_
  std::thread worker_;
};

}  // namespace zz::hotspot
