#!/usr/bin/python3
"""Through a TUN device and VLESS over TLS to a sink of the lab, side by side in one lab and one
run: this core (core_runner, its TUN inbound) and the reference core's own client (its TUN
inbound), each with the same device settings and the same one route (the sink's address) in the
client namespace, against the same reference VLESS server in the internet namespace. Programs
in the client namespace know nothing of either proxy.

Measured for each: bulk TCP upload throughput and the client process's CPU time per GiB,
connection set-up time through the tunnel (connect until the sink's first answer byte, median),
and the client process's memory per idle flow with many concurrent flows open end to end.
Prints the ratios quillon/reference.

The VLESS server and this core hold two descriptors per flow: the default of 9000 flows stays
within a hard descriptor limit of 20000 (10,000 need a higher one, which only a process with
CAP_SYS_RESOURCE may set).

Usage: tun_throughput.py CORE_RUNNER [MIB] [FLOWS]   (root; CORE_RUNNER from a lab-settings build)
"""

import json
import os
import statistics
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "lab"))
from engine_pipe import wait_for_port  # noqa: E402
from lab import XRAY, Lab  # noqa: E402

VLESS_ADDRESS = "203.0.113.30"
SINK_ADDRESS = "203.0.113.46"
SINK_PORT = 5201
SERVER_NAME = "vless.quillon.test"
MTU = 1500

# The sink: each connection sends an 8-byte length and that many bytes; the sink answers one
# byte once they have all arrived (at once for length 0) and keeps the connection until the
# client closes it. One thread, so that many idle connections cost it little.
SINK = r"""
import selectors, socket, struct, sys
sel = selectors.DefaultSelector()
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind((sys.argv[1], int(sys.argv[2]))); ls.listen(4096); ls.setblocking(False)
sel.register(ls, selectors.EVENT_READ, None)
buf = bytearray(1 << 20)
state = {}
while True:
    for key, _ in sel.select():
        if key.data is None:
            try:
                c, _ = ls.accept()
            except OSError:
                continue
            c.setblocking(False)
            state[c] = [b"", None]
            sel.register(c, selectors.EVENT_READ, 1)
            continue
        c = key.fileobj
        st = state[c]
        try:
            n = c.recv_into(buf)
        except (BlockingIOError, InterruptedError):
            continue
        except OSError:
            n = 0
        if n == 0:
            sel.unregister(c); c.close(); del state[c]; continue
        data = memoryview(buf)[:n]
        if st[1] is False:
            continue
        if st[1] is None:
            head = st[0] + bytes(data[:8 - len(st[0])])
            data = data[8 - len(st[0]):]
            st[0] = head
            if len(head) < 8:
                continue
            st[1] = struct.unpack("<Q", head)[0]
        st[1] -= len(data)
        if st[1] <= 0:
            try:
                c.send(b"\x01")
            except OSError:
                pass
            st[1] = False
"""

# The application in the client namespace.
CLIENT = r"""
import resource, socket, statistics, struct, sys, time
addr = (sys.argv[2], int(sys.argv[3]))
def one(length):
    s = socket.create_connection(addr, timeout=30)
    s.sendall(struct.pack("<Q", length))
    return s
mode = sys.argv[1]
if mode == "bulk":
    total = int(sys.argv[4]) << 20
    chunk = b"x" * (1 << 20)
    t0 = time.perf_counter()
    s = one(total)
    left = total
    while left:
        n = min(left, len(chunk))
        s.sendall(chunk[:n] if n < len(chunk) else chunk)
        left -= n
    if s.recv(1) != b"\x01":
        sys.exit("no acknowledgement")
    print(time.perf_counter() - t0)
elif mode == "setup":
    times = []
    for _ in range(int(sys.argv[4])):
        t0 = time.perf_counter()
        s = one(0)
        if s.recv(1) != b"\x01":
            sys.exit("no answer")
        times.append((time.perf_counter() - t0) * 1000)
        s.close()
    print(statistics.median(times))
elif mode == "idle":
    count = int(sys.argv[4])
    resource.setrlimit(resource.RLIMIT_NOFILE, (count + 100, count + 100))
    held = []
    for _ in range(count):
        s = one(0)
        held.append(s)
    for s in held:
        if s.recv(1) != b"\x01":
            sys.exit("no answer")
    print("held", flush=True)
    sys.stdin.readline()
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def client(lab, *args, timeout=600):
    r = lab.run_client(["/usr/bin/python3", "-c", CLIENT, *map(str, args)], timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f"client {args[0]} failed: {r.stderr.strip()}")
    return float(r.stdout.strip())


def wait_for_route(lab, device, gateway, timeout=15):
    """Until the sink is routed through `device`. A client that brings its device up but leaves
    addresses and routes to the system gets the same ones here, as its documentation asks."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = lab.run_client(["ip", "route", "get", SINK_ADDRESS])
        if f"dev {device}" in r.stdout:
            return False
        if timeout - (deadline - time.monotonic()) > 3 and lab.run_client(["ip", "link", "show", device]).returncode == 0:
            lab.run_client(["ip", "addr", "replace", gateway, "dev", device])
            lab.run_client(["ip", "link", "set", device, "up"])
            lab.run_client(["ip", "route", "replace", f"{SINK_ADDRESS}/32", "dev", device])
            return True
        time.sleep(0.1)
    raise TimeoutError(f"no route to the sink through {device}")


