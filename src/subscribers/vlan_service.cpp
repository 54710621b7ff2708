/*
 * Keeps the VLAN rows in the database and their realisation on the host in step. Create, update
 * and delete change a row and then apply or remove its link, uci sections, firewall rules, shaper
 * and optional PPPoE server; Start applies the enabled rows and Stop takes the active ones down
 * without touching the rows. The active_ map, keyed by VLAN tag rather than row ID, records what
 * is applied and answers the lookups. mu_ guards it: the two Locked methods expect the caller to
 * hold it exclusively, while lookups share it.
 */
#include "subscribers/vlan_service.h"

#include <concepts>
#include <mutex>
#include <utility>

#include "core/db/orm.h"
#include "core/log.h"
#include "subscribers/pool.h"

namespace zz::subscribers {
namespace {

void append(std::string& s, std::string_view part) { s += part; }
// Takes every integer type, char included, so a separator must be passed as a string: "." is
// appended as a dot, but '.' would come out as 46.
void append(std::string& s, std::integral auto n) { s += std::to_string(n); }
// Message and argument texts from their pieces.
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string s;
  (append(s, parts), ...);
  return s;
}

constexpr const char* kMainLAN = "10.0.0.0/24";
constexpr const char* kDefaultPPPoEInterface = "eth1";
constexpr const char* kDefaultPPPoEPoolStart = "10.0.1.10";
// OpenWrt's own default start offset, for rows stored before DHCP starts were checked.
constexpr std::uint32_t kDefaultDHCPOffset = 100;

// With a LAN interface br-lan, tag 20 gives br-lan.20.
std::string ifaceName(const std::string& lan, std::int64_t tag) { return cat(lan, ".", tag); }

// Every VLAN's interface is addressed as gateway/24, whatever its subnet says.
net::Ipv4Range interfaceNetwork(net::Ipv4 gateway) {
  return net::Ipv4Range::parseCidr(net::Ipv4(gateway.value() & 0xffffff00u).str() + "/24").value();
}

// OpenWrt's DHCP "start" is an offset from the interface's network address.
Result<std::uint32_t> dhcpOffset(const std::string& start, net::Ipv4 gateway) {
  auto a = net::Ipv4::parse(start);
  if (!a) return fail("invalid DHCP start: " + start);
  const auto network = interfaceNetwork(gateway);
  const std::uint32_t offset = a->value() - network.first().value();
  if (!network.contains(*a) || offset == 0 || offset == 255)
    return fail(cat("DHCP start ", start, " is not within ", network.str()));
  return offset;
}

// The PPPoE addresses of a VLAN that runs a server: they reach pppoe-server's command line
// and the pool start becomes a masquerade subnet. Empty fields are allowed (no server then).
struct PPPoEAddresses {
  std::string localIP, poolStart, poolEnd;
};
// Returns the addresses as re-rendered by the parser rather than the stored text, so only
// well-formed addresses reach the command line. An empty field stays empty and is no error; the
// order of the pool is checked only when both ends are given.
Result<PPPoEAddresses> pppoeAddresses(const db::VLAN& v) {
  PPPoEAddresses out;
  auto check = [](const std::string& text, const char* what, std::string& into) -> Result<> {
    if (text.empty()) return {};
    auto a = net::Ipv4::parse(text);
    if (!a) return fail(cat("invalid PPPoE ", what, ": ", text));
    into = a->str();
    return {};
  };
  if (auto r = check(v.PPPoEPoolStart, "pool start", out.poolStart); !r) return fail(r.error());
  if (auto r = check(v.PPPoEPoolEnd, "pool end", out.poolEnd); !r) return fail(r.error());
  if (auto r = check(v.PPPoELocalIP, "local IP", out.localIP); !r) return fail(r.error());
  if (!out.poolStart.empty() && !out.poolEnd.empty() &&
      net::Ipv4::parse(out.poolEnd)->value() < net::Ipv4::parse(out.poolStart)->value())
    return fail(cat("PPPoE pool end ", out.poolEnd, " is before pool start ", out.poolStart));
  return out;
}

}  // namespace

bool subnetsOverlap(const net::Ipv4Range& a, const net::Ipv4Range& b) {
  return a.contains(b.first()) || b.contains(a.first());
}

VLANService::VLANService(db::Database& db, Config& cfg, traffic::FirewallManager& firewall,
                         traffic::BandwidthManager& bandwidth, host::CommandRunner& runner)
    : db_(db), cfg_(cfg), firewall_(firewall), bandwidth_(bandwidth), runner_(runner), execQueue_(runner) {}

