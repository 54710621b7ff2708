/*
 * Decides whether a LAN device is already online and shows PPPoE subscribers their account.
 * Connectivity probes go through IsAdmitted, which asks the database for an active session or link
 * and leads either to the expected probe reply or to a redirect to "/". The landing page and the
 * session endpoint both find the subscriber by client address and share the same helpers for
 * speeds, expiry and usage, so their figures agree. Configuration is read under its shared lock,
 * and the template set is filled only in the constructor.
 */
#include "web/handlers/portal.h"

#include <time.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <shared_mutex>
#include <utility>

#include "core/db/orm.h"
#include "core/log.h"
#include "web/handlers/setup.h"
#include "web/middleware.h"

namespace zz::web {
namespace {

using json = nlohmann::json;

json themeJSON(const ThemeConfig& t) { return json(ThemeJSON(t)); }

constexpr const char* kSubscriberPage = "subscriber.html";
constexpr const char* kDefaultGateway = "10.0.0.1";
constexpr const char* kAppleSuccess = "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>";

// The portal section under the configuration file's keys.
json portalJson(const PortalConfig& p) {
  return {{"title", p.Title},
          {"background", p.Background},
          {"logo", p.Logo},
          {"showRates", p.ShowRates},
          {"showVoucher", p.ShowVoucher},
          {"showDataRates", p.ShowDataRates},
          {"billingMode", p.BillingMode},
          {"announcement", p.Announcement},
          {"redirectUrl", p.RedirectURL},
          {"theme", themeJSON(p.Theme)}};
}

// The format must take exactly one double. Text longer than 63 characters is cut off, since
// snprintf keeps within the buffer and always terminates it.
std::string printf1(const char* fmt, double v) {
  std::array<char, 64> buf{};
  std::snprintf(buf.data(), buf.size(), fmt, v);
  return buf.data();
}

// kbit/s as Mbit/s with one decimal ("5.0" for 5120).
std::string mbps(std::int64_t kbps) { return printf1("%.1f", static_cast<double>(kbps) / 1024.0); }

// "March 5, 2025" in the gateway's local time.
std::string formatExpiry(const Time& t) {
  static constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",
                                                          "May",     "June",     "July",      "August",
                                                          "September", "October", "November", "December"};
  time_t secs = static_cast<time_t>(t.unix());
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) return "";
  // tm_mon runs from 0 to 11 and so indexes the table directly; tm_year counts from 1900, so 125
  // gives 2025.
  return std::string(kMonths[tm.tm_mon]) + " " + std::to_string(tm.tm_mday) + ", " +
         std::to_string(tm.tm_year + 1900);
}

// Both the page data and the JSON reply take the subscriber from here, so the password is blanked
// before the record leaves the handler. The key itself stays, with an empty value.
db::Json subscriberJson(const db::Subscriber& sub) {
  db::Json j = sub;
  j["password"] = "";
  return j;
}

}  // namespace

// The unit is chosen from the exact count before rounding: 1536 gives "1.5 KB", while 1048575 is
// still below one MB and gives "1024.0 KB". Gigabytes are the largest unit, so bigger counts just
// grow in number.
std::string formatBytes(std::uint64_t n) {
  constexpr std::uint64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  const double v = static_cast<double>(n);
  if (n < kKB) return std::to_string(n) + " B";
  if (n < kMB) return printf1("%.1f KB", v / kKB);
  if (n < kGB) return printf1("%.1f MB", v / kMB);
  return printf1("%.2f GB", v / kGB);
}

WispPortalHandler::WispPortalHandler(db::Database& db, hotspot::SessionManager* sessions, PortalPPPoE* pppoe,
                                     Config& cfg, Hub* hub, const std::string& baseDir, const Clock& clock)
    : db_(db), sessions_(sessions), pppoe_(pppoe), cfg_(cfg), hub_(hub), clock_(clock) {
  const std::string dir = baseDir + "/web/templates/portal-wisp/";
  TemplateSet page;
  page.setLayout("base.html");
  // The second file is added only if the first succeeded, and the set is stored only when both
  // loaded. After a failure the map stays empty and LandingPage answers 500, while the probes and
  // the JSON endpoint still work.
  Result<> ok = page.addFile(dir + "base.html");
  if (ok) ok = page.addFile(dir + kSubscriberPage);
  if (!ok) {
    log::def().warn("wisp-portal: failed to load template", {{"name", kSubscriberPage}, {"error", ok.error()}});
    return;
  }
  pages_.emplace(kSubscriberPage, std::move(page));
}

