#pragma once
// VLESS wire format: the request header the client sends first and the response header the
// server puts before its first bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "core/config/config.h"
#include "core/destination.h"

namespace quillon::core {

enum class VlessCommand : unsigned char { tcp = 1, udp = 2, mux = 3 };

// Port, then address type and address, as VLESS and Mux.Cool frames carry a destination.
// Fails for a host that cannot be sent (too long, empty).
Status appendPortAndAddress(std::vector<unsigned char>& out, const Destination& destination);

// Version 0, the user id, the flow addon (only when `flow` is not empty), command, port,
// address. Fails for a host that cannot be sent (too long, empty).
Result<std::vector<unsigned char>> encodeVlessRequest(const UserId& id, VlessCommand command,
                                                      const Destination& destination, std::string_view flow = {});

struct VlessResponse {
  enum class State { needMore, complete, invalid } state = State::needMore;
  std::size_t headerSize = 0;  // when complete: bytes before the payload
};

// Looks at the first bytes the server sent. Only version 0 is accepted; addons are skipped.
VlessResponse parseVlessResponse(std::span<const unsigned char> data);

}  // namespace quillon::core
