#pragma once

#include "web/chat.h"
#include "web/http.h"

namespace zz::web {

// The chat endpoints: the operator's under /api/admin/chat (behind the token) and the
// device's under /api/portal/chat (identified by its MAC). Bodies are {"message": text}.
class ChatHandler {
 public:
  // chat may be null: every endpoint then answers 503.
  explicit ChatHandler(ChatService* chat) : chat_(chat) {}

  // GET /api/admin/chat/unread -> {"unreadCount": n}
  void ChatUnreadCount(Request& req, Response& res);
  // GET /api/admin/chat/{mac}?limit=n -> the conversation, newest first
  void GetChatMessages(Request& req, Response& res);
  // POST /api/admin/chat/{mac} -> 201 the stored message
  void SendChatMessage(Request& req, Response& res);
  // POST /api/admin/chat/{mac}/read
  void MarkChatRead(Request& req, Response& res);
  // DELETE /api/admin/chat/{mac} -> {"success": "true", "deleted": n}
  void DeleteChatConversation(Request& req, Response& res);

  // GET /api/portal/chat?limit=n
  void PortalGetChatMessages(Request& req, Response& res);
  // POST /api/portal/chat -> 201 the stored message; 429 when the device (or all of them
  // together) sent too many within a minute
  void PortalSendChatMessage(Request& req, Response& res);

 private:
  ChatService* chat_;
};

}  // namespace zz::web
