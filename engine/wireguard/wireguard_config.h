#pragma once
// The engine's own check of a standard WireGuard configuration before it reaches the tunnel
// service: a closed set of sections and keys with bounded values, so that no script hook or
// unknown extension gets through. The service reads the accepted text into settings with the
// same reader, so what it configures is exactly what was checked.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillon::wireguard {

inline constexpr std::string_view kInvalidConfiguration = "invalid standard WireGuard configuration";
inline constexpr std::size_t kMaxConfigurationBytes = 65536;
inline constexpr std::size_t kMaxPeers = 32;
inline constexpr unsigned kDefaultMtu = 1420;

using WireGuardKey = std::array<std::uint8_t, 32>;

// An address literal as written (checked), with its prefix length.
struct WireGuardPrefix {
  std::string address;
  unsigned length = 0;
  bool v6 = false;
  friend bool operator==(const WireGuardPrefix&, const WireGuardPrefix&) = default;
};

struct WireGuardAddress {
  std::string address;
  bool v6 = false;
  friend bool operator==(const WireGuardAddress&, const WireGuardAddress&) = default;
};

// One peer while checking, and as the service configures it.
struct wgPeer {
  WireGuardKey PublicKey{};
  std::optional<WireGuardKey> PresharedKey;
  std::string EndpointHost;  // without brackets
  std::uint16_t EndpointPort = 0;
  std::vector<WireGuardPrefix> Allowed;
  std::uint16_t Keepalive = 0;
};

struct WireGuardSettings {
  WireGuardKey PrivateKey{};
  std::vector<WireGuardPrefix> Addresses;
  std::vector<WireGuardAddress> DNS;
  unsigned MTU = kDefaultMtu;
  std::optional<std::uint16_t> ListenPort;
  std::vector<wgPeer> Peers;
};

// No error when the text is acceptable, else kInvalidConfiguration.
Status parseWireGuard(std::string_view text);

// The accepted text as settings; the same rules, the same one failure.
Result<WireGuardSettings> readWireGuard(std::string_view text);

// The value checks: standard Base64 of exactly 32 bytes; a comma-separated list of prefixes.
std::optional<WireGuardKey> wgKey(std::string_view text);
std::optional<std::vector<WireGuardPrefix>> wgCIDRs(std::string_view text);

}  // namespace quillon::wireguard
