// Packets read from the TUN device: parsing never reads past the packet, and rewriting a
// parsed packet (complete or partial checksum) stays inside it and leaves it parseable with the
// new addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/inbound/ip_packet.h"

using namespace quillon::core;
namespace ip = boost::asio::ip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> packet(data, data + size);
  auto info = parseIpPacket(packet);
  if (!info) return 0;
  if (info->length > size || info->l4Offset >= info->length) std::abort();
  bool v4 = info->version == 4;
  auto src = v4 ? ip::address(ip::make_address_v4("172.31.255.130")) : ip::address(ip::make_address_v6("fdfe::1"));
  auto dst = v4 ? ip::address(ip::make_address_v4("172.31.255.1")) : ip::address(ip::make_address_v6("fdfe::2"));
  // Complete checksums, and partial ones as the device hands over segments with offload.
  for (auto checksum : {TransportChecksum::full, TransportChecksum::partial}) {
    std::vector<unsigned char> copy = packet;
    rewriteIpPacket(copy, *info, src, 1111, dst, 2222, checksum);
    auto again = parseIpPacket(copy);
    if (!again || again->source != src || again->destination != dst || again->sourcePort != 1111 ||
        again->destinationPort != 2222)
      std::abort();
  }
  return 0;
}
