#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace zz {

// Sections of the configuration file, in file order. Field names follow the file's keys.

struct MachineConfig {
  std::string Name;
  std::string Location;
  std::string Timezone;
  bool DevMode = false;
  std::optional<bool> SSHEnabled;  // absent = enabled
  // The platform owner's key for /api/platform; empty = every platform request is refused.
  std::string PlatformKey;

  friend bool operator==(const MachineConfig&, const MachineConfig&) = default;
};

struct WANConfig {
  std::string Interface;
  std::string Type;
  std::string IP;
  std::string Netmask;
  std::string Gateway;
  std::string DNS;
  std::string PPPoEUser;
  std::string PPPoEPass;
  std::int64_t VLAN = 0;

  friend bool operator==(const WANConfig&, const WANConfig&) = default;
};

struct LANConfig {
  std::string Interface;
  std::string IP;
  std::string Netmask;
  std::string DHCPStart;
  std::string DHCPEnd;

  friend bool operator==(const LANConfig&, const LANConfig&) = default;
};

struct HotspotConfig {
  std::string SSID;
  std::string Password;
  std::int64_t Channel = 0;
  bool Hidden = false;

  friend bool operator==(const HotspotConfig&, const HotspotConfig&) = default;
};

struct NetworkConfig {
  std::string Mode;
  WANConfig WAN;
  LANConfig LAN;
  HotspotConfig Hotspot;
  std::optional<bool> AntiHotspot;  // absent = enabled

  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

struct BandwidthConfig {
  std::int64_t GlobalDownKbps = 0;
  std::int64_t GlobalUpKbps = 0;
  std::int64_t DefaultUpKbps = 0;
  std::int64_t DefaultDownKbps = 0;

  friend bool operator==(const BandwidthConfig&, const BandwidthConfig&) = default;
};

struct CoinslotConfig {
  std::int64_t GPIOPin = 0;
  std::int64_t RelayPin = 0;
  double PulseValue = 0;
  std::int64_t DebounceMs = 0;
  std::int64_t TimeoutSecs = 0;
  bool ESP32Enabled = false;
  std::string ESP32Token;

  friend bool operator==(const CoinslotConfig&, const CoinslotConfig&) = default;
};

struct ThemeConfig {
  std::string Template;
  std::string Accent;
  std::string AccentHover;
  std::string Background;
  std::string BackgroundCard;
  std::string Text;
  std::string TextMuted;
  std::string TextHeading;
  std::string Border;
  std::string CoinScreenTitle;
  std::string CoinScreenSub;
  std::string BackgroundImage;
  std::string HoldMusic;

  friend bool operator==(const ThemeConfig&, const ThemeConfig&) = default;
};

struct PortalConfig {
  std::string Title;
  std::string Background;
  std::string Logo;
  bool ShowRates = false;
  bool ShowVoucher = false;
  bool ShowDataRates = false;
  std::string BillingMode;
  std::string Announcement;
  std::string RedirectURL;
  ThemeConfig Theme;

  friend bool operator==(const PortalConfig&, const PortalConfig&) = default;
};

struct AdminConfig {
  std::string Username;
  std::string Password;
  std::string Secret;
  // Addresses or blocks (IPv4 or IPv6) on the WAN side that may reach the admin API and SSH;
  // empty = none. Checked when the file is loaded.
  std::vector<std::string> AllowFrom;

  friend bool operator==(const AdminConfig&, const AdminConfig&) = default;
};

struct CloudConfig {
  std::string SupabaseURL;
  std::string SupabaseAnonKey;
  std::string MachineUUID;
  // Identifies the owner's account at the cloud together with MachineUUID (password recovery).
  std::string AccountKey;

  friend bool operator==(const CloudConfig&, const CloudConfig&) = default;
};

struct RemoteAccessConfig {
  bool Enabled = false;
  std::string ServerEndpoint;
  std::string ServerPublicKey;
  std::string AssignedIP;

  friend bool operator==(const RemoteAccessConfig&, const RemoteAccessConfig&) = default;
};

struct MarketSpeedConfig {
  bool Enabled = false;
  std::int64_t TimeoutSeconds = 0;
  std::int64_t PollIntervalSecs = 0;
  std::vector<std::string> SpeedTestServers;

  friend bool operator==(const MarketSpeedConfig&, const MarketSpeedConfig&) = default;
};

struct PPPoEConfig {
  bool Enabled = false;
  std::string Interface;
  std::string ACName;
  std::string ServiceName;
  std::string IPPoolStart;
  std::string IPPoolEnd;
  std::string LocalIP;
  std::string DNS;
  MarketSpeedConfig MarketSpeed;

  friend bool operator==(const PPPoEConfig&, const PPPoEConfig&) = default;
};

struct RADIUSConfig {
  bool Enabled = false;
  std::string SharedSecret;
  std::int64_t AuthPort = 0;
  std::int64_t AcctPort = 0;
  std::int64_t CoAPort = 0;

