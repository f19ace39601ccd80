"""A WireGuard peer in the lab's internet namespace: the pinned wireguard-go, configured by the lab
with Debian's `wg` (never by the code under test), and a web page that only the tunnel reaches (on both of its addresses).

    peer = WireGuardPeer(lab)            # up; peer.stop() or the lab's teardown ends it
    text = peer.client_config()          # a standard configuration for the client's side
    lab.run_client(["curl", peer.page_url])
    peer.dns_queries()                   # (address, protocol, name) of every query its DNS got

The peer also answers DNS (UDP and TCP) on its tunnel addresses and on a second pair
(DNS_OTHER, DNS_OTHER6), reachable only through the tunnel too: the first pair for a
configuration's DNS, the second for a server the configuration did not name. Every A query is
answered with DNS_ANSWER, every AAAA with DNS_ANSWER6.

    python3 wireguard_peer.py dns LOG ADDRESS...   # that responder, one line per query to LOG
"""

import ipaddress
import json
import os
import socket
import sys
import threading

import secrets
import subprocess
import time
from pathlib import Path

WIREGUARD_GO = "/usr/local/lib/quillon-peers/wireguard-go"
WG = "/usr/bin/wg"
PYTHON = "/usr/bin/python3"

ENDPOINT_ADDRESS = "203.0.113.40"
PORT = 51820
PEER_ADDRESS = "10.77.0.1"
PEER_ADDRESS6 = "fd77::1"
CLIENT_ADDRESS = "10.77.0.2"
CLIENT_ADDRESS6 = "fd77::2"
PAGE_TEXT = "reached through the WireGuard peer\n"
DNS_SERVER = "203.0.113.2"
DNS_OTHER = "10.77.0.53"
DNS_OTHER6 = "fd77::53"
DNS_ANSWER = "198.51.100.77"
DNS_ANSWER6 = "2001:db8:77::77"


def _wg(*args, input=None):
    return subprocess.run([WG, *args], input=input, capture_output=True, text=True, check=True).stdout.strip()


