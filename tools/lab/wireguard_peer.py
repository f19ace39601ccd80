"""A WireGuard peer in the lab's internet namespace: the pinned wireguard-go, configured by the lab
with Debian's `wg` (never by the code under test), and a web page that only the tunnel reaches (on both of its addresses).

    peer = WireGuardPeer(lab)            # up; peer.stop() or the lab's teardown ends it
    text = peer.client_config()          # a standard configuration for the client's side
    lab.run_client(["curl", peer.page_url])
"""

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
        deadline = time.monotonic() + 15
        while any(self.lab.run_internet(["bash", "-c", f"exec 3<>/dev/tcp/{a}/80"]).returncode != 0
                  for a in (PEER_ADDRESS, PEER_ADDRESS6)):
            if time.monotonic() > deadline:
                raise RuntimeError("the peer's page did not come up")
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

    def stop(self):
        for p in reversed(self._procs):
            p.stop()
        self._procs = []
