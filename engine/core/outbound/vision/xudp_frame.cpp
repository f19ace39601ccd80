/*
 * Builds and parses the mux frames that carry one UDP flow. The two append functions add a whole
 * frame, length prefixes included, to the caller's buffer. parseMuxMeta works the other way on a
 * meta whose prefix is already removed, and leaves the data part to its caller.
 */
#include "core/outbound/vision/xudp_frame.h"

#include <boost/asio/ip/address.hpp>

#include "core/outbound/vless_header.h"

namespace quillon::core::vision {

namespace {

// Big-endian, low 16 bits only: a caller must keep v at or below 65535, or the prefix would no
// longer match the bytes behind it.
void appendU16(std::vector<unsigned char>& out, std::size_t v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}

void appendData(std::vector<unsigned char>& out, std::span<const unsigned char> data) {
  appendU16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

constexpr unsigned char kNetworkTcp = 1;
constexpr unsigned char kNetworkUdp = 2;

}  // namespace

Status appendXudpOpen(std::vector<unsigned char>& out, const Destination& destination, const GlobalId& id,
                      std::span<const unsigned char> datagram) {
  // The meta is built apart because its length precedes it and is known only at the end; it also
  // leaves `out` untouched when the address is refused. For an IPv4 destination it is 5 + 2 + 1 +
  // 4 + 8 = 20 bytes, so the frame starts with 0x00 0x14.
  std::vector<unsigned char> meta{0, 0, static_cast<unsigned char>(MuxStatus::open), kOptionData, kNetworkUdp};
  if (auto s = appendPortAndAddress(meta, destination); !s) return s;
  meta.insert(meta.end(), id.begin(), id.end());
  appendU16(out, meta.size());
  out.insert(out.end(), meta.begin(), meta.end());
  appendData(out, datagram);
  return okStatus();
}

void appendXudpKeep(std::vector<unsigned char>& out, std::span<const unsigned char> datagram) {
  // The leading 0, 4 is the meta length, covering the four bytes after it: session 0, status,
  // option.
  const unsigned char meta[] = {0, 4, 0, 0, static_cast<unsigned char>(MuxStatus::keep), kOptionData};
  out.insert(out.end(), std::begin(meta), std::end(meta));
  appendData(out, datagram);
}

Result<MuxMeta> parseMuxMeta(std::span<const unsigned char> m) {
  if (m.size() > kMaxMetaSize) return Error("mux frame meta is too long");
  if (m.size() < 4) return Error("mux frame meta is too short");
  MuxMeta out;
  out.session = static_cast<std::uint16_t>((m[0] << 8) | m[1]);
  out.status = m[2];
  out.option = m[3];
  auto rest = m.subspan(4);
  const bool addressed = out.status == static_cast<unsigned char>(MuxStatus::open) ||
                         out.status == static_cast<unsigned char>(MuxStatus::keep);
  // A Keep frame without an address is normal and leaves peer empty. For other statuses, trailing
  // meta bytes are ignored, not rejected.
  if (!addressed || rest.empty()) return out;
  // network, port, address type, address (the New frame's global id may follow).
  if (rest.size() < 4) return Error("mux frame address is cut short");
  if (rest[0] != kNetworkTcp && rest[0] != kNetworkUdp) return Error("mux frame network is unknown");
  Destination d;
  d.network = rest[0] == kNetworkTcp ? Network::tcp : Network::udp;
  d.port = static_cast<std::uint16_t>((rest[1] << 8) | rest[2]);
  const unsigned char type = rest[3];
  rest = rest.subspan(4);
  if (type == 1 || type == 3) {
    std::size_t n = type == 1 ? 4 : 16;
    if (rest.size() < n) return Error("mux frame address is cut short");
    if (type == 1) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy_n(rest.begin(), 4, b.begin());
      d.host = boost::asio::ip::address_v4(b).to_string();
    } else {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy_n(rest.begin(), 16, b.begin());
      d.host = boost::asio::ip::address_v6(b).to_string();
    }
  } else if (type == 2) {
    // The first byte is the name's length: 11 needs 12 bytes in rest. Checking for empty first
    // keeps rest[0] within bounds.
    if (rest.empty() || rest[0] == 0 || rest.size() < 1 + std::size_t(rest[0])) return Error("mux frame address is cut short");
    d.host.assign(rest.begin() + 1, rest.begin() + 1 + rest[0]);
  } else {
    return Error("mux frame address type is unknown");
  }
  // Whatever follows the address is not looked at, so a trailing global id does no harm.
  out.peer = std::move(d);
  return out;
}

}  // namespace quillon::core::vision
