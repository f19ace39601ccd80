#pragma once
// What one Vision connection has learnt about the TLS it carries. The uplink writer and the
// downlink reader share it: whether the uplink may go direct depends on the ServerHello that
// only the reader sees.

#include <cstdint>
#include <span>

namespace quillon::core::vision {

struct TrafficState {
  int packetsToFilter = 8;             // buffers, both directions together, still to inspect
  bool isTls = false;                  // an inner ClientHello or ServerHello went by
  bool isTls12OrAbove = false;         // an inner ServerHello went by
  bool enableXtls = false;             // that ServerHello is TLS 1.3 with a suite we may go direct on
  std::uint16_t cipher = 0;            // the inner cipher suite, once read
  std::int64_t remainingServerHello = -1;  // bytes of the ServerHello record not yet scanned
};

// Inspects one buffer of inner plaintext (what we send before padding, what we receive after
// unpadding) while the filter budget lasts; each call spends one buffer of it.
void filterTls(TrafficState& state, std::span<const unsigned char> buffer);

}  // namespace quillon::core::vision
