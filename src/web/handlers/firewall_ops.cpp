#include "web/handlers/firewall_ops.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/db/orm.h"
#include "core/db/records.h"
#include "core/db/settings.h"
#include "core/log.h"
#include "core/text.h"
#include "traffic/firewall.h"
#include "traffic/local_networks.h"
#include "traffic/network.h"
#include "web/json_body.h"
#include "web/reply.h"

namespace zz::web {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kAPWarning =
    "All clients appear as a single MAC address. Your AP may be in router mode — move the cable to a LAN port and "
    "disable the AP's DHCP server.";

// YYYY-MM-DD of local time, `daysBack` days ago.
std::string localDate(int daysBack) {
  // Steps back in days of 86400 seconds and only then converts to local time, so 0 gives today's
  // local date and 7 the date a week ago.
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(daysBack) * 86400;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Takes IPv4 and IPv6 literals and refuses host names. The buffer has the 16 bytes of an IPv6
// address, the larger of the two; its content is not used.
bool isIPText(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Built once, on first use, and then shared, as compiling a regex is costly. "443/tcp" and
// "5001-5004/udp" match; "443" and "443/icmp" do not. A match also promises exactly one slash,
// which ApplyPortPriority relies on when it splits the spec.
const std::regex& portSpecPattern() {
  static const std::regex re(R"(^\d+(-\d+)?/(tcp|udp)$)");
  return re;
}

struct ListTexts {
  const char* listFailed;
  // This text and deleteFailed serve twice: as they stand in the answer, and with "admin: " in
  // front in the log.
  const char* addFailed;
  const char* deleteFailed;
  const char* added;
  const char* deleted;
  // The two firewall texts are complete log lines and never reach the caller.
  const char* fwAddFailed;
  const char* fwRemoveFailed;
};

// The tables are static, so the reference stays valid for as long as a caller keeps it.
const ListTexts& texts(bool garden) {
  static const ListTexts kGarden{"walled garden", "failed to add walled garden entry",
                                 "failed to delete walled garden entry", "admin: walled garden entry added",
                                 "admin: walled garden entry deleted", "admin: failed to add walled garden IP to firewall",
                                 "admin: failed to remove walled garden IP from firewall"};
  static const ListTexts kBlocks{"site blocks", "failed to add site block", "failed to delete site block",
                                 "admin: site block added", "admin: site block deleted",
                                 "admin: failed to add blocked site IP to firewall",
                                 "admin: failed to remove blocked site IP from firewall"};
  return garden ? kGarden : kBlocks;
}

}  // namespace

// Gives the first address the system resolver returns, as text, or "" when the name has no IPv4
// address or the lookup fails. The call blocks until the resolver answers.
std::string resolveIPv4(const std::string& domain) {
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the firewall's address lists are IPv4
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(domain.c_str(), nullptr, &hints, &found) != 0 || !found) return "";
  char buf[INET_ADDRSTRLEN] = {};
  // The cast holds because the hints ask for AF_INET results only.
  const auto* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  // text points into buf and not into the list, so it can still be used after freeaddrinfo.
  const char* text = ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
  ::freeaddrinfo(found);
  return text ? text : "";
}

// Rebuilds the game_priority chain from the config instead of editing it: the old chain goes
// first, so running this again leaves no doubled or outdated rules. It takes the config lock
// itself, so the caller must not hold it.
void ApplyPortPriority(Config& cfg, host::ExecQueue& queue) {
  bool enabled;
  std::vector<std::string> ports;
  {
    // The settings are copied and the lock is released before any nft command runs, so slow
    // commands do not hold up other users of the config.
    std::shared_lock lock(cfg.mutex());
    enabled = cfg.PortPriority.Enabled;
    ports = cfg.PortPriority.GamePorts;
  }
  const std::string table = traffic::kFirewallTable;
  (void)queue.Run("nft", {"delete", "chain", "inet", table, "game_priority"});  // absent is fine
  // Returning after the delete is what switches the feature off: the old rules are gone and none
  // are added.
  if (!enabled) return;
  // Priority -10 puts this chain ahead of forward chains at the usual filter priority 0. Without
  // the chain no rule could be added, so a failure here ends the work.
  if (auto r = queue.Run("nft", {"add", "chain", "inet", table, "game_priority",
                                 "{ type filter hook forward priority -10; policy accept; }"});
      !r) {
    log::def().error("admin: failed to create game_priority chain", {{"error", r.error()}});
    return;
  }
  // Each spec stands alone: one that is refused is logged, and the rest are still added.
  for (const auto& spec : ports) {
    // Saved specs were checked when they were saved; a hand-edited file is checked here.
    if (!std::regex_match(spec, portSpecPattern())) {
      log::def().warn("admin: failed to add game priority rule", {{"spec", spec}, {"error", "invalid port spec"}});
      continue;
    }
    // The pattern guarantees the slash. "5001-5004/udp" splits at index 9 into ports "5001-5004"
    // and protocol "udp", which gives a rule starting "udp dport 5001-5004".
    const auto slash = spec.find('/');
    if (auto r = queue.Run("nft", {"add", "rule", "inet", table, "game_priority", spec.substr(slash + 1), "dport",
                                   spec.substr(0, slash), "ip", "dscp", "set", "0x2e", "counter", "comment",
                                   "\"zovadido: game priority " + spec + "\""});
        !r)
      log::def().warn("admin: failed to add game priority rule", {{"spec", spec}, {"error", r.error()}});
  }
}

FirewallOpsHandler::FirewallOpsHandler(db::Database& db, Config& cfg, traffic::FirewallManager* firewall,
                                       traffic::NetworkManager* network, host::CommandRunner& runner, Resolver resolve)
    : db_(db), cfg_(cfg), firewall_(firewall), network_(network), priorityQueue_(runner), resolve_(std::move(resolve)) {}

// Each figure is read on its own, and one that cannot be read stays at 0 or an empty list, so a
// failed query does not cost the operator the other figures.
void FirewallOpsHandler::Dashboard(Request&, Response& res) {
  auto active = db::count<db::Session>(db_, "is_active = ?", {true});
  // The stored time's own date: it is written in local time, which is the day the operator
  // counts in (SQLite's DATE() would move it to UTC first).
  // Every stored time begins with its date, so the day is a range of the index.
  double revenue = 0;
  // The upper bound is today's date with "~" added. "~" sorts after digits, space and "T", so any
  // time written after today's date falls below it, while tomorrow's times already differ in the
  // date and sort above.
  const std::string today = localDate(0);
  if (auto rows = db_.query("SELECT COALESCE(SUM(amount_pesos), 0) FROM transactions "
                            "WHERE created_at >= ? AND created_at < ? AND status = ?",
                            {today, today + "~", "completed"});
      rows && !rows->empty())
    revenue = (*rows)[0][0].asReal();
  auto clients = db::count<db::Client>(db_);
  // Reaches from seven days ago through today, so the chart can span eight calendar dates.
  auto chart = db::findAll<db::SalesDaily>(db_, {.where = "date >= ?", .params = {localDate(7)}, .orderBy = "date ASC"});
  std::string warning;
  if (network_) {
    auto st = network_->GetStatus();
    // Several clients behind at most one MAC is the sign of an AP that routes: 5 clients with 1
    // MAC give the warning, 1 client with 1 MAC does not.
    if (st.UniqueMACCount <= 1 && st.ClientCount >= 2) warning = kAPWarning;
  }
  writeJSON(res, 200, ojson{{"activeSessions", active ? *active : 0},
                            {"todayRevenue", revenue},
                            {"totalClients", clients ? *clients : 0},
                            {"revenueChart", chart ? db::Json(*chart) : db::Json::array()},
                            {"apWarning", warning},
                            {"onHandCash", 0}});
}

template <typename Row>
void FirewallOpsHandler::list(Request& req, Response& res, KeptAnswer& kept, const char* what) {
  // The query sits inside the function handed to respond, so the table is read only when the kept
  // answer calls for it.
  kept.respond(req, res, [&] {
    auto rows = db::findAll<Row>(db_, {.orderBy = "id"});
    if (!rows)
      return serverError(res, std::string("failed to list ") + what, std::string("admin: failed to list ") + what,
                         {{"error", rows.error()}});
    writeJSONText(res, 200, db::recordsJson(*rows));
  });
}

// Row and garden must agree: the flag picks the texts and the firewall list, the type picks the
// table.
template <typename Row>
void FirewallOpsHandler::add(Request& req, Response& res, bool garden) {
  const ListTexts& t = texts(garden);
  JsonBody body(req);
  Row row;
  row.Domain = body.text("domain").value_or("");
  if (!body.ok()) return writeError(res, 400, "invalid request body");
  if (row.Domain.empty()) return writeError(res, 400, "domain is required");
  // Looked up once and stored with the row. A domain that does not resolve is still saved, with an
  // empty IP, and the firewall step is skipped.
  row.IP = resolve_(row.Domain);
  row.IsActive = true;
  // Inserting first means that a failed insert leaves the firewall untouched.
  if (auto r = db::insert(db_, row); !r)
    return serverError(res, t.addFailed, std::string("admin: ") + t.addFailed, {{"error", r.error()}});
  if (!row.IP.empty() && firewall_) {
    auto r = garden ? firewall_->AddWalledGardenIP(row.IP) : firewall_->AddBlockedDomainIP(row.IP);
    // The row is already stored, so a firewall failure is only logged and the answer is still 201.
    if (!r) log::def().warn(t.fwAddFailed, {{"ip", row.IP}, {"error", r.error()}});
  }
  log::def().info(t.added, {{"domain", row.Domain}, {"ip", row.IP}});
  writeJSON(res, 201, db::Json(row));
}

template <typename Row>
void FirewallOpsHandler::remove(Request& req, Response& res, bool garden) {
  const ListTexts& t = texts(garden);
  auto id = parseID(req.param("id"));
  if (!id) return writeError(res, 400, "invalid ID");
  // The row is read before it is deleted, because its IP and domain are needed afterwards. An
  // error and a missing row are told apart: the outer result failed, or it holds nothing, which is
  // a 404.
  auto row = db::findByKey<Row>(db_, static_cast<std::int64_t>(*id));
  if (!row) return serverError(res, t.deleteFailed, std::string("admin: ") + t.deleteFailed, {{"id", *id}, {"error", row.error()}});
  if (!*row) return writeError(res, 404, "entry not found");
  if (auto r = db::deleteByKey<Row>(db_, static_cast<std::int64_t>(*id)); !r)
    return serverError(res, t.deleteFailed, std::string("admin: ") + t.deleteFailed, {{"id", *id}, {"error", r.error()}});
  // The stored address is removed, not a fresh lookup, so it is the one that add() passed to the
  // firewall even if the domain has moved since.
  const std::string ip = (*row)->IP;
  if (!ip.empty() && firewall_) {
    auto r = garden ? firewall_->RemoveWalledGardenIP(ip) : firewall_->RemoveBlockedDomainIP(ip);
    if (!r) log::def().warn(t.fwRemoveFailed, {{"ip", ip}, {"error", r.error()}});
  }
  log::def().info(t.deleted, {{"id", *id}, {"domain", (*row)->Domain}});
  writeSuccess(res);
}

void FirewallOpsHandler::ListWalledGarden(Request& req, Response& res) {
  list<db::WalledGarden>(req, res, gardenAnswer_, "walled garden");
}
// true goes with the walled garden row type, false with site blocks.
void FirewallOpsHandler::AddWalledGarden(Request& req, Response& res) { add<db::WalledGarden>(req, res, true); }
void FirewallOpsHandler::DeleteWalledGarden(Request& req, Response& res) { remove<db::WalledGarden>(req, res, true); }
void FirewallOpsHandler::ListSiteBlocks(Request& req, Response& res) {
  list<db::SiteBlock>(req, res, blocksAnswer_, "site blocks");
}
void FirewallOpsHandler::AddSiteBlock(Request& req, Response& res) { add<db::SiteBlock>(req, res, false); }
void FirewallOpsHandler::DeleteSiteBlock(Request& req, Response& res) { remove<db::SiteBlock>(req, res, false); }

void FirewallOpsHandler::GetPortPriority(Request&, Response& res) {
  // Held while the JSON is built, so both values come from the same state of the config.
  std::shared_lock lock(cfg_.mutex());
  writeJSON(res, 200, ojson{{"enabled", cfg_.PortPriority.Enabled}, {"gamePorts", cfg_.PortPriority.GamePorts}});
}

// A field that is left out keeps its current value, so a body with only "enabled" does not touch
// the ports.
void FirewallOpsHandler::UpdatePortPriority(Request& req, Response& res) {
  JsonBody body(req);
  const auto enabled = body.flag("enabled");
  std::optional<std::vector<std::string>> ports;
  // A null gamePorts counts as left out, but an empty array is a value and clears the list.
  if (const auto& obj = body.object(); body.ok() && obj.contains("gamePorts") && !obj["gamePorts"].is_null()) {
    const auto& list = obj["gamePorts"];
    // Each element is checked because get() throws on a wrong type: ["5001/udp", 7] answers 400
    // here.
    bool strings = list.is_array();
    if (strings)
      for (const auto& p : list) strings = strings && p.is_string();
    if (!strings) return writeError(res, 400, "invalid JSON");
    ports = list.get<std::vector<std::string>>();
  }
  if (!body.ok()) return writeError(res, 400, "invalid JSON");
  // All specs are checked before the config is touched, so one bad spec changes nothing.
  if (ports)
    for (const auto& spec : *ports)
      if (!std::regex_match(spec, portSpecPattern()))
        return writeError(res, 400, "invalid port spec " + text::quote(spec) + " — use format like 5001-5004/udp");

  bool on;
  std::vector<std::string> now;
  {
    // One exclusive lock covers the change and the save, so no other writer can slip in between.
    std::unique_lock lock(cfg_.mutex());
    if (enabled) cfg_.PortPriority.Enabled = *enabled;
    if (ports) cfg_.PortPriority.GamePorts = *ports;
    if (auto r = cfg_.SaveLocked(); !r) {
      lock.unlock();
      log::def().error("admin: failed to save port priority config", {{"error", r.error()}});
      return writeError(res, 500, "failed to save config");
    }
    // Copied under the lock, so the log and the answer show this request's result even if another
    // update follows at once.
    on = cfg_.PortPriority.Enabled;
    now = cfg_.PortPriority.GamePorts;
  }
  // Must stay outside the block above: it locks the same mutex, which this thread may not take
  // twice. Its nft failures are only logged, so the answer is still 200.
  ApplyPortPriority(cfg_, priorityQueue_);
  std::string list;
  for (const auto& p : now) list += (list.empty() ? "" : ",") + p;
  log::def().info("admin: port priority updated", {{"enabled", on}, {"gamePorts", list}});
  writeJSON(res, 200, ojson{{"enabled", on}, {"gamePorts", now}});
}

void FirewallOpsHandler::GetDMZ(Request&, Response& res) {
  // Settings are text, and only "true" counts as on; one that gives no value reads as off, or as
  // an empty host.
  auto enabled = db::GetSetting(db_, "dmzEnabled");
  auto host = db::GetSetting(db_, "dmzHostIP");
  writeJSON(res, 200, ojson{{"enabled", enabled && *enabled == "true"}, {"hostIP", host ? *host : ""}});
}

void FirewallOpsHandler::SetDMZ(Request& req, Response& res) {
  JsonBody body(req);
  const bool enabled = body.flag("enabled").value_or(false);
  const std::string host = body.text("hostIP").value_or("");
  if (!body.ok()) return writeError(res, 400, "invalid request body");
  if (enabled) {
    if (host.empty()) return writeError(res, 400, "hostIP is required when enabling DMZ");
    if (!isIPText(host)) return writeError(res, 400, "invalid hostIP");
    // Every new connection from the WAN is sent there: only a device of the gateway's own
    // networks may be given them.
    auto addr = net::Ipv4::parse(host);
    if (!addr) return writeError(res, 400, "hostIP must lie inside the LAN or a VLAN subnet");
    if (auto problem = traffic::dmzHostProblem(*addr, traffic::hostNetworks(cfg_, db_)); !problem.empty())
      return writeError(res, 400, problem);
    if (firewall_) {
      if (auto r = firewall_->SetDMZ(*addr); !r) {
        log::def().error("admin: failed to set DMZ", {{"ip", host}, {"error", r.error()}});
        return writeError(res, 500, "failed to set DMZ");
      }
    }
    (void)db::SetSetting(db_, "dmzEnabled", "true", "firewall");
    (void)db::SetSetting(db_, "dmzHostIP", host, "firewall");
    log::def().info("admin: DMZ enabled", {{"hostIP", host}});
  } else {
    if (firewall_) {
      if (auto r = firewall_->ClearDMZ(); !r) {
        log::def().error("admin: failed to clear DMZ", {{"error", r.error()}});
        return writeError(res, 500, "failed to clear DMZ");
      }
    }
    (void)db::SetSetting(db_, "dmzEnabled", "false", "firewall");
    (void)db::SetSetting(db_, "dmzHostIP", "", "firewall");
    log::def().info("admin: DMZ disabled");
  }
  writeJSON(res, 200, ojson{{"enabled", enabled}, {"hostIP", host}});
}

}  // namespace zz::web
