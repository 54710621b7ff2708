#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/address.h"
#include "core/error.h"
#include "traffic/local_networks.h"

namespace zz::remote {

// The remote-access network: every tunnel address lies in it, with its prefix.
inline constexpr const char* kTunnelNetwork = "10.8.0.0/24";

// A tunnel assignment as the cloud hands it out, checked before anything is saved or run:
// values that reach `ip` and `wg` argument vectors and the configuration file.
struct TunnelAssignment {
  std::string address;    // as given: "10.8.0.7" or "10.8.0.7/24", a host of the tunnel network
  std::string endpoint;   // host:port
  std::string serverKey;  // base64 of 32 bytes

  // The address with its prefix for `ip addr add`: a plain address gets /24.
  std::string interfaceAddress() const;

  // Errors: `invalid tunnel address "<x>"`, `invalid server endpoint "<x>"`,
  // `invalid server public key "<x>"`.
  static Result<TunnelAssignment> parse(std::string_view address, std::string_view endpoint,
                                        std::string_view serverKey);

  // The tunnel network is routed into the tunnel: it must cover none of the gateway's own
  // networks. Error: `invalid tunnel address "<x>": 10.8.0.0/24 overlaps the LAN (10.8.0.1/16)`.
  Result<> checkClearOf(const std::vector<traffic::LocalNetwork>& inUse) const;
};

// Whether text is a WireGuard key: base64 (with padding) of exactly 32 bytes.
bool IsWireGuardKey(std::string_view text);
// Whether text is host:port with a DNS name, IPv4 address or [IPv6] address and a port 1-65535.
bool IsHostPort(std::string_view text);

}  // namespace zz::remote
