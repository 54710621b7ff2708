#include "web/handlers/chat.h"

#include <charconv>
#include <optional>
#include <string>

#include "core/log.h"
#include "host/probes.h"
#include "web/json_body.h"
#include "web/middleware.h"
#include "web/reply.h"

namespace zz::web {
namespace {

using json = nlohmann::json;

constexpr const char* kNoChat = "chat service not available";

// "limit" when it is an integer of at least 1, else the service's default.
int limitParam(const Request& req) {
  std::string text = req.queryParam("limit");
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that does not fit, so the end must be reached for the
  // text to count as a number; a value too big for int sets ec. "20" gives 20, while "", "0", "-3"
  // and "20x" give the default.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1) return ChatService::kDefaultLimit;
  return n;
}

// {"message": text}; a missing or null message reads as "" (refused later as empty).
std::optional<std::string> messageFrom(const Request& req) {
  JsonBody body(req);
  auto text = body.text("message");
  // nullopt means an unusable body and becomes a 400 in the caller; "" is a usable body without
  // text and goes on to the service.
  if (!body.ok()) return std::nullopt;
  return text.value_or("");
}

}  // namespace

void ChatHandler::ChatUnreadCount(Request&, Response& res) {
  if (!chat_) return writeError(res, 503, kNoChat);
  auto n = chat_->GetUnreadCount();
  if (!n)
    return serverError(res, "failed to get unread count", "admin: failed to get unread count", {{"error", n.error()}});
  writeJSON(res, 200, nlohmann::ordered_json{{"unreadCount", *n}});
}

void ChatHandler::GetChatMessages(Request& req, Response& res) {
  // The MAC is kept as written: conversations are stored under the text the caller used.
  const std::string mac = req.param("mac");
  // Only the form is checked; the text itself is passed on unchanged.
  if (!host::IsValidMAC(mac)) return writeError(res, 400, "invalid MAC address");
  const int limit = limitParam(req);
  if (!chat_) return writeError(res, 503, kNoChat);
  auto rows = chat_->GetMessages(mac, limit);
  if (!rows)
    return serverError(res, "failed to get messages", "admin: failed to get chat messages",
                       {{"mac", mac}, {"error", rows.error()}});
  writeJSONText(res, 200, db::recordsJson(*rows));
}

void ChatHandler::SendChatMessage(Request& req, Response& res) {
  const std::string mac = req.param("mac");
  if (!host::IsValidMAC(mac)) return writeError(res, 400, "invalid MAC address");
  auto text = messageFrom(req);
  if (!text) return writeError(res, 400, "invalid request body");
  if (!chat_) return writeError(res, 503, kNoChat);
  auto msg = chat_->SendMessage(mac, "operator", *text);
  if (!msg) {
    log::def().warn("admin: failed to send chat message", {{"mac", mac}, {"error", msg.error()}});
    // A refusal by the service, such as an empty message, counts as the caller's mistake: 400 with
    // the service's own text.
    return writeError(res, 400, msg.error().message());
  }
  writeJSON(res, 201, db::Json(*msg));
}

void ChatHandler::MarkChatRead(Request& req, Response& res) {
  const std::string mac = req.param("mac");
  if (!host::IsValidMAC(mac)) return writeError(res, 400, "invalid MAC address");
  if (!chat_) return writeError(res, 503, kNoChat);
  // The caller gets a fixed text here, while the service's error goes only to serverError's log
  // fields.
  if (auto ok = chat_->MarkRead(mac); !ok)
    return serverError(res, "failed to mark read", "admin: failed to mark chat read",
                       {{"mac", mac}, {"error", ok.error()}});
  writeSuccess(res);
}

void ChatHandler::DeleteChatConversation(Request& req, Response& res) {
  const std::string mac = req.param("mac");
  if (!host::IsValidMAC(mac)) return writeError(res, 400, "invalid MAC address");
  if (!chat_) return writeError(res, 503, kNoChat);
  auto n = chat_->DeleteConversation(mac);
  if (!n)
    return serverError(res, "failed to delete conversation", "admin: failed to delete chat conversation",
                       {{"mac", mac}, {"error", n.error()}});
  log::def().info("admin: chat conversation deleted", {{"mac", mac}, {"count", *n}});
  writeJSON(res, 200, nlohmann::ordered_json{{"success", "true"}, {"deleted", *n}});
}

void ChatHandler::PortalGetChatMessages(Request& req, Response& res) {
  const std::string mac = GetClientMAC(req);
  // An empty MAC means the device is unknown, so there is no conversation to pick.
  if (mac.empty()) return writeError(res, 400, "could not identify client");
  if (!chat_) return writeError(res, 503, kNoChat);
  // The device's limit follows the same rule as the operator's.
  auto rows = chat_->GetMessages(mac, limitParam(req));
  if (!rows)
    return serverError(res, "failed to get messages", "portal: failed to get chat messages",
                       {{"mac", mac}, {"error", rows.error()}});
  writeJSONText(res, 200, db::recordsJson(*rows));
}

void ChatHandler::PortalSendChatMessage(Request& req, Response& res) {
  const std::string mac = GetClientMAC(req);
  if (mac.empty()) return writeError(res, 400, "could not identify client");
  auto text = messageFrom(req);
  if (!text) return writeError(res, 400, "invalid request body");
  if (!chat_) return writeError(res, 503, kNoChat);
  auto msg = chat_->SendMessage(mac, "client", *text);
  if (!msg && ChatService::IsRateLimit(msg.error())) {
    // A flood must not flood the log either.
    log::def().debug("portal: chat message refused", {{"mac", mac}, {"error", msg.error()}});
    return writeError(res, 429, msg.error().message());
  }
  if (!msg) {
    log::def().warn("portal: failed to send chat message", {{"mac", mac}, {"error", msg.error()}});
    return writeError(res, 400, msg.error().message());
  }
  writeJSON(res, 201, db::Json(*msg));
}

}  // namespace zz::web
