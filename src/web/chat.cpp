/*
 * Stores chat messages between portal devices and the operator, announces new ones and keeps the
 * table bounded. SendMessage validates, applies the rate limits to clients, inserts the row, trims
 * that conversation, sometimes runs PruneOld, and only then broadcasts to the other side. The two
 * limiters, the database and the time of the last sweep are shared by concurrent callers. Trimming
 * and sweeping are upkeep: their failures are logged and do not undo a stored message.
 */
#include "web/chat.h"

#include <algorithm>

#include "core/db/orm.h"
#include "core/db/settings.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"

namespace zz::web {
namespace {
constexpr const char* kTotalKey = "all devices";  // the total's key in its limiter
}  // namespace

ChatService::ChatService(db::Database& db, Broadcaster* hub, const Clock& clock, ChatLimits limits)
    : db_(db),
      hub_(hub),
      clock_(clock),
      limits_(limits),
      perDevice_(limits.perDevice, limits.window, clock),
      total_(limits.total, limits.window, clock) {}

// Recognises the refusal by its exact text, so SendMessage has to return these two errors
// unwrapped; a prefix added by Error::wrap would make this false.
bool ChatService::IsRateLimit(const Error& err) {
  return err.message() == kDeviceRateText || err.message() == kTotalRateText;
}

// A failed read, an empty text, a non-number and anything below 1 give the fallback, so "0" does
// not switch a limit off.
std::int64_t ChatService::setting(const char* key, std::int64_t fallback) {
  auto text = db::GetSetting(db_, key);
  if (!text || text->empty()) return fallback;
  auto n = text::parseInt(*text);
  return n && *n > 0 ? *n : fallback;
}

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
  // Devices are anyone on the LAN; the operator is not limited.
  const bool fromClient = sender == "client";
  if (fromClient) {
    // Both limits are tested before anything is recorded, and recording waits for the insert, so a
    // refused or unsaved message uses up no allowance.
    if (perDevice_.limited(mac)) return fail(kDeviceRateText);
    if (total_.limited(kTotalKey)) return fail(kTotalRateText);
  }

  db::ChatMessage msg;
  msg.ClientMAC = mac;
  msg.Sender = sender;
  msg.Message = text;
  msg.Read = false;
  msg.CreatedAt = db_.now();
  if (auto ok = db::insert(db_, msg); !ok) return fail(Error::wrap("save chat message", ok.error()));
  if (fromClient) {
    perDevice_.record(mac);
    total_.record(kTotalKey);
  }
  pruneDevice(mac);
  bool sweep;
  {
    std::scoped_lock lock(sweepMu_);
    // The time is claimed under the lock before the sweep runs, so concurrent senders do not start
    // a second one, and the deletes run outside the lock. With 3600 seconds, a sweep at 12:00:00
    // is followed by one on the first message from 13:00:00 on. A failed sweep also waits its
    // turn.
    sweep = !lastSweep_ || clock_.now() - *lastSweep_ >= limits_.ageSweep;
    if (sweep) lastSweep_ = clock_.now();
  }
  if (sweep)
    if (auto r = PruneOld(); !r) log::def().warn("chat: failed to remove old messages", {{"error", r.error()}});

  log::def().info("chat: message sent", {{"mac", mac}, {"sender", sender}});
  if (hub_) {
    auto payload = chatEventPayload(msg);
    if (sender == "operator") hub_->BroadcastToPortal(mac, "chat:message", payload);
    else hub_->BroadcastToAdmin("chat:message", payload);
  }
  return msg;
}

Result<std::vector<db::ChatMessage>> ChatService::GetMessages(const std::string& mac, int limit) {
  // Out of range means the default, not the nearest bound: 201 gives 50 rows, not 200.
  if (limit < 1 || limit > kMaxLimit) limit = kDefaultLimit;
  // Rows of the same instant keep their insertion order, newest first.
  auto rows = db::findAll<db::ChatMessage>(
      db_, {.where = "client_mac = ?", .params = {mac}, .orderBy = "created_at DESC, id DESC", .limit = limit});
  if (!rows) return fail(Error::wrap("get chat messages", rows.error()));
  return std::move(*rows);
}

Result<> ChatService::MarkRead(const std::string& mac) {
  auto r = db_.exec(R"(UPDATE chat_messages SET "read" = ? WHERE client_mac = ? AND "read" = ?)", {true, mac, false});
  if (!r) return fail(Error::wrap("mark messages read", r.error()));
  return {};
}

Result<std::int64_t> ChatService::GetUnreadCount() {
  auto n = db::count<db::ChatMessage>(db_, R"(sender = ? AND "read" = ?)", {"client", false});
  if (!n) return fail(Error::wrap("count unread messages", n.error()));
  return *n;
}

Result<std::int64_t> ChatService::DeleteConversation(const std::string& mac) {
  auto r = db_.exec("DELETE FROM chat_messages WHERE client_mac = ?", {mac});
  if (!r) return fail(Error::wrap("delete conversation", r.error()));
  return static_cast<std::int64_t>(r->changes);
}

void ChatService::pruneDevice(const std::string& mac) {
  // The subquery skips the newest keep rows and yields the next id. With keep 3 and ids 1 to 5 it
  // yields 2, so 1 and 2 go. With keep rows or fewer it yields NULL, the comparison is not true
  // and nothing is deleted.
  const std::int64_t keep = setting("chat_max_messages_per_device", limits_.maxPerDevice);
  // The newest rows of the conversation stay; the index on client_mac finds them.
  auto r = db_.exec(
      "DELETE FROM chat_messages WHERE client_mac = ? AND id <= (SELECT id FROM chat_messages WHERE client_mac = ? "
      "ORDER BY id DESC LIMIT 1 OFFSET ?)",
      {mac, mac, keep});
  if (!r) log::def().warn("chat: failed to trim conversation", {{"mac", mac}, {"error", r.error()}});
}

Result<> ChatService::PruneOld() {
  // A century at most: the cut-off is a time in nanoseconds.
  const std::int64_t days = std::min<std::int64_t>(setting("chat_retention_days", limits_.retentionDays), 36500);
  const std::int64_t keep = setting("chat_max_messages_total", limits_.maxTotal);
  auto aged = db_.exec("DELETE FROM chat_messages WHERE created_at < ?", {db_.now() - std::chrono::days(days)});
  if (!aged) return fail(Error::wrap("remove old chat messages", aged.error()));
  // Runs after the age limit, so only the remaining rows count towards the cap. If it fails, the
  // aged rows are already gone.
  auto surplus = db_.exec(
      "DELETE FROM chat_messages WHERE id <= (SELECT id FROM chat_messages ORDER BY id DESC LIMIT 1 OFFSET ?)", {keep});
  if (!surplus) return fail(Error::wrap("remove old chat messages", surplus.error()));
  if (aged->changes + surplus->changes > 0)
    log::def().info("chat: old messages removed", {{"count", aged->changes + surplus->changes}});
  return {};
}

}  // namespace zz::web
