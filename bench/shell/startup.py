#!/usr/bin/python3
"""Time from process start to the first frame on screen, median of cold starts, for quillon and
for a minimal Qt Quick window of the same size in the same run (the limit: quillon within 1.3x
of it), and the resident memory of each once idle.

The first frame is seen from outside, as the X server sees it: both programs map their window
transparent and make it opaque when the first frame has been swapped, so the moment the window's
_NET_WM_WINDOW_OPACITY becomes fully opaque is the moment it shows. quillon runs from a copy
without the engine beside it, so only the window and the app's user interface are measured.

Usage: startup.py QUILLON MINIMAL_WINDOW [RUNS]   (as any user; needs Xvfb, trayer, D-Bus)
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system", "ui"))
from desktop import Desktop, wait_for  # noqa: E402

OPAQUE = 0xFFFFFFFF
IDLE_SECONDS = 3.0


def first_frame(desktop, argv):
    """Starts argv, returns (seconds to the first opaque frame, process)."""
    from Xlib import X, display as xdisplay
    d = xdisplay.Display(desktop.display)
    # Short-lived helper windows vanish before we look at them; that is no error here.
    d.set_error_handler(lambda *_: None)
    opacity = d.intern_atom("_NET_WM_WINDOW_OPACITY")
    root = d.screen().root
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    d.sync()
    started = time.monotonic()
    # Through the desktop, which ends whatever is left of it when it closes.
    process = desktop._spawn(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    watched = set()
    found = False
    try:
        deadline = started + 60
        while time.monotonic() < deadline:
            while d.pending_events():
                event = d.next_event()
                if event.type in (X.CreateNotify, X.MapNotify):
                    window = event.window
                    if window.id not in watched:
                        watched.add(window.id)
                        window.change_attributes(event_mask=X.PropertyChangeMask)
                        d.sync()
                        if opaque(window, opacity):
                            found = True
                            return time.monotonic() - started, process
                elif event.type == X.PropertyNotify and event.atom == opacity:
                    if opaque(event.window, opacity):
                        found = True
                        return time.monotonic() - started, process
            if process.poll() is not None:
                raise RuntimeError(f"{argv[0]} ended with {process.returncode} before its first frame")
            time.sleep(0.0005)
        raise TimeoutError("no opaque window within 60 s")
    finally:
        if not found:
            end(process)
        d.close()


def opaque(window, atom):
    try:
        attributes = window.get_attributes()
        value = window.get_full_property(atom, 0)
    except Exception:
        return False
    return attributes.map_state != 0 and value is not None and value.value and value.value[0] == OPAQUE


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def end(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def first_frame_again(desktop, argv):
    """first_frame, once more when the X server dropped the watching connection (it happens
    rarely under Xvfb, and says nothing about the program measured)."""
    from Xlib.error import ConnectionClosedError
    try:
        return first_frame(desktop, argv)
    except ConnectionClosedError:
        return first_frame(desktop, argv)


def measure(desktop, argv, runs):
    times, memory = [], []
    for i in range(runs):
        seconds, process = first_frame_again(desktop, argv)
        times.append(seconds)
        if i == 0:
            time.sleep(IDLE_SECONDS)
            memory.append(resident_kib(process.pid))
        end(process)
    return times, memory


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    runs = int(sys.argv[3]) if len(sys.argv) == 4 else 10
    artifacts = os.path.join(os.getcwd(), "bench-shell")
    desktop = Desktop(artifacts)
    # As most people start it: no screen reader asking for the accessibility tree.
    for name in ("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "QT_ACCESSIBILITY"):
        desktop.env.pop(name, None)
    try:
        program = desktop.program_without_engine(sys.argv[1])
        # One start of each first, so that both find the same warm file cache.
        for argv in ([program], [sys.argv[2]]):
            _, process = first_frame_again(desktop, argv)
            end(process)
        results = {}
        # Alternating runs: a slow patch of the machine hits both alike.
        for _ in range(runs):
            for name, argv in (("minimal Qt Quick window", [sys.argv[2]]), ("quillon", [program])):
                times, memory = measure(desktop, argv, 1)
                entry = results.setdefault(name, ([], []))
                entry[0].extend(times)
                entry[1].extend(memory)
        for name, (times, memory) in results.items():
            print(f"{name:>24}: first frame median {statistics.median(times) * 1000:7.1f} ms "
                  f"(min {min(times) * 1000:.1f}, max {max(times) * 1000:.1f}, {len(times)} starts); "
                  f"idle resident {statistics.median(memory) / 1024:.1f} MiB")
        ratio = statistics.median(results["quillon"][0]) / statistics.median(results["minimal Qt Quick window"][0])
        print(f"quillon / minimal window: {ratio:.2f}x (goal: at most 1.30x)")
        return 0
    finally:
        desktop.close()


if __name__ == "__main__":
    sys.exit(main())
