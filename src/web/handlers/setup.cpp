#include "web/handlers/setup.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "core/db/orm.h"
#include "core/db/records.h"
#include "core/db/settings.h"
#include "core/ip_prefix.h"
#include "core/log.h"
#include "core/text.h"
#include "web/password.h"
#include "web/reply.h"
#include "web/validate.h"

namespace zz::web {
namespace {

using nlohmann::json;

// One wizard submission at a time in the whole process, whatever handler object takes it.
std::mutex& setupMutex() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static std::mutex mu;
  return mu;
}

// A null entry in defaultRates keeps these zeros.
struct SetupRate {
  double amountPesos = 0;
  std::int64_t durationMins = 0;
};

// The body after parsing but before validation. An empty string or a channel of 0 means "not
// given", and applyLocked then leaves the configured value alone.
struct SetupRequest {
  std::string adminPassword;
  std::string networkMode;
  std::string wanInterface, wanType, wanIp, wanGateway, wanDns;
  std::string lanInterface, lanIp, lanNetmask, dhcpStart, dhcpEnd;
  std::string ssid, hotspotPassword;
  std::int64_t channel = 0;
  std::vector<SetupRate> defaultRates;
  std::string machineName, location, timezone;
};

// Absent and null keys keep the default; a value of the wrong kind fails the whole body.
bool readString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The JSON library keeps non-negative integers it parses as unsigned, so both kinds are handled. A
// value above the signed maximum, such as 9223372036854775808, is refused instead of wrapping to a
// negative number. A number written as 30.0 is a float and is refused too.
bool readInt(const json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return true;
  }
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return true;
  }
  return false;
}

