#pragma once
// IPv4 and IPv6 packets as the TUN device carries them: reading the addresses and ports of
// TCP and UDP packets, rewriting them (with fresh checksums), and building UDP packets.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillon::core {

inline constexpr std::uint8_t kProtoTcp = 6, kProtoUdp = 17;
inline constexpr std::uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

struct IpPacket {
  int version = 0;
  std::uint8_t protocol = 0;
  std::size_t l4Offset = 0;  // start of the TCP/UDP header
  std::size_t length = 0;    // the whole packet per its header
  boost::asio::ip::address source, destination;
  std::uint16_t sourcePort = 0, destinationPort = 0;
  std::uint8_t tcpFlags = 0;
  std::uint32_t tcpSequence = 0;
};

// TCP or UDP packets with complete headers only; fragments, options-only IPv6 extension
// chains and anything else give nothing.
std::optional<IpPacket> parseIpPacket(std::span<const unsigned char> data);

// How a packet's TCP/UDP checksum stands: complete, or partial as a device with checksum
// offload carries it (the pseudo-header's sum only, the rest left to whoever finishes it).
enum class TransportChecksum { full, partial };

// Replaces addresses and ports in place (same family) and brings the checksums up to date.
void rewriteIpPacket(std::span<unsigned char> data, const IpPacket& info, const boost::asio::ip::address& source,
                     std::uint16_t sourcePort, const boost::asio::ip::address& destination, std::uint16_t destinationPort,
                     TransportChecksum checksum = TransportChecksum::full);

std::vector<unsigned char> buildUdpPacket(const boost::asio::ip::address& source, std::uint16_t sourcePort,
                                          const boost::asio::ip::address& destination, std::uint16_t destinationPort,
                                          std::span<const unsigned char> payload);

// A TCP RST+ACK, the answer of a port nobody listens on, acknowledging `acknowledge`.
std::vector<unsigned char> buildTcpReset(const boost::asio::ip::address& source, std::uint16_t sourcePort,
                                         const boost::asio::ip::address& destination, std::uint16_t destinationPort,
                                         std::uint32_t acknowledge);

}  // namespace quillon::core
