#pragma once
// Finding a network device by name; the index it returns is what interface conditions match.

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace quillon::killswitch {

class DeviceLookup {
 public:
  virtual ~DeviceLookup() = default;
  virtual Result<std::uint32_t> deviceIndex(std::string_view name) = 0;
};

}  // namespace quillon::killswitch
