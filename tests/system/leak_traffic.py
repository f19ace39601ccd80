"""An ordinary program's traffic, as the leak tests send it from the lab's client namespace: every
50 ms TCP, UDP, ICMP and DNS, over IPv4 and IPv6, to a host on the local network and to hosts on
the internet, from long-lived sockets (flows the connection tracker knows) and from new ones (new
TCP connections to the internet each beat, kept for a second: through the tunnel they carry its
addresses, and a tunnel that ends under them leaves their FINs and retransmits behind). It
runs until it is stopped and prints, once a second, how many system lookups succeeded.

Usage: leak_traffic.py LAN_V4 LAN_V6 NET_V4 NET_V6 NAME"""

import socket
import sys
import threading
import time

sys.path.insert(0, sys.path[0] + "/../../tools/lab")
import dnswire  # noqa: E402

TCP_PORT, UDP_PORT, DNS_PORT = 7070, 7072, 53
lan_v4, lan_v6, net_v4, net_v6, name = sys.argv[1:6]


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def quietly(action):
    try:
        action()
    except OSError:
        pass


def tcp(address):
    s = socket.socket(family(address), socket.SOCK_STREAM)
    s.settimeout(0.04)
    quietly(lambda: s.connect((address, TCP_PORT)))
    s.setblocking(False)
    return s


# Opened before the tunnel and the kill switch: what the connection tracker knows already.
held_tcp = {a: tcp(a) for a in (lan_v4, lan_v6, net_v4, net_v6)}
held_udp = {a: socket.socket(family(a), socket.SOCK_DGRAM) for a in (lan_v4, lan_v6, net_v4, net_v6)}
for s in held_udp.values():
    s.setblocking(False)

resolved = 0


def lookups():
    # The system resolver blocks while its server does not answer: apart from the 50 ms beat.
    global resolved
    while True:
        try:
            socket.getaddrinfo(name, 443, socket.AF_INET, socket.SOCK_STREAM)
            resolved += 1
        except OSError:
            pass
        time.sleep(0.05)


threading.Thread(target=lookups, daemon=True).start()
last_report = time.monotonic()
short_lived = []  # new connections to the internet, each kept for a second, then closed
while True:
    started = time.monotonic()
    for address in (net_v4, net_v6):
        s = socket.socket(family(address), socket.SOCK_STREAM)
        s.setblocking(False)
        quietly(lambda: s.connect((address, TCP_PORT)))
        short_lived.append((started, s))
    for opened, s in short_lived:
        quietly(lambda: s.send(b"y" * 512))
        quietly(lambda: s.recv(65536))
    while short_lived and started - short_lived[0][0] > 1.0:
        short_lived.pop(0)[1].close()
    for address, s in list(held_tcp.items()):
        try:
            s.send(b"x")
            s.recv(4096)
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            held_tcp[address] = tcp(address)  # a new flow in place of a dead one
    for address, s in held_udp.items():
        quietly(lambda: s.sendto(b"held", (address, UDP_PORT)))
        quietly(lambda: s.recv(4096))
    for address in (lan_v4, lan_v6, net_v4, net_v6):
        # A new socket each time, as every program's lookups and short exchanges are.
        fresh = socket.socket(family(address), socket.SOCK_DGRAM)
        quietly(lambda: fresh.sendto(dnswire.build_query(name, 1), (address, DNS_PORT)))
        quietly(lambda: fresh.sendto(b"fresh", (address, UDP_PORT)))
        fresh.close()
    if time.monotonic() - last_report >= 1:
        print(resolved, flush=True)
        last_report = time.monotonic()
    time.sleep(max(0.0, 0.05 - (time.monotonic() - started)))