VLANService::~VLANService() = default;

// The pointer is not owned and may be null, in which case VLANs are applied without a PPPoE
// server. VLANs applied before this call do not get one afterwards, so it belongs before Start.
void VLANService::SetPPPoEService(VLANPPPoE* pppoe) {
  std::unique_lock lock(mu_);
  pppoe_ = pppoe;
}

// Checks a row against fixed limits, the configuration and the other stored rows, disabled ones
// included. excludeID keeps an updated row from colliding with itself; a new row passes 0.
Result<> VLANService::validate(const db::VLAN& v, std::int64_t excludeID) {
  if (v.VlanID < 2 || v.VlanID > 4094) return fail("VLAN ID must be between 2 and 4094");
  if (v.Name.empty()) return fail("VLAN name is required");
  auto subnet = net::Ipv4Range::parseCidr(v.Subnet);
  if (!subnet) return fail(Error::wrap("invalid subnet", Error("invalid CIDR address: " + v.Subnet)));
  auto gateway = net::Ipv4::parse(v.GatewayIP);
  if (!gateway) return fail("invalid gateway IP: " + v.GatewayIP);
  if (!subnet->contains(*gateway))
    return fail(cat("gateway IP ", v.GatewayIP, " is not within subnet ", v.Subnet));
  // Compared with the constant main LAN range, not with an address taken from the configuration.
  if (subnetsOverlap(*subnet, net::Ipv4Range::parseCidr(kMainLAN).value()))
    return fail(cat("subnet ", v.Subnet, " overlaps with main LAN ", kMainLAN));

  std::string lan, pppoeIface, poolStart;
  {
    std::shared_lock lock(cfg_.mutex());
    lan = cfg_.Network.LAN.Interface;
    pppoeIface = cfg_.PPPoE.Interface.empty() ? kDefaultPPPoEInterface : cfg_.PPPoE.Interface;
    poolStart = cfg_.PPPoE.IPPoolStart.empty() ? kDefaultPPPoEPoolStart : cfg_.PPPoE.IPPoolStart;
  }
  const std::string iface = ifaceName(lan, v.VlanID);
  // The name goes to ip, uci and nft as it is.
  if (!traffic::isInterfaceName(iface)) return fail(cat("invalid VLAN interface name \"", iface, "\""));
  // A VLAN on the PPPoE interface itself may overlap the PPPoE pool, so the check is left out for
  // it. It is also skipped when no valid subnet can be derived from the pool start.
  if (iface != pppoeIface) {
    if (auto pool = net::Ipv4Range::parseCidr(derivePPPoESubnet(poolStart)); pool && subnetsOverlap(*subnet, *pool))
      return fail(cat("subnet ", v.Subnet, " overlaps with PPPoE pool ", pool->str()));
  }
  if (!v.DHCPStart.empty())
    if (auto r = dhcpOffset(v.DHCPStart, *gateway); !r) return fail(r.error());
  if (v.PPPoEEnabled)
    if (auto r = pppoeAddresses(v); !r) return fail(r.error());

  auto others = db::findAll<db::VLAN>(db_, {.where = "id != ?", .params = {excludeID}});
  if (!others) return fail(Error::wrap("check existing VLANs", others.error()));
  for (const auto& other : *others) {
    if (other.VlanID == v.VlanID) return fail(cat("VLAN ID ", v.VlanID, " is already in use"));
    // A stored subnet that does not parse cannot conflict; its tag has already been compared
    // above.
    auto theirs = net::Ipv4Range::parseCidr(other.Subnet);
    if (theirs && subnetsOverlap(*subnet, *theirs))
      return fail(cat("subnet ", v.Subnet, " overlaps with VLAN ", other.VlanID, " (", other.Subnet, ")"));
  }
  return {};
}