class WireGuardPeer:
    def __init__(self, lab, keepalive=25):
        self.lab = lab
        self.keepalive = keepalive
        # UAPI sockets of the internet namespace are the system's: a name of this peer's own.
        self.iface = "qlwg" + secrets.token_hex(4)
        self.private_key = _wg("genkey")
        self.public_key = _wg("pubkey", input=self.private_key + "\n")
        self.client_private_key = _wg("genkey")
        self.client_public_key = _wg("pubkey", input=self.client_private_key + "\n")
        self.dir = Path(lab.state_dir) / self.iface
        self.dir.mkdir(mode=0o700)
        self.page_url = f"http://{PEER_ADDRESS}/index.html"
        self.page_url6 = f"http://[{PEER_ADDRESS6}]/index.html"
        self._procs = []
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _internet(self, argv):
        r = self.lab.run_internet(argv)
        if r.returncode != 0:
            raise RuntimeError(f"{argv}: {r.stderr}")
        return r

    def _start(self):
        log = open(self.dir / "wireguard-go.log", "w")
        self._procs.append(self.lab.spawn([WIREGUARD_GO, "-f", self.iface], stdout=log, stderr=subprocess.STDOUT))
        log.close()
        sock = Path("/var/run/wireguard") / f"{self.iface}.sock"
        deadline = time.monotonic() + 15
        while not sock.exists():
            if time.monotonic() > deadline:
                raise RuntimeError("the lab's wireguard-go did not come up")
            time.sleep(0.02)
        key = self.dir / "private.key"
        key.write_text(self.private_key + "\n")
        key.chmod(0o600)
        self._internet([WG, "set", self.iface, "private-key", str(key), "listen-port", str(PORT),
                        "peer", self.client_public_key,
                        "allowed-ips", f"{CLIENT_ADDRESS}/32,{CLIENT_ADDRESS6}/128"])
        self._internet(["ip", "addr", "add", f"{PEER_ADDRESS}/24", "dev", self.iface])
        self._internet(["ip", "-6", "addr", "add", f"{PEER_ADDRESS6}/64", "dev", self.iface, "nodad"])
        self._internet(["ip", "link", "set", self.iface, "up"])
        page = self.dir / "www"
        page.mkdir()
        (page / "index.html").write_text(PAGE_TEXT)
        self._procs.append(self.lab.spawn(
            [PYTHON, "-m", "http.server", "--bind", PEER_ADDRESS, "--directory", str(page), "80"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self._procs.append(self.lab.spawn(
            [PYTHON, "-m", "http.server", "--bind", PEER_ADDRESS6, "--directory", str(page), "80"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self._internet(["ip", "addr", "add", f"{DNS_OTHER}/32", "dev", self.iface])
        self._internet(["ip", "-6", "addr", "add", f"{DNS_OTHER6}/128", "dev", self.iface, "nodad"])
        self.dns_log = self.dir / "dns.jsonl"
        self.dns_log.touch()
        errors = open(self.dir / "dns.stderr", "w")
        self._procs.append(self.lab.spawn(
            [PYTHON, str(Path(__file__).resolve()), "dns", str(self.dns_log),
             PEER_ADDRESS, PEER_ADDRESS6, DNS_OTHER, DNS_OTHER6],
            stdout=subprocess.DEVNULL, stderr=errors))
        errors.close()
        deadline = time.monotonic() + 15
        listening = [(a, 80) for a in (PEER_ADDRESS, PEER_ADDRESS6)] + \
            [(a, 53) for a in (PEER_ADDRESS, PEER_ADDRESS6, DNS_OTHER, DNS_OTHER6)]
        while any(self.lab.run_internet(["bash", "-c", f"exec 3<>/dev/tcp/{a}/{port}"]).returncode != 0
                  for a, port in listening):
            if time.monotonic() > deadline:
                raise RuntimeError("the peer's page or DNS did not come up")
            time.sleep(0.05)

    def client_config(self, allowed="0.0.0.0/0, ::/0", extra_interface="", extra_peer="", dns=DNS_SERVER):
        lines = ["[Interface]", f"PrivateKey = {self.client_private_key}",
                 f"Address = {CLIENT_ADDRESS}/32, {CLIENT_ADDRESS6}/128"]
        if dns:
            lines.append(f"DNS = {dns}")
        if extra_interface:
            lines.append(extra_interface)
        lines += ["", "[Peer]", f"PublicKey = {self.public_key}", f"AllowedIPs = {allowed}",
                  f"Endpoint = {ENDPOINT_ADDRESS}:{PORT}"]
        if self.keepalive:
            lines.append(f"PersistentKeepalive = {self.keepalive}")
        if extra_peer:
            lines.append(extra_peer)
        return "\n".join(lines) + "\n"

    def latest_handshake(self):
        out = self.lab.run_internet([WG, "show", self.iface, "latest-handshakes"]).stdout.split()
        return int(out[1]) if len(out) >= 2 else 0

    def dns_queries(self):
        return [tuple(json.loads(line)) for line in self.dns_log.read_text().splitlines() if line]

    def stop(self):
        for p in reversed(self._procs):
            p.stop()
        self._procs = []


def _serve_dns(log_path, addresses):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import dnswire

    lock = threading.Lock()
    log = open(log_path, "a")

    def answer(msg, address, proto):
        try:
            q = dnswire.Query(msg)
        except dnswire.DnsFormatError:
            return None
        with lock:
            log.write(json.dumps([address, proto, q.name]) + "\n")
            log.flush()
        records = []
        if q.qtype == dnswire.TYPE_A:
            records.append(dnswire.address_record(q.name, 60, DNS_ANSWER))
        elif q.qtype == dnswire.TYPE_AAAA:
            records.append(dnswire.address_record(q.name, 60, DNS_ANSWER6))
        return dnswire.response(q, records)

    def udp(address):
        family = socket.AF_INET6 if ipaddress.ip_address(address).version == 6 else socket.AF_INET
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.bind((address, 53))
        def loop():
            while True:
                msg, peer = s.recvfrom(4096)
                reply = answer(msg, address, "udp")
                if reply:
                    s.sendto(reply, peer)
        return loop

    def tcp(address):
        family = socket.AF_INET6 if ipaddress.ip_address(address).version == 6 else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, 53))
        s.listen(16)

        def one(conn):
            with conn:
                conn.settimeout(10)
                try:
                    head = conn.recv(2, socket.MSG_WAITALL)
                    msg = conn.recv(int.from_bytes(head, "big"), socket.MSG_WAITALL) if len(head) == 2 else b""
                except OSError:
                    return
                reply = answer(msg, address, "tcp")
                if reply:
                    conn.sendall(len(reply).to_bytes(2, "big") + reply)

        def loop():
            while True:
                conn, _ = s.accept()
                threading.Thread(target=one, args=(conn,), daemon=True).start()
        return loop

    # Bound before any loop starts: the peer waits for every port to listen.
    loops = [make(a) for a in addresses for make in (udp, tcp)]
    for loop in loops[1:]:
        threading.Thread(target=loop, daemon=True).start()
    loops[0]()


if __name__ == "__main__" and len(sys.argv) >= 4 and sys.argv[1] == "dns":
    _serve_dns(sys.argv[2], sys.argv[3:])
