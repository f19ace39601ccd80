#!/usr/bin/python3
"""Time of "connect" until its reply (the tunnel is then "connecting"): a cold start (new proxy
core instance, TUN device, routes; forced by flipping the kill switch, which also installs or
removes the filtering rules) beside a hot swap of the server into the running tunnel, in one lab
and one run.

Usage: connect_times.py ENGINE [ROUNDS]   (an engine built with the lab's settings; root)
"""

import os
import statistics
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "lab"))
from engine_pipe import EnginePipe, wait_for_port  # noqa: E402
from lab import Lab  # noqa: E402
import vless_servers  # noqa: E402

SERVERS = ["203.0.113.30", "203.0.113.31"]


def timed_connect(engine, address, user, kill):
    start = time.perf_counter()
    reply = engine.call("connect", outbound=vless_servers.ws_tls_outbound(address, user), killSwitch=kill)
    took = time.perf_counter() - start
    if "error" in reply:
        raise RuntimeError(f"connect failed: {reply}")
    return took * 1000


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    user = str(uuid.uuid4())
    with Lab() as lab:
        for address in SERVERS:
            lab.run_xray(vless_servers.ws_tls_server(lab, address, user), name=f"xray-{address}")
            wait_for_port(lab, address, 443)
        engine = EnginePipe(lab, os.path.abspath(sys.argv[1]))
        cold, hot, kill = [], [], False
        for i in range(rounds):
            kill = not kill
            cold.append(timed_connect(engine, SERVERS[0], user, kill))
            hot.append(timed_connect(engine, SERVERS[1], user, kill))
        engine.close()
    c, h = statistics.median(cold), statistics.median(hot)
    print(f"connect until reply, median of {rounds}: cold start {c:.2f} ms, hot swap {h:.2f} ms, "
          f"hot/cold {h / c:.3f}")


if __name__ == "__main__":
    sys.exit(main())
