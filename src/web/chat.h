#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/db/records.h"
#include "core/error.h"
#include "core/sliding_window.h"
#include "core/time.h"
#include "web/hub.h"

namespace zz::web {

// What devices may send, and what is kept. The rates bound what one device, or all of them
// together, can make the gateway store; the retention comes from the settings below and
// falls back to these values when a setting is missing or not a positive number.
struct ChatLimits {
  std::size_t perDevice = 10;  // client messages per device per window
  std::size_t total = 120;     // client messages of all devices per window
  std::chrono::seconds window{60};
  std::int64_t retentionDays = 90;          // setting "chat_retention_days"
  std::int64_t maxPerDevice = 1000;         // setting "chat_max_messages_per_device"
  std::int64_t maxTotal = 50000;            // setting "chat_max_messages_total"
  std::chrono::seconds ageSweep{3600};      // how often old and surplus rows are looked for
};

// Text chat between a device on the portal and the operator on the dashboard. Messages are
// kept in the database; each new one is announced as "chat:message" to the other side.
class ChatService {
 public:
  static constexpr std::size_t kMaxMessageBytes = 500;
  static constexpr int kDefaultLimit = 50;
  static constexpr int kMaxLimit = 200;
  static constexpr const char* kDeviceRateText = "too many messages: please wait a minute before sending more";
  static constexpr const char* kTotalRateText = "chat is busy: please try again in a minute";

  // hub may be null: messages are then stored without being announced.
  ChatService(db::Database& db, Broadcaster* hub, const Clock& clock = SystemClock::instance(),
              ChatLimits limits = {});

  // Whether SendMessage refused for a rate limit (the caller answers 429).
  static bool IsRateLimit(const Error& err);

  // sender is "operator" or "client". An operator's message goes to that MAC's portal pages,
  // a client's to every dashboard.
  Result<db::ChatMessage> SendMessage(const std::string& mac, const std::string& sender, const std::string& text);
  // Newest first; limit outside 1..200 means 50.
  Result<std::vector<db::ChatMessage>> GetMessages(const std::string& mac, int limit);
  // Marks every unread message of that MAC read, the operator's own included.
  Result<> MarkRead(const std::string& mac);
  // Unread messages from clients, over all MACs.
  Result<std::int64_t> GetUnreadCount();
  // Deletes that MAC's whole conversation; the number of messages deleted.
  Result<std::int64_t> DeleteConversation(const std::string& mac);
  // Removes messages older than the retention and the oldest beyond the total cap.
  Result<> PruneOld();

 private:
  std::int64_t setting(const char* key, std::int64_t fallback);
  void pruneDevice(const std::string& mac);

  db::Database& db_;
  Broadcaster* hub_;
  const Clock& clock_;
  const ChatLimits limits_;
  SlidingWindowLimiter perDevice_, total_;
  std::mutex sweepMu_;
  std::optional<Time> lastSweep_;  // guarded by sweepMu_
};

// The "chat:message" payload: id, clientMac, sender, message, createdAt (RFC 3339).
nlohmann::json chatEventPayload(const db::ChatMessage& msg);

}  // namespace zz::web
