#include "web/handlers/settings_ops.h"

#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/db/orm.h"
#include "core/db/records.h"
#include "core/db/settings.h"
#include "core/log.h"
#include "core/text.h"
#include "traffic/bandwidth.h"
#include "traffic/firewall.h"
#include "traffic/network.h"
#include "web/validate.h"

namespace zz::web {
namespace {

using ojson = nlohmann::ordered_json;

// Both GetSettings and UpdateSettings test against this list, so a further login secret kept in
// the settings table must be added here to be hidden from the listing and shielded from updates.
constexpr std::array<std::string_view, 4> kProtectedKeys = {"admin_password_hash", "first_boot_complete",
                                                            "password_reset_token", "password_reset_expires"};

// The checks of an applied network configuration, in their order; "" when it may be applied.
std::string networkProblem(const NetworkConfig& n) {
  // The first failing check returns its message, so the client learns of one problem at a time.
  if (auto r = validateInterface("WAN interface", n.WAN.Interface); !r) return r.error().message();
  if (auto r = validateInterface("LAN interface", n.LAN.Interface); !r) return r.error().message();
  if (auto r = validateIP("LAN IP", n.LAN.IP); !r) return r.error().message();
  if (auto r = validateIP("DHCP start", n.LAN.DHCPStart); !r) return r.error().message();
  if (auto r = validateIP("DHCP end", n.LAN.DHCPEnd); !r) return r.error().message();
  const std::string& type = n.WAN.Type;
  if (!type.empty() && type != "dhcp" && type != "static" && type != "pppoe")
    return "invalid WAN type: must be dhcp, static, or pppoe";
  // Only these two types demand further fields; an empty type or "dhcp" skips both blocks. With
  // type "static", a WAN IP and an empty gateway, the presence test answers before validateIP is
  // reached.
  if (type == "pppoe") {
    if (n.WAN.PPPoEUser.empty()) return "PPPoE WAN requires a username";
    if (n.WAN.PPPoEPass.empty()) return "PPPoE WAN requires a password";
  }
  if (type == "static") {
    if (n.WAN.IP.empty() || n.WAN.Gateway.empty()) return "static WAN requires IP and gateway";
    if (auto r = validateIP("WAN IP", n.WAN.IP); !r) return r.error().message();
    if (auto r = validateIP("WAN gateway", n.WAN.Gateway); !r) return r.error().message();
  }
  // Both ends are accepted: 0 and 4094 pass, -1 and 4095 are refused.
  if (n.WAN.VLAN < 0 || n.WAN.VLAN > 4094) return "VLAN must be 0-4094";
  if (auto r = validateSSID(n.Hotspot.SSID); !r) return r.error().message();
  return "";
}

}  // namespace

void SettingsHandler::GetNetwork(Request&, Response& res) {
  if (!network_) return writeError(res, 500, "failed to get network status");
  // Asked for before the configuration lock is taken, so a slow status query does not hold up
  // writers of the configuration.
  const auto status = network_->GetStatus();
  ojson config;
  {
    std::shared_lock lock(cfg_.mutex());
    config = NetworkJSON(cfg_.Network);
  }
  ojson st = status;
  writeJSON(res, 200, ojson{{"config", config}, {"status", st}});
}

void SettingsHandler::ApplyNetwork(Request& req, Response& res) {
  // With exceptions switched off, malformed text gives a discarded value instead of a throw, and
  // the next line turns it into a 400.
  auto body = ojson::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return writeError(res, 400, "invalid request body");
  // Only the four known sections are passed on to the decoder; other keys in the body have no
  // effect.
  ojson sections = ojson::object();
  for (const char* key : {"mode", "wan", "lan", "hotspot"})
    if (body.contains(key)) sections[key] = body[key];
  auto wanted = DecodeNetwork(sections);
  if (!wanted) return writeError(res, 400, "invalid request body");
  if (auto problem = networkProblem(*wanted); !problem.empty()) return writeError(res, 400, problem);

  {
    std::unique_lock lock(cfg_.mutex());
    auto& n = cfg_.Network;
    // Assigned member by member so that the rest of cfg_.Network, such as AntiHotspot, keeps its
    // value. Each of the four is replaced whole: a section absent from the body takes whatever
    // DecodeNetwork gave it.
    n.Mode = wanted->Mode;
    n.WAN = wanted->WAN;
    n.LAN = wanted->LAN;
    n.Hotspot = wanted->Hotspot;
    if (auto r = cfg_.SaveLocked(); !r) {
      lock.unlock();
      log::def().error("admin: failed to save network config", {{"error", r.error()}});
      return writeError(res, 500, "failed to save config");
    }
  }
  // Reached only after the save succeeded and the lock's block has ended. Without a network
  // manager the saved configuration alone counts as success.
  if (network_) {
    if (auto r = network_->ApplyNetworkConfig(); !r) {
      log::def().error("admin: failed to apply network config", {{"error", r.error()}});
      return writeError(res, 500, "failed to apply network config");
    }
  }
  log::def().info("admin: network config applied", {{"mode", wanted->Mode}});
  writeSuccess(res);
}

void SettingsHandler::GetSettings(Request&, Response& res) {
  ojson out;
  {
    std::shared_lock lock(cfg_.mutex());
    out["portal_name"] = cfg_.Portal.Title;
    out["ssid"] = cfg_.Network.Hotspot.SSID;
    out["global_down_kbps"] = cfg_.Bandwidth.GlobalDownKbps;
    out["global_up_kbps"] = cfg_.Bandwidth.GlobalUpKbps;
    out["default_user_down_kbps"] = cfg_.Bandwidth.DefaultDownKbps;
    out["default_user_up_kbps"] = cfg_.Bandwidth.DefaultUpKbps;
    out["billing_mode"] = cfg_.Portal.BillingMode;
    out["portal_announcement"] = cfg_.Portal.Announcement;
    out["portal_redirect_url"] = cfg_.Portal.RedirectURL;
    // An AntiHotspot that was never set is reported as true.
    out["anti_hotspot"] = cfg_.Network.AntiHotspot.value_or(true);
  }
  auto rows = db::findAll<db::Settings>(db_);
  if (!rows) {
    log::def().error("admin: failed to list settings", {{"error", rows.error()}});
    return writeError(res, 500, "failed to list settings");
  }
  for (const auto& row : *rows) {
    // Secrets of the login never leave the gateway.
    if (std::find(kProtectedKeys.begin(), kProtectedKeys.end(), row.Key) != kProtectedKeys.end()) continue;
    // A row whose key was already filled from Config replaces that value, so a stored "ssid" row
    // wins over the hotspot's SSID above.
    out[row.Key] = row.Value;
  }
  writeJSON(res, 200, out);
}

void SettingsHandler::UpdateSettings(Request& req, Response& res) {
  auto body = ojson::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return writeError(res, 400, "invalid request body");
  std::vector<std::pair<std::string, std::string>> values;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!it.value().is_string()) return writeError(res, 400, "invalid request body");
    if (std::find(kProtectedKeys.begin(), kProtectedKeys.end(), it.key()) != kProtectedKeys.end()) continue;
    values.emplace_back(it.key(), it.value().get<std::string>());
  }

  {
    std::unique_lock lock(cfg_.mutex());
    bool changed = false;
    std::optional<bool> antiHotspot;
    for (const auto& [key, value] : values) {
      auto asInt = [&](std::int64_t& field) {
        if (auto v = text::parseInt(value)) {
          field = *v;
          changed = true;
        }
      };
      if (key == "ssid") {
        cfg_.Network.Hotspot.SSID = value;
        changed = true;
      } else if (key == "portal_name") {
        cfg_.Portal.Title = value;
        changed = true;
      } else if (key == "anti_hotspot") {
        antiHotspot = value == "true" || value == "1";
        cfg_.Network.AntiHotspot = *antiHotspot;
        changed = true;
      } else if (key == "billing_mode") {
        if (value == "time" || value == "data") {
          cfg_.Portal.BillingMode = value;
          changed = true;
        }
      } else if (key == "wifi_channel") {
        asInt(cfg_.Network.Hotspot.Channel);
      } else if (key == "global_up_kbps") {
        asInt(cfg_.Bandwidth.GlobalUpKbps);
      } else if (key == "global_down_kbps") {
        asInt(cfg_.Bandwidth.GlobalDownKbps);
      } else if (key == "default_user_up_kbps") {
        asInt(cfg_.Bandwidth.DefaultUpKbps);
      } else if (key == "default_user_down_kbps") {
        asInt(cfg_.Bandwidth.DefaultDownKbps);
      } else if (key == "portal_announcement") {
        cfg_.Portal.Announcement = value;
        changed = true;
      } else if (key == "portal_redirect_url") {
        cfg_.Portal.RedirectURL = value;
        changed = true;
      }
    }
    if (changed) {
      // Nothing is applied that the file does not hold: a failed save leaves the record, the
      // firewall and the shaper as they were.
      if (auto r = cfg_.SaveLocked(); !r) {
        lock.unlock();
        log::def().error("admin: failed to save config", {{"error", r.error()}});
        return writeError(res, 500, "failed to save config");
      }
      if (antiHotspot && firewall_)
        if (auto r = firewall_->ApplyAntiHotspot(*antiHotspot); !r)
          log::def().warn("admin: anti-hotspot toggle", {{"enabled", *antiHotspot}, {"error", r.error()}});
      const auto& bw = cfg_.Bandwidth;
      if (shaper_) shaper_->UpdateDefaults(bw.GlobalDownKbps, bw.GlobalUpKbps, bw.DefaultDownKbps, bw.DefaultUpKbps);
    }
  }

  for (const auto& [key, value] : values) {
    if (auto r = db::SetSetting(db_, key, value, "general"); !r) {
      log::def().error("admin: failed to update setting", {{"key", key}, {"error", r.error()}});
      return writeError(res, 500, "failed to update setting: " + key);
    }
  }
  log::def().info("admin: settings updated", {{"count", values.size()}});
  writeSuccess(res);
}

}  // namespace zz::web