void WispPortalHandler::RegisterRoutes(Router& portal) {
  portal.handle("GET", "/", [this](Request& req, Response& res) { LandingPage(req, res); });
  portal.handle("GET", "/api/portal/session", [this](Request& req, Response& res) { GetSession(req, res); });
}

// A known MAC settles the matter: without an active session the device is refused, even if its
// address belongs to a connected subscriber. The address is consulted only when the MAC is empty.
// A failed query counts as not admitted, and so does a device with neither value.
bool WispPortalHandler::IsAdmitted(const std::string& mac, const std::string& ip) {
  if (!mac.empty()) {
    auto n = db::count<db::Session>(db_, "mac = ? AND is_active = ?", {mac, true});
    return n && *n > 0;
  }
  if (!ip.empty()) {
    auto n = db::count<db::Subscriber>(db_, "assigned_ip = ? AND is_active = ? AND ppp_interface != ''", {ip, true});
    return n && *n > 0;
  }
  return false;
}

void WispPortalHandler::CaptivePortalDetect(Request& req, Response& res) {
  // A probe that gets a redirect instead of its expected reply tells the device's system that it
  // is behind a portal, and it then offers the page to the user.
  if (!IsAdmitted(GetClientMAC(req), GetClientIP(req))) {
    std::string gateway;
    {
      std::shared_lock lock(cfg_.mutex());
      gateway = cfg_.Network.LAN.IP;
    }
    if (gateway.empty()) gateway = kDefaultGateway;
    res.status = 302;
    res.headers.set("Location", "http://" + gateway + "/");
    return;
  }
  const std::string& path = req.path;
  // These probes look for status 204 with no body, so nothing else is set.
  if (path == "/generate_204" || path == "/gen_204") {
    res.status = 204;
    return;
  }
  res.status = 200;
  if (path == "/hotspot-detect.html" || path == "/library/test/success.html") {
    res.headers.set("Content-Type", "text/html");
    res.body = kAppleSuccess;
  } else if (path == "/connecttest.txt") {
    res.headers.set("Content-Type", "text/plain");
    res.body = "Microsoft Connect Test";
  } else if (path == "/ncsi.txt") {
    res.headers.set("Content-Type", "text/plain");
    res.body = "Microsoft NCSI";
  } else {
    // /canonical.html, /success.txt: the type a browser would sniff from the body.
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.body = "success\n";
  }
}

// An address alone is not enough: the row must also be active and name a PPP interface, so an
// address left on a disconnected subscriber does not match. A failed lookup is treated like no
// match.
std::optional<db::Subscriber> WispPortalHandler::connectedSubscriber(const std::string& ip) {
  if (ip.empty()) return std::nullopt;
  auto sub = db::first<db::Subscriber>(db_, "assigned_ip = ? AND is_active = ? AND ppp_interface != ''", {ip, true});
  if (!sub) return std::nullopt;
  return std::move(*sub);
}

// Finds usage in two steps: the newest "Start" record gives the current session's id, then the
// newest record of that session gives its counters. Going through the start keeps figures of an
// earlier session from being shown as current. No start, a failed query or an upload count of 0
// yields nullopt, and callers then leave the usage out.
std::optional<WispPortalHandler::Usage> WispPortalHandler::currentUsage(const std::string& username) {
  auto latest = [&](std::string where, db::Params params) -> std::optional<db::RadiusAcctRecord> {
    auto rows = db::findAll<db::RadiusAcctRecord>(
        db_, {.where = std::move(where), .params = std::move(params), .orderBy = "timestamp DESC, id ASC", .limit = 1});
    if (!rows || rows->empty()) return std::nullopt;
    return std::move(rows->front());
  };
  auto start = latest("username = ? AND acct_status_type = ?", {username, "Start"});
  if (!start) return std::nullopt;
  // The user name is matched again so that another user's record with the same session id cannot
  // be picked up.
  auto record = latest("username = ? AND session_id = ?", {username, start->SessionID});
  if (!record || record->InputOctets == 0) return std::nullopt;
  return Usage{record->OutputOctets, record->InputOctets};
}

