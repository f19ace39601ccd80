#pragma once
// The kill switch as the rest of the engine sees it. Every operation runs under the guard's
// own lock, which nests inside the engine lock and the WireGuard session lock.

#include "base/result.h"

namespace quillon::killswitch {

class Guard {
 public:
  virtual ~Guard() = default;
  // true: install the blocking rules, or drop the permits of the previous tunnel device when
  // they are installed already; false: remove everything (no error when nothing is installed).
  virtual Status platformGuard(bool enable) = 0;
  // Permits the freshly started tunnel device while the rules are installed.
  virtual Status platformAfterStart() = 0;
  // Keeps packets from the tunnel device's own addresses off every other device, kill switch or
  // not, until the process ends. Installs once; later calls only confirm.
  virtual Status protectTunnelAddresses() = 0;
  // Whether the rules are installed now. Brief: never waits for anything but the guard lock.
  virtual bool installed() = 0;
};

}  // namespace quillon::killswitch
