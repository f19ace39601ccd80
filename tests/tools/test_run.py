"""The main command, headless: tools/run.sh on a finished build brings up the lab, signs the demo
account in with its e-mailed code, connects through the lab's VLESS server, saves screenshots,
and leaves nothing behind (no lab namespaces, state or processes).

CTest sets QUILLON_PREBUILT to a build with the lab's settings (quillon and its engine)."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import uuid

from labtest import ROOT, require
from test_lab_lifecycle import traces

BUILD = os.environ.get("QUILLON_PREBUILT", "")
TOOLS = ["Xvfb", "dbus-daemon", "trayer", "xdotool", "import", "/usr/local/lib/quillon-peers/xray"]
VLESS_SERVER = "203.0.113.30"


def on_path(tool):
    if os.path.isabs(tool):
        return os.access(tool, os.X_OK)
    return any(os.access(os.path.join(d, tool), os.X_OK) for d in os.environ.get("PATH", "").split(":"))


def marked(marker):
    """Processes whose environment carries the marker: everything the run started inherits it."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker.encode() in f.read():
                    with open(f"/proc/{pid}/cmdline", "rb") as c:
                        command = c.read().replace(b"\0", b" ").decode(errors="replace")
                    found.append(f"{pid}: {command}")
        except OSError:
            pass
    return found


@require(os.geteuid() == 0 and os.access(os.path.join(BUILD, "bin", "quillon"), os.X_OK)
         and all(on_path(t) for t in TOOLS),
         "root, a lab build (QUILLON_PREBUILT) and " + ", ".join(TOOLS))
class RunTest(unittest.TestCase):
    def test_headless_run_signs_in_connects_and_tears_down(self):
        marker = f"QUILLON_RUN_TEST={uuid.uuid4().hex}"
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env[marker.split("=")[0]] = marker.split("=")[1]
        screens = tempfile.mkdtemp(prefix="quillon-run-test-")
        self.addCleanup(shutil.rmtree, screens, ignore_errors=True)
        env["QUILLON_SCREENS"] = screens
        run = subprocess.run(["bash", str(ROOT / "tools" / "run.sh")], env=env, capture_output=True, text=True,
                             timeout=240)
        out = run.stdout
        self.assertEqual(run.returncode, 0, f"{out}\n{run.stderr}")
        self.assertIn("Demo account: demo@quillon.test, sign-in code 123456", out)

        listed = out.split("Screenshots:\n", 1)[1].split("Lab torn down")[0].split()
        self.assertEqual([os.path.basename(p) for p in listed],
                         ["quillon-start.png", "quillon-signed-in.png", "quillon-connected.png"])
        for path in listed:
            with open(path, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", path)
            self.assertEqual(os.path.dirname(path), screens)

        # The page came to the lab's service from the VLESS server: through the tunnel.
        with open(os.path.join(screens, "service-log.json")) as f:
            log = json.load(f)
        self.assertIn(VLESS_SERVER, [e.get("peer") for e in log if e.get("kind") == "connection"])
        self.assertIn("/api/client/v1/updates", [e.get("path") for e in log if e.get("kind") == "request"])

        name = re.search(r"^Lab (\S+) up", out, re.M).group(1)
        self.assertEqual(traces(name), [])
        self.assertEqual(marked(marker), [])


if __name__ == "__main__":
    unittest.main()
