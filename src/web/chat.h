#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/db/records.h"
#include "core/error.h"
#include "web/hub.h"

namespace zz::web {

// Text chat between a device on the portal and the operator on the dashboard. Messages are
// kept in the database; each new one is announced as "chat:message" to the other side.
class ChatService {
 public:
  static constexpr std::size_t kMaxMessageBytes = 500;
  static constexpr int kDefaultLimit = 50;
  static constexpr int kMaxLimit = 200;

  // hub may be null: messages are then stored without being announced.
  ChatService(db::Database& db, Broadcaster* hub);

  // sender is "operator" or "client". An operator's message goes to that MAC's portal pages,
  // a client's to every dashboard.
  Result<db::ChatMessage> SendMessage(const std::string& mac, const std::string& sender, const std::string& text);
  // Newest first; limit outside 1..200 means 50.
  Result<std::vector<db::ChatMessage>> GetMessages(const std::string& mac, int limit);
  // Marks every unread message of that MAC read, the operator's own included.
  Result<> MarkRead(const std::string& mac);
  // Unread messages from clients, over all MACs.
  Result<std::int64_t> GetUnreadCount();

 private:
  db::Database& db_;
  Broadcaster* hub_;
};

// The "chat:message" payload: id, clientMac, sender, message, createdAt (RFC 3339).
nlohmann::json chatEventPayload(const db::ChatMessage& msg);

}  // namespace zz::web
