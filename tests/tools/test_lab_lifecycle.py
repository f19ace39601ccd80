"""The lab comes up with the promised topology and goes away without a trace, also when its owner
dies or a test fails inside it."""

import json
import os
import signal
import subprocess
import unittest
from pathlib import Path

from labtest import API, PYTHON, ROOT, lab, needs_root, probe
from waits import poll

LAB_PY = str(ROOT / "tools" / "lab" / "lab.py")


def traces(name):
    """Everything a lab called `name` may leave on the machine."""
    c, i = lab.namespace_names(name)
    found = []
    present = lab._existing_namespaces()
    found += [ns for ns in (c, i) if ns in present]
    found += [str(p) for p in (lab.NETNS_ETC / c, lab.NETNS_ETC / i, lab.STATE_ROOT / name) if p.exists()]
    ps = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
    found += [l for l in ps.splitlines() if f"/run/quillon-lab/{name}" in l or f"_watch {name}" in l]
    return found


def root_links():
    out = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    return {l.split(":")[1].strip() for l in out.splitlines()}


@needs_root
class LabLifecycleTest(unittest.TestCase):
    def test_up_builds_topology_and_down_leaves_nothing(self):
        links_before = root_links()
        the_lab = lab.Lab()
        info = the_lab.up()
        try:
            self.assertEqual(info["client_ns"], the_lab.client_ns)
            addr = the_lab.run_client(["ip", "-4", "-o", "addr", "show", "dev", "eth0"]).stdout
            self.assertIn("198.51.100.2/24", addr)
            route = the_lab.run_client(["ip", "route", "show", "default"]).stdout
            self.assertIn("default via 198.51.100.1 dev eth0", route)
            self.assertIn("nameserver 203.0.113.2", the_lab.run_client(["cat", "/etc/resolv.conf"]).stdout)
            hosts = the_lab.run_client(["cat", "/etc/hosts"]).stdout
            self.assertNotIn("quillon", hosts)
            # The veth lives only in the lab's namespaces.
            self.assertEqual(root_links(), links_before)
        finally:
            the_lab.down()
        self.assertEqual(traces(the_lab.name), [])
        self.assertEqual(root_links(), links_before)

    def test_down_kills_programs_left_in_the_namespaces(self):
        the_lab = lab.Lab()
        the_lab.up()
        left = subprocess.Popen(the_lab.command(["sleep", "300"]), start_new_session=True)
        try:
            the_lab.down()
            self.assertIsNotNone(left.wait(10))
        finally:
            if left.poll() is None:
                left.kill()
        self.assertEqual(traces(the_lab.name), [])

    def test_context_manager_tears_down_after_a_failure(self):
        name = f"cm{os.getpid()}"
        with self.assertRaises(RuntimeError):
            with lab.Lab(name):
                self.assertTrue(lab.STATE_ROOT.joinpath(name).exists())
                raise RuntimeError("test failed inside the lab")
        self.assertEqual(traces(name), [])

    def test_killed_owner_tears_the_lab_down(self):
        owner = subprocess.Popen(["sleep", "300"])
        name = f"own{os.getpid()}"
        try:
            out = subprocess.run([PYTHON, LAB_PY, "up", "--name", name, "--owner", str(owner.pid)],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(json.loads(out.stdout)["name"], name)
            self.assertNotEqual(traces(name), [])
            owner.send_signal(signal.SIGKILL)
            owner.wait()
            try:
                poll(lambda: traces(name) == [], 30, what=f"no traces of lab {name}")
            except TimeoutError as e:
                self.fail(f"{e}: {traces(name)}")
        finally:
            owner.kill()
            lab.teardown(name)

    def test_sweep_removes_labs_of_dead_owners_and_keeps_live_ones(self):
        owner = subprocess.Popen(["sleep", "300"])
        stale = lab.Lab(f"stale{os.getpid()}", owner=owner.pid)
        live = lab.Lab(f"live{os.getpid()}")
        orphan = f"orph{os.getpid()}"
        try:
            live.up(servers=False, watchdog=False)
            stale.up(servers=False, watchdog=False)
            owner.kill()
            owner.wait()
            # A namespace of a lab whose state folder is gone is debris as well.
            subprocess.run(["ip", "netns", "add", lab.namespace_names(orphan)[0]], check=True)
            # Other labs' sweeps may get there first when tests run in parallel: what counts is
            # that both are gone afterwards and the live lab is kept.
            lab.sweep()
            self.assertEqual(traces(stale.name), [])
            self.assertEqual(traces(orphan), [])
            self.assertIn(live.client_ns, lab._existing_namespaces())
            self.assertTrue(live.state_dir.exists())
        finally:
            owner.kill()
            stale.down()
            live.down()
            lab.teardown(orphan)

    def test_cli_up_exec_down(self):
        name = f"cli{os.getpid()}"
        try:
            out = subprocess.run([PYTHON, LAB_PY, "up", "--name", name, "--owner", str(os.getpid())],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            info = json.loads(out.stdout)
            self.assertEqual(info["servers"]["service"]["host"], "api.quillon.test")
            ex = subprocess.run([PYTHON, LAB_PY, "exec", name, "--", "ip", "-o", "-4", "addr", "show", "eth0"],
                                capture_output=True, text=True, timeout=30)
            self.assertIn(info["client"]["address"], ex.stdout)
            again = subprocess.run([PYTHON, LAB_PY, "up", "--name", name], capture_output=True, text=True)
            self.assertEqual(again.returncode, 1)
            self.assertIn("exists", again.stderr)
            bad = subprocess.run([PYTHON, LAB_PY, "set", name, "dns.mode=sleepy"], capture_output=True, text=True)
            self.assertEqual(bad.returncode, 1)
            self.assertIn("dns.mode must be one of", bad.stderr)
        finally:
            subprocess.run([PYTHON, LAB_PY, "down", name], timeout=60)
        self.assertEqual(traces(name), [])

    def test_parallel_labs_are_independent(self):
        with lab.Lab() as a, lab.Lab() as b:
            a.set({"service.conn": "reset"})
            self.assertEqual(probe(a, "https", f"{API}/me")["failure"], "reset")
            self.assertEqual(probe(b, "https", f"{API}/me")["status"], 401)

    def test_client_reaches_fake_service_over_https_with_the_test_ca(self):
        with lab.Lab() as the_lab:
            # Through the namespace's own trust store and the lab DNS ...
            r = probe(the_lab, "https", f"{API}/updates")
            self.assertEqual((r["status"], json.loads(r["body"])), (200, {"schema": 1, "releases": []}))
            # ... and with curl and SSL_CERT_FILE, the way the engine's tests will run.
            curl = the_lab.run_client(["env", f"SSL_CERT_FILE={the_lab.ca_file}", "curl", "-sS",
                                       "-w", "%{http_code}", "-o", "/dev/null", f"{API}/me"])
            self.assertEqual(curl.stdout, "401", curl.stderr)
            # The machine's real roots are not trusted in the client namespace.
            ca = the_lab.run_client(["cat", "/etc/ssl/certs/ca-certificates.crt"]).stdout
            self.assertEqual(ca, Path(the_lab.ca_file).read_text())


if __name__ == "__main__":
    unittest.main()
