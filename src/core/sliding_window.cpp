/*
 * Keeps the times of recent events per key under one mutex: limited and record first drop what has
 * left the key's window, then count or append, and asking limited does not itself count as an
 * event.
 */
#include "core/sliding_window.h"

#include <algorithm>

namespace zz {

std::vector<Time>* SlidingWindowLimiter::pruneLocked(const std::string& key) {
  auto it = events_.find(key);
  if (it == events_.end()) return nullptr;
  const Time cutoff = clock_.now() - window_;
  // An event exactly one window old no longer counts: at second 100 with a 60 second window, 40
  // goes and 41 stays.
  std::erase_if(it->second, [&](const Time& t) { return t <= cutoff; });
  if (it->second.empty()) {
    events_.erase(it);
    return nullptr;
  }
  return &it->second;
}

bool SlidingWindowLimiter::limited(const std::string& key) {
  std::scoped_lock lock(mu_);
  auto* times = pruneLocked(key);
  return times != nullptr && times->size() >= limit_;
}

void SlidingWindowLimiter::record(const std::string& key) {
  std::scoped_lock lock(mu_);
  pruneLocked(key);
  if (events_.size() >= sweepAt_) {
    // Keys that are never looked at again would otherwise stay for good.
    const Time cutoff = clock_.now() - window_;
    for (auto it = events_.begin(); it != events_.end();) {
      std::erase_if(it->second, [&](const Time& t) { return t <= cutoff; });
      it = it->second.empty() ? events_.erase(it) : std::next(it);
    }
    // With 1500 keys left the next sweep waits for 3000, so its cost spreads over many new keys.
    sweepAt_ = std::max<std::size_t>(1024, events_.size() * 2);
  }
  events_[key].push_back(clock_.now());
}

void SlidingWindowLimiter::clear(const std::string& key) {
  std::scoped_lock lock(mu_);
  events_.erase(key);
}

}  // namespace zz
