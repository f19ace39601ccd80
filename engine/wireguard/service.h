#pragma once
// Entry points of the WireGuard tunnel service that the process entry needs.

#include <string>

#include "base/result.h"

namespace quillon::wireguard {

// Re-adopts a tunnel service that an earlier engine process left running. Failure ends the
// engine before it reads any request.
Status restoreWireGuard();

// The process runs as the tunnel service itself; returns the exit code.
int runWireGuardService(const std::string& configurationPath);

}  // namespace quillon::wireguard
