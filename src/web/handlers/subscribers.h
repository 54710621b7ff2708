#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "subscribers/pppoe.h"
#include "web/http.h"

namespace zz::web {

// The admin endpoints of the PPPoE subscribers and server, and the two endpoints the PPPoE
// hook scripts on the gateway itself call when a link comes up or goes down.
class SubscriberHandler {
 public:
  // pppoe may be null (the endpoints then answer 503). internalToken is the secret the hook
  // scripts send; empty: only loopback callers are accepted.
  SubscriberHandler(subscribers::PPPoEService* pppoe, Config& cfg, std::string internalToken,
                    std::function<std::vector<std::string>()> vlanInterfaces = {});

  void ListSubscribers(Request& req, Response& res);
  void CreateSubscriber(Request& req, Response& res);
  void UpdateSubscriber(Request& req, Response& res);
  void DeleteSubscriber(Request& req, Response& res);
  void DisconnectSubscriber(Request& req, Response& res);
  void PPPoEStatus(Request& req, Response& res);
  void PPPoEToggle(Request& req, Response& res);
  void PPPoEInterfaces(Request& req, Response& res);
  void UpdatePPPoEConfig(Request& req, Response& res);
  void PPPoEIPUp(Request& req, Response& res);
  void PPPoEIPDown(Request& req, Response& res);

  // The hook scripts' token, from the header or else the query; constant-time compare.
  bool CheckInternalAuth(const Request& req) const;

 private:
  bool available(Response& res) const;

  subscribers::PPPoEService* pppoe_;
  Config& cfg_;
  const std::string internalToken_;
  const std::function<std::vector<std::string>()> vlanInterfaces_;
};

}  // namespace zz::web
