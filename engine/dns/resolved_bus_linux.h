#pragma once
// systemd-resolved's D-Bus API through sd-bus, on the system bus. Without a system bus (a
// container, a network lab) resolved does not run, as far as the DNS layer is concerned.

#include <memory>

#include "dns/resolved_bus.h"

namespace quillon::dns {

std::unique_ptr<ResolvedBus> systemResolvedBus();

}  // namespace quillon::dns
