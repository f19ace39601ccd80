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
#include "killswitch/guard_rules.h"

namespace quillon::killswitch {

class FilterGuard final : public Guard {
 public:
  // engineMark: the firewall mark the engine's own sockets carry. addressFilter: where the
  // tunnel-address rules go (a filter of their own: they outlive every kill switch session);
  // without it, protectTunnelAddresses() fails.
  FilterGuard(std::unique_ptr<Filter> filter, std::unique_ptr<DeviceLookup> devices,
              std::uint32_t engineMark, std::unique_ptr<Filter> addressFilter = nullptr,
              TunnelAddresses addresses = {});
  ~FilterGuard() override;

  Status platformGuard(bool enable) override;
  Status platformAfterStart() override;
  Status protectTunnelAddresses() override;

  // Whether the blocking rules are in force right now.
  bool installed() override;

 private:
  Status removeLocked();
  Status dropAdapterPermitsLocked();
  Status installLocked();

  const std::unique_ptr<Filter> filter_;
  const std::unique_ptr<DeviceLookup> devices_;
  const std::uint32_t engineMark_;
  const std::unique_ptr<Filter> addressFilter_;
  const TunnelAddresses addresses_;

  std::mutex lock_;  // held for each whole operation; guards everything below
  std::unique_ptr<FilterSession> session_;
  SublayerKey sublayer_;
  std::vector<RuleKey> adapterPermits_;  // in the order added
  std::unique_ptr<FilterSession> addressSession_;
};

}  // namespace quillon::killswitch
