#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/config.h"
#include "host/background_loop.h"
#include "subscribers/pppoe.h"
#include "traffic/firewall.h"

namespace zz::subscribers {

// Address ranges known to host speed-test servers, always watched.
const std::vector<std::string>& builtInSpeedTestRanges();

// How much traffic counts as a speed test, and for how long it is believed.
struct BoostLimits {
  // A test fills the link: even on a 1 Mbit/s plan it moves about 125 KB a second, while a ping
  // or a keep-alive moves well under 1 KB. Polls that see less than this (per second since the
  // last poll) are no test.
  std::uint64_t minBytesPerSecond = 32 * 1024;
  // A test takes well under a minute; traffic that goes on longer (a video from the same
  // servers) is not shown the market speed for good.
  std::chrono::seconds maxBoost{120};
  // After a boost ends, none starts again before this has passed.
  std::chrono::seconds cooldown{300};
};

// Shows a subscriber who runs a speed test the advertised "market" speed: while its traffic to
// speed-test servers carries a test's volume, its PPP link is shaped at the market speed, for
// at most maxBoost; once the volume has stayed away for the timeout, or the boost has run its
// time, the plan speed comes back and the next boost waits for the cool-down.
class SpeedTestDetector : public SpeedTestHandler {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using NowFn = std::function<SteadyClock::time_point()>;

  SpeedTestDetector(Config& cfg, PPPoEService& pppoe, traffic::FirewallManager& fw, NowFn now = SteadyClock::now,
                    BoostLimits limits = {});
  ~SpeedTestDetector() override;

  Result<> Start() override;
  void Stop() override;
  void OnSubscriberConnect(const db::Subscriber& sub, const std::string& pppInterface) override;
  void OnSubscriberDisconnect(const std::string& username) override;

  // One look at every watched subscriber's counter (what the loop does each interval).
  void Poll();
  bool IsRunning() const;
  std::size_t Monitored() const;

 private:
  struct BoostState {
    std::string username, pppInterface, counter;
    std::int64_t subscriberID = 0;
    std::string subscriberIP;
    std::int64_t normalDownKbps = 0, normalUpKbps = 0, marketDownKbps = 0, marketUpKbps = 0;
    std::uint64_t lastByteCount = 0;     // at the last poll
    SteadyClock::time_point lastPoll;    // when lastByteCount was read
    SteadyClock::time_point lastActivity;  // the last poll that saw a test's volume
    SteadyClock::time_point boostedAt;     // start of the running boost
    std::optional<SteadyClock::time_point> cooldownUntil;
    bool isBoosted = false;
  };

  // Requires mu_.
  void revertLocked(BoostState& st, SteadyClock::time_point now, const char* reason);

  Config& cfg_;
  PPPoEService& pppoe_;
  traffic::FirewallManager& fw_;
  const NowFn now_;
  const BoostLimits limits_;

  std::mutex lifeMu_;  // Start and Stop, one at a time
  mutable std::mutex mu_;
  std::map<std::string, BoostState> boosted_;  // guarded by mu_
  bool running_ = false;                       // guarded by mu_
  std::chrono::seconds timeout_{30};           // guarded by mu_
  std::unique_ptr<host::BackgroundLoop> loop_;  // guarded by lifeMu_
};

}  // namespace zz::subscribers
