/*
 * Reads, rewrites and builds raw IP packets as byte buffers. Parsing checks the lengths and
 * records offsets; rewriting relies on those offsets, so it must get the same bytes the parse
 * result came from. The builders start from zeroed buffers and fill in just the fields that differ
 * from zero. Each checksum is computed after the fields it covers are in place.
 */
#include "core/inbound/ip_packet.h"

#include <cstring>

namespace quillon::core {

namespace ip = boost::asio::ip;

namespace {

std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// Adds big-endian 16-bit words; an odd last byte counts as the high half of a word padded with
// zero. Passing `acc` chains pieces, which works only while the earlier pieces have even length. A
// 64 KiB packet adds up to less than 2^31, so 32 bits do not overflow.
std::uint32_t sum(const unsigned char* p, std::size_t n, std::uint32_t acc = 0) {
  for (; n > 1; p += 2, n -= 2) acc += get16(p);
  if (n) acc += std::uint32_t(p[0]) << 8;
  return acc;
}

// Carries are added back until none is left, then the sum is complemented: 0x2fffe becomes
// 0x10000, then 1, and the result is 0xfffe.
std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

void putAddress(unsigned char* p, const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(p, b.data(), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(p, b.data(), 16);
  }
}

// The TCP/UDP checksum over the pseudo header and the segment.
void transportChecksum(unsigned char* packet, int version, std::size_t l4, std::size_t end, std::uint8_t proto) {
  std::size_t len = end - l4;
  std::size_t at = proto == kProtoTcp ? 16 : 6;
  // The field counts as zero in its own sum, so the old value must go first.
  put16(packet + l4 + at, 0);
  std::uint32_t acc = 0;
  if (version == 4) acc = sum(packet + 12, 8);
  else acc = sum(packet + 8, 32);
  // Protocol and length stand in the pseudo header as zero-padded numbers, so adding their values
  // equals adding their words.
  acc += proto;
  acc += static_cast<std::uint32_t>(len);
  acc = sum(packet + l4, len, acc);
  std::uint16_t c = fold(acc);
  // In UDP over IPv4 zero means no checksum; 0xffff is the same value in ones' complement
  // arithmetic.
  if (proto == kProtoUdp && c == 0) c = 0xffff;
  put16(packet + l4 + at, c);
}

void ipv4HeaderChecksum(unsigned char* packet) {
  std::size_t ihl = std::size_t(packet[0] & 0x0f) * 4;
  put16(packet + 10, 0);
  put16(packet + 10, fold(sum(packet, ihl)));
}

}  // namespace

std::optional<IpPacket> parseIpPacket(std::span<const unsigned char> d) {
  IpPacket p;
  if (d.empty()) return std::nullopt;
  p.version = d[0] >> 4;
  if (p.version == 4) {
    if (d.size() < 20) return std::nullopt;
    std::size_t ihl = std::size_t(d[0] & 0x0f) * 4;
    std::size_t total = get16(&d[2]);
    // The buffer may be longer than the packet but not shorter; `length` follows the header, not
    // the buffer.
    if (ihl < 20 || total < ihl || total > d.size()) return std::nullopt;
    // Fragments other than a whole packet are not ours to reassemble.
    if ((get16(&d[6]) & 0x3fff) != 0) return std::nullopt;
    p.protocol = d[9];
    p.l4Offset = ihl;
    p.length = total;
    ip::address_v4::bytes_type s, t;
    std::memcpy(s.data(), &d[12], 4);
    std::memcpy(t.data(), &d[16], 4);
    p.source = ip::address_v4(s);
    p.destination = ip::address_v4(t);
  } else if (p.version == 6) {
    if (d.size() < 40) return std::nullopt;
    std::size_t total = 40 + std::size_t(get16(&d[4]));
    if (total > d.size()) return std::nullopt;
    // An extension header's number here is neither TCP nor UDP, so such packets fall out at the
    // `need` check.
    p.protocol = d[6];
    p.l4Offset = 40;
    p.length = total;
    ip::address_v6::bytes_type s, t;
    std::memcpy(s.data(), &d[8], 16);
    std::memcpy(t.data(), &d[24], 16);
    p.source = ip::address_v6(s);
    p.destination = ip::address_v6(t);
  } else {
    return std::nullopt;
  }
  std::size_t need = p.protocol == kProtoTcp ? 20 : p.protocol == kProtoUdp ? 8 : 0;
  if (need == 0 || p.length < p.l4Offset + need) return std::nullopt;
  const unsigned char* l4 = &d[p.l4Offset];
  p.sourcePort = get16(l4);
  p.destinationPort = get16(l4 + 2);
  if (p.protocol == kProtoTcp) {
    // The TCP header length is counted in 32-bit words; options may make it longer than 20 bytes,
    // but it must end inside the packet.
    std::size_t off = std::size_t(l4[12] >> 4) * 4;
    if (off < 20 || p.l4Offset + off > p.length) return std::nullopt;
    p.tcpFlags = l4[13];
    p.tcpSequence = std::uint32_t(l4[4]) << 24 | std::uint32_t(l4[5]) << 16 | std::uint32_t(l4[6]) << 8 | l4[7];
  } else if (p.l4Offset + get16(l4 + 4) > p.length || get16(l4 + 4) < 8) {
    return std::nullopt;
  }
  return p;
}

void rewriteIpPacket(std::span<unsigned char> d, const IpPacket& info, const ip::address& source, std::uint16_t sourcePort,
                     const ip::address& destination, std::uint16_t destinationPort, TransportChecksum checksum) {
  unsigned char* p = d.data();
  // Both addresses, next to each other in either header.
  unsigned char* addresses = p + (info.version == 4 ? 12 : 8);
  const std::size_t addressBytes = info.version == 4 ? 8 : 32;
  // Kept from before the overwrite: the partial checksum below needs the old words to take them
  // out.
  unsigned char before[32];
  std::memcpy(before, addresses, addressBytes);
  if (info.version == 4) {
    putAddress(p + 12, source);
    putAddress(p + 16, destination);
    ipv4HeaderChecksum(p);
  } else {
    putAddress(p + 8, source);
    putAddress(p + 24, destination);
  }
  put16(p + info.l4Offset, sourcePort);
  put16(p + info.l4Offset + 2, destinationPort);
  if (checksum == TransportChecksum::full) {
    transportChecksum(p, info.version, info.l4Offset, info.length, info.protocol);
    return;
  }
  // The field holds the (uncomplemented) sum of the pseudo-header only, which has the
  // addresses but not the ports: the old addresses' words leave it, the new ones' enter.
  unsigned char* field = p + info.l4Offset + (info.protocol == kProtoTcp ? 16 : 6);
  std::uint32_t acc = get16(field);
  // Adding a word's complement subtracts it: field 0x1234 with 0x0a00 replaced by 0xc0a8 gives
  // 0x1234 + 0xf5ff + 0xc0a8 = 0x1c8db, folded 0xc8dc. The result is not complemented; that is
  // left to whoever completes the sum.
  for (std::size_t i = 0; i < addressBytes; i += 2) acc += (0xffffu ^ get16(before + i)) + get16(addresses + i);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  put16(field, static_cast<std::uint16_t>(acc));
}

// The lengths are 16-bit fields, so the payload may have at most 65507 bytes over IPv4 and 65527
// over IPv6. Both addresses must be of one family, as `source` alone picks the layout.
std::vector<unsigned char> buildUdpPacket(const ip::address& source, std::uint16_t sourcePort, const ip::address& destination,
                                          std::uint16_t destinationPort, std::span<const unsigned char> payload) {
  bool v4 = source.is_v4();
  std::size_t ipLen = v4 ? 20 : 40;
  std::vector<unsigned char> out(ipLen + 8 + payload.size());
  unsigned char* p = out.data();
  if (v4) {
    p[0] = 0x45;
    put16(p + 2, static_cast<std::uint16_t>(out.size()));
    put16(p + 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = kProtoUdp;
    putAddress(p + 12, source);
    putAddress(p + 16, destination);
    ipv4HeaderChecksum(p);
  } else {
    p[0] = 0x60;
    put16(p + 4, static_cast<std::uint16_t>(8 + payload.size()));
    p[6] = kProtoUdp;
    p[7] = 64;
    putAddress(p + 8, source);
    putAddress(p + 24, destination);
  }
  put16(p + ipLen, sourcePort);
  put16(p + ipLen + 2, destinationPort);
  put16(p + ipLen + 4, static_cast<std::uint16_t>(8 + payload.size()));
  if (!payload.empty()) std::memcpy(p + ipLen + 8, payload.data(), payload.size());
  transportChecksum(p, v4 ? 4 : 6, ipLen, out.size(), kProtoUdp);
  return out;
}

// The sequence number and the window stay zero. The caller passes the number after the SYN's own,
// since a SYN takes one: for sequence 1000 it acknowledges 1001.
std::vector<unsigned char> buildTcpReset(const ip::address& source, std::uint16_t sourcePort, const ip::address& destination,
                                         std::uint16_t destinationPort, std::uint32_t acknowledge) {
  bool v4 = source.is_v4();
  std::size_t ipLen = v4 ? 20 : 40;
  std::vector<unsigned char> out(ipLen + 20);
  unsigned char* p = out.data();
  if (v4) {
    p[0] = 0x45;
    put16(p + 2, static_cast<std::uint16_t>(out.size()));
    put16(p + 6, 0x4000);
    p[8] = 64;
    p[9] = kProtoTcp;
    putAddress(p + 12, source);
    putAddress(p + 16, destination);
    ipv4HeaderChecksum(p);
  } else {
    p[0] = 0x60;
    put16(p + 4, 20);
    p[6] = kProtoTcp;
    p[7] = 64;
    putAddress(p + 8, source);
    putAddress(p + 24, destination);
  }
  unsigned char* t = p + ipLen;
  put16(t, sourcePort);
  put16(t + 2, destinationPort);
  t[8] = static_cast<unsigned char>(acknowledge >> 24);
  t[9] = static_cast<unsigned char>(acknowledge >> 16);
  t[10] = static_cast<unsigned char>(acknowledge >> 8);
  t[11] = static_cast<unsigned char>(acknowledge);
  t[12] = 0x50;
  t[13] = kTcpRst | kTcpAck;
  transportChecksum(p, v4 ? 4 : 6, ipLen, out.size(), kProtoTcp);
  return out;
}

}  // namespace quillon::core
