#!/usr/bin/python3
"""Short-lived flows as programs make them, for the core's memory test and soak: DNS queries,
each from a fresh socket (every program's normal way), and UDP exchanges, each from a fresh
socket too (a new flow every time). Runs in the lab's client namespace, through the TUN.

Usage: flow_churn.py SECONDS DNS_SERVER UDP_ECHO_HOST:PORT UDP_FLOWS_PER_SECOND
Prints one JSON line: {"dns": answered, "dnsLost": unanswered, "udp": echoed, "udpLost": lost}.
"""

import json
import socket
import sys
import threading
import time

QUERY = bytes.fromhex("000001000001000000000000") + b"\x03api\x07quillon\x04test\x00\x00\x01\x00\x01"


def dns_worker(server, until, counts, lock):
    n = 0
    while time.monotonic() < until:
        n += 1
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2)
        ident = n & 0xFFFF
        try:
            s.sendto(ident.to_bytes(2, "big") + QUERY[2:], (server, 53))
            ok = s.recv(4096)[:2] == ident.to_bytes(2, "big")
        except OSError:
            ok = False
        finally:
            s.close()
        with lock:
            counts["dns" if ok else "dnsLost"] += 1


def udp_worker(echo, rate, until, counts, lock):
    interval = 1.0 / rate if rate > 0 else None
    next_at = time.monotonic()
    n = 0
    while interval and time.monotonic() < until:
        next_at += interval
        n += 1
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2)
        payload = b"churn-%d" % n
        try:
            s.sendto(payload, echo)
            ok = s.recv(2048) == payload
        except OSError:
            ok = False
        finally:
            s.close()
        with lock:
            counts["udp" if ok else "udpLost"] += 1
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def main():
    seconds, dns_server, echo, rate = float(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
    host, port = echo.rsplit(":", 1)
    until = time.monotonic() + seconds
    counts = {"dns": 0, "dnsLost": 0, "udp": 0, "udpLost": 0}
    lock = threading.Lock()
    # Two UDP senders: one exchange that waits out a lost echo does not stall the rate.
    threads = [threading.Thread(target=dns_worker, args=(dns_server, until, counts, lock)) for _ in range(2)]
    threads += [threading.Thread(target=udp_worker, args=((host, int(port)), rate / 2, until, counts, lock)) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(counts), flush=True)


if __name__ == "__main__":
    main()
