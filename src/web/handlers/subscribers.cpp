#include "web/handlers/subscribers.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/address.h"
#include "core/log.h"
#include "core/time.h"
#include "subscribers/pool.h"
#include "traffic/firewall.h"
#include "web/json_body.h"
#include "web/middleware.h"

namespace zz::web {
namespace {

using ojson = nlohmann::ordered_json;

// Counted in bytes, not characters: 64 plain letters fit, while in UTF-8 a letter such as "é" uses
// up two.
constexpr std::size_t kMaxCredentialBytes = 64;

// Refused in credentials: what the admin form has always refused (line breaks, quotes,
// backslash) and whatever else would change how pppd reads its secrets file.
bool badCredential(std::string_view s) { return !subscribers::secretsTextProblem(s).empty(); }

// Ids have to fit 32 bits: 4294967295 is accepted, while 4294967296 is treated like text that is
// no number, and the callers answer 400.
std::optional<std::int64_t> pathID(const Request& req) {
  auto id = parseID(req.param("id"));
  if (!id || *id > 0xffffffffu) return std::nullopt;
  return static_cast<std::int64_t>(*id);
}

}  // namespace

SubscriberHandler::SubscriberHandler(subscribers::PPPoEService* pppoe, Config& cfg, std::string internalToken,
                                     std::function<std::vector<std::string>()> vlanInterfaces)
    : pppoe_(pppoe), cfg_(cfg), internalToken_(std::move(internalToken)), vlanInterfaces_(std::move(vlanInterfaces)) {}

// Writes the 503 itself, so a caller that gets false must return without touching the response.
// Call it before any use of pppoe_, which may be null.
bool SubscriberHandler::available(Response& res) const {
  if (pppoe_) return true;
  writeError(res, 503, "PPPoE not available");
  return false;
}

void SubscriberHandler::ListSubscribers(Request&, Response& res) {
  if (!available(res)) return;
  auto subs = pppoe_->ListSubscribers();
  if (!subs) return writeError(res, 500, subs.error().message());
  writeJSONText(res, 200, db::recordsJson(*subs));
}

void SubscriberHandler::CreateSubscriber(Request& req, Response& res) {
  if (!available(res)) return;
  JsonBody body(req);
  db::Subscriber sub;
  // Absent fields fall back to an empty string or 0. The body is judged once, after all fields
  // have been read, so a malformed one gets a single answer before any value is used.
  sub.Username = body.text("username").value_or("");
  sub.Password = body.text("password").value_or("");
  sub.PlanName = body.text("planName").value_or("");
  sub.SpeedUpKbps = body.integer("speedUpKbps").value_or(0);
  sub.SpeedDownKbps = body.integer("speedDownKbps").value_or(0);
  sub.MarketSpeedDownKbps = body.integer("marketSpeedDownKbps").value_or(0);
  sub.MarketSpeedUpKbps = body.integer("marketSpeedUpKbps").value_or(0);
  const std::string expires = body.text("expiresAt").value_or("");
  sub.VlanID = body.integer("vlanId").value_or(0);
  if (!body.ok()) return writeError(res, 400, "invalid request body");
  if (sub.Username.empty() || sub.Password.empty()) return writeError(res, 400, "username and password required");
  // Either one being too long is enough, and the shared message does not say which.
  if (sub.Username.size() > kMaxCredentialBytes || sub.Password.size() > kMaxCredentialBytes)
    return writeError(res, 400, "username/password too long (max 64)");
  if (badCredential(sub.Username) || badCredential(sub.Password))
    return writeError(res, 400, "username/password contains invalid characters");
  auto expiresAt = parseRFC3339(expires);
  if (!expiresAt) return writeError(res, 400, "invalid expiresAt (use RFC3339 format)");
  sub.ExpiresAt = *expiresAt;
  sub.IsActive = true;

  auto stored = pppoe_->AddSubscriber(std::move(sub));
  if (!stored) {
    // A duplicate name is recognised by the word UNIQUE in the database's error text. If that text
    // were reworded on its way here, a duplicate would be answered with 500 instead of 409.
    if (stored.error().message().find("UNIQUE") != std::string::npos)
      return writeError(res, 409, "username already exists");
    return writeError(res, 500, stored.error().message());
  }
  writeJSON(res, 201, db::Json(*stored));
}

void SubscriberHandler::UpdateSubscriber(Request& req, Response& res) {
  if (!available(res)) return;
  auto id = pathID(req);
  if (!id) return writeError(res, 400, "invalid id");
  JsonBody body(req);
  if (!body.ok()) return writeError(res, 400, "invalid request body");
  // The update is partial: only keys present in this object become column values, and the other
  // columns are left out of the call.
  const auto& obj = body.object();

  for (const char* key : {"username", "password"}) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string() && badCredential(it->get_ref<const std::string&>()))
      return writeError(res, 400, std::string(key) + " contains invalid characters");
  }
  // An empty name or secret would open the account to anyone; a too long one is refused at
  // creation as well.
  for (const char* key : {"username", "password"}) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) continue;
    const auto& v = it->get_ref<const std::string&>();
    if (v.empty()) return writeError(res, 400, std::string(key) + " must not be empty");
    if (v.size() > kMaxCredentialBytes) return writeError(res, 400, "username/password too long (max 64)");
  }

  // Maps the accepted JSON keys to their columns. Column names come from this table alone, so a
  // body cannot name one of its own, and unknown keys are ignored. A new editable field needs an
  // entry here.
  static constexpr std::pair<const char*, const char*> kColumns[] = {
      {"username", "username"},
      {"password", "password"},
      {"planName", "plan_name"},
      {"speedUpKbps", "speed_up_kbps"},
      {"speedDownKbps", "speed_down_kbps"},
      {"marketSpeedDownKbps", "market_speed_down_kbps"},
      {"marketSpeedUpKbps", "market_speed_up_kbps"},
      {"isActive", "is_active"},
      {"vlanId", "vlan_id"},
      {"expiresAt", "expires_at"},
  };
  subscribers::PPPoEService::ColumnValues values;
  for (const auto& [key, column] : kColumns) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    const auto& v = *it;
    // Handled apart from the other strings so that the column receives a parsed time and not the
    // client's raw text.
    if (std::string_view(key) == "expiresAt") {
      if (!v.is_string()) return writeError(res, 400, "invalid expiresAt");
      auto t = parseRFC3339(v.get_ref<const std::string&>());
      if (!t) return writeError(res, 400, "invalid expiresAt");
      values.emplace_back(column, db::Value(*t));
    } else if (v.is_string()) {
      values.emplace_back(column, db::Value(v.get<std::string>()));
    } else if (v.is_boolean()) {
      values.emplace_back(column, db::Value(v.get<bool>()));
    } else if (v.is_number_integer()) {
      // Tested before is_number, which is true for integers as well. In this order 512 is passed
      // on as an integer and 512.5 as a double.
      values.emplace_back(column, db::Value(v.get<std::int64_t>()));
    } else if (v.is_number()) {
      values.emplace_back(column, db::Value(v.get<double>()));
    } else if (v.is_null()) {
      // An explicit null passes an empty value for the column, unlike an absent key, which leaves
      // the column alone.
      values.emplace_back(column, db::Value());
    } else {
      // Arrays and objects have no column form. Nothing has been sent to the service at this
      // point, so the whole update is refused.
      return writeError(res, 400, "invalid request body");
    }
  }
  if (auto r = pppoe_->UpdateSubscriber(*id, values); !r) return writeError(res, 500, r.error().message());
  writeSuccess(res);
}

