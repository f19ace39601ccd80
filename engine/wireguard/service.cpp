#include "wireguard/service.h"

namespace quillon::wireguard {

// This build has no WireGuard service manager yet, so there is never a service to re-adopt
// and the service mode cannot run.
Status restoreWireGuard() { return okStatus(); }

int runWireGuardService(const std::string&) { return 1; }

}  // namespace quillon::wireguard
