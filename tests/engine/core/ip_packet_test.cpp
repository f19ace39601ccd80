// Packets of the TUN inbound: parsing, rewriting addresses with valid checksums, building UDP.
#include <gtest/gtest.h>

#include "core/inbound/ip_packet.h"

namespace quillon::core {
namespace {

namespace ip = boost::asio::ip;

// Ones' complement sum over the pseudo header and segment: 0xffff when the checksum is right.
std::uint16_t verify(const std::vector<unsigned char>& p, const IpPacket& info) {
  // The stored checksum is summed with everything else. It is the complement of the other words'
  // sum, so an intact packet adds up to 0xffff.
  std::uint32_t acc = 0;
  auto add = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; i += 2) acc += std::uint32_t(p[from + i]) << 8 | p[from + i + 1];
    // An odd last byte is the high half of a word padded with zero.
    if (n % 2) acc += std::uint32_t(p[from + n - 1]) << 8;
  };
  // Addresses are read from the packet itself, not from info: bytes 12 to 19 in IPv4, 8 to 39 in
  // IPv6.
  if (info.version == 4) add(12, 8);
  else add(8, 32);
  acc += info.protocol;
  acc += static_cast<std::uint32_t>(info.length - info.l4Offset);
  add(info.l4Offset, info.length - info.l4Offset);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  // Carries are folded in a loop because one fold can carry again: 0x1ffff gives 0x10000, then 1.
  return static_cast<std::uint16_t>(acc);
}

// Covers the fixed 20 bytes, so it holds for IPv4 headers without options (first byte 0x45). The
// header's checksum is part of the sum, which makes 0xffff the result for a valid header.
std::uint16_t ipv4HeaderSum(const std::vector<unsigned char>& p) {
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < 20; i += 2) acc += std::uint32_t(p[i]) << 8 | p[i + 1];
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

TEST(IpPacket, UdpPacketsRoundTripInBothFamilies) {
  // Five bytes make the UDP segment 8 + 5 = 13 long, so the checksum has to deal with an odd
  // length.
  const std::vector<unsigned char> payload = {'d', 'n', 's', '!', 0};
  for (const auto& [src, dst] : {std::pair{"203.0.113.2", "172.31.255.1"}, std::pair{"2001:db8::53", "fdfe:dcba:9876::1"}}) {
    auto pkt = buildUdpPacket(ip::make_address(src), 53, ip::make_address(dst), 40000, payload);
    auto info = parseIpPacket(pkt);
    ASSERT_TRUE(info) << src;
    EXPECT_EQ(info->protocol, kProtoUdp);
    EXPECT_EQ(info->source.to_string(), src);
    EXPECT_EQ(info->destination.to_string(), dst);
    EXPECT_EQ(info->sourcePort, 53);
    EXPECT_EQ(info->destinationPort, 40000);
    EXPECT_EQ(info->length, pkt.size());
    EXPECT_EQ(verify(pkt, *info), 0xffff) << src;
    if (info->version == 4) {
      EXPECT_EQ(ipv4HeaderSum(pkt), 0xffff);
    }
  }
}

TEST(IpPacket, RewritingKeepsChecksumsValid) {
  // A TCP SYN 172.31.255.1:50000 -> 203.0.113.20:443 with an MSS option.
  std::vector<unsigned char> syn = {0x45, 0, 0, 44, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0, 172, 31, 255, 1, 203, 0, 113, 20,
                                    0xc3, 0x50, 0x01, 0xbb, 0, 0, 0, 1, 0, 0, 0, 0, 0x60, kTcpSyn, 0xff, 0xff, 0, 0, 0, 0,
                                    2, 4, 0x05, 0x00};
  // Both checksum fields hold zero, which is wrong for this packet, yet it has to parse. The
  // rewrite must compute them in full: adjusting them by the change of addresses would carry the
  // error along.
  auto info = parseIpPacket(syn);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->tcpFlags, kTcpSyn);
  rewriteIpPacket(syn, *info, ip::make_address("172.31.255.130"), 2000, ip::make_address("172.31.255.1"), 34567);
  auto after = parseIpPacket(syn);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->source.to_string(), "172.31.255.130");
  EXPECT_EQ(after->sourcePort, 2000);
  EXPECT_EQ(after->destinationPort, 34567);
  EXPECT_EQ(verify(syn, *after), 0xffff);
  EXPECT_EQ(ipv4HeaderSum(syn), 0xffff);
  // 20 bytes of IP header and 20 of fixed TCP header put the first option at byte 40; its kind, 2,
  // is MSS.
  EXPECT_EQ(syn[40], 2) << "options pass untouched";
}

