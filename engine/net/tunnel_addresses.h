#pragma once
// The tunnel device's name and its own addresses: the tunnel document gives them to the core, the
// kill switch keeps packets from them on that device, the DNS layer points the system at it.

namespace quillon::net {

inline constexpr const char* kTunnelDeviceName = "Quillon";
inline constexpr const char* kTunnelAddressV4 = "172.31.255.1";
inline constexpr int kTunnelPrefixV4 = 30;
inline constexpr const char* kTunnelAddressV6 = "fdfe:dcba:9876::1";
inline constexpr int kTunnelPrefixV6 = 126;
// Answered by the core's own resolver.
inline constexpr const char* kTunnelDnsAddress = "172.31.255.2";

}  // namespace quillon::net
