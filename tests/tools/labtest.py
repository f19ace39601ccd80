"""Shared bits of the lab's own tests."""

import json
import os
import sys

sys.dont_write_bytecode = True  # keep the source folders clean
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tools" / "lab"))
sys.path.insert(0, str(ROOT / "tools" / "fake_service"))
sys.path.insert(0, str(ROOT / "tests" / "support"))

import lab  # noqa: E402
from prerequisites import require  # noqa: E402,F401

PYTHON = "/usr/bin/python3"
PROBE = str(HERE / "lab_probe.py")
API = "https://api.quillon.test/api/client/v1"

needs_root = require(os.geteuid() == 0, "root, the lab builds network namespaces")


def probe(the_lab, *args, ns="client", timeout=30):
    """Runs lab_probe.py in a lab namespace and returns its JSON report."""
    done = the_lab.run_client([PYTHON, PROBE, *args], timeout=timeout) if ns == "client" else \
        the_lab.run_internet([PYTHON, PROBE, *args], timeout=timeout)
    if done.returncode != 0 or not done.stdout.strip():
        raise AssertionError(f"probe {args} failed: {done.stderr}")
    return json.loads(done.stdout)
