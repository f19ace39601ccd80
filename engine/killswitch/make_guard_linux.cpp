#include <memory>

#include "killswitch/device_lookup_linux.h"
#include "killswitch/filter_guard.h"
#include "killswitch/filter_linux.h"
#include "killswitch/make_guard.h"
#include "net/socket_mark.h"

namespace quillon::killswitch {

std::unique_ptr<Guard> makeGuard() {
  return std::make_unique<FilterGuard>(std::make_unique<NftFilter>(),
                                       std::make_unique<LinuxDeviceLookup>(), net::kEngineMark);
}

}  // namespace quillon::killswitch
