/*
 * Stores chat messages in the database and announces new ones to the other side. SendMessage
 * checks its input, inserts the row and then broadcasts, so a message that could not be saved is
 * not announced. Reading and counting go back to the database; the service keeps no messages in
 * memory.
 */
#include "web/chat.h"

#include "core/db/orm.h"
#include "core/log.h"
#include "core/time.h"

namespace zz::web {

ChatService::ChatService(db::Database& db, Broadcaster* hub) : db_(db), hub_(hub) {}

nlohmann::json chatEventPayload(const db::ChatMessage& msg) {
  return {{"id", msg.ID},
          {"clientMac", msg.ClientMAC},
          {"sender", msg.Sender},
          {"message", msg.Message},
          {"createdAt", formatRFC3339(msg.CreatedAt)}};
}

Result<db::ChatMessage> ChatService::SendMessage(const std::string& mac, const std::string& sender,
                                                 const std::string& text) {
  if (sender != "operator" && sender != "client") return fail("sender must be 'operator' or 'client'");
  if (text.empty()) return fail("message cannot be empty");
  // The limit is in bytes of the UTF-8 text, not in characters.
  if (text.size() > kMaxMessageBytes) return fail("message exceeds 500 character limit");

  db::ChatMessage msg;
  msg.ClientMAC = mac;
  msg.Sender = sender;
  msg.Message = text;
  msg.Read = false;
  msg.CreatedAt = db_.now();
  // The insert has to come before the payload, which carries msg.ID; nothing above sets that
  // field.
  if (auto ok = db::insert(db_, msg); !ok) return fail(Error::wrap("save chat message", ok.error()));

  log::def().info("chat: message sent", {{"mac", mac}, {"sender", sender}});
  if (hub_) {
    auto payload = chatEventPayload(msg);
    if (sender == "operator") hub_->BroadcastToPortal(mac, "chat:message", payload);
    else hub_->BroadcastToAdmin("chat:message", payload);
  }
  return msg;
}

Result<std::vector<db::ChatMessage>> ChatService::GetMessages(const std::string& mac, int limit) {
  // Out-of-range limits fall back to the default and are not clamped: 201 gives 50, not 200.
  if (limit < 1 || limit > kMaxLimit) limit = kDefaultLimit;
  // Rows of the same instant keep their insertion order, newest first.
  auto rows = db::findAll<db::ChatMessage>(
      db_, {.where = "client_mac = ?", .params = {mac}, .orderBy = "created_at DESC, id DESC", .limit = limit});
  if (!rows) return fail(Error::wrap("get chat messages", rows.error()));
  return std::move(*rows);
}

Result<> ChatService::MarkRead(const std::string& mac) {
  // The last condition leaves rows that are already read untouched. The three values bind in the
  // order of the question marks.
  auto r = db_.exec(R"(UPDATE chat_messages SET "read" = ? WHERE client_mac = ? AND "read" = ?)", {true, mac, false});
  if (!r) return fail(Error::wrap("mark messages read", r.error()));
  return {};
}

Result<std::int64_t> ChatService::GetUnreadCount() {
  // Operator messages are left out, although MarkRead marks them as well.
  auto n = db::count<db::ChatMessage>(db_, R"(sender = ? AND "read" = ?)", {"client", false});
  if (!n) return fail(Error::wrap("count unread messages", n.error()));
  return *n;
}

}  // namespace zz::web