  friend bool operator==(const RADIUSConfig&, const RADIUSConfig&) = default;
};

struct SNMPConfig {
  bool Enabled = false;
  std::string Community;
  std::int64_t Port = 0;
  // Sources the agent answers besides the gateway's own side (loopback, LAN, VLANs, tunnel);
  // they also pass the input policy on the WAN side. Checked when the file is loaded.
  std::vector<std::string> AllowFrom;

  friend bool operator==(const SNMPConfig&, const SNMPConfig&) = default;
};

// The Prometheus scrape endpoint; an empty token leaves it off.
struct MetricsConfig {
  std::string Token;

  friend bool operator==(const MetricsConfig&, const MetricsConfig&) = default;
};

// Where updates come from: an http(s) base address (scheme and host); empty: the built-in one.
struct UpdateConfig {
  std::string ServerURL;

  friend bool operator==(const UpdateConfig&, const UpdateConfig&) = default;
};

struct PortPriorityConfig {
  bool Enabled = false;
  std::vector<std::string> GamePorts;

  friend bool operator==(const PortPriorityConfig&, const PortPriorityConfig&) = default;
};

struct ELoadingConfig {
  bool Enabled = false;
  std::string ECPayMerchantID;
  std::string ECPayAPIKey;
  std::string ECPayAPISecret;
  std::string ECPayBaseURL;

  friend bool operator==(const ELoadingConfig&, const ELoadingConfig&) = default;
};

struct SpinWheelConfig {
  bool Enabled = false;
  std::int64_t DailySpins = 0;
  std::int64_t PointsPerSpin = 0;

  friend bool operator==(const SpinWheelConfig&, const SpinWheelConfig&) = default;
};

// The theme with every colour that is empty or not a CSS colour (IsCSSColor) set to its default.
// Loading does the same (and logs what it replaced).
ThemeConfig SafeTheme(ThemeConfig theme);
// The theme as the pages receive it: the configuration file's keys, colours as SafeTheme gives
// them, so whatever the record holds never leaves the <style> block it is placed in.
nlohmann::ordered_json ThemeJSON(const ThemeConfig& theme);

// The network section in its file form.
nlohmann::ordered_json NetworkJSON(const NetworkConfig& network);
// A network section from its file form, type-checked the way the file is ("wan.vlan: cannot
// decode string as integer"); keys left out stay empty or zero.
Result<NetworkConfig> DecodeNetwork(const nlohmann::ordered_json& j);

// The sections of the record.
struct ConfigSections {
  MachineConfig Machine;
  NetworkConfig Network;
  BandwidthConfig Bandwidth;
  CoinslotConfig Coinslot;
  PortalConfig Portal;
  AdminConfig Admin;
  CloudConfig Cloud;
  RemoteAccessConfig RemoteAccess;
  PPPoEConfig PPPoE;
  RADIUSConfig RADIUS;
  SNMPConfig SNMP;
  PortPriorityConfig PortPriority;
  ELoadingConfig ELoading;
  SpinWheelConfig SpinWheel;
  MetricsConfig Metrics;
  UpdateConfig Update;
};

class Config;

// The record's reader/writer lock. Taking it for writing notes the record as it stands, so that
// a save that fails while it is held can put the record back (Config::SaveLocked).
class ConfigLock {
 public:
  explicit ConfigLock(Config& owner) : owner_(owner) {}
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
  Config& owner_;
};

// The process-wide configuration record. Writers hold the write lock (Lock) across their change
// and SaveLocked; multi-field readers hold the read lock (RLock). The lock is not re-entrant.
class Config : public ConfigSections {
 public:
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  ConfigLock& mutex() { return mu_; }

  // Writes the whole record to the file it was loaded from (atomically, via path + ".tmp").
  // When the file cannot be written, the record goes back to what it was when the caller took
  // the write lock (or to its last successful save under that lock): a change that is not in
  // the file is not kept in memory either.
  Result<> Save();        // takes the write lock
  Result<> SaveLocked();  // caller holds the write lock

  bool IsSSHEnabled();
  bool IsAntiHotspotEnabled();
  // Sets machine.sshEnabled and saves; a failed save leaves the value as it was.
  Result<> SetSSHEnabled(bool enabled);

  const std::string& path() const { return path_; }

  // Reads, decodes and defaults the file into a new record (no process-wide state).
  static Result<std::unique_ptr<Config>> loadFile(const std::string& path);

 private:
  friend class ConfigLock;

  ConfigLock mu_{*this};
  std::optional<ConfigSections> beforeChange_;  // while the write lock is held
  std::string path_;
};

// The process-wide record: the first successful call loads it; later calls return the same
// record whatever path they are given. A failed call leaves nothing behind.
Result<Config*> Load(const std::string& path);

namespace detail {
// Forgets the process-wide record (tests only).
void resetLoadedConfig();
}  // namespace detail

}  // namespace zz
