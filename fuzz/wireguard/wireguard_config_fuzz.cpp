// Any text: the check never crashes, fails only with its one text, and a text it accepts reads
// into settings that hold to the limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wireguard/wireguard_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon::wireguard;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = readWireGuard(text);
  if (!settings) {
    if (settings.error().text() != kInvalidConfiguration) std::abort();
    return 0;
  }
  if (settings->Peers.empty() || settings->Peers.size() > kMaxPeers || settings->Addresses.empty()) std::abort();
  if (settings->MTU < 576 || settings->MTU > 9000) std::abort();
  for (const auto& peer : settings->Peers)
    if (peer.EndpointHost.empty() || peer.EndpointPort == 0 || peer.Allowed.empty()) std::abort();
  return 0;
}
