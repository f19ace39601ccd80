"""Reads a packet capture (tcpdump -w, Ethernet) and sorts its IP packets into classes: what the
leak tests count on the client's physical interface."""

import ipaddress
import struct

TUNNEL_PREFIXES = [ipaddress.ip_network("172.31.255.0/30"), ipaddress.ip_network("fdfe:dcba:9876::/126")]


class Packet:
    __slots__ = ("time", "family", "src", "dst", "proto", "sport", "dport", "icmp_type")

    def __init__(self, time, family, src, dst, proto, sport=None, dport=None, icmp_type=None):
        self.time, self.family, self.src, self.dst, self.proto = time, family, src, dst, proto
        self.sport, self.dport, self.icmp_type = sport, dport, icmp_type


def read_pcap(path):
    """The IPv4 and IPv6 packets of a capture, in order."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return []
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    nanos = magic in (0xA1B23C4D, 0x4D3CB2A1)
    packets, at = [], 24
    while at + 16 <= len(data):
        sec, frac, caplen, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        stamp = sec + frac / (1e9 if nanos else 1e6)
        if len(frame) < 14:
            continue
        ethertype = struct.unpack("!H", frame[12:14])[0]
        ip = frame[14:]
        if ethertype == 0x0800 and len(ip) >= 20:
            header = (ip[0] & 0x0F) * 4
            packets.append(_transport(stamp, 4, ipaddress.ip_address(ip[12:16]), ipaddress.ip_address(ip[16:20]),
                                      ip[9], ip[header:]))
        elif ethertype == 0x86DD and len(ip) >= 40:
            packets.append(_transport(stamp, 6, ipaddress.ip_address(ip[8:24]), ipaddress.ip_address(ip[24:40]),
                                      ip[6], ip[40:]))
    return packets


def _transport(stamp, family, src, dst, proto, rest):
    if proto in (6, 17) and len(rest) >= 4:
        sport, dport = struct.unpack("!HH", rest[:4])
        return Packet(stamp, family, src, dst, proto, sport, dport)
    if proto in (1, 58) and rest:
        return Packet(stamp, family, src, dst, proto, icmp_type=rest[0])
    return Packet(stamp, family, src, dst, proto)


def from_tunnel_address(p):
    return any(p.src in net for net in TUNNEL_PREFIXES if net.version == p.family)
