#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// Shows a subscriber who runs a speed test the advertised "market" speed: while the bytes it
// exchanges with speed-test servers keep growing, its PPP link is shaped at the market speed;
// once they stand still for the timeout, the plan speed comes back.
class SpeedTestDetector : public SpeedTestHandler {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using NowFn = std::function<SteadyClock::time_point()>;

  SpeedTestDetector(Config& cfg, PPPoEService& pppoe, traffic::FirewallManager& fw, NowFn now = SteadyClock::now);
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
    std::uint64_t lastByteCount = 0;
    SteadyClock::time_point lastActivity;
    bool isBoosted = false;
  };

  Config& cfg_;
  PPPoEService& pppoe_;
  traffic::FirewallManager& fw_;
  const NowFn now_;

  std::mutex lifeMu_;  // Start and Stop, one at a time
  mutable std::mutex mu_;
  std::map<std::string, BoostState> boosted_;  // guarded by mu_
  bool running_ = false;                       // guarded by mu_
  std::chrono::seconds timeout_{30};           // guarded by mu_
  std::unique_ptr<host::BackgroundLoop> loop_;  // guarded by lifeMu_
};

}  // namespace zz::subscribers
