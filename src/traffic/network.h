#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "host/exec.h"

namespace zz::traffic {

struct LANStatus {
  std::string Interface;
  std::string IP;
  std::string MAC;
  std::string Status;  // "up" or "down"
};

struct WANStatus {
  std::string Interface;
  std::string IP;
  std::string Gateway;
  std::string DNS;
  std::string Type;
  bool PPPoEUp = false;
  std::int64_t VLAN = 0;
};

struct NetworkStatus {
  std::string Mode;
  LANStatus LAN;
  WANStatus WAN;
  std::int64_t ClientCount = 0;
  std::int64_t UniqueMACCount = 0;
  std::string SSID;
};

void to_json(nlohmann::ordered_json& j, const LANStatus& s);
void to_json(nlohmann::ordered_json& j, const WANStatus& s);
void to_json(nlohmann::ordered_json& j, const NetworkStatus& s);

// Host files the manager reads or runs.
struct NetworkPaths {
  std::string HostapdConf = "/etc/hostapd/hostapd.conf";
  // DHCP lease files, tried in this order.
  std::vector<std::string> LeaseFiles = {"/tmp/dhcp.leases", "/var/lib/misc/dnsmasq.leases", "/tmp/dnsmasq.leases"};
  std::string SetupScript = "/opt/zovadido/scripts/network-setup.sh";
};

// A single interface as the kernel lists it.
struct InterfaceInfo {
  bool exists = false;
  bool up = false;    // administrative UP flag
  std::string ip;     // first IPv4 address, dotted
  std::string mac;    // lower-case "aa:bb:...", empty when the interface has none
};
InterfaceInfo probeInterface(const std::string& name);

// Reports the gateway's network state from the host each time it is asked, and applies a saved
// network configuration through the installation's set-up script. Holds no state of its own
// besides the shared configuration record, so any number of callers may use it at once.
class NetworkManager {
 public:
  NetworkManager(Config& cfg, host::CommandRunner& runner = host::systemRunner(), NetworkPaths paths = {});

  // Every probe that fails degrades to an empty or zero value.
  NetworkStatus GetStatus();
  // DHCP leases in bridge mode, associated wireless stations otherwise.
  Result<std::int64_t> GetConnectedClients();
  // Runs the set-up script without a time limit; the caller has saved the configuration
  // file before. The error carries the script's output, both streams as written.
  Result<> ApplyNetworkConfig();

 private:
  struct Snapshot;
  Snapshot snapshot();
  Result<std::int64_t> connectedClients(const std::string& mode, const std::string& lan);
  std::int64_t uniqueMACCount(const std::string& lan);
  std::string ssid(const std::string& mode, const std::string& configured);

  Config& cfg_;
  host::CommandRunner& runner_;
  NetworkPaths paths_;
};

}  // namespace zz::traffic
