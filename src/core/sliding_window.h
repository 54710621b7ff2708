#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/time.h"

namespace zz {

// Counts events per key (a peer host, say) over the last `window`: a key that had `limit`
// events within it is limited. Keys whose events all fell out of the window are forgotten, so
// memory follows the keys seen within about one window.
class SlidingWindowLimiter {
 public:
  SlidingWindowLimiter(std::size_t limit, std::chrono::seconds window, const Clock& clock)
      : limit_(limit), window_(window), clock_(clock) {}

  bool limited(const std::string& key);
  void record(const std::string& key);
  void clear(const std::string& key);

 private:
  // Requires mu_: drops the key's events older than the window.
  std::vector<Time>* pruneLocked(const std::string& key);

  const std::size_t limit_;
  const std::chrono::seconds window_;
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::vector<Time>> events_;  // guarded by mu_
  std::size_t sweepAt_ = 1024;                       // guarded by mu_; keys before a full prune
};

}  // namespace zz
