#!/usr/bin/python3
"""Idle CPU of the app: the real `quillon` with its engine in the network lab's client namespace
under Xvfb, the home screen shown and its 2-second status poll running, measured over a span of
wall time from /proc. The goal: the app under 1% of one core.

Usage: idle_cpu.py QUILLON [SECONDS]    (a quillon built with -DQUILLON_LAB_SETTINGS=ON; root)"""

import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "lab"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system", "ui"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system", "home"))
from desktop import Accessible, Desktop, wait_for  # noqa: E402
from lab import Lab  # noqa: E402
from screen import enter_namespace  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return [int(p) for p in out]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    app_path = os.path.abspath(sys.argv[1])
    span = float(sys.argv[2]) if len(sys.argv) == 3 else 60.0
    with Lab() as lab:
        back = os.open("/proc/self/ns/net", os.O_RDONLY)
        enter_namespace(f"/run/netns/{lab.client_ns}")
        artifacts = tempfile.mkdtemp(prefix="quillon-idle-")
        desktop = Desktop(artifacts)
        try:
            tree = Accessible()
            app = desktop._spawn([app_path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: tree.application("quillon") and tree.find(tree.application("quillon"), "page tab", "VLESS"),
                     "the home screen", 60)
            engine = wait_for(lambda: children(app.pid), "the engine", 30)[0]
            time.sleep(5)  # start-up work (first frame, first polls) is not idle
            app_before, engine_before, t0 = cpu_seconds(app.pid), cpu_seconds(engine), time.monotonic()
            time.sleep(span)
            wall = time.monotonic() - t0
            app_share = 100 * (cpu_seconds(app.pid) - app_before) / wall
            engine_share = 100 * (cpu_seconds(engine) - engine_before) / wall
            print(f"idle over {wall:.0f} s with the 2 s status poll: quillon {app_share:.2f}% of one core, "
                  f"its engine {engine_share:.2f}% (goal: quillon under 1%)")
            app.terminate()
            app.wait(20)
        finally:
            desktop.close()
            enter_namespace(f"/proc/self/fd/{back}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
