#pragma once
// A guard for builds and tests without a filtering backend: it can never install rules, so
// removing them always succeeds and installing them fails plainly instead of pretending.

#include "killswitch/guard.h"

namespace quillon::killswitch {

class AbsentGuard final : public Guard {
 public:
  Status platformGuard(bool enable) override {
    if (enable) return Error("kill switch not available");
    return okStatus();
  }
  Status platformAfterStart() override { return okStatus(); }
  Status protectTunnelAddresses() override { return Error("tunnel address guard not available"); }
  bool installed() override { return false; }
};

}  // namespace quillon::killswitch
