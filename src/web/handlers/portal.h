#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/db/database.h"
#include "core/db/records.h"
#include "core/time.h"
#include "web/http.h"
#include "web/router.h"
#include "web/templates.h"

namespace zz::hotspot {
class SessionManager;
}

namespace zz::web {

class Hub;

// The PPPoE service as the portal holds it. The service records each link's address and PPP
// interface in the subscribers table and the portal reads them there, so answering a request
// never calls into the service.
class PortalPPPoE {
 public:
  virtual ~PortalPPPoE() = default;
  virtual bool IsRunning() const = 0;
};

// A byte count as short text: "1023 B", "1.5 KB", "1.5 MB", "2.00 GB".
std::string formatBytes(std::uint64_t n);

// What devices on the LAN see: the answers to their systems' connectivity probes, the
// subscriber page at "/" and its JSON twin for live refresh.
class WispPortalHandler {
 public:
  // Loads the page "subscriber.html" (base.html + subscriber.html of
  // <baseDir>/web/templates/portal-wisp); a failure is logged and leaves the page absent.
  // sessions, pppoe and hub may be null.
  WispPortalHandler(db::Database& db, hotspot::SessionManager* sessions, PortalPPPoE* pppoe, Config& cfg, Hub* hub,
                    const std::string& baseDir, const Clock& clock = SystemClock::instance());

  // GET "/" and GET "/api/portal/session" on the portal group.
  void RegisterRoutes(Router& portal);

  // Every probe path: what the internet would answer when the device is admitted, else a
  // redirect to the gateway's page.
  void CaptivePortalDetect(Request& req, Response& res);
  // GET "/": the subscriber page.
  void LandingPage(Request& req, Response& res);
  // GET "/api/portal/session"
  void GetSession(Request& req, Response& res);

  // A device is admitted by an active hotspot session for its MAC or, when its MAC is
  // unknown, by a connected PPPoE subscriber holding its address.
  bool IsAdmitted(const std::string& mac, const std::string& ip);

 private:
  struct Usage {
    std::uint64_t download = 0;  // OutputOctets: towards the subscriber
    std::uint64_t upload = 0;    // InputOctets
  };
  std::optional<db::Subscriber> connectedSubscriber(const std::string& ip);
  std::optional<Usage> currentUsage(const std::string& username);
  std::int64_t daysRemaining(const Time& expires) const;

  db::Database& db_;
  hotspot::SessionManager* sessions_;
  PortalPPPoE* pppoe_;
  Config& cfg_;
  Hub* hub_;
  const Clock& clock_;
  std::map<std::string, TemplateSet, std::less<>> pages_;  // loaded once, read-only afterwards
};

}  // namespace zz::web
