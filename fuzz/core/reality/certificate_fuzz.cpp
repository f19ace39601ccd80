// The server's leaf certificate is the first thing a REALITY client reads from a server it
// does not trust yet: any bytes are either no Ed25519 certificate or one whose signature lies within them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/security/reality/certificate_fields.h"

using namespace quillon::core::reality;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const unsigned char> der(data, size);
  auto leaf = ed25519LeafOf(der);
  if (leaf && leaf->signature.size() > size) std::abort();
  return 0;
}
