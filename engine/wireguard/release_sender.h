#pragma once
// The release receipt's sender in the engine: the control relay with its context.

#include "control/control_host.h"
#include "wireguard/binding.h"

namespace quillon::wireguard {

wireGuardReleaseSender controlReleaseSender(control::ControlHost& host);

}  // namespace quillon::wireguard