std::int64_t WispPortalHandler::daysRemaining(const Time& expires) const {
  using Hours = std::chrono::duration<double, std::ratio<3600>>;
  const double hours = std::chrono::duration_cast<Hours>(expires - clock_.now()).count();
  // Only full days count: 47 hours left gives 1 and 23 hours gives 0. An expiry 30 hours ago gives
  // -1.25, truncated to -1 and then raised to 0.
  const auto days = static_cast<std::int64_t>(std::trunc(hours / 24));
  return days < 0 ? 0 : days;
}

void WispPortalHandler::LandingPage(Request& req, Response& res) {
  // Until setup is done, every visitor to "/" is sent there before any portal data is read.
  if (IsFirstBoot(db_)) {
    res.status = 302;
    res.headers.set("Location", "/setup");
    return;
  }

  json data;
  {
    // portal refers to the live configuration, so the values are copied into data while the lock
    // is held. The database queries and rendering below run after its release.
    std::shared_lock lock(cfg_.mutex());
    const PortalConfig& portal = cfg_.Portal;
    data = {{"Config", portalJson(portal)},
            {"PortalName", portal.Title},
            {"MAC", GetClientMAC(req)},
            {"Theme", themeJSON(portal.Theme)},
            {"BackgroundURL", portal.Theme.BackgroundImage.empty() ? "" : "/theme/" + portal.Theme.BackgroundImage},
            {"Announcement", portal.Announcement}};
  }

  auto sub = connectedSubscriber(GetClientIP(req));
  // SubscriberFound is set either way for the template to branch on; the other subscriber keys
  // exist only when one was found, and the usage keys only when there are figures.
  data["SubscriberFound"] = sub.has_value();
  if (sub) {
    data["Subscriber"] = json(subscriberJson(*sub));
    data["SpeedDown"] = mbps(sub->SpeedDownKbps);
    data["SpeedUp"] = mbps(sub->SpeedUpKbps);
    data["ExpiresFormatted"] = formatExpiry(sub->ExpiresAt);
    data["DaysRemaining"] = daysRemaining(sub->ExpiresAt);
    if (auto usage = currentUsage(sub->Username)) {
      data["DataUsage"] = true;
      data["DataDownload"] = formatBytes(usage->download);
      data["DataUpload"] = formatBytes(usage->upload);
    }
  }

  auto page = pages_.find(kSubscriberPage);
  if (page == pages_.end()) {
    log::def().error("wisp-portal: subscriber template not found");
    res.text(500, "Internal server error");
    return;
  }
  auto html = page->second.render(kSubscriberPage, data);
  if (!html) {
    log::def().error("wisp-portal: subscriber template render failed", {{"error", html.error()}});
    res.text(500, "Internal server error");
    return;
  }
  res.status = 200;
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  // The page shows the state of one client at one moment, so a stored copy would be out of date
  // after a connect or disconnect.
  res.headers.set("Cache-Control", "no-store");
  res.body = std::move(*html);
}

void WispPortalHandler::GetSession(Request& req, Response& res) {
  const std::string ip = GetClientIP(req);
  // An unidentified client is an error, whereas a known address without a subscriber is a normal
  // 200 reply with "connected" false.
  if (ip.empty()) return writeError(res, 400, "unable to identify client");
  auto sub = connectedSubscriber(ip);
  if (!sub) return writeJSON(res, 200, nlohmann::ordered_json{{"subscriber", nullptr}, {"connected", false}});

  nlohmann::ordered_json out = {{"connected", true},
                                {"subscriber", subscriberJson(*sub)},
                                {"speedDownMbps", mbps(sub->SpeedDownKbps)},
                                {"speedUpMbps", mbps(sub->SpeedUpKbps)},
                                {"expiresFormatted", formatExpiry(sub->ExpiresAt)},
                                {"daysRemaining", daysRemaining(sub->ExpiresAt)}};
  if (auto usage = currentUsage(sub->Username)) {
    // The raw byte counts are sent beside the formatted text, so a client can calculate with them
    // or just display the text.
    out["dataUsage"] = {{"download", usage->download},
                        {"upload", usage->upload},
                        {"downloadText", formatBytes(usage->download)},
                        {"uploadText", formatBytes(usage->upload)}};
  }
  writeJSON(res, 200, out);
}

}  // namespace zz::web