// Returns false only when the row is refused before any host command has run. Later failures of
// commands, shaping or the PPPoE server still leave the VLAN recorded as active, so that
// removeVLANLocked can clean up what was set up.
bool VLANService::applyVLANLocked(const db::VLAN& v) {
  auto& logger = log::def();
  std::string lan, pppoeIface;
  {
    std::shared_lock lock(cfg_.mutex());
    lan = cfg_.Network.LAN.Interface;
    pppoeIface = cfg_.PPPoE.Interface;
  }
  const std::int64_t n = v.VlanID;
  const std::string iface = ifaceName(lan, n);
  // Rows are validated when stored; these guard what reaches the host from older rows.
  auto gateway = net::Ipv4::parse(v.GatewayIP);
  if (n < 2 || n > 4094 || !traffic::isInterfaceName(iface) || !gateway) {
    logger.warn("vlan: invalid VLAN not applied",
                {{"vlanId", n}, {"interface", iface}, {"gateway", v.GatewayIP}});
    return false;
  }
  const std::string gw = gateway->str();
  // An empty DHCP start takes the default silently; an unusable one takes it with a warning, so an
  // old row still comes up.
  std::uint32_t offset = kDefaultDHCPOffset;
  if (auto r = dhcpOffset(v.DHCPStart, *gateway)) offset = *r;
  else if (!v.DHCPStart.empty())
    logger.warn("vlan: DHCP start unusable, using the default", {{"vlanId", n}, {"error", r.error()}});

  // Named sections let a repeated apply overwrite the same entries, and let removeVLANLocked
  // delete them by name. It rebuilds these names from the tag, so both places must change
  // together.
  const std::string S = cat("zovadido_vlan", n);
  const std::string D = cat("vlan", n);
  const std::string Z = cat("vlan", n, "_zone");
  const std::string F = cat("vlan", n, "_fwd");
  const std::string B = cat("ifb_v", n);
  auto run = [this](const std::string& name, std::vector<std::string> args) {
    (void)execQueue_.RunIgnoreError(name, args);
  };
  auto uciSet = [&](const std::string& assignment) { run("uci", {"set", assignment}); };

  // The link has to exist before it can take an address or be brought up. These commands act on
  // the running system, while the uci settings below describe the same interface in the stored
  // configuration.
  run("ip", {"link", "add", "link", lan, "name", iface, "type", "vlan", "id", std::to_string(n)});
  run("ip", {"addr", "add", gw + "/24", "dev", iface});
  run("ip", {"link", "set", iface, "up"});

  uciSet(cat("network.", S, "=interface"));
  uciSet(cat("network.", S, ".device=", iface));
  uciSet(cat("network.", S, ".proto=static"));
  uciSet(cat("network.", S, ".ipaddr=", gw));
  uciSet(cat("network.", S, ".netmask=255.255.255.0"));

  // The PPPoE interface hands out addresses over PPP, not DHCP.
  if (iface != pppoeIface) {
    uciSet(cat("dhcp.", D, "=dhcp"));
    // Refers to the uci network section, not to the device name.
    uciSet(cat("dhcp.", D, ".interface=", S));
    uciSet(cat("dhcp.", D, ".start=", offset));
    uciSet(cat("dhcp.", D, ".limit=240"));
    uciSet(cat("dhcp.", D, ".leasetime=1h"));
  }

  uciSet(cat("firewall.", Z, "=zone"));
  uciSet(cat("firewall.", Z, ".name=vlan", n));
  uciSet(cat("firewall.", Z, ".network=", S));
  uciSet(cat("firewall.", Z, ".input=ACCEPT"));
  uciSet(cat("firewall.", Z, ".output=ACCEPT"));
  // Forwarding is refused by default; the section below opens the path from this zone to wan.
  uciSet(cat("firewall.", Z, ".forward=REJECT"));

  uciSet(cat("firewall.", F, "=forwarding"));
  uciSet(cat("firewall.", F, ".src=vlan", n));
  uciSet(cat("firewall.", F, ".dest=wan"));

  if (v.CaptivePortal) (void)firewall_.AddVLANRules(iface, *gateway);

  auto shaper = traffic::NewBandwidthManagerWithIFB(iface, v.SpeedDownKbps, v.SpeedUpKbps, v.SpeedUpKbps,
                                                    v.SpeedDownKbps, B, runner_);
  if (auto r = shaper->Init(); !r)
    logger.warn("vlan: bandwidth init failed (shaping will not work for this VLAN)",
                {{"vlanId", n}, {"error", r.error()}});

  // The uci set calls above only stage changes. They are committed before dnsmasq restarts, so
  // that it comes up with the new DHCP section.
  run("uci", {"commit", "network"});
  run("uci", {"commit", "dhcp"});
  run("uci", {"commit", "firewall"});
  run("/etc/init.d/dnsmasq", {"restart"});

  db::VLAN applied = v;
  applied.GatewayIP = gw;
  // active_ borrows the shaper and shapers_ owns it. Moving the owner into shapers_ does not move
  // the shaper itself, so the pointer taken here stays good.
  active_[n] = ActiveVLAN{applied, iface, shaper.get()};
  shapers_.push_back(std::move(shaper));

  // Comes last because the server runs on the interface created above. It needs a pool start and a
  // local IP; an empty pool end is passed on as it is.
  if (v.PPPoEEnabled && pppoe_ && !v.PPPoEPoolStart.empty() && !v.PPPoELocalIP.empty()) {
    auto addrs = pppoeAddresses(v);
    Result<> started = addrs ? pppoe_->StartVLANInstance(n, iface, addrs->localIP, addrs->poolStart, addrs->poolEnd)
                             : Result<>(fail(addrs.error()));
    if (!started)
      logger.warn("vlan: PPPoE instance start failed (non-fatal)", {{"vlanId", n}, {"error", started.error()}});
  }

  logger.info("vlan: applied", {{"vlanId", n}, {"interface", iface}, {"gateway", gw}});
  return true;
}

