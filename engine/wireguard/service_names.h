#pragma once
// The fixed names of the WireGuard tunnel service.

#include <string>
#include <string_view>

namespace quillon::wireguard {

inline constexpr char kTunnelName[] = "QuillonWG";
inline constexpr char kServiceName[] = "WireGuardTunnel$QuillonWG";
inline constexpr char kServiceDisplayName[] = "Quillon WireGuard";
inline constexpr char kServiceSwitch[] = "--wireguard-service";

// <root>/Configurations/QuillonWG.conf and <root>/Runtime/quillon-vpn.
std::string configurationPath(const std::string& root);
std::string stagedProgramPath(const std::string& root);

}  // namespace quillon::wireguard
