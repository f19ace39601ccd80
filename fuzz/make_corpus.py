#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: a few real, valid inputs of each format, built
here field by field (lengths, checksums and encodings computed, not typed), so that a fuzz run
starts past the format's first checks. Inputs are the same on every run (random-looking bytes
come from one sequence with a fixed seed, so new seeds go at the end of main() to leave the
others as they are); rerun after changing a format and commit what changes.

usage: make_corpus.py            (writes into fuzz/*/corpus/<target>/ beside this script)
"""
import base64
import json
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(20261218)

UUID = "5783a3e7-e373-51cd-8642-c83782b807c5"
UUID_BYTES = bytes.fromhex(UUID.replace("-", ""))


def write(folder, target, name, data):
    path = os.path.join(HERE, folder, "corpus", target)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def rand(n):
    return bytes(rng.randrange(256) for _ in range(n))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def u8(v):
    return struct.pack("!B", v)


def u16(v):
    return struct.pack("!H", v)


def u24(v):
    return struct.pack("!I", v)[1:]


def u32(v):
    return struct.pack("!I", v)


def vec8(b):
    return u8(len(b)) + b


def vec16(b):
    return u16(len(b)) + b


def vec24(b):
    return u24(len(b)) + b


# --- DNS -----------------------------------------------------------------------------------

def dns_name(name):
    return b"".join(vec8(label.encode()) for label in name.split(".") if label) + b"\0"


def dns_header(ident, flags, qd, an, ns=0, ar=0):
    return struct.pack("!6H", ident, flags, qd, an, ns, ar)


def dns_question(name, qtype):
    return dns_name(name) + u16(qtype) + u16(1)


def dns_record(owner, rtype, ttl, rdata):
    # owner is wire form (a name or a compression pointer)
    return owner + u16(rtype) + u16(1) + u32(ttl) + vec16(rdata)


EDNS_OPT = b"\0" + u16(41) + u16(1232) + u32(0) + u16(0)
AT_QUESTION = b"\xc0\x0c"  # pointer to the name right after the header


def dns_seeds():
    a, aaaa, cname = 1, 28, 5
    write("core", "fuzz_dns_message", "query_a_edns",
          dns_header(0x2b1c, 0x0100, 1, 0, 0, 1) + dns_question("example.test", a) + EDNS_OPT)
    write("core", "fuzz_dns_message", "query_aaaa",
          dns_header(0x0001, 0x0100, 1, 0) + dns_question("www.site.test", aaaa))
    write("core", "fuzz_dns_message", "answer_a",
          dns_header(0x2b1c, 0x8180, 1, 2) + dns_question("example.test", a) +
          dns_record(AT_QUESTION, a, 300, bytes([192, 0, 2, 10])) +
          dns_record(AT_QUESTION, a, 60, bytes([192, 0, 2, 11])))
    question = dns_question("www.site.test", aaaa)
    # The CNAME's target follows the header, the question and the first record's head.
    at_target = b"\xc0" + u8(12 + len(question) + 12)
    write("core", "fuzz_dns_message", "answer_cname_aaaa",
          dns_header(0x7777, 0x8180, 1, 2, 0, 1) + question +
          dns_record(AT_QUESTION, cname, 3600, dns_name("edge.cdn.test")) +
          dns_record(at_target, aaaa, 120, bytes.fromhex("20010db8000000000000000000000001")) +
          EDNS_OPT)
    write("core", "fuzz_dns_message", "answer_nxdomain",
          dns_header(0x4242, 0x8183, 1, 0) + dns_question("missing.site.test", a))


# --- IP packets ----------------------------------------------------------------------------

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


def tcp_segment(sport, dport, flags, payload=b"", options=b""):
    offset = (20 + len(options)) // 4
    return struct.pack("!HHIIBBHHH", sport, dport, 0x01020304, 0 if flags & 0x02 else 0x0A0B0C0D,
                       offset << 4, flags, 64240, 0, 0) + options + payload


def udp_datagram(sport, dport, payload):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def with_l4_checksum(proto, segment, pseudo):
    at = 16 if proto == 6 else 6
    c = checksum(pseudo + segment)
    if proto == 17 and c == 0:
        c = 0xFFFF
    return segment[:at] + u16(c) + segment[at + 2:]


def ipv4(proto, src, dst, segment):
    pseudo = src + dst + u8(0) + u8(proto) + u16(len(segment))
    segment = with_l4_checksum(proto, segment, pseudo)
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(segment), 0x1c46, 0x4000, 64, proto, 0, src, dst)
    return head[:10] + u16(checksum(head)) + head[12:] + segment


def ipv6(proto, src, dst, segment):
    pseudo = src + dst + u32(len(segment)) + b"\0\0\0" + u8(proto)
    segment = with_l4_checksum(proto, segment, pseudo)
    return struct.pack("!IHBB16s16s", 0x60000000, len(segment), proto, 64, src, dst) + segment


def ip_seeds():
    tun4, far4 = bytes([172, 31, 255, 130]), bytes([192, 0, 2, 10])
    tun6, far6 = bytes.fromhex("fdfe0000000000000000000000000001"), bytes.fromhex("20010db8000000000000000000000010")
    syn_options = bytes.fromhex("020405b40402080a0000000100000000") + bytes.fromhex("01030307")
    query = dns_header(0x1234, 0x0100, 1, 0) + dns_question("example.test", 1)
    http = b"GET / HTTP/1.1\r\nHost: site.test\r\n\r\n"
    write("core", "fuzz_ip_packet", "v4_tcp_syn", ipv4(6, tun4, far4, tcp_segment(40000, 443, 0x02, options=syn_options)))
    write("core", "fuzz_ip_packet", "v4_tcp_data", ipv4(6, tun4, far4, tcp_segment(40000, 80, 0x18, http)))
    write("core", "fuzz_ip_packet", "v4_udp_dns", ipv4(17, tun4, bytes([172, 31, 255, 1]), udp_datagram(53000, 53, query)))
    write("core", "fuzz_ip_packet", "v6_tcp_syn", ipv6(6, tun6, far6, tcp_segment(40001, 443, 0x02, options=syn_options)))
    write("core", "fuzz_ip_packet", "v6_udp_quic", ipv6(17, tun6, far6, udp_datagram(50000, 443, b"\xc3" + rand(40))))


# --- VLESS, WebSocket, HTTP heads ----------------------------------------------------------

def addons(flow):
    # protobuf: field 1 (flow), length-delimited
    return b"\x0a" + vec8(flow.encode())


def vless_seeds():
    write("core", "fuzz_vless_response", "plain_with_data", b"\0\0" + b"HTTP/1.1 200 OK\r\n\r\n")
    write("core", "fuzz_vless_response", "header_only", b"\0\0")
    write("core", "fuzz_vless_response", "with_addons", b"\0" + vec8(addons("xtls-rprx-vision")) + rand(24))


def ws_frame(opcode, payload, fin=True):
    n = len(payload)
    first = (0x80 if fin else 0) | opcode
    if n < 126:
        head = u8(first) + u8(n)
    elif n < 65536:
        head = u8(first) + u8(126) + u16(n)
    else:
        head = u8(first) + u8(127) + struct.pack("!Q", n)
    return head + payload


def upgrade_seeds():
    t = "fuzz_upgrade_response"
    write("core", t, "ws_switching",
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: HSmrc0sMlYUkAGmm5OPpG2HaGWk=\r\n\r\n")
    write("core", t, "httpupgrade_switching",
          "HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
          "Date: Fri, 18 Dec 2026 20:00:00 GMT\r\n\r\n")
    write("core", t, "refused", "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nforbidden")
    write("core", t, "ws_binary", ws_frame(2, b"\0\0" + rand(30)))
    write("core", t, "ws_binary_16bit_length", ws_frame(2, rand(300)))
    write("core", t, "ws_binary_64bit_length", ws_frame(2, rand(65536))[:64])
    write("core", t, "ws_close", ws_frame(8, u16(1000) + b"bye"))
    write("core", t, "ws_ping_fragment", ws_frame(9, b"hi") + ws_frame(2, b"part", fin=False) + ws_frame(0, b"rest"))


# --- gRPC and xhttp ------------------------------------------------------------------------

def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += u8(b | 0x80)
        else:
            return out + u8(b)


def grpc_message(proto):
    return b"\0" + u32(len(proto)) + proto


def hunk(data):
    return b"\x0a" + varint(len(data)) + data


def grpc_seeds():
    t = "fuzz_grpc_hunk_decoder"
    # The first two bytes pick the piece and output sizes of the decoder.
    write("core/grpc", t, "one_hunk", b"\x07\x10" + grpc_message(hunk(b"GET / HTTP/1.1\r\n\r\n")))
    write("core/grpc", t, "hunks_long", b"\x3f\x3f" + grpc_message(hunk(rand(200))) + grpc_message(hunk(rand(5))))
    write("core/grpc", t, "multi_hunk", b"\x00\x00" + grpc_message(hunk(b"one") + hunk(rand(130)) + hunk(b"three")))
    write("core/grpc", t, "empty_message", b"\x02\x05" + grpc_message(b"") + grpc_message(hunk(b"x")))


def chunked(*parts):
    return b"".join(f"{len(p):x}".encode() + b"\r\n" + p + b"\r\n" for p in parts) + b"0\r\n\r\n"


def xhttp_seeds():
    t = "fuzz_xhttp_response"
    write("core/xhttp", t, "head_chunked",
          b"\x10\x20HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/event-stream\r\n"
          b"Cache-Control: no-store\r\nX-Accel-Buffering: no\r\n\r\n")
    write("core/xhttp", t, "head_length", b"\x05\x05HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: keep-alive\r\n\r\nhello world")
    write("core/xhttp", t, "head_refused", b"\x01\x01HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    write("core/xhttp", t, "chunked_body", b"\x03\x07" + chunked(b"hello", rand(100), b"!"))
    write("core/xhttp", t, "chunked_extensions_trailer",
          b"\x3f\x02" + b"4;name=value\r\nwiki\r\n5\r\npedia\r\n0\r\nExpires: never\r\n\r\n")


# --- Vision and Mux.Cool -------------------------------------------------------------------

def vision_block(command, content, padding):
    return u8(command) + u16(len(content)) + u16(len(padding)) + content + padding


def vision_seeds():
    t = "fuzz_vision_unpadder"
    user = bytes([0x27] * 16)  # the id the target expects
    hello = rand(80)
    write("core/vision", t, "continue_then_end",
          b"\x11" + user + vision_block(0, hello, b"\0" * 30) + vision_block(1, b"more", b"\0" * 7) + b"plain after")
    write("core/vision", t, "direct", b"\x80" + user + vision_block(2, rand(40), b"\0" * 100) + rand(20))
    write("core/vision", t, "padding_only", b"\x03" + user + vision_block(0, b"", b"\0" * 200) + vision_block(1, b"", b""))
    write("core/vision", t, "not_padded", b"\x05" + b"HTTP/1.1 200 OK\r\n\r\n")

    t = "fuzz_vision_mux_meta"
    write("core/vision", t, "new_tcp_ipv4", u16(0) + u8(1) + u8(1) + u8(1) + u16(443) + u8(1) + bytes([192, 0, 2, 10]))
    write("core/vision", t, "new_udp_domain_global_id",
          u16(0) + u8(1) + u8(1) + u8(2) + u16(53) + u8(2) + vec8(b"dns.site.test") + rand(8))
    write("core/vision", t, "keep_udp_ipv6",
          u16(0) + u8(2) + u8(1) + u8(2) + u16(443) + u8(3) + bytes.fromhex("20010db8000000000000000000000010"))
    write("core/vision", t, "keep_plain", u16(0) + u8(2) + u8(1))
    write("core/vision", t, "end_error", u16(0) + u8(3) + u8(2))
    write("core/vision", t, "keep_alive", u16(0) + u8(4) + u8(0))


# --- VLESS encryption ----------------------------------------------------------------------

def mlkem768_encapsulation_key():
    # Three polynomials of 256 coefficients below q = 3329, 12 bits each, then the 32-byte seed.
    coefficients = [rng.randrange(3329) for _ in range(3 * 256)]
    packed = bytearray()
    for a, b in zip(coefficients[0::2], coefficients[1::2]):
        packed += bytes([a & 0xFF, (a >> 8) | ((b & 0x0F) << 4), b >> 4])
    return bytes(packed) + rand(32)


def encryption_seeds():
    t = "fuzz_encryption_settings"
    x25519 = b64url(rand(32))
    mlkem = b64url(mlkem768_encapsulation_key())
    # An odd first byte puts "mlkem768x25519plus." in front of the rest; an even one drops it.
    write("core/encryption", t, "native_0rtt_x25519", b"\x00" + f"mlkem768x25519plus.native.0rtt.{x25519}".encode())
    write("core/encryption", t, "xorpub_padding_mlkem", b"\x01" + f"xorpub.1rtt.100-111-1111.75-0-111.50-0-3333.{mlkem}".encode())
    write("core/encryption", t, "random_two_keys", b"\x01" + f"random.0rtt.100-35-35.{x25519}.{mlkem}".encode())

    t = "fuzz_encryption_records"
    # Algorithm bit, genuine records (modulo 4) and piece size, then the records' plaintext.
    write("core/encryption", t, "chacha_two_records", b"\x00\x02\x0f" + b"\x01" + b"GET / HTTP/1.1\r\nHost: site.test\r\n\r\n" * 2)
    write("core/encryption", t, "aes_three_records", b"\x01\x03\x3f" + b"\x03" + rand(300))
    write("core/encryption", t, "no_genuine", b"\x00\x00\x07" + u16(0x1703) + u16(40) + rand(40))


# --- TLS 1.3 -------------------------------------------------------------------------------

def ext(kind, body):
    return u16(kind) + vec16(body)


def handshake(kind, body):
    return u8(kind) + vec24(body)


def record(kind, body):
    return u8(kind) + u16(0x0303) + vec16(body)


HRR_RANDOM = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")


def server_hello_body(random32, session, group, share):
    extensions = ext(43, u16(0x0304)) + ext(51, u16(group) + (vec16(share) if share is not None else b""))
    return u16(0x0303) + random32 + vec8(session) + u16(0x1301) + b"\0" + vec16(extensions)


def client_hello_message():
    share = rand(32)
    extensions = (ext(0, vec16(b"\0" + vec16(b"site.test"))) +
                  ext(10, vec16(u16(0x11EC) + u16(0x001D) + u16(0x0017))) +
                  ext(13, vec16(b"".join(u16(s) for s in (0x0403, 0x0804, 0x0401, 0x0807)))) +
                  ext(16, vec16(vec8(b"h2") + vec8(b"http/1.1"))) +
                  ext(43, vec8(u16(0x0304) + u16(0x0303))) +
                  ext(45, vec8(b"\x01")) +
                  ext(51, vec16(u16(0x001D) + vec16(share))))
    body = (u16(0x0303) + rand(32) + vec8(rand(32)) + vec16(u16(0x1301) + u16(0x1302) + u16(0x1303)) +
            vec8(b"\0") + vec16(extensions))
    return handshake(1, body)


def encrypted_extensions_body():
    return vec16(ext(16, vec16(vec8(b"h2"))) + ext(0, b""))


def certificate_body(der):
    return vec8(b"") + vec24(vec24(der) + vec16(b""))


def tls_seeds():
    der = ed25519_certificate()
    session = rand(32)
    t = "fuzz_tls13_handshake_messages"
    write("core/tls13", t, "server_hello", server_hello_body(rand(32), session, 0x001D, rand(32)))
    write("core/tls13", t, "hello_retry_request", server_hello_body(HRR_RANDOM, session, 0x0017, None))
    write("core/tls13", t, "encrypted_extensions", encrypted_extensions_body())
    write("core/tls13", t, "certificate", certificate_body(der))
    write("core/tls13", t, "certificate_verify", u16(0x0807) + vec16(rand(64)))
    write("core/tls13", t, "certificate_request", vec8(b"") + vec16(ext(13, vec16(u16(0x0403) + u16(0x0804)))))
    write("core/tls13", t, "key_update", b"\x01")
    write("core/tls13", t, "client_hello", client_hello_message())

    t = "fuzz_tls13_records"
    flight = (handshake(8, encrypted_extensions_body()) + handshake(11, certificate_body(der)) +
              handshake(15, u16(0x0807) + vec16(rand(64))) + handshake(20, rand(32)))
    # The first byte: even, records before protection; odd, protected records.
    write("core/tls13", t, "server_hello_ccs",
          b"\x00" + record(22, handshake(2, server_hello_body(rand(32), session, 0x001D, rand(32)))) + record(20, b"\x01"))
    cut = 100
    write("core/tls13", t, "protected_flight_split",
          b"\x01" + record(23, flight[:cut] + b"\x16") + record(23, flight[cut:] + b"\x16" + b"\0" * 12))
    write("core/tls13", t, "protected_ticket_data_alert",
          b"\x01" + record(23, handshake(4, u32(7200) + rand(4) + vec8(rand(8)) + vec16(rand(64)) + vec16(b"")) + b"\x16") +
          record(23, b"HTTP/1.1 200 OK\r\n\r\n" + b"\x17") + record(23, b"\x01\x00" + b"\x15"))


# --- DER certificates (REALITY's throw-away Ed25519 one, and an ECDSA one) ------------------

def der(tag, body):
    n = len(body)
    if n < 0x80:
        length = u8(n)
    elif n < 0x100:
        length = b"\x81" + u8(n)
    else:
        length = b"\x82" + u16(n)
    return u8(tag) + length + body


def seq(*parts):
    return der(0x30, b"".join(parts))


def oid(text):
    parts = [int(p) for p in text.split(".")]
    body = u8(40 * parts[0] + parts[1])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(chunk)
    return der(0x06, body)


def name(common):
    return seq(der(0x31, seq(oid("2.5.4.3"), der(0x0C, common.encode()))))


def certificate(spki, signature_alg, signature, subject):
    validity = seq(der(0x17, b"261218000000Z"), der(0x17, b"271218000000Z"))
    extensions = der(0xA3, seq(seq(oid("2.5.29.17"), der(0x04, seq(der(0x82, subject.encode()))))))
    tbs = seq(der(0xA0, der(0x02, b"\x02")), der(0x02, b"\x4a" + rand(15)), signature_alg, name(subject), validity,
              name(subject), spki, extensions)
    return seq(tbs, signature_alg, der(0x03, b"\0" + signature))


def ed25519_certificate():
    alg = seq(oid("1.3.101.112"))
    spki = seq(alg, der(0x03, b"\0" + rand(32)))
    # REALITY's server signs nothing: its signature field holds an HMAC-SHA512 of the key.
    return certificate(spki, alg, rand(64), "site.test")


def ecdsa_certificate():
    # The key must be a point of the curve: the group's generator is one.
    generator = bytes.fromhex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                              "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")
    spki = seq(seq(oid("1.2.840.10045.2.1"), oid("1.2.840.10045.3.1.7")), der(0x03, b"\0\x04" + generator))
    signature = seq(der(0x02, b"\0" + rand(32)), der(0x02, b"\0" + rand(32)))
    return certificate(spki, seq(oid("1.2.840.10045.4.3.2")), signature, "site.test")


# --- REALITY settings and crawled pages ----------------------------------------------------

def reality_seeds():
    write("core/reality", "fuzz_reality_certificate", "ed25519_reality", ed25519_certificate())
    write("core/reality", "fuzz_reality_certificate", "ecdsa_p256", ecdsa_certificate())
    t = "fuzz_reality_spider_settings"
    write("core/reality", t, "root", "/")
    write("core/reality", t, "all_parameters", "/?p=10-20&c=2&t=3-5&i=100-200&r=500")
    write("core/reality", t, "path_and_query", "/search/results?q=vpn&p=5&lang=en")
    write("core/reality", t, "short_id", "6ba85179e30d4fc2")
    t = "fuzz_reality_site_paths"
    write("core/reality", t, "page",
          "<!DOCTYPE html>\n<html><head><title>Site</title><link rel=\"stylesheet\" href=\"/static/site.css\">\n"
          "</head><body>\n<nav><a href=\"/\">Home</a> <a href=\"/about\">About</a> <a href='/blog/2026/12'>Blog</a>\n"
          "<a href=\"https://site.test/contact\">Contact</a> <a href=\"https://other.test/page\">Other</a>\n"
          "<a href=\"//site.test/news?id=7\">News</a> <a href=\"mailto:info@site.test\">Mail</a></nav>\n"
          "<img src=\"/img/logo.png\" alt=\"logo\"><script src=\"/js/app.js\"></script>\n</body></html>\n")
    write("core/reality", t, "relative_links",
          "<html><body><a href=\"docs/start\">Start</a><a href=\"#top\">Top</a><a href=\"/docs/../faq\">FAQ</a>"
          "<a HREF=/plain/unquoted>Plain</a></body></html>")


# --- The app: share links and subscriptions ------------------------------------------------

REALITY_KEY = b64url(rand(32))
LINKS = [
    f"{UUID}@vpn1.site.test:443?type=tcp&security=reality&pbk={REALITY_KEY}&sni=www.site.test&sid=6ba85179e30d4fc2"
    "&fp=chrome&flow=xtls-rprx-vision&spx=%2F#Amsterdam%201",
    f"{UUID}@vpn2.site.test:8443?type=ws&security=tls&sni=vpn2.site.test&host=vpn2.site.test&path=%2Fws%3Fed%3D2048"
    "&fp=firefox&alpn=h2%2Chttp%2F1.1#%D0%A4%D1%80%D0%B0%D0%BD%D0%BA%D1%84%D1%83%D1%80%D1%82",
    f"{UUID}@[2001:db8::10]:443?type=grpc&security=reality&pbk={REALITY_KEY}&serviceName=tunnel&sni=site.test"
    "&mode=multi#gRPC",
    f"{UUID}@192.0.2.10:443?type=xhttp&security=tls&sni=cdn.site.test&path=%2Fx&mode=stream-one&host=cdn.site.test#XHTTP",
    f"{UUID}@vpn3.site.test:80?type=httpupgrade&security=none&encryption=none&host=vpn3.site.test&path=%2Fup#Upgrade",
]


def xray_outbound(address, port, security):
    stream = {"network": "tcp", "security": security}
    if security == "reality":
        stream["realitySettings"] = {"serverName": "www.site.test", "publicKey": REALITY_KEY, "shortId": "6ba8",
                                     "fingerprint": "chrome", "spiderX": "/"}
    else:
        stream["tlsSettings"] = {"serverName": address, "fingerprint": "chrome", "alpn": ["h2", "http/1.1"]}
    return {"tag": "proxy", "protocol": "vless",
            "settings": {"vnext": [{"address": address, "port": port,
                                    "users": [{"id": UUID, "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
            "streamSettings": stream}


def config_seeds():
    t = "fuzz_core_config"
    reality = xray_outbound("vpn1.site.test", 443, "reality")
    write("core/config", t, "outbound_reality_vision", json.dumps(reality))
    tls = xray_outbound("vpn2.site.test", 8443, "tls")
    tls["streamSettings"].update(network="ws", wsSettings={"path": "/ws?ed=2048", "host": "vpn2.site.test",
                                                            "headers": {"User-Agent": "Mozilla/5.0"}})
    tls["settings"]["vnext"][0]["users"][0]["flow"] = ""
    write("core/config", t, "outbound_ws_tls", json.dumps(tls))
    grpc = xray_outbound("192.0.2.10", 443, "reality")
    grpc["streamSettings"].update(network="grpc", grpcSettings={"serviceName": "tunnel", "multiMode": True})
    grpc["settings"]["vnext"][0]["users"][0]["flow"] = ""
    write("core/config", t, "outbound_grpc_reality", json.dumps(grpc))
    xhttp = xray_outbound("cdn.site.test", 443, "tls")
    xhttp["settings"]["vnext"][0]["users"][0].update(flow="", encryption=f"mlkem768x25519plus.native.0rtt.{b64url(rand(32))}")
    xhttp["streamSettings"].update(network="xhttp", xhttpSettings={
        "path": "/x", "host": "cdn.site.test", "mode": "packet-up", "extra": {
            "xPaddingBytes": "100-1000", "scMaxEachPostBytes": 1000000, "noGRPCHeader": False,
            "xmux": {"maxConcurrency": "16-32", "hMaxRequestTimes": "600-900", "hKeepAlivePeriod": 0},
            "downloadSettings": {"address": "down.site.test", "port": 443, "network": "xhttp", "security": "tls",
                                 "tlsSettings": {"serverName": "down.site.test"},
                                 "xhttpSettings": {"path": "/x", "mode": "packet-up"}}}})
    write("core/config", t, "outbound_xhttp_download", json.dumps(xhttp))
    upgrade = xray_outbound("vpn3.site.test", 80, "tls")
    upgrade["streamSettings"] = {"network": "httpupgrade", "security": "none",
                                 "httpupgradeSettings": {"path": "/up", "host": "vpn3.site.test"}}
    upgrade["settings"]["vnext"][0]["users"][0]["flow"] = ""
    write("core/config", t, "outbound_httpupgrade", json.dumps(upgrade))
    document = {
        "log": {"loglevel": "warning"},
        "dns": {"servers": ["https://dns.site.test/dns-query", "https://192.0.2.53/dns-query"]},
        "inbounds": [{"tag": "tun", "protocol": "tun", "settings": {
            "name": "quillon0", "desc": "Quillon", "mtu": 1420, "gateway": ["172.31.255.1/30", "fdfe:dcba:9876::1/126"],
            "dns": ["172.31.255.2"], "autoSystemRoutingTable": ["0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"],
            "autoOutboundsInterface": "auto", "autoSystemWfpBlockLeak": ["dns", "misconfigtun"]}}],
        "outbounds": [reality, {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"}},
                      {"tag": "block", "protocol": "blackhole", "settings": {"response": {"type": "http"}}},
                      {"tag": "dns-out", "protocol": "dns"}],
        "routing": {"rules": [{"type": "field", "inboundTag": ["tun"], "port": "53", "outboundTag": "dns-out"},
                              {"type": "field", "network": "udp", "port": "135-139,445", "outboundTag": "block"},
                              {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}]}}
    write("core/config", t, "document_tunnel", json.dumps(document, indent=1))


def app_seeds():
    for i, link in enumerate(LINKS):
        write("app", "fuzz_share_link", f"link_{i + 1}", link)
    t = "fuzz_subscription"
    lines = "\n".join("vless://" + link for link in LINKS) + "\n"
    write("app", t, "links", lines)
    write("app", t, "base64_links", base64.b64encode(lines.encode()).decode() + "\n")
    config = {"remarks": "Amsterdam", "log": {"loglevel": "warning"},
              "outbounds": [xray_outbound("vpn1.site.test", 443, "reality"), {"tag": "direct", "protocol": "freedom"}]}
    write("app", t, "xray_config", json.dumps(config, indent=2, ensure_ascii=False))
    configs = [dict(config, remarks="Один"), {"name": "Two", "outbounds": [xray_outbound("vpn2.site.test", 8443, "tls")]},
               "vless://" + LINKS[0]]
    write("app", t, "xray_config_list", json.dumps(configs, ensure_ascii=False))

    t = "fuzz_downloaded_subscription"
    title = base64.b64encode("Подписка".encode()).decode()
    write("app", t, "usage_and_title",
          f"profile-title: base64:{title}\nsubscription-userinfo: upload=1048576; download=52428800; "
          f"total=107374182400; expire=1798761600\nprofile-update-interval: 12\n\n" + lines)
    write("app", t, "hex_counters_plain_title",
          "content-type: text/plain; charset=utf-8\nprofile-title: Site VPN\n"
          "subscription-userinfo: upload=0x10; download=0; total=0\n\n" + base64.b64encode(lines.encode()).decode())
    write("app", t, "no_headers_json", "\n\n" + json.dumps(config, ensure_ascii=False))

    # "@host@" stands for the build's service host (the targets put it in).
    t = "fuzz_update_manifest"
    release = {"platform": "linux", "channel": "stable", "architecture": "x86_64", "version": "1.5.0", "build": 130,
               "url": "https://@host@/downloads/linux/quillon_1.5.0_amd64.deb"}
    manifest = {"schema": 1, "releases": [
        release,
        dict(release, version="1.4.2", build=125, url="https://@host@/downloads/linux/quillon_1.4.2-125_amd64.deb"),
        dict(release, platform="windows", url="https://@host@/downloads/windows/Quillon-1.5.0.exe"),
        dict(release, channel="beta", version="1.6.0", build=140)]}
    write("app", t, "releases", json.dumps(manifest, indent=1))
    write("app", t, "nothing_newer", json.dumps({"schema": 1, "releases": [dict(release, version="1.4.1", build=110)]}))

    t = "fuzz_connect_link"
    write("app", t, "https_connect", f"https://@host@/connect2/{UUID}")
    write("app", t, "quillon_connect", f"quillon://connect/{UUID.upper()}")
    write("app", t, "own_subscription", f"https://@host@:443/sub/{UUID}?format=json")


def vision_filter_seeds():
    # Last, so that the random bytes of the seeds before stay as they were.
    t = "fuzz_vision_traffic_filter"
    # The first byte picks the piece size: 0 one piece, n pieces of 8 n bytes.
    tls13_hello = record(22, handshake(2, server_hello_body(rand(32), rand(32), 0x001D, rand(32))))
    write("core/vision", t, "server_hello_tls13", b"\x00" + tls13_hello + record(20, b"\x01"))
    write("core/vision", t, "server_hello_tls13_in_pieces", b"\x04" + tls13_hello)
    tls12_body = u16(0x0303) + rand(32) + vec8(rand(32)) + u16(0xC02F) + b"\0" + vec16(ext(0xFF01, b"\0") + ext(11, b"\x01\x00"))
    write("core/vision", t, "server_hello_tls12", b"\x00" + record(22, handshake(2, tls12_body)))
    write("core/vision", t, "client_hello_then_data", b"\x10" + record(22, client_hello_message()) + record(23, rand(64)))


def main():
    dns_seeds()
    ip_seeds()
    vless_seeds()
    upgrade_seeds()
    grpc_seeds()
    xhttp_seeds()
    vision_seeds()
    encryption_seeds()
    tls_seeds()
    reality_seeds()
    config_seeds()
    app_seeds()
    vision_filter_seeds()


if __name__ == "__main__":
    main()