// A device with checksum offload hands packets over with only the pseudo-header's sum in the
// checksum field; rewritten, the sum must fit the new addresses, so that the checksum the
// receiving side completes is right.
TEST(IpPacket, RewritingKeepsPartialChecksumsPartial) {
  auto field = [](std::vector<unsigned char>& p, const IpPacket& info) { return p.data() + info.l4Offset + 16; };
  auto pseudoSum = [](const std::vector<unsigned char>& p, const IpPacket& info) {
    std::uint32_t acc = 0;
    std::size_t from = info.version == 4 ? 12 : 8, n = info.version == 4 ? 8 : 32;
    for (std::size_t i = 0; i < n; i += 2) acc += std::uint32_t(p[from + i]) << 8 | p[from + i + 1];
    acc += info.protocol + static_cast<std::uint32_t>(info.length - info.l4Offset);
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    // Returned without the complement, because a partial field holds the plain sum; the complement
    // is taken once, in complete.
    return static_cast<std::uint16_t>(acc);
  };
  // What the receiving side does: sums the segment from its start, the field included.
  auto complete = [&](std::vector<unsigned char>& p, const IpPacket& info) {
    std::uint32_t acc = 0;
    // The pseudo header is not added here: its sum already sits in the field and is counted with
    // the segment.
    for (std::size_t i = info.l4Offset; i + 1 < info.length; i += 2) acc += std::uint32_t(p[i]) << 8 | p[i + 1];
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    std::uint16_t c = static_cast<std::uint16_t>(~acc);
    field(p, info)[0] = static_cast<unsigned char>(c >> 8);
    field(p, info)[1] = static_cast<unsigned char>(c);
  };
  struct Case {
    const char *from, *to, *newFrom, *newTo;
  };
  for (const auto& c : {Case{"203.0.113.20", "172.31.255.1", "172.31.255.130", "172.31.255.1"},
                        Case{"2001:db8::20", "fdfe:dcba:9876::1", "fdfe:dcba:9876:0:ffff:ffff:0:5", "fdfe:dcba:9876::1"}}) {
    SCOPED_TRACE(c.from);
    auto pkt = buildTcpReset(ip::make_address(c.from), 443, ip::make_address(c.to), 50000, 77);
    auto info = parseIpPacket(pkt);
    ASSERT_TRUE(info);
    // The reset comes with a finished checksum, which the partial one replaces to imitate such a
    // device.
    std::uint16_t partial = pseudoSum(pkt, *info);
    field(pkt, *info)[0] = static_cast<unsigned char>(partial >> 8);
    field(pkt, *info)[1] = static_cast<unsigned char>(partial);
    rewriteIpPacket(pkt, *info, ip::make_address(c.newFrom), 2000, ip::make_address(c.newTo), 34567, TransportChecksum::partial);
    auto after = parseIpPacket(pkt);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->source.to_string(), c.newFrom);
    EXPECT_EQ(after->sourcePort, 2000);
    // Ports are not part of the pseudo header, so going from 443 to 2000 must not move the field;
    // the new addresses must.
    std::uint16_t expected = pseudoSum(pkt, *after);
    EXPECT_EQ(field(pkt, *after)[0] << 8 | field(pkt, *after)[1], expected);
    complete(pkt, *after);
    EXPECT_EQ(verify(pkt, *after), 0xffff);
    if (after->version == 4) {
      EXPECT_EQ(ipv4HeaderSum(pkt), 0xffff);
    }
  }
}

TEST(IpPacket, ResetsAnswerASynAsARefusingPortWould) {
  for (const auto& [src, dst] : {std::pair{"203.0.113.20", "172.31.255.1"}, std::pair{"2001:db8::1", "fdfe:dcba:9876::1"}}) {
    auto rst = buildTcpReset(ip::make_address(src), 443, ip::make_address(dst), 50000, 0x01020304);
    auto info = parseIpPacket(rst);
    ASSERT_TRUE(info) << src;
    EXPECT_EQ(info->tcpFlags, kTcpRst | kTcpAck);
    EXPECT_EQ(info->sourcePort, 443);
    EXPECT_EQ(info->destinationPort, 50000);
    // The last argument of buildTcpReset comes back as the acknowledgment number, bytes 8 to 11 of
    // the TCP header, high byte first.
    EXPECT_EQ(rst[info->l4Offset + 8], 0x01);
    EXPECT_EQ(rst[info->l4Offset + 11], 0x04);
    EXPECT_EQ(verify(rst, *info), 0xffff) << src;
  }
}

TEST(IpPacket, OddPacketsAreNotOurs) {
  // 20 bytes of IP header, 8 of UDP and 3 of payload, 31 in all. The three copies below are
  // spoiled without mending the header checksum; that is not why they are refused, as the SYN
  // above parses with a zero one.
  auto udp = buildUdpPacket(ip::make_address("10.0.0.1"), 1, ip::make_address("10.0.0.2"), 2, std::vector<unsigned char>(3, 'x'));
  auto fragment = udp;
  fragment[6] = 0x20;  // more fragments
  EXPECT_FALSE(parseIpPacket(fragment));
  auto shortLength = udp;
  shortLength[3] = 30;  // IP length says more than there is
  // One byte missing is enough: 29 present against 30 declared.
  shortLength.resize(29);
  EXPECT_FALSE(parseIpPacket(shortLength));
  auto icmp = udp;
  icmp[9] = 1;
  EXPECT_FALSE(parseIpPacket(icmp));
  EXPECT_FALSE(parseIpPacket(std::vector<unsigned char>{0x70, 0, 0}));
}

}  // namespace
}  // namespace quillon::core
