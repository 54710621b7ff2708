// Ending admissions and keeping the firewall in line with the table: the guarded block of an
// ended client, the retries of blocks that failed, and the reconciliation.
//
// The rule both keep: no MAC, pair or address is admitted without a running session or a
// connected PPPoE subscriber, and every running session is admitted.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/db/orm.h"
#include "core/db/records.h"
#include "core/log.h"
#include "hotspot/session_manager.h"

namespace zz::hotspot {
namespace {

std::string ipText(const std::optional<net::Ipv4>& ip) { return ip ? ip->str() : std::string(); }

std::string pendingKey(const net::Mac& mac, const std::optional<net::Ipv4>& ip, bool pppoeAddress) {
  return pppoeAddress ? "pppoe " + ipText(ip) : mac.lower() + " " + ipText(ip);
}

// The addresses of connected PPPoE subscribers.
Result<std::set<net::Ipv4>> connectedSubscribers(db::Database& db) {
  auto rows = db::findAll<db::Subscriber>(db, {.where = "assigned_ip != ''"});
  if (!rows) return fail(rows.error());
  std::set<net::Ipv4> out;
  for (const auto& row : *rows)
    if (auto a = net::Ipv4::parse(row.AssignedIP)) out.insert(*a);
  return out;
}

}  // namespace

const ActiveSession* SessionManager::findSessionLocked(const net::Mac& mac) const {
  if (auto it = sessions_.find(mac.str()); it != sessions_.end()) return &it->second;
  for (const auto& [key, s] : sessions_)
    if (s.MAC == mac) return &s;
  return nullptr;
}

Result<> SessionManager::blockEnded(const net::Mac& mac, const std::optional<net::Ipv4>& ip) {
  std::shared_lock lock(mu_);
  return blockEndedLocked(mac, ip);
}

Result<> SessionManager::blockEndedLocked(const net::Mac& mac, const std::optional<net::Ipv4>& ip) {
  const ActiveSession* now = findSessionLocked(mac);
  if (now && !now->paused()) {
    if (now->IP == ip) return {};
    return ip ? firewall_.RemoveAllowedPair(mac, *ip) : firewall_.RemoveAllowedMACNoIP(mac);
  }
  return firewall_.BlockClient(mac, ip);
}

void SessionManager::SetBlockRetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max) {
  std::scoped_lock lock(pendingMu_);
  retryFirst_ = first;
  retryMax_ = std::max(first, max);
}

std::size_t SessionManager::PendingBlocks() const {
  std::scoped_lock lock(pendingMu_);
  return pendingBlocks_.size();
}

std::size_t SessionManager::RetryPendingBlocks() { return retryBlocks(false); }

void SessionManager::retryBlockLater(const net::Mac& mac, const std::optional<net::Ipv4>& ip, const Error& error,
                                     int attempt) {
  retryBlockLater(PendingBlock{mac, ip}, error, attempt);
}

void SessionManager::retryBlockLater(const PendingBlock& block, const Error& error, int attempt) {
  auto& logger = log::def();
  const std::string mac = block.pppoeAddress ? std::string() : block.mac.str();
  logger.warn("session_manager: BlockClient attempt failed, retrying",
              {{"mac", mac}, {"ip", ipText(block.ip)}, {"attempt", attempt}, {"error", error}});
  if (attempt == 3)
    logger.error("session_manager: failed to block after 3 attempts — client may have free internet",
                 {{"mac", mac}, {"ip", ipText(block.ip)}, {"error", error}});
  std::scoped_lock lock(pendingMu_);
  // 1, 2, 4, ... times the first pause, never more than the longest.
  auto pause = retryFirst_;
  for (int i = 1; i < attempt && pause < retryMax_; ++i) pause *= 2;
  pause = std::min(pause, retryMax_);
  PendingBlock entry = block;
  entry.attempts = attempt;
  entry.due = std::chrono::steady_clock::now() + pause;
  entry.seq = ++pendingSeq_;
  pendingBlocks_[pendingKey(block.mac, block.ip, block.pppoeAddress)] = entry;
}

Result<> SessionManager::removeStalePPPoEAddress(net::Ipv4 ip) {
  // Looked up again right before: a subscriber may have connected with it since.
  auto connected = connectedSubscribers(db_);
  if (!connected) return fail(connected.error());
  if (connected->contains(ip)) return {};
  return firewall_.RemovePPPoEAddress(ip);
}

std::size_t SessionManager::retryBlocks(bool dueOnly) {
  std::vector<std::pair<std::string, PendingBlock>> work;
  {
    std::scoped_lock lock(pendingMu_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [key, p] : pendingBlocks_)
      if (!dueOnly || p.due <= now) work.emplace_back(key, p);
  }
  for (const auto& [key, p] : work) {
    auto r = p.pppoeAddress ? removeStalePPPoEAddress(*p.ip) : blockEnded(p.mac, p.ip);
    bool current;
    {
      std::scoped_lock lock(pendingMu_);
      auto it = pendingBlocks_.find(key);
      // Queued again meanwhile: the newer entry carries on by itself.
      current = it != pendingBlocks_.end() && it->second.seq == p.seq;
      if (current && r) pendingBlocks_.erase(it);
    }
    if (!current) continue;
    if (r)
      log::def().info("session_manager: blocked client after retrying",
                      {{"mac", p.pppoeAddress ? std::string() : p.mac.str()}, {"ip", ipText(p.ip)},
                       {"attempts", p.attempts + 1}});
    else
      retryBlockLater(p, r.error(), p.attempts + 1);
  }
  std::scoped_lock lock(pendingMu_);
  return pendingBlocks_.size();
}

