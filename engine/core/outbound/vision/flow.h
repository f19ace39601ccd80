#pragma once
// The VLESS "flow" values of Vision. The second one only lifts the local refusal of UDP to
// port 443 (which makes browsers fall back from QUIC to TCP); the server sees the first.

#include <string_view>

namespace quillon::core::vision {

inline constexpr std::string_view kVisionFlow = "xtls-rprx-vision";
inline constexpr std::string_view kVisionUdp443Flow = "xtls-rprx-vision-udp443";

}  // namespace quillon::core::vision
