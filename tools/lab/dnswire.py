"""DNS messages in the wire format (RFC 1035): enough to read a query and write answers, also
deliberately wrong ones, for the lab's DNS and DNS-over-HTTPS servers."""

import ipaddress
import struct

TYPE_A, TYPE_CNAME, TYPE_AAAA = 1, 5, 28
CLASS_IN = 1
RCODE_OK, RCODE_SERVFAIL, RCODE_NXDOMAIN, RCODE_REFUSED = 0, 2, 3, 5


class DnsFormatError(ValueError):
    pass


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode("ascii")
        if not 0 < len(raw) < 64:
            raise DnsFormatError(f"bad label in {name!r}")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def _read_name(msg, pos, depth=0):
    labels = []
    while True:
        if pos >= len(msg):
            raise DnsFormatError("name runs past the message")
        n = msg[pos]
        if n & 0xC0 == 0xC0:
            if depth > 10 or pos + 1 >= len(msg):
                raise DnsFormatError("bad compression pointer")
            target = ((n & 0x3F) << 8) | msg[pos + 1]
            rest, _ = _read_name(msg, target, depth + 1)
            labels.append(rest)
            return ".".join(l for l in labels if l), pos + 2
        if n == 0:
            return ".".join(labels), pos + 1
        if n > 63 or pos + 1 + n > len(msg):
            raise DnsFormatError("bad label")
        labels.append(msg[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n


class Query:
    """One question of a query message; `raw_question` keeps its bytes as sent."""

    def __init__(self, msg):
        if len(msg) < 12:
            raise DnsFormatError("short message")
        self.id, self.flags, qd, _, _, _ = struct.unpack("!HHHHHH", msg[:12])
        if qd != 1:
            raise DnsFormatError("expected one question")
        name, pos = _read_name(msg, 12)
        if pos + 4 > len(msg):
            raise DnsFormatError("short question")
        self.qtype, self.qclass = struct.unpack("!HH", msg[pos:pos + 4])
        self.raw_question = msg[12:pos + 4]
        self.name = name.lower()
        self.recursion_desired = bool(self.flags & 0x0100)


def record(owner, rtype, ttl, data):
    if rtype == TYPE_A:
        rdata = ipaddress.IPv4Address(data).packed
    elif rtype == TYPE_AAAA:
        rdata = ipaddress.IPv6Address(data).packed
    elif rtype == TYPE_CNAME:
        rdata = encode_name(data)
    else:
        raise ValueError(f"unsupported record type {rtype}")
    return encode_name(owner) + struct.pack("!HHIH", rtype, CLASS_IN, ttl, len(rdata)) + rdata


def address_record(owner, ttl, address):
    kind = TYPE_AAAA if ipaddress.ip_address(address).version == 6 else TYPE_A
    return record(owner, kind, ttl, address)


def response(query, records=(), rcode=RCODE_OK, msg_id=None, is_response=True, question=None):
    """An answer to `query`; the keyword arguments spoil it on purpose for fault tests."""
    flags = 0x0080 | (query.flags & 0x0100) | (rcode & 0xF)  # RA, RD copied
    if is_response:
        flags |= 0x8000
    header = struct.pack("!HHHHHH", query.id if msg_id is None else msg_id, flags, 1,
                         len(records), 0, 0)
    return header + (query.raw_question if question is None else question) + b"".join(records)


def question_bytes(name, qtype):
    return encode_name(name) + struct.pack("!HH", qtype, CLASS_IN)


def build_query(name, qtype, msg_id=0x1234):
    return struct.pack("!HHHHHH", msg_id, 0x0100, 1, 0, 0, 0) + question_bytes(name, qtype)


def parse_response(msg):
    """(id, flags, [(owner, type, ttl, value)]) of an answer; for tests of the lab itself."""
    msg_id, flags, qd, an, _, _ = struct.unpack("!HHHHHH", msg[:12])
    pos = 12
    for _ in range(qd):
        _, pos = _read_name(msg, pos)
        pos += 4
    answers = []
    for _ in range(an):
        owner, pos = _read_name(msg, pos)
        rtype, _, ttl, length = struct.unpack("!HHIH", msg[pos:pos + 10])
        pos += 10
        rdata = msg[pos:pos + length]
        if rtype == TYPE_A:
            value = str(ipaddress.IPv4Address(rdata))
        elif rtype == TYPE_AAAA:
            value = str(ipaddress.IPv6Address(rdata))
        elif rtype == TYPE_CNAME:
            value, _ = _read_name(msg, pos)
        else:
            value = rdata.hex()
        answers.append((owner, rtype, ttl, value))
        pos += length
    return msg_id, flags, answers
