/*
 * Collects the latest progress per session in a map and writes it to the database in batches on
 * one worker thread. post replaces the session's entry and wakes run, which swaps the map out and
 * updates the rows in one transaction. writeMu_ is held for the whole write, so forget and flush
 * wait for a write in flight, while post needs only pendingMu_.
 */
#include "hotspot/progress_writer.h"

#include <utility>

namespace zz::hotspot {

ProgressWriter::ProgressWriter(db::Database& db, const Clock& clock)
    : db_(db), clock_(clock), worker_([this] { run(); }) {}

ProgressWriter::~ProgressWriter() {
  {
    std::scoped_lock lock(pendingMu_);
    closed_ = true;
  }
  ready_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void ProgressWriter::post(std::int64_t sessionID, Progress progress) {
  {
    std::scoped_lock lock(pendingMu_);
    pending_.insert_or_assign(sessionID, std::move(progress));
  }
  ready_.notify_one();
}

void ProgressWriter::forget(std::int64_t sessionID) {
  std::scoped_lock lock(writeMu_, pendingMu_);
  pending_.erase(sessionID);
}

void ProgressWriter::flush() {
  std::scoped_lock lock(writeMu_);
  writePendingLocked();
}

void ProgressWriter::run() {
  for (;;) {
    {
      std::unique_lock lock(pendingMu_);
      ready_.wait(lock, [&] { return closed_ || !pending_.empty(); });
      if (closed_ && pending_.empty()) return;
    }
    // The entries stay in pending_ until this lock is held, so a forget that gets it first still
    // removes them.
    std::scoped_lock lock(writeMu_);
    writePendingLocked();
  }
}

void ProgressWriter::writePendingLocked() {
  std::unordered_map<std::int64_t, Progress> batch;
  {
    std::scoped_lock lock(pendingMu_);
    // Posts made during the database work collect in the emptied map for the next round.
    batch.swap(pending_);
  }
  if (batch.empty()) return;
  // One commit for the whole batch. A failed write is dropped: the next one, 30 s later,
  // catches up, and shutdown saves every session anyway.
  const Time now = clock_.now();
  (void)db_.transaction([&](db::Database& db) -> Result<> {
    for (const auto& [id, p] : batch) {
      if (p.dataUsed)
        (void)db.exec(
            "UPDATE sessions SET remaining_secs = ?, expires_at = ?, data_used_bytes = ?, updated_at = ? "
            "WHERE id = ? AND is_active = 1",
            {p.remainingSecs, p.expiresAt, *p.dataUsed, now, id});
      else
        (void)db.exec(
            "UPDATE sessions SET remaining_secs = ?, expires_at = ?, updated_at = ? WHERE id = ? AND is_active = 1",
            {p.remainingSecs, p.expiresAt, now, id});
    }
    return {};
  });
}

}  // namespace zz::hotspot
