#!/usr/bin/python3
"""Opens the Quillon window. On a desktop (DISPLAY or WAYLAND_DISPLAY set) it starts quillon
there and leaves it running ("Выйти" in its tray menu ends it). Without one it starts an X
server of its own with a tray host and the accessibility bus, waits until the window has drawn
its first frame, saves a screenshot, prints its path and ends everything it started.

The window runs from a copy of the program without the engine beside it: this build points at
the network lab, whose addresses exist only inside the lab's namespaces, so the window must not
reach for them from here (the lab demo before it shows the engine at work).

Usage: window.py QUILLON SCREENSHOT_DIR
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system", "ui"))
from desktop import Accessible, Desktop, Quillon, wait_for  # noqa: E402


def on_the_users_display(program):
    log = open(os.devnull, "wb")
    process = subprocess.Popen([program], stdout=log, stderr=log, start_new_session=True)
    print(f"  Quillon window opened on {os.environ.get('DISPLAY') or os.environ.get('WAYLAND_DISPLAY')}"
          f" (pid {process.pid}); its tray menu's \"Выйти\" ends it", flush=True)


def headless(program, screens):
    desktop = Desktop(screens)
    try:
        tree = Accessible()
        quillon = Quillon(desktop, program)
        app = tree.wait_for(lambda: tree.application("quillon"), "quillon in the accessibility tree")
        frame = tree.wait_for(lambda: tree.find(app, role="frame", name="Quillon"), "the window 'Quillon'")
        tree.wait_for(lambda: desktop.window_mapped("Quillon") and tree.showing(frame), "the window to show")
        tree.wait_for(lambda: any(tree.showing(n) for n in tree.find_all(frame, role="label")),
                      "the home view to be drawn")
        print("  Quillon window drawn headless", flush=True)
        desktop.screenshot("quillon-window")
        quillon.close()
    finally:
        desktop.close()


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    built, screens = sys.argv[1], sys.argv[2]
    program = os.path.join(os.path.dirname(os.path.abspath(screens)), "window", "quillon")
    os.makedirs(os.path.dirname(program), exist_ok=True)
    shutil.copy2(built, program)
    if os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"):
        on_the_users_display(program)
    else:
        headless(program, screens)
    return 0


if __name__ == "__main__":
    sys.exit(main())
