#pragma once

// Fixed locations of an installed gateway. Services take the paths they use as constructor
// parameters defaulting to these, so unit tests can point them elsewhere.
namespace zz::paths {
inline constexpr const char* kConfigFile = "/opt/zovadido/config/zovadido.json";
inline constexpr const char* kDataDir = "/opt/zovadido/data";
inline constexpr const char* kBaseDir = "/opt/zovadido";
inline constexpr const char* kInstallDir = "/opt/zovadido";
inline constexpr const char* kDatabaseFile = "zovadido.db";
// Hotspot sessions saved at shutdown; always here, wherever the database lives.
inline constexpr const char* kPersistedSessionsFile = "/opt/zovadido/data/persisted_sessions.json";

inline constexpr const char* kDeviceTreeModel = "/proc/device-tree/model";
inline constexpr const char* kGPIOClassDir = "/sys/class/gpio";
inline constexpr const char* kOpenWrtRelease = "/etc/openwrt_release";

// Remote access: the WireGuard key pair and this gateway's identity towards the cloud.
inline constexpr const char* kWireGuardDir = "/etc/wireguard";
inline constexpr const char* kMachineIDFile = "/etc/zovadido/machine-id";
inline constexpr const char* kSystemMachineIDFile = "/etc/machine-id";
}  // namespace zz::paths
