"""The real quillon on a desktop without a tray host: closing the window cannot hide it to a tray
that is not there, so it is minimised and stays reachable, and the process lives on."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from prerequisites import require  # noqa: E402
from desktop import Accessible, Desktop, Quillon, wait_for  # noqa: E402

PROGRAM = os.environ.get("QUILLON_SHELL", "")
ARTIFACTS = os.environ.get("QUILLON_ARTIFACTS", os.path.join(os.getcwd(), "shell-screens"))
TOOLS = ["Xvfb", "dbus-daemon", "import"]

desktop = None
tree = None
program = None


def have_everything():
    return os.access(PROGRAM, os.X_OK) and all(shutil.which(t) for t in TOOLS)


def setUpModule():
    global desktop, tree, program
    if not have_everything():
        return
    desktop = Desktop(os.path.join(ARTIFACTS, "without-tray"), tray=False)
    tree = Accessible()
    program = desktop.program_without_engine(PROGRAM)


def tearDownModule():
    if desktop:
        desktop.close()


@require(have_everything(), "the quillon program and " + ", ".join(TOOLS))
class WithoutTrayTest(unittest.TestCase):
    def test_close_minimises_the_window_instead_of_hiding_it(self):
        iconify_requests = desktop.watch_iconify_requests()
        quillon = Quillon(desktop, program)
        self.addCleanup(quillon.close)
        app = tree.wait_for(lambda: tree.application("quillon"), "quillon in the accessibility tree")
        frame = tree.wait_for(lambda: tree.find(app, role="frame", name="Quillon"), "the window 'Quillon'")
        tree.wait_for(lambda: desktop.window_mapped("Quillon") and tree.showing(frame), "the window to show")
        [(window, _)] = [w for w in desktop.top_windows("Quillon") if w[1]]
        self.assertEqual(iconify_requests(), [])

        self.assertEqual(desktop.close_window("Quillon"), 1)
        wait_for(lambda: window in iconify_requests(), "the window to ask to be minimised")
        # Not hidden: with no tray, a hidden window could not be found again.
        self.assertTrue(desktop.window_mapped("Quillon"))
        self.assertTrue(quillon.alive())
        desktop.screenshot("closed-without-tray")


if __name__ == "__main__":
    unittest.main()
