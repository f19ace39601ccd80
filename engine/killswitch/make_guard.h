#pragma once
// The engine's kill switch on this platform. Create one per process and keep it for the life
// of the process: the filter it holds is what keeps its rules alive.

#include <memory>

#include "killswitch/guard.h"

namespace quillon::killswitch {

std::unique_ptr<Guard> makeGuard();

}  // namespace quillon::killswitch
