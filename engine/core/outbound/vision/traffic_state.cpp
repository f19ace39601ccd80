#include "core/outbound/vision/traffic_state.h"

#include <algorithm>
#include <array>

namespace quillon::core::vision {

namespace {

// The supported_versions extension of a ServerHello that chose TLS 1.3.
constexpr std::array<unsigned char, 6> kTls13Version{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};

// TLS_AES_128_CCM_8_SHA256 (0x1305) is left out: its records are not what the peer expects
// to pass through untouched.
bool directCipher(std::uint16_t suite) { return suite >= 0x1301 && suite <= 0x1304; }

}  // namespace

void filterTls(TrafficState& state, std::span<const unsigned char> b) {
  if (state.packetsToFilter <= 0) return;
  --state.packetsToFilter;
  if (b.size() >= 6) {
    if (b[0] == 0x16 && b[1] == 0x03 && b[2] == 0x03 && b[5] == 0x02) {
      state.remainingServerHello = ((std::int64_t(b[3]) << 8) | b[4]) + 5;
      state.isTls12OrAbove = true;
      state.isTls = true;
      if (b.size() >= 79) {
        std::size_t at = 44 + std::size_t(b[43]);
        if (at + 2 <= b.size()) state.cipher = static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
      }
    } else if (b[0] == 0x16 && b[1] == 0x03 && b[5] == 0x01) {
      state.isTls = true;
    }
  }
  if (state.remainingServerHello > 0) {
    std::size_t end = static_cast<std::size_t>(std::min<std::int64_t>(state.remainingServerHello, std::int64_t(b.size())));
    state.remainingServerHello -= static_cast<std::int64_t>(end);
    auto scanned = b.first(end);
    if (std::search(scanned.begin(), scanned.end(), kTls13Version.begin(), kTls13Version.end()) != scanned.end()) {
      if (directCipher(state.cipher)) state.enableXtls = true;
      state.packetsToFilter = 0;
    } else if (state.remainingServerHello <= 0) {
      // The ServerHello ended without choosing 1.3: TLS 1.2 inside, nothing more to learn.
      state.packetsToFilter = 0;
    }
  }
}

}  // namespace quillon::core::vision