SessionManager::ReconcileReport SessionManager::Reconcile() {
  auto& logger = log::def();
  ReconcileReport report;
  // The sets first, the table after: an admission made in between is then only re-made
  // (harmless), never taken out from under a session that has just started.
  auto admitted = firewall_.ListAdmitted();
  if (!admitted) {
    logger.warn("session_manager: reconciliation failed — cannot list nftables MACs", {{"error", admitted.error()}});
    return report;
  }
  report.listed = true;

  // Keyed as the firewall lists them.
  struct Admission {
    net::Mac mac;
    std::optional<net::Ipv4> ip;
  };
  std::map<std::string, Admission> expected;
  {
    std::shared_lock lock(mu_);
    for (const auto& [mac, s] : sessions_) {
      if (s.paused()) continue;
      expected.insert_or_assign(s.MAC.lower(), Admission{s.MAC, s.IP});
    }
  }
  // Addresses of connected subscribers; unknown when the table cannot be read.
  auto subscribers = connectedSubscribers(db_);
  if (!subscribers)
    logger.warn("session_manager: reconciliation cannot read connected subscribers", {{"error", subscribers.error()}});

  for (const auto& [mac, want] : expected) {
    const bool complete = admitted->macs.contains(mac) &&
                          (want.ip ? admitted->clients.contains({mac, *want.ip}) : admitted->macsNoIP.contains(mac));
    if (complete) continue;
    logger.warn("session_manager: reconciliation — re-allowing missing MAC", {{"mac", mac}, {"ip", ipText(want.ip)}});
    // Under the lock, so a session that ended since the look is not admitted again.
    std::shared_lock lock(mu_);
    const ActiveSession* now = findSessionLocked(want.mac);
    if (!now || now->paused() || now->IP != want.ip) continue;
    if (auto r = firewall_.AllowClient(want.mac, want.ip); !r)
      logger.error("session_manager: reconciliation AllowClient failed", {{"mac", mac}, {"error", r.error()}});
    else
      ++report.readmitted;
  }

  // Whatever is admitted without a running session goes, the pairs before the bare MACs.
  // blockEnded looks at the table again under the lock and keeps what a session holds by now.
  std::vector<Admission> stale;
  for (const auto& [mac, ip] : admitted->clients) {
    auto it = expected.find(mac);
    if (it != expected.end() && it->second.ip == ip) continue;
    logger.warn("session_manager: reconciliation — removing stale client from nftables", {{"mac", mac}, {"ip", ip.str()}});
    stale.push_back({net::Mac::parse(mac).value(), ip});
  }
  for (const auto& mac : admitted->macsNoIP) {
    auto it = expected.find(mac);
    if (it != expected.end() && !it->second.ip) continue;
    logger.warn("session_manager: reconciliation — removing stale MAC from nftables", {{"mac", mac}});
    stale.push_back({net::Mac::parse(mac).value(), std::nullopt});
  }
  std::set<std::string> covered;  // MACs that a block above takes out of allowed_macs too
  for (const auto& a : stale)
    if (!expected.contains(a.mac.lower())) covered.insert(a.mac.lower());
  for (const auto& mac : admitted->macs) {
    if (expected.contains(mac) || covered.contains(mac)) continue;
    logger.warn("session_manager: reconciliation — removing stale MAC from nftables", {{"mac", mac}});
    stale.push_back({net::Mac::parse(mac).value(), std::nullopt});
  }
  for (const auto& a : stale) {
    if (auto r = blockEnded(a.mac, a.ip); !r) {
      logger.error("session_manager: reconciliation BlockClient failed", {{"mac", a.mac.lower()}, {"error", r.error()}});
      retryBlockLater(a.mac, a.ip, r.error(), 1);
      ++report.violations;
    } else {
      ++report.removed;
    }
  }

  if (subscribers) {
    for (const auto& ip : admitted->addresses) {
      if (subscribers->contains(ip)) continue;
      logger.warn("session_manager: reconciliation — removing stale PPPoE address from nftables", {{"ip", ip.str()}});
      if (auto r = removeStalePPPoEAddress(ip); !r) {
        logger.error("session_manager: reconciliation BlockClient failed", {{"ip", ip.str()}, {"error", r.error()}});
        retryBlockLater(PendingBlock{{}, ip, true}, r.error(), 1);
        ++report.violations;
      } else {
        ++report.removed;
      }
    }
  }

  if (report.violations > 0)
    logger.error("session_manager: admitted without a running session or a connected subscriber",
                 {{"count", report.violations}});
  return report;
}

}  // namespace zz::hotspot
