/*
 * Resolves a device name to its kernel interface index.
 */
#include "killswitch/device_lookup_linux.h"

#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quillon::killswitch {

Result<std::uint32_t> LinuxDeviceLookup::deviceIndex(std::string_view name) {
  // IF_NAMESIZE includes the terminating null: with 16, names may have 1 to 15 characters.
  if (name.empty() || name.size() >= IF_NAMESIZE) return Error("invalid device name");
  const std::string text(name);
  const unsigned index = ::if_nametoindex(text.c_str());
  if (index == 0) return Error(std::strerror(errno));
  return static_cast<std::uint32_t>(index);
}

}  // namespace quillon::killswitch
