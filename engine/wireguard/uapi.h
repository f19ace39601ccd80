#pragma once
// wireguard-go's configuration protocol (UAPI) on its Unix socket: "set=1" with key=value lines,
// "get=1" for the device and its peers with their counters. Keys travel in hexadecimal.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "wireguard/wireguard_config.h"

namespace quillon::wireguard {

// Where wireguard-go listens for the interface `name`.
std::string uapiSocketPath(const std::string& name);

struct PeerCounters {
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
  std::int64_t lastHandshake = 0;  // Unix seconds; 0: never
};

// The "set=1" body for the settings (endpoints already resolved to address:port), ending with
// the empty line. `mark` goes on the device's own sockets.
std::string uapiSetBody(const WireGuardSettings& settings, const std::vector<std::string>& endpoints, std::uint32_t mark);

// Reads the peers out of a "get=1" answer; a nonzero errno is a failure.
Result<std::vector<PeerCounters>> parseUapiGet(const std::string& answer);

// One exchange on the socket: `request` (ending with an empty line) and the answer up to and
// including its empty line. Fails when the socket is not there ("adapter unavailable").
Result<std::string> uapiExchange(const std::string& socketPath, const std::string& request);

Status uapiSet(const std::string& socketPath, const std::string& body);
Result<std::vector<PeerCounters>> uapiGet(const std::string& socketPath);

}  // namespace quillon::wireguard