def measure(lab, proc, mib, rounds, flows):
    pid = proc.pid
    client(lab, "bulk", SINK_ADDRESS, SINK_PORT, 16)  # warm up
    seconds = cpu = 0.0
    for _ in range(rounds):
        c0 = cpu_seconds(pid)
        seconds += client(lab, "bulk", SINK_ADDRESS, SINK_PORT, mib)
        cpu += cpu_seconds(pid) - c0
    gib = mib * rounds / 1024
    setup = client(lab, "setup", SINK_ADDRESS, SINK_PORT, 200)
    before = rss_kib(pid)
    idle = subprocess.Popen(lab.command(["/usr/bin/python3", "-c", CLIENT, "idle", SINK_ADDRESS, str(SINK_PORT), str(flows)]),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = idle.stdout.readline()
    if line.strip() != "held":
        idle.kill()
        raise RuntimeError("idle flows did not open")
    time.sleep(1)
    after = rss_kib(pid)
    idle.stdin.write("\n")
    idle.stdin.close()
    idle.wait(60)
    return {"gbit": gib * 8 / seconds, "cpu_per_gib": cpu / gib, "setup_ms": setup,
            "kib_per_flow": (after - before) / flows}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    runner = os.path.abspath(sys.argv[1])
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 512
    flows = int(sys.argv[3]) if len(sys.argv) > 3 else 9000
    rounds = 3
    user = str(uuid.uuid4())
    with Lab() as lab:
        pki = lab.state_dir / "pki"
        server_config = lab.state_dir / "vless-server.json"
        server_config.write_text(json.dumps({
            "log": {"loglevel": "error"},
            "inbounds": [{"listen": VLESS_ADDRESS, "port": 443, "protocol": "vless",
                          "settings": {"clients": [{"id": user}], "decryption": "none"},
                          "streamSettings": {"network": "raw", "security": "tls", "tlsSettings": {
                              "certificates": [{"certificateFile": str(pki / "lab.crt"), "keyFile": str(pki / "lab.key")}]}}}],
            "outbounds": [{"protocol": "freedom", "settings": {"finalRules": [{"action": "allow", "ip": ["203.0.113.0/24"]}]}}],
        }))
        server_log = open(lab.state_dir / "vless-server.log", "w")
        lab.spawn([XRAY, "run", "-c", str(server_config)],
                  stdout=server_log, stderr=subprocess.STDOUT)
        server_log.close()
        lab.spawn(["/usr/bin/python3", "-c", SINK, SINK_ADDRESS, str(SINK_PORT)])
        try:
            wait_for_port(lab, VLESS_ADDRESS, 443)
        except TimeoutError:
            sys.exit("the VLESS server did not start: " + (lab.state_dir / "vless-server.log").read_text())
        wait_for_port(lab, SINK_ADDRESS, SINK_PORT)
        lab.run_client(["sysctl", "-qw", "net.ipv4.ip_local_port_range=10000 65000"])

        vless = {"protocol": "vless",
                 "settings": {"vnext": [{"address": VLESS_ADDRESS, "port": 443, "users": [{"id": user, "encryption": "none"}]}]},
                 "streamSettings": {"network": "raw", "security": "tls", "tlsSettings": {"serverName": SERVER_NAME}}}
        tun = {"mtu": MTU, "autoSystemRoutingTable": [f"{SINK_ADDRESS}/32"], "autoOutboundsInterface": "auto"}
        ours_config = {"log": {"loglevel": "none"},
                       "inbounds": [{"tag": "tun", "protocol": "tun", "settings": dict(tun, name="qtun", gateway=["172.31.255.1/30"])}],
                       "outbounds": [dict(vless, tag="proxy")]}
        theirs_config = {"log": {"loglevel": "error"},
                         "inbounds": [{"tag": "tun", "protocol": "tun", "settings": dict(tun, name="xtun", gateway=["172.31.254.1/30"])}],
                         "outbounds": [dict(vless, tag="proxy", streamSettings=dict(vless["streamSettings"], sockopt={"interface": "eth0"}))]}
        results = {}
        routed_by_hand = []
        for who, device, gateway, argv, config in (
                ("quillon", "qtun", "172.31.255.1/30", [runner], ours_config),
                ("reference", "xtun", "172.31.254.1/30", [XRAY, "run", "-c"], theirs_config)):
            path = lab.state_dir / f"{who}-client.json"
            path.write_text(json.dumps(config))
            log = open(lab.state_dir / f"{who}-client.log", "w")
            proc = lab.spawn([*argv, str(path)], ns="client", stdout=log, stderr=subprocess.STDOUT)
            log.close()
            try:
                if wait_for_route(lab, device, gateway):
                    routed_by_hand.append(who)
                results[who] = measure(lab, proc, mib, rounds, flows)
            finally:
                proc.stop()
            time.sleep(1)
    q, r = results["quillon"], results["reference"]
    print(f"through the TUN, VLESS over TLS, lab namespaces, MTU {MTU}, {mib} MiB x {rounds}, {flows} idle flows")
    if routed_by_hand:
        print(f"  (device address and route set by this script for: {', '.join(routed_by_hand)})")
    for who, v in results.items():
        print(f"  {who:9}: {v['gbit']:6.2f} Gbit/s  {v['cpu_per_gib']:6.2f} CPU s/GiB  set-up {v['setup_ms']:6.2f} ms"
              f"  {v['kib_per_flow']:6.1f} KiB per idle flow")
    print(f"  ratio quillon/reference: throughput {q['gbit'] / r['gbit']:.2f}, CPU per GiB {q['cpu_per_gib'] / r['cpu_per_gib']:.2f}, "
          f"set-up time {q['setup_ms'] / r['setup_ms']:.2f}, memory per idle flow {q['kib_per_flow'] / max(r['kib_per_flow'], 0.01):.2f}")


if __name__ == "__main__":
    sys.exit(main())