void SubscriberHandler::DeleteSubscriber(Request& req, Response& res) {
  if (!available(res)) return;
  auto id = pathID(req);
  if (!id) return writeError(res, 400, "invalid id");
  if (auto r = pppoe_->RemoveSubscriber(*id); !r) return writeError(res, 500, r.error().message());
  writeSuccess(res);
}

void SubscriberHandler::DisconnectSubscriber(Request& req, Response& res) {
  if (!available(res)) return;
  auto id = pathID(req);
  if (!id) return writeError(res, 400, "invalid id");
  if (auto r = pppoe_->DisconnectSubscriber(*id); !r) return writeError(res, 500, r.error().message());
  writeSuccess(res);
}

void SubscriberHandler::PPPoEStatus(Request&, Response& res) {
  if (!available(res)) return;
  writeJSON(res, 200, pppoe_->GetStatus());
}

void SubscriberHandler::PPPoEToggle(Request& req, Response& res) {
  if (!available(res)) return;
  JsonBody body(req);
  // An absent "enabled" is taken as false, so an empty object asks for the service to be switched
  // off.
  const bool on = body.flag("enabled").value_or(false);
  if (!body.ok()) return writeError(res, 400, "invalid request body");
  if (auto r = pppoe_->Toggle(on); !r) return writeError(res, 500, r.error().message());
  writeSuccess(res);
}

void SubscriberHandler::PPPoEInterfaces(Request&, Response& res) {
  // Needs no PPPoE service, so an interface can be chosen even while that service is unavailable.
  // The LAN interface comes first, followed by the VLAN interfaces.
  nlohmann::json names = nlohmann::json::array();
  {
    std::shared_lock lock(cfg_.mutex());
    names.push_back(cfg_.Network.LAN.Interface);
  }
  // Called outside the configuration lock. The test is needed because calling an empty
  // std::function throws.
  if (vlanInterfaces_)
    for (auto& name : vlanInterfaces_()) names.push_back(std::move(name));
  writeJSON(res, 200, names);
}

