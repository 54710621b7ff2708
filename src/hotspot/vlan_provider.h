#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/db/records.h"
#include "traffic/bandwidth.h"

namespace zz::hotspot {

// What the session manager needs from the VLAN service: which applied VLAN a client address
// belongs to, and that VLAN's own shaper.
class VLANProvider {
 public:
  virtual ~VLANProvider() = default;
  // The applied VLAN whose subnet contains ip, if any.
  virtual std::optional<db::VLAN> GetVLANForIP(const std::string& ip) = 0;
  // The shaper of the VLAN with this tag, or nullptr when it has none.
  virtual traffic::BandwidthManager* GetActiveBandwidth(std::int64_t vlanID) = 0;
};

}  // namespace zz::hotspot
