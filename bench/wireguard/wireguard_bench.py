#!/usr/bin/python3
"""WireGuard through the engine beside wireguard-go set up by hand, in one lab and one run.

- TCP throughput (iperf3, client namespace -> the lab's WireGuard peer) through "QuillonWG" as
  the engine's tunnel service sets it up, through the same pinned wireguard-go started and
  configured by hand with wg, and through Debian's wireguard-go configured the same way.
- Time from "wireguardConnect" to the interface being up, and to "connected" (the handshake).

Usage: wireguard_bench.py ENGINE [ROUNDS] [SECONDS]   (an engine built with the lab's settings, the
driver beside it; root)
"""

import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "lab"))
from engine_pipe import EnginePipe  # noqa: E402
from lab import Lab  # noqa: E402
import wireguard_peer  # noqa: E402
from wireguard_peer import PEER_ADDRESS, WireGuardPeer  # noqa: E402

PINNED = "/usr/local/lib/quillon-peers/wireguard-go"
DEBIAN = "/usr/bin/wireguard-go"
HAND = "wgbench"


def poll(condition, timeout, every=0.005):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError("condition never held")
        time.sleep(every)


def throughput(lab, seconds, bind=None):
    argv = ["iperf3", "-c", PEER_ADDRESS, "-t", str(seconds), "-J"]
    if bind:
        argv += ["-B", bind]
    r = lab.run_client(argv, timeout=seconds + 30)
    if r.returncode != 0:
        raise RuntimeError(f"iperf3: {r.stdout[-500:]} {r.stderr}")
    return json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"] / 1e9


def engine_tunnel(lab, peer, engine):
    started = time.perf_counter()
    reply = engine.call("wireguardConnect", configuration=peer.client_config(allowed=f"{PEER_ADDRESS}/32", dns=""))
    if "error" in reply:
        raise RuntimeError(f"wireguardConnect failed: {reply}")
    replied = time.perf_counter() - started
    poll(lambda: "state UP" in lab.run_client(["ip", "link", "show", "QuillonWG"]).stdout
         or ",UP," in lab.run_client(["ip", "link", "show", "QuillonWG"]).stdout, 30)
    up = time.perf_counter() - started
    poll(lambda: engine.call("wireguardStatus")["result"]["state"] == "connected", 30)
    connected = time.perf_counter() - started
    return replied * 1000, up * 1000, connected * 1000


def hand_tunnel(lab, peer, program):
    """wireguard-go started and configured by hand in the client namespace, as wg-quick would."""
    proc = lab.spawn([program, "-f", HAND], ns="client", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sock = lab.private_dir("/run/wireguard") / f"{HAND}.sock"
    poll(sock.exists, 15)
    key = lab.state_dir / "hand.key"
    key.write_text(peer.client_private_key + "\n")
    key.chmod(0o600)
    for argv in (["wg", "set", HAND, "private-key", str(key), "peer", peer.public_key, "endpoint",
                  f"{wireguard_peer.ENDPOINT_ADDRESS}:{wireguard_peer.PORT}", "allowed-ips", f"{PEER_ADDRESS}/32",
                  "persistent-keepalive", "25"],
                 ["ip", "addr", "add", f"{wireguard_peer.CLIENT_ADDRESS}/32", "dev", HAND],
                 ["ip", "link", "set", HAND, "mtu", "1420", "up"],
                 ["ip", "route", "add", f"{PEER_ADDRESS}/32", "dev", HAND]):
        r = lab.run_client(argv)
        if r.returncode != 0:
            raise RuntimeError(f"{argv}: {r.stderr}")
    return proc


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    engine_path = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with Lab() as lab:
        peer = WireGuardPeer(lab)
        lab.spawn(["iperf3", "-s", "-B", PEER_ADDRESS], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        poll(lambda: lab.run_internet(["bash", "-c", f"exec 3<>/dev/tcp/{PEER_ADDRESS}/5201"]).returncode == 0, 15)

        engine = EnginePipe(lab, engine_path)
        replies, ups, connects, ours = [], [], [], []
        for _ in range(rounds):
            replied, up, connected = engine_tunnel(lab, peer, engine)
            replies.append(replied)
            ups.append(up)
            connects.append(connected)
            ours.append(throughput(lab, seconds))
            if "error" in engine.call("wireguardDisconnect"):
                raise RuntimeError("wireguardDisconnect failed")
        engine.close()

        results = {"engine (pinned wireguard-go)": ours}
        for name, program in (("by hand, pinned wireguard-go", PINNED), ("by hand, Debian wireguard-go", DEBIAN)):
            if not os.path.exists(program):
                print(f"{name}: {program} missing, skipped")
                continue
            rates = []
            for _ in range(rounds):
                proc = hand_tunnel(lab, peer, program)
                rates.append(throughput(lab, seconds))
                proc.stop()
                poll(lambda: lab.run_client(["ip", "link", "show", HAND]).returncode != 0, 15)
            results[name] = rates

    # The reply comes once the runtime is staged (the engine program is copied and flushed to
    # disk on every start) and the service is started.
    print(f"wireguardConnect until its reply: median {statistics.median(replies):.1f} ms")
    print(f"wireguardConnect until the interface is up: median {statistics.median(ups):.1f} ms "
          f"(min {min(ups):.1f}, max {max(ups):.1f}); until connected: median {statistics.median(connects):.1f} ms "
          f"(min {min(connects):.1f}, max {max(connects):.1f}); {rounds} rounds")
    base = statistics.median(results["engine (pinned wireguard-go)"])
    for name, rates in results.items():
        m = statistics.median(rates)
        print(f"TCP throughput {name}: median {m:.2f} Gbit/s (min {min(rates):.2f}, max {max(rates):.2f}) "
              f"over {rounds} runs of {seconds} s; engine / this = {base / m:.2f}")


if __name__ == "__main__":
    main()
