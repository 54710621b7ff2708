#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
};

struct LANConfig {
  std::string Interface;
  std::string IP;
  std::string Netmask;
  std::string DHCPStart;
  std::string DHCPEnd;
};

struct HotspotConfig {
  std::string SSID;
  std::string Password;
  std::int64_t Channel = 0;
  bool Hidden = false;
};

struct NetworkConfig {
  std::string Mode;
  WANConfig WAN;
  LANConfig LAN;
  HotspotConfig Hotspot;
  std::optional<bool> AntiHotspot;  // absent = enabled
};

struct BandwidthConfig {
  std::int64_t GlobalDownKbps = 0;
  std::int64_t GlobalUpKbps = 0;
  std::int64_t DefaultUpKbps = 0;
  std::int64_t DefaultDownKbps = 0;
};

struct CoinslotConfig {
  std::int64_t GPIOPin = 0;
  std::int64_t RelayPin = 0;
  double PulseValue = 0;
  std::int64_t DebounceMs = 0;
  std::int64_t TimeoutSecs = 0;
  bool ESP32Enabled = false;
  std::string ESP32Token;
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
};

struct AdminConfig {
  std::string Username;
  std::string Password;
  std::string Secret;
};

struct CloudConfig {
  std::string SupabaseURL;
  std::string SupabaseAnonKey;
  std::string MachineUUID;
};

struct RemoteAccessConfig {
  bool Enabled = false;
  std::string ServerEndpoint;
  std::string ServerPublicKey;
  std::string AssignedIP;
};

struct MarketSpeedConfig {
  bool Enabled = false;
  std::int64_t TimeoutSeconds = 0;
  std::int64_t PollIntervalSecs = 0;
  std::vector<std::string> SpeedTestServers;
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
};

struct RADIUSConfig {
  bool Enabled = false;
  std::string SharedSecret;
  std::int64_t AuthPort = 0;
  std::int64_t AcctPort = 0;
  std::int64_t CoAPort = 0;
};

struct SNMPConfig {
  bool Enabled = false;
  std::string Community;
  std::int64_t Port = 0;
};

struct PortPriorityConfig {
  bool Enabled = false;
  std::vector<std::string> GamePorts;
};

struct ELoadingConfig {
  bool Enabled = false;
  std::string ECPayMerchantID;
  std::string ECPayAPIKey;
  std::string ECPayAPISecret;
  std::string ECPayBaseURL;
};

struct SpinWheelConfig {
  bool Enabled = false;
  std::int64_t DailySpins = 0;
  std::int64_t PointsPerSpin = 0;
};

// The process-wide configuration record. Writers hold the write lock (Lock) across their change
// and SaveLocked; multi-field readers hold the read lock (RLock). The lock is not re-entrant.
class Config {
 public:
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

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  std::shared_mutex& mutex() { return mu_; }

  // Writes the whole record to the file it was loaded from (atomically, via path + ".tmp").
  Result<> Save();        // takes the write lock
  Result<> SaveLocked();  // caller holds the write lock

  bool IsSSHEnabled();
  bool IsAntiHotspotEnabled();
  // Sets machine.sshEnabled and saves; the in-memory value stays even when the save fails.
  Result<> SetSSHEnabled(bool enabled);

  const std::string& path() const { return path_; }

  // Reads, decodes and defaults the file into a new record (no process-wide state).
  static Result<std::unique_ptr<Config>> loadFile(const std::string& path);

 private:
  std::shared_mutex mu_;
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