// Takes down the server, shaper and firewall rules while the interface they sit on still exists,
// then the uci sections and finally the link. Only a tag that is not active gives an error; failed
// commands are ignored, so sections that were never created do no harm.
Result<> VLANService::removeVLANLocked(std::int64_t vlanID) {
  auto it = active_.find(vlanID);
  if (it == active_.end()) return fail(cat("VLAN ", vlanID, " not active"));
  // Copied because the name is still logged after the entry has been erased.
  const std::string iface = it->second.ifName;
  const std::int64_t n = vlanID;
  auto run = [this](const std::string& name, std::vector<std::string> args) {
    (void)execQueue_.RunIgnoreError(name, args);
  };

  if (pppoe_) pppoe_->StopVLANInstance(n);
  (void)it->second.bwManager->Cleanup();
  (void)firewall_.RemoveVLANRules(iface);

  run("uci", {"delete", cat("network.zovadido_vlan", n)});
  run("uci", {"delete", cat("dhcp.vlan", n)});
  run("uci", {"delete", cat("firewall.vlan", n, "_zone")});
  run("uci", {"delete", cat("firewall.vlan", n, "_fwd")});
  run("uci", {"commit", "network"});
  run("uci", {"commit", "dhcp"});
  run("uci", {"commit", "firewall"});
  run("ip", {"link", "set", iface, "down"});
  run("ip", {"link", "delete", iface});
  run("/etc/init.d/dnsmasq", {"restart"});

  // Erases only the entry; its shaper stays in shapers_, so a pointer handed out earlier by
  // GetActiveBandwidth does not dangle through the removal.
  active_.erase(it);
  log::def().info("vlan: removed", {{"vlanId", n}, {"interface", iface}});
  return {};
}

Result<> VLANService::Start() {
  auto rows = db::findAll<db::VLAN>(db_, {.where = "enabled = ?", .params = {true}});
  if (!rows) return fail(Error::wrap("load VLANs", rows.error()));
  if (rows->empty()) return {};
  std::unique_lock lock(mu_);
  int applied = 0;
  for (const auto& v : *rows) applied += applyVLANLocked(v) ? 1 : 0;
  log::def().info("vlan: started", {{"count", applied}});
  return {};
}

void VLANService::Stop() {
  std::unique_lock lock(mu_);
  // The tags are collected first because removeVLANLocked erases from active_, which would
  // invalidate an iterator over it.
  std::vector<std::int64_t> tags;
  for (const auto& [tag, _] : active_) tags.push_back(tag);
  for (auto tag : tags)
    if (auto r = removeVLANLocked(tag); !r)
      log::def().warn("vlan: failed to remove VLAN on stop", {{"vlanId", tag}, {"error", r.error()}});
  log::def().info("vlan: stopped");
}

Result<db::VLAN> VLANService::CreateVLAN(db::VLAN vlan) {
  if (auto r = validate(vlan, 0); !r) return fail(r.error());
  // Drops any ID the caller supplied, so the insert is that of a new row.
  vlan.ID = 0;
  if (auto r = db::insert(db_, vlan); !r) return fail(Error::wrap("save VLAN", r.error()));
  if (vlan.Enabled) {
    std::unique_lock lock(mu_);
    // The result is not used: the row stays stored even if it could not be applied.
    applyVLANLocked(vlan);
  }
  log::def().info("vlan: created", {{"vlanId", vlan.VlanID}, {"name", vlan.Name}});
  return vlan;
}

