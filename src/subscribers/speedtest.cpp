#include "subscribers/speedtest.h"

#include <algorithm>
#include <shared_mutex>

#include "core/log.h"

namespace zz::subscribers {

const std::vector<std::string>& builtInSpeedTestRanges() {
  static const std::vector<std::string> ranges = {
      "151.101.0.0/16", "198.178.0.0/16",  "208.80.152.0/22", "23.246.0.0/18",  "37.77.184.0/21",
      "45.57.0.0/17",   "64.120.128.0/17", "66.197.128.0/17", "108.175.32.0/20", "185.2.220.0/22",
      "185.9.188.0/22", "198.38.96.0/19",  "198.45.48.0/20",  "104.16.0.0/13",  "104.24.0.0/14",
      "35.192.0.0/12",  "64.86.132.0/24",  "202.90.0.0/16",   "120.28.0.0/15",  "103.226.216.0/22",
  };
  return ranges;
}

SpeedTestDetector::SpeedTestDetector(Config& cfg, PPPoEService& pppoe, traffic::FirewallManager& fw, NowFn now,
                                     BoostLimits limits)
    : cfg_(cfg), pppoe_(pppoe), fw_(fw), now_(std::move(now)), limits_(limits) {}

SpeedTestDetector::~SpeedTestDetector() { Stop(); }

// Disabled detection returns success with nothing running, and connect callbacks are then ignored.
// Settings are read once here, so a changed configuration takes effect only after Stop and another
// Start.
Result<> SpeedTestDetector::Start() {
  std::scoped_lock life(lifeMu_);
  {
    std::scoped_lock lock(mu_);
    if (running_) return {};
  }
  MarketSpeedConfig settings;
  {
    std::shared_lock lock(cfg_.mutex());
    settings = cfg_.PPPoE.MarketSpeed;
  }
  if (!settings.Enabled) {
    log::def().info("speedtest: market speed detection disabled in config");
    return {};
  }
  std::vector<net::Ipv4Range> servers;
  for (const auto& r : builtInSpeedTestRanges()) servers.push_back(net::Ipv4Range::parse(r).value());
  for (const auto& text : settings.SpeedTestServers) {
    if (auto r = net::Ipv4Range::parse(text)) servers.push_back(*r);
    else log::def().warn("speedtest: ignoring invalid server range", {{"range", text}});
  }
  // Comes before running_ is set, so a failure leaves the detector stopped and Start can be called
  // again.
  if (auto r = fw_.InitSpeedTestSet(servers); !r) return r;

  // Zero or negative settings fall back to a 2 second interval here and a 30 second timeout below.
  const auto interval = std::chrono::seconds(settings.PollIntervalSecs > 0 ? settings.PollIntervalSecs : 2);
  {
    std::scoped_lock lock(mu_);
    timeout_ = std::chrono::seconds(settings.TimeoutSeconds > 0 ? settings.TimeoutSeconds : 30);
    // Must be true before the loop starts, because Poll returns at once while it is false.
    running_ = true;
  }
  loop_ = std::make_unique<host::BackgroundLoop>(host::BackgroundLoop::Settings{"speedtest poll", interval},
                                                 [this](std::stop_token) { Poll(); });
  loop_->Start();
  log::def().info("speedtest: detector started", {{"servers", servers.size()}});
  return {};
}

void SpeedTestDetector::Stop() {
  std::scoped_lock life(lifeMu_);
  {
    std::scoped_lock lock(mu_);
    if (!running_) return;
    // Cleared before the loop ends, so a connect callback arriving in between adds no entry that
    // the cleanup below would have to handle.
    running_ = false;
  }
  // The poll step takes mu_: end the loop before reverting under it.
  if (loop_) loop_->Stop();
  loop_.reset();
  std::scoped_lock lock(mu_);
  for (auto& [name, st] : boosted_) {
    if (!st.isBoosted) continue;
    pppoe_.SetSubscriberBandwidth(st.pppInterface, st.normalDownKbps, st.normalUpKbps);
    log::def().info("speedtest: reverted on shutdown", {{"username", st.username}});
  }
  fw_.CleanupSpeedTest();
  boosted_.clear();
  log::def().info("speedtest: detector stopped");
}

bool SpeedTestDetector::IsRunning() const {
  std::scoped_lock lock(mu_);
  return running_;
}

std::size_t SpeedTestDetector::Monitored() const {
  std::scoped_lock lock(mu_);
  return boosted_.size();
}

void SpeedTestDetector::Poll() {
  std::scoped_lock lock(mu_);
  if (!running_ || boosted_.empty()) return;
  // One listing for all subscribers: a command per subscriber would not keep up with a
  // thousand links at a two-second interval.
  auto counts = fw_.ReadSpeedTestCounters();
  if (!counts) {
    log::def().debug("speedtest: counter listing failed", {{"error", counts.error()}});
    return;
  }
  const auto now = now_();
  for (auto& [name, st] : boosted_) {
    auto it = counts->find(st.counter);
    if (it == counts->end()) continue;  // not created (yet): skip, like a failed read
    const std::uint64_t value = it->second;
    // A counter made afresh (the firewall rebuilt) starts below the last value.
    const std::uint64_t grown = value >= st.lastByteCount ? value - st.lastByteCount : value;
    // Measured over the time since the last reading, never less than a second, so that polls
    // that come close together do not lower the bar.
    const auto span = std::max<SteadyClock::duration>(now - st.lastPoll, std::chrono::seconds(1));
    const double seconds = std::chrono::duration<double>(span).count();
    const bool testVolume = static_cast<double>(grown) >= static_cast<double>(limits_.minBytesPerSecond) * seconds;
    st.lastByteCount = value;
    st.lastPoll = now;

    if (st.isBoosted) {
      if (testVolume) st.lastActivity = now;
      if (now - st.boostedAt >= limits_.maxBoost) revertLocked(st, now, "time limit");
      else if (now - st.lastActivity > timeout_) revertLocked(st, now, "idle");
      continue;
    }
    if (!testVolume) continue;
    if (st.cooldownUntil && now < *st.cooldownUntil) continue;
    st.lastActivity = now;
    st.boostedAt = now;
    st.cooldownUntil.reset();
    pppoe_.SetSubscriberBandwidth(st.pppInterface, st.marketDownKbps, st.marketUpKbps);
    st.isBoosted = true;
    log::def().info("speedtest: BOOST activated",
                    {{"username", st.username}, {"down", st.marketDownKbps}, {"up", st.marketUpKbps},
                     {"bytes", grown}});
  }
}

void SpeedTestDetector::revertLocked(BoostState& st, SteadyClock::time_point now, const char* reason) {
  pppoe_.SetSubscriberBandwidth(st.pppInterface, st.normalDownKbps, st.normalUpKbps);
  st.isBoosted = false;
  st.cooldownUntil = now + limits_.cooldown;
  log::def().info("speedtest: BOOST reverted",
                  {{"username", st.username}, {"down", st.normalDownKbps}, {"up", st.normalUpKbps}, {"reason", reason}});
  (void)fw_.ResetSpeedTestCounter(st.username);
  st.lastByteCount = 0;
}

void SpeedTestDetector::OnSubscriberConnect(const db::Subscriber& sub, const std::string& pppInterface) {
  std::scoped_lock lock(mu_);
  if (!running_) return;
  auto ip = net::Ipv4::parse(sub.AssignedIP);
  if (!ip) {
    log::def().warn("speedtest: subscriber without a valid address", {{"username", sub.Username}});
    return;
  }
  BoostState st;
  st.username = sub.Username;
  st.counter = traffic::FirewallManager::SpeedTestCounterName(sub.Username);
  st.pppInterface = pppInterface;
  st.subscriberID = sub.ID;
  st.subscriberIP = sub.AssignedIP;
  st.normalDownKbps = sub.SpeedDownKbps;
  st.normalUpKbps = sub.SpeedUpKbps;
  st.marketDownKbps = sub.MarketSpeedDownKbps;
  st.marketUpKbps = sub.MarketSpeedUpKbps;
  st.lastActivity = st.lastPoll = now_();
  boosted_[sub.Username] = st;
  fw_.AddSpeedTestCounter(sub.Username, *ip);
  (void)fw_.ResetSpeedTestCounter(sub.Username);
  log::def().info("speedtest: monitoring subscriber",
                  {{"username", sub.Username}, {"marketDown", st.marketDownKbps}, {"marketUp", st.marketUpKbps}});
}

void SpeedTestDetector::OnSubscriberDisconnect(const std::string& username) {
  std::scoped_lock lock(mu_);
  // An unknown username, or one already cleared by Stop, leaves the firewall untouched.
  if (boosted_.erase(username) == 0) return;
  fw_.RemoveSpeedTestCounter(username);
  log::def().info("speedtest: stopped monitoring subscriber", {{"username", username}});
}

}  // namespace zz::subscribers
