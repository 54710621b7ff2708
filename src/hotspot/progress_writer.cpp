#include "hotspot/progress_writer.h"

#include <utility>

#include "core/log.h"
#include "core/thread_name.h"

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

void ProgressWriter::keep(std::int64_t sessionID, std::uint64_t generation, std::string mac, std::string failedLog,
                          Job job) {
  {
    std::scoped_lock lock(pendingMu_);
    pending_.erase(sessionID);
    kept_.push_back({sessionID, generation, std::move(mac), std::move(failedLog), std::move(job)});
    keptFresh_ = true;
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

std::size_t ProgressWriter::unwritten() {
  std::scoped_lock lock(pendingMu_);
  return kept_.size();
}

void ProgressWriter::setRetryPause(std::chrono::milliseconds pause) {
  {
    std::scoped_lock lock(pendingMu_);
    retryPause_ = pause;
  }
  ready_.notify_one();
}

void ProgressWriter::run() {
  nameThread("session-writer");
  for (;;) {
    {
      std::unique_lock lock(pendingMu_);
      auto due = [&] { return closed_ || !pending_.empty() || keptFresh_; };
      // Kept changes that failed are tried again after a pause, or sooner with the next post.
      // Which wait applies is decided at every wake-up: a flush on another thread may have
      // tried (and failed) a change posted while this thread slept without a time limit.
      while (!due()) {
        if (kept_.empty())
          ready_.wait(lock);
        else if (ready_.wait_for(lock, retryPause_) == std::cv_status::timeout)
          break;
      }
      if (closed_) break;
    }
    std::scoped_lock lock(writeMu_);
    writePendingLocked();
  }
  std::scoped_lock lock(writeMu_);
  writePendingLocked();
  std::scoped_lock pendingLock(pendingMu_);
  for (const auto& k : kept_)
    log::def().error("session_manager: session change lost at shutdown", {{"mac", k.mac}, {"sessionId", k.sessionID}});
}

void ProgressWriter::writePendingLocked() {
  std::unordered_map<std::int64_t, Progress> batch;
  {
    std::scoped_lock lock(pendingMu_);
    batch.swap(pending_);
  }
  if (!batch.empty()) {
    // One commit for the whole batch. A failed write is dropped: the next one, 30 s later,
    // catches up, and shutdown saves every session anyway.
    const Time now = clock_.now();
    (void)db_.transaction([&](db::Database& db) -> Result<> {
      for (const auto& [id, p] : batch) {
        if (db.replacements() != p.generation) continue;  // the row is gone with the old database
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
  writeKeptLocked();
}

void ProgressWriter::writeKeptLocked() {
  {
    std::scoped_lock lock(pendingMu_);
    keptFresh_ = false;
  }
  for (;;) {
    Kept k;
    {
      std::scoped_lock lock(pendingMu_);
      if (kept_.empty()) return;
      k = kept_.front();
    }
    auto r = db_.transaction([&](db::Database& db) -> Result<> {
      if (db.replacements() != k.generation) return {};  // the row is gone with the old database
      return k.job(db);
    });
    if (!r) {
      // The rest wait behind it, so that changes of one row land in order.
      if (!k.failedBefore) {
        log::def().error(k.failedLog, {{"mac", k.mac}, {"error", r.error()}, {"retrying", true}});
        std::scoped_lock lock(pendingMu_);
        kept_.front().failedBefore = true;
      }
      return;
    }
    if (k.failedBefore) log::def().info("session_manager: session change saved after retry", {{"mac", k.mac}});
    std::scoped_lock lock(pendingMu_);
    kept_.pop_front();
  }
}

}  // namespace zz::hotspot
