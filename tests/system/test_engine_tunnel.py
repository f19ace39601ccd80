"""The engine in the network lab: connect through a reference VLESS server, hot swap, kill
switch, health states with the direct fallback, and what is left after it ends.

Run by CTest with QUILLON_ENGINE set to an engine built with the lab's settings; needs root."""

import json
import os
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "lab"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from engine_pipe import EnginePipe, wait_for_port  # noqa: E402
from lab import Lab  # noqa: E402
import vless_servers  # noqa: E402
from prerequisites import require  # noqa: E402
from waits import poll  # noqa: E402

ENGINE = os.environ.get("QUILLON_ENGINE", "")
SERVER_A = "203.0.113.30"
SERVER_B = "203.0.113.31"
PAGE = "https://api.quillon.test/api/client/v1/updates"
# The page's address is given to curl: these tests are about where traffic goes; name resolution
# through the tunnel is the proxy core's own test.
RESOLVE = ["--resolve", "api.quillon.test:443:203.0.113.10"]


def connected(s):
    return s["state"] == "connected"


@require(os.geteuid() == 0, "root, the lab builds network namespaces")
@require(ENGINE, "the engine under test (QUILLON_ENGINE)")
class EngineTunnelTest(unittest.TestCase):
    def setUp(self):
        self.lab = Lab()
        self.lab.__enter__()
        self.addCleanup(self.lab.__exit__, None, None, None)
        self.user = str(uuid.uuid4())
        self.servers = {}
        self.engine = EnginePipe(self.lab, ENGINE)
        self.addCleanup(self._close_engine)

    def _close_engine(self):
        try:
            self.engine.close(timeout=20)
        except Exception:
            self.engine.proc.stop()

    def start_server(self, address):
        config = vless_servers.ws_tls_server(self.lab, address, self.user, send_through=address)
        self.servers[address] = self.lab.run_xray(config, name=f"xray-{address}")
        wait_for_port(self.lab, address, 443)

    def connect(self, address, kill=False):
        reply = self.engine.call("connect", outbound=vless_servers.ws_tls_outbound(address, self.user),
                                 killSwitch=kill)
        self.assertNotIn("error", reply, reply)

    def client(self, argv, timeout=20):
        return self.lab.run_client(argv, timeout=timeout)

    def fetch(self, *extra):
        return self.client(["curl", "-sS", "--max-time", "8", *RESOLVE, "-o", "/dev/null", "-w", "%{http_code}",
                            *extra, PAGE])

    def assertFetched(self, *extra):
        started = time.monotonic()
        r = self.fetch(*extra)
        self.assertEqual(r.stdout, "200", f"{r.stderr} after {time.monotonic() - started:.2f} s")

    def tunnel_device(self):
        out = self.client(["ip", "-j", "link", "show", "Quillon"])
        return json.loads(out.stdout)[0]["ifindex"] if out.returncode == 0 else None

    def tunnel_routes(self):
        routes = []
        for family in ("-4", "-6"):
            out = self.client(["ip", "-j", family, "route", "show", "dev", "Quillon"])
            routes += [r["dst"] for r in json.loads(out.stdout or "[]") if r["dst"].endswith("/1")]
        return sorted(routes)

    def ruleset(self):
        return self.client(["nft", "list", "ruleset"]).stdout

    def service_peers(self):
        """Addresses the fake service saw connections from: which VLESS server carried them."""
        return [e["peer"].rsplit(":", 1)[0] for e in self.lab.log("service") if e["kind"] == "connection"]

    # --- tests ---------------------------------------------------------------------------------

    def test_connect_is_confirmed_and_carries_traffic(self):
        self.start_server(SERVER_A)
        self.assertEqual(self.engine.status(), {"state": "disconnected", "reason": ""})
        self.connect(SERVER_A)
        first = self.engine.status()
        self.assertIn(first["state"], ("connecting", "connected"))
        self.engine.wait_for(connected, timeout=15)
        self.assertEqual(self.tunnel_routes(), ["0.0.0.0/1", "128.0.0.0/1", "8000::/1", "::/1"])

        self.lab.log("service", clear=True)
        self.assertFetched()
        self.assertIn(SERVER_A, self.service_peers())

        self.assertNotIn("error", self.engine.call("disconnect"))
        self.assertEqual(self.engine.status()["state"], "disconnected")
        self.assertIsNone(self.tunnel_device())

    def test_hot_swap_keeps_the_device_and_cuts_flows_of_the_old_server(self):
        self.start_server(SERVER_A)
        self.start_server(SERVER_B)
        self.connect(SERVER_A)
        self.engine.wait_for(connected, timeout=15)
        device = self.tunnel_device()

        # A request the service holds for a while, through server A: the swap comes once the
        # service has it.
        self.lab.script({"path": "/slow", "delay_ms": 15000, "status": 200, "body": {}})
        self.lab.log("service", clear=True)
        slow = self.lab.spawn(["curl", "-sS", "--max-time", "20", *RESOLVE, "-o", "/dev/null",
                               "https://api.quillon.test/api/client/v1/slow"], ns="client",
                              stderr=subprocess.PIPE)
        poll(lambda: any(e["kind"] == "request" and e["path"].endswith("/slow") for e in self.lab.log("service")),
             10, what="the slow request reaching the service")

        self.connect(SERVER_B)
        self.assertEqual(self.engine.status()["state"], "connecting")
        self.assertEqual(self.tunnel_device(), device)
        started = time.monotonic()
        slow.proc.wait(timeout=20)
        self.assertNotEqual(slow.proc.returncode, 0, "the flow through the old server must be cut")
        self.assertLess(time.monotonic() - started, 10)

        self.engine.wait_for(connected, timeout=15)
        self.lab.log("service", clear=True)
        self.assertFetched()
        self.assertEqual(set(self.service_peers()), {SERVER_B})

    def test_kill_switch_change_builds_a_new_tunnel_and_blocks_what_bypasses_it(self):
        self.start_server(SERVER_A)
        self.connect(SERVER_A)
        self.engine.wait_for(connected, timeout=15)
        self.assertFetched("--interface", "eth0")  # no kill switch: bypass works
        old = self.tunnel_device()

        self.connect(SERVER_A, kill=True)
        self.engine.wait_for(connected, timeout=15)
        self.assertNotEqual(self.tunnel_device(), old)
        self.assertIn("Quillon kill switch", self.ruleset())
        self.assertFetched()  # through the tunnel
        bypass = self.fetch("--interface", "eth0")
        self.assertNotEqual(bypass.stdout, "200", "traffic outside the tunnel must be blocked")

        self.engine.call("disconnect")
        # The kill switch goes; the tunnel-address rules stay while the engine runs.
        self.assertNotIn("Quillon kill switch", self.ruleset())
        self.assertIn("Quillon tunnel addresses", self.ruleset())
        self.assertFetched()  # direct again

    def test_dead_server_falls_back_to_direct_and_recovers(self):
        self.start_server(SERVER_A)
        self.servers[SERVER_A].stop()
        self.connect(SERVER_A)
        seen = self.engine.wait_for(lambda s: s["state"] == "reconnecting", timeout=30)
        self.assertTrue(all(s["state"] == "connecting" for s in seen[:-1]), seen)
        final = seen[-1]
        self.assertTrue(final["recovering"])
        self.assertEqual(final["error"], "Соединение не подтверждено. Автоматически проверяем сеть и выбранный VPN.")
        self.assertEqual(final["reason"], "vpn_unreachable")
        # Three failed checks within 15 seconds asked the service once.
        me = [e for e in self.lab.log("service") if e["kind"] == "request" and e["path"].endswith("/me")]
        self.assertEqual(len(me), 1, me)
        self.assertEqual(self.tunnel_routes(), [])
        self.assertFetched()  # traffic of other programs goes direct

        self.start_server(SERVER_A)
        self.engine.wait_for(connected, timeout=20)
        self.assertEqual(len(self.tunnel_routes()), 4)
        self.lab.log("service", clear=True)
        self.assertFetched()
        self.assertIn(SERVER_A, self.service_peers())

    def test_dead_server_with_kill_switch_blocks(self):
        self.start_server(SERVER_A)
        self.servers[SERVER_A].stop()
        self.connect(SERVER_A, kill=True)
        final = self.engine.wait_for(lambda s: s["state"] == "blocked", timeout=30)[-1]
        self.assertTrue(final["recovering"])
        self.assertEqual(final["error"],
                         "Соединение не подтверждено. Защита трафика включена; автоматически проверяем сеть и VPN.")
        self.assertNotEqual(self.fetch().stdout, "200")
        self.assertNotEqual(self.fetch("--interface", "eth0").stdout, "200")
        # The engine's own control route still reaches the service.
        reply = self.engine.call("controlRequest", path="/updates", httpMethod="GET", body="", token="")
        self.assertEqual(reply["result"]["status"], 200, reply)

    def test_end_of_input_with_kill_switch_on_leaves_nothing(self):
        self.start_server(SERVER_A)
        self.connect(SERVER_A, kill=True)
        self.engine.wait_for(connected, timeout=15)
        self.assertEqual(self.engine.close(), 0)
        self.assertNotIn("Quillon", self.ruleset())
        self.assertIsNone(self.tunnel_device())
        self.assertFetched()

    def test_killed_engine_leaves_no_rules_and_no_device(self):
        self.start_server(SERVER_A)
        self.connect(SERVER_A, kill=True)
        self.engine.wait_for(connected, timeout=15)
        self.assertIn("Quillon", self.ruleset())
        self.engine.proc.proc.kill()
        self.engine.proc.proc.wait(timeout=10)
        self.assertNotIn("Quillon", self.ruleset())
        self.assertIsNone(self.tunnel_device())
        self.assertFetched()

    def test_losing_the_physical_network_is_explained(self):
        self.start_server(SERVER_A)
        self.connect(SERVER_A)
        self.engine.wait_for(connected, timeout=15)
        self.client(["ip", "link", "set", "eth0", "down"])
        # The reason comes with the first failed check, the state with the third.
        self.engine.wait_for(lambda s: s["reason"] == "no_network", timeout=20)
        self.engine.wait_for(lambda s: s["state"] == "reconnecting" and s["reason"] == "no_network", timeout=20)

    def test_server_by_name_behind_the_kill_switch(self):
        # The name is looked up when the outbound starts: after the kill switch is in place on a
        # cold start, and inside the running tunnel on a hot swap.
        self.start_server(SERVER_A)
        self.connect(vless_servers.SERVER_NAME, kill=True)
        self.engine.wait_for(connected, timeout=15)
        self.connect(SERVER_A, kill=True)
        self.connect(vless_servers.SERVER_NAME, kill=True)
        self.engine.wait_for(connected, timeout=15)
        self.assertFetched()

    def test_connect_with_another_protocol_keeps_the_connection(self):
        self.start_server(SERVER_A)
        self.connect(SERVER_A)
        self.engine.wait_for(connected, timeout=15)
        for outbound in ({"protocol": "VLESS", "settings": {}}, {"protocol": "freedom"}, "not an object"):
            reply = self.engine.call("connect", outbound=outbound, killSwitch=False)
            self.assertEqual(reply.get("code"), "operation", reply)
        self.assertEqual(self.engine.status()["state"], "connected")
        self.assertFetched()


if __name__ == "__main__":
    unittest.main()
