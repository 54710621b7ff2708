#pragma once

// Live updates over websockets: the dashboard's admin connections receive every admin event,
// a device's portal pages receive the events addressed to its MAC. Clients only listen.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "web/http.h"
#include "web/limits.h"

namespace zz::web {

class TokenEpochs;

// What the chat service needs of the hub.
struct Broadcaster {
  virtual ~Broadcaster() = default;
  virtual void BroadcastToAdmin(const std::string& event, const nlohmann::json& data) = 0;
  virtual void BroadcastToPortal(const std::string& mac, const std::string& event, const nlohmann::json& data) = 0;
};

struct HubTiming {
  // A connection without a pong for this long is dropped.
  std::chrono::milliseconds readDeadline{std::chrono::seconds(60)};
  std::chrono::milliseconds pingInterval{std::chrono::seconds(30)};
  // Each frame (event or ping) must be written within this.
  std::chrono::milliseconds writeDeadline{std::chrono::seconds(10)};
  // Larger client messages end the connection (close 1009); smaller ones are read and dropped.
  std::size_t maxMessageBytes = 64 * 1024;
  // A connection falls behind for good, and counts as a failed write, when the frames waiting
  // for it pass this many bytes or the oldest of them has waited longer than writeDeadline.
  // A reader that keeps up on average may lag by a few seconds of traffic.
  std::size_t maxQueuedBytes = 8 << 20;
};

// Runs its connections on an I/O thread of its own. Broadcasts encode once, queue the frame on
// each target connection and return without waiting for any socket.
class Hub : public Broadcaster {
 public:
  // `limits` caps portal sockets per device and in total, and every socket counts towards the
  // process's connections; none: no caps.
  explicit Hub(HubTiming timing = {}, std::shared_ptr<ConnectionLimits> limits = nullptr);
  ~Hub() override;  // closes every connection and joins the I/O thread
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // "/ws/portal": the request has passed ClientIdentify. Past a device's share of sockets the
  // answer is 429, past the total 503.
  void HandlePortalWS(Request& req, Response& res);
  // "/ws/admin": token from "Sec-WebSocket-Protocol: access_token, <token>" or "?token=", of
  // the current epoch when `epochs` is given.
  void HandleAdminWS(Request& req, Response& res, const std::string& key, const TokenEpochs* epochs = nullptr);

  // Ends every admin websocket: their tokens were revoked (a password change or reset).
  void CloseAdminSockets();
  void BroadcastToPortal(const std::string& mac, const std::string& event, const nlohmann::json& data) override;
  void BroadcastToAdmin(const std::string& event, const nlohmann::json& data) override;
  // Portal connections first, then admin connections.
  void BroadcastAll(const std::string& event, const nlohmann::json& data);

  // MAC addresses with at least one portal connection.
  std::size_t PortalClientCount() const;
  std::size_t AdminClientCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Session manager events: to every admin connection, and to the portal connections of the
// payload's "mac" when it is an object with a string "mac".
void ForwardSessionEvent(Hub& hub, const std::string& name, const nlohmann::json& payload);

}  // namespace zz::web