// Takes integers and floats alike, so 5 and 5.5 are both valid amounts.
bool readNumber(const json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

std::optional<SetupRequest> parseRequest(const json& body) {
  SetupRequest r;
  // A null body counts as one with every field absent. It parses, yet it cannot complete a setup,
  // because SaveSetup requires the admin password.
  if (body.is_null()) return r;
  if (!body.is_object()) return std::nullopt;
  // The chain stops at the first field of the wrong kind. What was read up to then is thrown away
  // with r, so no half-filled request gets out.
  bool ok = readString(body, "adminPassword", r.adminPassword) && readString(body, "networkMode", r.networkMode) &&
            readString(body, "wanInterface", r.wanInterface) && readString(body, "wanType", r.wanType) &&
            readString(body, "wanIp", r.wanIp) && readString(body, "wanGateway", r.wanGateway) &&
            readString(body, "wanDns", r.wanDns) && readString(body, "lanInterface", r.lanInterface) &&
            readString(body, "lanIp", r.lanIp) && readString(body, "lanNetmask", r.lanNetmask) &&
            readString(body, "dhcpStart", r.dhcpStart) && readString(body, "dhcpEnd", r.dhcpEnd) &&
            readString(body, "ssid", r.ssid) && readString(body, "hotspotPassword", r.hotspotPassword) &&
            readInt(body, "channel", r.channel) && readString(body, "machineName", r.machineName) &&
            readString(body, "location", r.location) && readString(body, "timezone", r.timezone);
  if (!ok) return std::nullopt;
  if (auto it = body.find("defaultRates"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& entry : *it) {
      SetupRate rate;
      // A null entry is kept as a rate of zeros, not skipped, so the positions of the later
      // entries, and with them their sort order, do not shift.
      if (!entry.is_null()) {
        if (!entry.is_object() || !readNumber(entry, "amountPesos", rate.amountPesos) ||
            !readInt(entry, "durationMins", rate.durationMins))
          return std::nullopt;
      }
      r.defaultRates.push_back(rate);
    }
  }
  return r;
}

Result<> validateRates(const std::vector<SetupRate>& rates) {
  for (std::size_t i = 0; i < rates.size(); ++i) {
    const std::string at = "defaultRates[" + std::to_string(i) + "]";
    if (!(rates[i].amountPesos > 0) || !std::isfinite(rates[i].amountPesos))
      return fail(at + ": amountPesos must be a number greater than 0");
    if (rates[i].durationMins <= 0) return fail(at + ": durationMins must be a whole number greater than 0");
  }
  return {};
}

// The LAN address, netmask and DHCP range as they will stand once the given fields are in:
// an address inside its own subnet, and a range start <= end of host addresses of that subnet.
// Only checked when one of them is given, so a submission that leaves the LAN alone is not
// held to what the file already says.
Result<> validateLAN(const SetupRequest& r, const LANConfig& current) {
  if (r.lanIp.empty() && r.lanNetmask.empty() && r.dhcpStart.empty() && r.dhcpEnd.empty()) return {};
  auto pick = [](const std::string& given, const std::string& kept) { return given.empty() ? kept : given; };
  const std::string ip = pick(r.lanIp, current.IP), mask = pick(r.lanNetmask, current.Netmask);
  const std::string start = pick(r.dhcpStart, current.DHCPStart), end = pick(r.dhcpEnd, current.DHCPEnd);

  auto lanIP = net::Ipv4::parse(ip);
  if (!lanIP) return fail("LAN IP: must be an IPv4 address, not " + text::quote(ip));
  auto subnetOrError = net::subnetOf(ip, mask);
  if (!subnetOrError)
    return fail("LAN netmask: invalid netmask " + text::quote(mask) + " (must be contiguous, such as 255.255.255.0)");
  const net::IpPrefix subnet = *subnetOrError;
  const auto first = subnet.network().v4().value();
  const auto last = first | (subnet.length() == 0 ? 0xffffffffu : ~(0xffffffffu << (32 - subnet.length())));
  const std::string lan = subnet.str() + (subnet.length() == 32 ? "/32" : "");
  // Inside the subnet and, below /31, neither its network nor its broadcast address.
  auto where = [&](const std::string& label, const std::string& text, net::Ipv4 a) -> Result<> {
    if (!subnet.contains(net::IpAddress(a))) return fail(label + ": " + text + " is outside the LAN " + lan);
    if (subnet.length() < 31 && (a.value() == first || a.value() == last))
      return fail(label + ": " + text + " is not a host address of the LAN " + lan);
    return {};
  };
  if (auto ok = where("LAN IP", ip, *lanIP); !ok) return ok;

  auto dhcpStart = net::Ipv4::parse(start);
  if (!dhcpStart) return fail("DHCP start: invalid IPv4 address " + text::quote(start));
  auto dhcpEnd = net::Ipv4::parse(end);
  if (!dhcpEnd) return fail("DHCP end: invalid IPv4 address " + text::quote(end));
  if (auto ok = where("DHCP start", start, *dhcpStart); !ok) return ok;
  if (auto ok = where("DHCP end", end, *dhcpEnd); !ok) return ok;
  if (*dhcpEnd < *dhcpStart) return fail("DHCP range: start " + start + " is after end " + end);
  return {};
}

// Every field, in the order of the page; the first failure names its field.
Result<> validateRequest(const SetupRequest& r, const LANConfig& current, const std::string& zoneinfoDir) {
  if (auto ok = validateInterface("LAN interface", r.lanInterface); !ok) return ok;
  if (auto ok = validateInterface("WAN interface", r.wanInterface); !ok) return ok;
  if (auto ok = validateIP("LAN IP", r.lanIp); !ok) return ok;
  if (auto ok = validateIP("WAN IP", r.wanIp); !ok) return ok;
  if (auto ok = validateIP("WAN gateway", r.wanGateway); !ok) return ok;
  if (auto ok = validateSSID(r.ssid); !ok) return ok;

  if (auto ok = validateChoice("network mode", r.networkMode, {"bridge", "router"}); !ok) return ok;
  if (auto ok = validateChoice("WAN type", r.wanType, {"dhcp", "static", "pppoe"}); !ok) return ok;
  if (auto ok = validateDNS("WAN DNS", r.wanDns); !ok) return ok;
  if (auto ok = validateNetmask("LAN netmask", r.lanNetmask); !ok) return ok;
  if (auto ok = validateLAN(r, current); !ok) return ok;
  if (auto ok = validatePassphrase("Wi-Fi password", r.hotspotPassword); !ok) return ok;
  // 0 keeps the channel; the network script applies 1 to 233.
  if (r.channel < 0 || r.channel > 233) return fail("channel: must be between 1 and 233");
  if (auto ok = validateText("machine name", r.machineName, 100); !ok) return ok;
  if (auto ok = validateText("location", r.location, 200); !ok) return ok;
  if (auto ok = validateTimezone("timezone", r.timezone, zoneinfoDir); !ok) return ok;
  return validateRates(r.defaultRates);
}

// Because empty means "not given", the wizard can replace a configured value but cannot clear one.
void setIfGiven(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

// Caller holds the configuration's write lock.
void applyLocked(Config& cfg, const SetupRequest& r) {
  auto& net = cfg.Network;
  setIfGiven(net.Mode, r.networkMode);
  setIfGiven(net.WAN.Interface, r.wanInterface);
  setIfGiven(net.WAN.Type, r.wanType);
  setIfGiven(net.WAN.IP, r.wanIp);
  setIfGiven(net.WAN.Gateway, r.wanGateway);
  setIfGiven(net.WAN.DNS, r.wanDns);
  setIfGiven(net.LAN.Interface, r.lanInterface);
  setIfGiven(net.LAN.IP, r.lanIp);
  setIfGiven(net.LAN.Netmask, r.lanNetmask);
  setIfGiven(net.LAN.DHCPStart, r.dhcpStart);
  setIfGiven(net.LAN.DHCPEnd, r.dhcpEnd);
  setIfGiven(net.Hotspot.SSID, r.ssid);
  setIfGiven(net.Hotspot.Password, r.hotspotPassword);
  // 0 is what parseRequest leaves for an absent channel, so it must not overwrite the configured
  // one.
  if (r.channel != 0) net.Hotspot.Channel = r.channel;
  setIfGiven(cfg.Machine.Name, r.machineName);
  setIfGiven(cfg.Machine.Location, r.location);
  setIfGiven(cfg.Machine.Timezone, r.timezone);
}

// What the wizard pre-fills, under the configuration file's keys. The page is served without
// authentication, so passwords, keys and secrets stay out of it.
json pageConfigLocked(const Config& cfg) {
  // Takes no lock of its own; the caller holds the configuration's lock, as SetupPage does.
  const auto& net = cfg.Network;
  return {
      {"machine", {{"name", cfg.Machine.Name}, {"location", cfg.Machine.Location}, {"timezone", cfg.Machine.Timezone}}},
      {"network",
       {{"mode", net.Mode},
        {"wan",
         {{"interface", net.WAN.Interface},
          {"type", net.WAN.Type},
          {"ip", net.WAN.IP},
          {"netmask", net.WAN.Netmask},
          {"gateway", net.WAN.Gateway},
          {"dns", net.WAN.DNS}}},
        {"lan",
         {{"interface", net.LAN.Interface},
          {"ip", net.LAN.IP},
          {"netmask", net.LAN.Netmask},
          {"dhcpStart", net.LAN.DHCPStart},
          {"dhcpEnd", net.LAN.DHCPEnd}}},
        {"hotspot", {{"ssid", net.Hotspot.SSID}, {"channel", net.Hotspot.Channel}}}}},
      {"portal", {{"title", cfg.Portal.Title}}},
  };
}

// The peer, or the device a proxy on the gateway itself forwards for (the first element of
// X-Forwarded-For), as the portal identifies devices.
std::string sourceOf(const Request& req) {
  std::string ip = peerHost(req.peer);
  if (ip == "127.0.0.1" || ip == "::1") {
    const std::string forwarded = req.header("X-Forwarded-For");
    if (!forwarded.empty()) ip = std::string(text::trimSpace(std::string_view(forwarded).substr(0, forwarded.find(','))));
  }
  return ip;
}

constexpr const char* kOutsideRefusal = "setup is only available from the local network";

}  // namespace

bool IsFirstBoot(db::Database& db) {
  auto value = db::GetSetting(db, "first_boot_complete");
  if (!value) return true;
  // The spelling must match exactly: "tRUE" or "yes" leaves the wizard pending.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  for (auto t : kTrue)
    if (*value == t) return false;
  return true;
}

SetupHandler::SetupHandler(db::Database& db, Config& cfg, std::string baseDir, SetupOptions options,
                           host::CommandRunner& runner)
    : db_(db), cfg_(cfg), options_(std::move(options)), runner_(runner) {
  std::string base = baseDir + "/web/templates/portal/base.html";
  if (auto ok = templates_.addFile(base); !ok) {
    log::def().warn("setup: failed to load base template", {{"path", base}, {"error", ok.error()}});
    return;
  }
  templates_.setLayout("base.html");
  std::string pages = baseDir + "/web/templates/setup/*.html";
  if (auto ok = templates_.addGlob(pages); !ok)
    log::def().warn("setup: failed to load setup templates", {{"path", pages}, {"error", ok.error()}});
}

SetupHandler::~SetupHandler() {
  std::vector<std::thread> threads;
  {
    // The threads are moved out under the lock and joined after it is released, so a long-running
    // callback does not keep threadsMu_ held. Joining is required: destroying a std::thread that
    // is still joinable terminates the process.
    std::scoped_lock lock(threadsMu_);
    threads.swap(completionThreads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

bool SetupHandler::fromInside(const Request& req) const {
  const std::string source = sourceOf(req);
  auto address = net::IpAddress::parse(source);
  if (address && anyContains(insideNetworks(options_.inside, cfg_), *address)) return true;
  log::def().debug("setup: refused a peer outside the local network", {{"ip", source}});
  return false;
}

void SetupHandler::SetupPage(Request& req, Response& res) {
  if (!fromInside(req)) {
    res.text(403, std::string(kOutsideRefusal) + "\n");
    return;
  }
  if (!IsFirstBoot(db_)) {
    res.status = 302;
    res.headers.set("Location", "/admin/login");
    return;
  }
  json data;
  {
    std::shared_lock lock(cfg_.mutex());
    data = {{"Config", pageConfigLocked(cfg_)},
            {"PortalName", "ZovadiDo Setup"},
            {"Theme", json(ThemeJSON(cfg_.Portal.Theme))}};
  }
  auto page = templates_.render("setup.html", data);
  if (!page) {
    log::def().error("setup: template render failed", {{"error", page.error()}});
    res.text(500, "Internal server error\n");
    res.headers.set("X-Content-Type-Options", "nosniff");
    return;
  }
  res.status = 200;
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(*page);
}

void SetupHandler::SaveSetup(Request& req, Response& res) {
  // Before anything else: the upstream side learns nothing, not even whether setup is done.
  if (!fromInside(req)) return writeError(res, 403, kOutsideRefusal);
  if (!IsFirstBoot(db_)) return writeError(res, 403, "setup already completed");

  std::scoped_lock setupLock(setupMutex());
  if (!IsFirstBoot(db_)) return writeError(res, 403, "setup already completed");

  auto body = req.jsonBody();
  std::optional<SetupRequest> parsed;
  if (body) parsed = parseRequest(*body);
  if (!parsed) return writeError(res, 400, "invalid request body");
  const SetupRequest& r = *parsed;

  LANConfig currentLAN;
  {
    std::shared_lock lock(cfg_.mutex());
    currentLAN = cfg_.Network.LAN;
  }
  if (auto ok = validateRequest(r, currentLAN, options_.zoneinfoDir); !ok) return writeError(res, 400, ok.error().message());
  if (r.adminPassword.empty()) return writeError(res, 400, "admin password is required");

  auto hash = HashPassword(r.adminPassword);
  if (!hash)
    return serverError(res, "failed to hash password", "setup: failed to hash password", {{"error", hash.error()}});
  if (auto ok = db::SetSetting(db_, "admin_password_hash", *hash, "auth"); !ok)
    return serverError(res, "failed to save password", "setup: failed to save password", {{"error", ok.error()}});

  {
    std::unique_lock lock(cfg_.mutex());
    applyLocked(cfg_, r);
    if (auto ok = cfg_.SaveLocked(); !ok)
      return serverError(res, "failed to save config", "setup: failed to save config", {{"error", ok.error()}});
  }

  for (std::size_t i = 0; i < r.defaultRates.size(); ++i) {
    db::TimerRate rate;
    rate.AmountPesos = r.defaultRates[i].amountPesos;
    rate.DurationMins = r.defaultRates[i].durationMins;
    rate.SortOrder = static_cast<std::int64_t>(i + 1);
    rate.IsActive = true;
    if (auto ok = db::insert(db_, rate); !ok)
      log::def().error("setup: failed to create timer rate", {{"error", ok.error()}});
  }

  if (auto ok = host::RunCmd(runner_, options_.networkScript, {}); !ok)
    log::def().warn("setup: network-setup.sh failed (may not exist yet)", {{"error", ok.error()}});

  if (auto ok = db::SetSetting(db_, "first_boot_complete", "true", "system"); !ok)
    return serverError(res, "failed to complete setup", "setup: failed to set first_boot_complete",
                       {{"error", ok.error()}});

  log::def().info("setup: initial configuration complete",
                  {{"machine", r.machineName}, {"mode", r.networkMode}, {"rates", r.defaultRates.size()}});

  startCompletion();
  nlohmann::ordered_json reply = {{"success", true}, {"redirect", "/admin"}};
  writeJSON(res, 200, reply);
}

void SetupHandler::startCompletion() {
  if (!options_.onComplete) return;
  std::scoped_lock lock(threadsMu_);
  completionThreads_.emplace_back([fn = options_.onComplete] { fn(); });
}

}  // namespace zz::web
