#pragma once

#include "killswitch/device_lookup.h"

namespace quillon::killswitch {

// Looks names up in the network namespace of the calling thread.
class LinuxDeviceLookup final : public DeviceLookup {
 public:
  Result<std::uint32_t> deviceIndex(std::string_view name) override;
};

}  // namespace quillon::killswitch
