#pragma once
// The process as the WireGuard tunnel service ("quillon-vpn --wireguard-service PATH").

#include <string>

namespace quillon::wireguard {

// Runs the tunnel until it is asked to stop; returns the exit code (0: stopped as asked).
int runWireGuardService(const std::string& configurationPath);

}  // namespace quillon::wireguard