void SubscriberHandler::UpdatePPPoEConfig(Request& req, Response& res) {
  if (!available(res)) return;
  JsonBody body(req);
  // An empty or absent field means "leave as it is", so a client may send only what it wants to
  // change.
  const std::string iface = body.text("interface").value_or("");
  const std::string poolStart = body.text("ipPoolStart").value_or("");
  const std::string poolEnd = body.text("ipPoolEnd").value_or("");
  const std::string localIP = body.text("localIP").value_or("");
  if (!body.ok()) return writeError(res, 400, "invalid request body");
  // Also refuses a leading '-', which pppoe-server and tc would read as an option.
  if (!iface.empty() && !traffic::isInterfaceName(iface)) return writeError(res, 400, "invalid interface name");
  // A pool start that is no address would leave every subscriber out of the secrets file.
  for (const auto& [key, value] : {std::pair{"ipPoolStart", &poolStart}, {"ipPoolEnd", &poolEnd}, {"localIP", &localIP}})
    if (!value->empty() && !net::Ipv4::parse(*value)) return writeError(res, 400, std::string("invalid ") + key);

  bool ifaceChanged = false;
  {
    std::unique_lock lock(cfg_.mutex());
    auto& p = cfg_.PPPoE;
    if (!iface.empty()) {
      // Compared before the assignment below, which would otherwise make the two equal. Sending
      // the current name again gives false and so causes no restart.
      ifaceChanged = iface != p.Interface;
      p.Interface = iface;
    }
    if (!poolStart.empty()) p.IPPoolStart = poolStart;
    if (!poolEnd.empty()) p.IPPoolEnd = poolEnd;
    if (!localIP.empty()) p.LocalIP = localIP;
    if (auto r = cfg_.SaveLocked(); !r) {
      log::def().error("admin: failed to save PPPoE config", {{"error", r.error()}});
      return writeError(res, 500, "failed to save config");
    }
  }
  // Runs after the lock's block has ended and the new values are saved. A change of only the pool
  // or the local IP is stored without a restart, and a stopped service is not started by this.
  if (ifaceChanged && pppoe_->IsRunning()) {
    if (auto r = pppoe_->Restart(); !r) {
      log::def().error("admin: PPPoE restart failed after interface change", {{"error", r.error()}});
      return writeError(res, 500, "config saved but PPPoE restart failed: " + r.error().message());
    }
  }
  log::def().info("admin: PPPoE config updated", {{"interface", iface}});
  writeSuccess(res);
}

bool SubscriberHandler::CheckInternalAuth(const Request& req) const {
  // With no token configured, the caller's origin decides alone, and a token sent along is not
  // looked at.
  if (internalToken_.empty()) return isLocalhost(req);
  // The header takes precedence, and the query parameter is read only when the header is missing
  // or empty. The comparison runs in constant time, so its duration does not tell how much of a
  // guess was right.
  std::string given = req.header("X-Internal-Token");
  if (given.empty()) given = req.queryParam("token");
  return !given.empty() && constantTimeEquals(given, internalToken_);
}

void SubscriberHandler::PPPoEIPUp(Request& req, Response& res) {
  if (!CheckInternalAuth(req)) return writeError(res, 403, "unauthorized");
  if (!available(res)) return;
  const std::string username = req.queryParam("username");
  const std::string iface = req.queryParam("interface");
  auto ip = net::Ipv4::parse(req.queryParam("ip"));
  // These reach the database, nft and tc: refuse what a real link could not report.
  if (username.empty() || !ip || !traffic::isInterfaceName(iface)) {
    log::def().warn("pppoe: malformed ip-up call", {{"username", username}, {"interface", iface}});
    return writeError(res, 400, "username, ip and interface required");
  }
  // pppd's hook logs what it is told: a link that is up but not admitted or not shaped must
  // not look like success (the service has logged it already).
  if (auto r = pppoe_->HandleIPUp(username, *ip, iface); !r) return writeError(res, 500, r.error().message());
  writeSuccess(res);
}

void SubscriberHandler::PPPoEIPDown(Request& req, Response& res) {
  if (!CheckInternalAuth(req)) return writeError(res, 403, "unauthorized");
  if (!available(res)) return;
  const std::string username = req.queryParam("username");
  const std::string iface = req.queryParam("interface");
  // No address is asked for here: the user name and the interface are what the service gets to
  // find the ended link.
  if (username.empty() || !traffic::isInterfaceName(iface)) {
    log::def().warn("pppoe: malformed ip-down call", {{"username", username}, {"interface", iface}});
    return writeError(res, 400, "username and interface required");
  }
  pppoe_->HandleIPDown(username, iface);
  writeSuccess(res);
}

}  // namespace zz::web
