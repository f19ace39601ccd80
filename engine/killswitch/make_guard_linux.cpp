#include <cstdlib>
#include <memory>

#include "killswitch/device_lookup_linux.h"
#include "killswitch/filter_guard.h"
#include "killswitch/filter_linux.h"
#include "killswitch/make_guard.h"
#include "killswitch/guard_rules.h"
#include "net/socket_mark.h"
#include "net/tunnel_addresses.h"

namespace quillon::killswitch {

// The table of the tunnel-address rules, beside the kill switch's own.
constexpr const char* kAddressTable = "quillon_addresses";

std::unique_ptr<Guard> makeGuard() {
  auto addresses =
      tunnelAddresses(net::kTunnelAddressV4, net::kTunnelPrefixV4, net::kTunnelAddressV6, net::kTunnelPrefixV6);
  // The addresses are fixed in this program; a malformed one is a fault of the build.
  if (!addresses) std::abort();
  return std::make_unique<FilterGuard>(std::make_unique<NftFilter>(), std::make_unique<LinuxDeviceLookup>(),
                                       net::kEngineMark, std::make_unique<NftFilter>(kAddressTable), *addresses);
}

}  // namespace quillon::killswitch
