#pragma once
// The kill switch built on our filtering layer: one session with one sublayer while it is on,
// the base rules in every layer, and the permits of the current tunnel device.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "killswitch/device_lookup.h"
#include "killswitch/filter.h"
#include "killswitch/guard.h"

namespace quillon::killswitch {

class FilterGuard final : public Guard {
 public:
  // engineMark: the firewall mark the engine's own sockets carry.
  FilterGuard(std::unique_ptr<Filter> filter, std::unique_ptr<DeviceLookup> devices,
              std::uint32_t engineMark);
  ~FilterGuard() override;

  Status platformGuard(bool enable) override;
  Status platformAfterStart() override;

  // Whether the blocking rules are in force right now.
  bool installed() override;

 private:
  Status removeLocked();
  Status dropAdapterPermitsLocked();
  Status installLocked();

  const std::unique_ptr<Filter> filter_;
  const std::unique_ptr<DeviceLookup> devices_;
  const std::uint32_t engineMark_;

  std::mutex lock_;  // held for each whole operation; guards everything below
  std::unique_ptr<FilterSession> session_;
  SublayerKey sublayer_;
  std::vector<RuleKey> adapterPermits_;  // in the order added
};

}  // namespace quillon::killswitch
