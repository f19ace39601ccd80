#!/usr/bin/python3
"""Soak of this core's TUN inbound under the short flows programs make all day: DNS queries and
UDP exchanges, each from a fresh socket, for ten minutes (or SECONDS), through VLESS over TLS to
a reference server in the lab. Prints the core's resident memory every 30 s and at the end, and
how many flows were served. The lab test of the same churn (tests/engine/core/tun_load_test.cpp)
holds it for a minute against a bound; this shows where memory settles over a longer run.

Usage: flow_churn_soak.py CORE_RUNNER [SECONDS] [UDP_FLOWS_PER_SECOND]   (root; lab settings build)
"""

import json
import os
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "lab"))
from engine_pipe import wait_for_port  # noqa: E402
from lab import XRAY, Lab  # noqa: E402
from tun_throughput import rss_kib  # noqa: E402

CHURN = os.path.join(HERE, "..", "..", "tests", "engine", "core", "flow_churn.py")
VLESS_ADDRESS = "203.0.113.30"
UDP_ECHO = "203.0.113.45"
ECHO = f"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("{UDP_ECHO}", 9999))
while True:
    d, a = s.recvfrom(65535)
    s.sendto(d, a)
"""


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    runner = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    rate = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    user = str(uuid.uuid4())
    with Lab() as lab:
        pki = lab.state_dir / "pki"
        server_config = lab.state_dir / "vless-server.json"
        server_config.write_text(json.dumps({
            "log": {"loglevel": "error", "access": "none"},
            "inbounds": [{"listen": VLESS_ADDRESS, "port": 443, "protocol": "vless",
                          "settings": {"clients": [{"id": user}], "decryption": "none"},
                          "streamSettings": {"network": "raw", "security": "tls", "tlsSettings": {
                              "certificates": [{"certificateFile": str(pki / "lab.crt"), "keyFile": str(pki / "lab.key")}]}}}],
            "outbounds": [{"protocol": "freedom", "settings": {"finalRules": [{"action": "allow", "ip": ["203.0.113.0/24"]}]}}],
        }))
        lab.spawn([XRAY, "run", "-c", str(server_config)])
        lab.spawn(["/usr/bin/python3", "-c", ECHO])
        wait_for_port(lab, VLESS_ADDRESS, 443)
        doh = lab.info()["servers"]["doh1"]["address"]
        core_config = lab.state_dir / "core.json"
        core_config.write_text(json.dumps({
            "log": {"loglevel": "none"},
            "dns": {"servers": [f"https://{doh}/dns-query"]},
            "inbounds": [{"tag": "tun", "protocol": "tun", "settings": {
                "name": "Quillon", "mtu": 1500, "gateway": ["172.31.255.1/30"], "dns": ["172.31.255.2"],
                "autoSystemRoutingTable": ["0.0.0.0/1", "128.0.0.0/1"], "autoOutboundsInterface": "auto"}}],
            "outbounds": [{"tag": "dns", "protocol": "dns"}],
            "routing": {"rules": [{"type": "field", "inboundTag": ["tun"], "port": "53", "outboundTag": "dns"},
                                  {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}]},
        }))
        proxy = lab.state_dir / "proxy.json"
        proxy.write_text(json.dumps({
            "tag": "proxy", "protocol": "vless",
            "settings": {"vnext": [{"address": VLESS_ADDRESS, "port": 443, "users": [{"id": user, "encryption": "none"}]}]},
            "streamSettings": {"network": "raw", "security": "tls", "tlsSettings": {"serverName": "vless.quillon.test"}}}))
        log_path = lab.state_dir / "core.log"
        log = open(log_path, "w")
        core = lab.spawn([runner, str(core_config), str(proxy)], ns="client", stdout=log, stderr=subprocess.STDOUT)
        log.close()
        deadline = time.monotonic() + 15
        while "ready" not in log_path.read_text():
            if time.monotonic() > deadline:
                sys.exit("the core did not start: " + log_path.read_text())
            time.sleep(0.1)
        pid = core.pid
        print(f"DNS and UDP churn through the TUN for {seconds} s, {rate} new UDP flows/s", flush=True)
        print(f"{0:5d} s  {rss_kib(pid) / 1024:7.1f} MiB resident", flush=True)
        churn = subprocess.Popen(lab.command(["/usr/bin/python3", CHURN, str(seconds), "172.31.255.2", f"{UDP_ECHO}:9999",
                                              str(rate)]), stdout=subprocess.PIPE, text=True)
        started = time.monotonic()
        while churn.poll() is None:
            time.sleep(1)
            elapsed = int(time.monotonic() - started)
            if elapsed % 30 == 0:
                print(f"{elapsed:5d} s  {rss_kib(pid) / 1024:7.1f} MiB resident", flush=True)
        counts = json.loads(churn.stdout.read())
        print(f"end     {rss_kib(pid) / 1024:7.1f} MiB resident; flows {counts}", flush=True)
        time.sleep(65)
        print(f"+65 s   {rss_kib(pid) / 1024:7.1f} MiB resident after the flows idled out", flush=True)
        core.stop()


if __name__ == "__main__":
    main()
