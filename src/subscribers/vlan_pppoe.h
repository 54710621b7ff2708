#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace zz::subscribers {

// What the VLAN service needs from the PPPoE service: a PPPoE server of a VLAN's own, on
// its interface with its pool.
class VLANPPPoE {
 public:
  virtual ~VLANPPPoE() = default;
  virtual Result<> StartVLANInstance(std::int64_t vlanID, const std::string& iface, const std::string& localIP,
                                     const std::string& poolStart, const std::string& poolEnd) = 0;
  // Nothing when the tag has no server.
  virtual void StopVLANInstance(std::int64_t vlanID) = 0;
};

}  // namespace zz::subscribers