Result<db::VLAN> VLANService::UpdateVLAN(std::int64_t id, db::VLAN vlan) {
  auto old = GetVLAN(id);
  if (!old) return fail(old.error());
  if (auto r = validate(vlan, id); !r) return fail(r.error());

  std::unique_lock lock(mu_);
  // Removal goes by the old tag, since every host name derives from it. When a VLAN changes from
  // tag 10 to 20, vlan10_zone and its companions must go before vlan20_zone is created. A disabled
  // VLAN is not in active_ and has nothing to remove.
  if (active_.contains(old->VlanID))
    if (auto r = removeVLANLocked(old->VlanID); !r)
      log::def().warn("vlan: remove old VLAN failed during update", {{"vlanId", old->VlanID}, {"error", r.error()}});
  vlan.ID = id;
  // The update writes the caller's struct, so the creation time is carried over from the stored
  // row.
  vlan.CreatedAt = old->CreatedAt;
  auto saved = db::update(db_, vlan);
  if (!saved) return fail(Error::wrap("update VLAN", saved.error()));
  if (*saved == 0) return fail("VLAN not found");  // deleted meanwhile
  if (vlan.Enabled) applyVLANLocked(vlan);
  lock.unlock();
  log::def().info("vlan: updated", {{"vlanId", vlan.VlanID}, {"name", vlan.Name}});
  return vlan;
}

Result<> VLANService::DeleteVLAN(std::int64_t id) {
  auto row = GetVLAN(id);
  if (!row) return fail(row.error());
  {
    // Held across both the host removal and the row deletion, so an update cannot apply the VLAN
    // again in between. An update waiting for the lock then finds no row to change and fails
    // before applying anything.
    std::unique_lock lock(mu_);
    if (active_.contains(row->VlanID))
      if (auto r = removeVLANLocked(row->VlanID); !r)
        log::def().warn("vlan: remove failed during delete", {{"vlanId", row->VlanID}, {"error", r.error()}});
    if (auto r = db::deleteByKey<db::VLAN>(db_, id); !r) return fail(Error::wrap("delete VLAN", r.error()));
  }
  log::def().info("vlan: deleted", {{"vlanId", row->VlanID}, {"name", row->Name}});
  return {};
}

Result<std::vector<db::VLAN>> VLANService::ListVLANs() {
  auto rows = db::findAll<db::VLAN>(db_, {.orderBy = "vlan_id asc"});
  if (!rows) return fail(Error::wrap("list VLANs", rows.error()));
  return std::move(*rows);
}

Result<db::VLAN> VLANService::GetVLAN(std::int64_t id) {
  auto row = db::findByKey<db::VLAN>(db_, id);
  if (!row) return fail(Error::wrap("load VLAN", row.error()));
  // The outer result tells whether the query worked, the inner one whether a row was found.
  if (!*row) return fail("VLAN not found");
  return std::move(**row);
}

// Searches active VLANs only and matches the row's subnet, which may be wider than the /24 set on
// the interface. validate keeps subnets from overlapping, so validated rows give at most one
// match. Returns a copy that stays usable once the lock is released.
std::optional<db::VLAN> VLANService::GetVLANForIP(const std::string& ip) {
  auto addr = parseIPv4(ip);
  if (!addr) return std::nullopt;
  std::shared_lock lock(mu_);
  for (const auto& [tag, a] : active_) {
    auto subnet = net::Ipv4Range::parseCidr(a.vlan.Subnet);
    if (subnet && subnet->contains(*addr)) return a.vlan;
  }
  return std::nullopt;
}

// Takes the VLAN tag, not the row ID, and returns null when that VLAN is not active. The service
// keeps ownership, so the caller must not delete the result.
traffic::BandwidthManager* VLANService::GetActiveBandwidth(std::int64_t vlanID) {
  std::shared_lock lock(mu_);
  auto it = active_.find(vlanID);
  return it == active_.end() ? nullptr : it->second.bwManager;
}

std::vector<std::string> VLANService::GetActiveVLANInterfaces() {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [tag, a] : active_) out.push_back(a.ifName);
  return out;
}

std::vector<db::VLAN> VLANService::GetActiveVLANs() {
  std::shared_lock lock(mu_);
  std::vector<db::VLAN> out;
  for (const auto& [tag, a] : active_) out.push_back(a.vlan);
  return out;
}

}  // namespace zz::subscribers
