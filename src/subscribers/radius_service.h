#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/db/database.h"
#include "core/error.h"
#include "core/time.h"
#include "subscribers/radius_server.h"

namespace zz::subscribers {

struct RadiusStats {
  std::uint64_t AuthSuccess = 0;  // Access-Accepts sent
  std::uint64_t AuthReject = 0;   // Access-Rejects sent
  std::uint64_t AcctRecords = 0;  // accounting rows stored
  bool Running = false;
};

// RADIUS authentication and accounting for the subscriber base, on two loopback listeners.
// Access-Requests are answered concurrently; Accounting-Requests are stored in batches, one
// transaction each, and every one is answered only once its row is committed.
class RadiusService {
 public:
  RadiusService(db::Database& db, Config& cfg, const Clock& clock = SystemClock::instance());
  ~RadiusService();  // Stop()
  RadiusService(const RadiusService&) = delete;
  RadiusService& operator=(const RadiusService&) = delete;

  Result<> Start();
  void Stop();
  bool IsRunning() const;
  // The counters never reset, also not across Stop and Start.
  RadiusStats GetStats() const;

  // The handlers the listeners call; `secret` is the one the listener decodes with.
  // Fills in the Access-Accept or Access-Reject of each request.
  void HandleAccessRequests(std::vector<radius::Incoming>& batch, std::string_view secret);
  // Stores every request's record in one transaction; those stored get their
  // Accounting-Response, those that could not be stored none (the NAS then sends again).
  // A request identical to one answered in the last 30 seconds (a retransmission whose
  // answer was lost) gets that answer again and is not stored twice.
  void HandleAccountingRequests(std::vector<radius::Incoming>& batch, std::string_view secret);

  // Listening ports (for tests that start on port 0); 0 when not listening.
  std::uint16_t authPort() const;
  std::uint16_t acctPort() const;

 private:
  std::string accessReply(const radius::Packet& req, const sockaddr_in& from, std::string_view secret);

  // Answers of recent accounting requests, by sender, identifier and authenticator.
  class ReplyCache {
   public:
    const std::string* find(const std::string& key, Time now);
    void put(std::string key, std::string reply, Time now);

   private:
    void expire(Time now);
    std::unordered_map<std::string, std::string> replies_;
    std::deque<std::pair<Time, std::string>> order_;
  };

  db::Database& db_;
  Config& cfg_;
  const Clock& clock_;

  mutable std::shared_mutex mu_;
  std::atomic<bool> running_ = false;  // written under mu_; read by the serving tasks
  std::shared_ptr<radius::PacketServer> authServer_, acctServer_;  // guarded by mu_
  std::thread authTask_, acctTask_;                                // guarded by mu_

  std::atomic<std::uint64_t> authSuccess_ = 0, authReject_ = 0, acctRecords_ = 0;

  std::mutex cacheMu_;
  ReplyCache recent_;  // guarded by cacheMu_
};

}  // namespace zz::subscribers
