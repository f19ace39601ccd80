"""The engine's WireGuard tunnel in the network lab: the real quillon-vpn over its pipes, its
tunnel service and driver against a wireguard-go peer that the lab configures with wg.

Run by CTest with QUILLON_ENGINE set to an engine built with the lab's settings (the driver beside
it); needs root."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "lab"))
from engine_pipe import EnginePipe  # noqa: E402
from lab import Lab  # noqa: E402
from wireguard_peer import (DNS_ANSWER, DNS_OTHER, DNS_OTHER6, DNS_SERVER, PAGE_TEXT, PEER_ADDRESS,  # noqa: E402
                            PEER_ADDRESS6, WireGuardPeer)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from prerequisites import check  # noqa: E402
from waits import poll  # noqa: E402

ENGINE = os.environ.get("QUILLON_ENGINE", "")
SERVICE = "WireGuardTunnel$QuillonWG"
SLOT = "slot-7"
TOKEN = "wg-release-token-5f1c2e"


def prerequisites_missing():
    missing = []
    if os.geteuid() != 0:
        missing.append("root")
    if not ENGINE:
        missing.append("QUILLON_ENGINE")
    for tool in ("/usr/bin/wg", "/usr/local/lib/quillon-peers/wireguard-go"):
        if not os.path.exists(tool):
            missing.append(tool)
    return missing


def setUpModule():
    missing = prerequisites_missing()
    check(not missing, ", ".join(missing))


class WireGuardLabTest(unittest.TestCase):
    def setUp(self):
        self.lab = Lab()
        self.lab.__enter__()
        self.addCleanup(self.lab.__exit__, None, None, None)
        self.peer = WireGuardPeer(self.lab)
        self.engines = []
        self.run_dir = self.lab.private_dir("/run/quillon")
        self.data_dir = self.lab.private_dir("/var/lib/quillon")
        self.root = self.data_dir / "WireGuardData"

    def tearDown(self):
        for engine in self.engines:
            if engine.proc.proc.poll() is None:
                try:
                    engine.close(timeout=30)
                except Exception:
                    engine.proc.stop()

    # --- helpers -------------------------------------------------------------------------------

    def start_engine(self, path=ENGINE, trace=True):
        log = open(self.lab.state_dir / f"engine-{len(self.engines)}.stderr", "w")
        env = ["QUILLON_CONTROL_TRACE=1"] if trace else []
        engine = EnginePipe(self.lab, path, stderr=log, env=env)
        log.close()
        self.engines.append(engine)
        return engine

    def wg_status(self, engine):
        reply = engine.call("wireguardStatus")
        self.assertNotIn("error", reply, reply)
        return reply["result"]

    def wait_state(self, engine, state, timeout=30):
        seen = []

        def reached():
            s = self.wg_status(engine)
            if not seen or seen[-1] != s["state"]:
                seen.append(s["state"])
            return s if s["state"] == state else None

        status = poll(reached, timeout, what=f"state {state} (seen {seen})")
        return status, seen

    def connect(self, engine, config=None, kill=False):
        text = self.peer.client_config() if config is None else config
        return engine.call("wireguardConnect", configuration=text, killSwitch=kill)

    def client(self, argv, timeout=20):
        return self.lab.run_client(argv, timeout=timeout)

    def fetch_page(self):
        return self.client(["curl", "-sS", "--max-time", "8", "--interface", "QuillonWG", self.peer.page_url])

    def interface_present(self):
        return self.client(["ip", "link", "show", "QuillonWG"]).returncode == 0

    def rules(self):
        out = self.client(["ip", "-j", "-4", "rule", "show"]).stdout + self.client(["ip", "-j", "-6", "rule", "show"]).stdout
        return "51820" in out

    def nft_tables(self):
        return self.client(["nft", "list", "tables"]).stdout

    def record_path(self):
        return self.run_dir / "services" / f"{SERVICE}.json"

    def configuration_path(self):
        return self.root / "Configurations" / "QuillonWG.conf"

    def service_pid(self):
        return json.loads(self.record_path().read_text())["processId"]

    def temporary_files(self):
        found = []
        for d in (self.root / "Runtime", self.root / "Configurations"):
            if d.is_dir():
                found += [p.name for p in d.iterdir() if p.name.startswith(".quillon-")]
        return found

    def assert_nothing_left(self):
        self.assertFalse(self.record_path().exists())
        self.assertFalse(self.configuration_path().exists())
        poll(lambda: not self.interface_present(), 15, what="interface gone")
        self.assertFalse(self.rules())
        self.assertNotIn("quillon_wg", self.nft_tables())
        self.assertEqual(self.temporary_files(), [])

    def releases(self):
        return [e for e in self.lab.log("service")
                if e["kind"] == "request" and e["path"].endswith("/release")]

    def bind(self, engine, version, token=TOKEN):
        reply = engine.call("wireguardBinding", slot=SLOT, version=version, owner="device-1", token=token)
        self.assertEqual(reply, {"id": reply["id"], "result": None})

    def binding_stopped(self, engine):
        reply = engine.call("wireguardBindingStatus")
        self.assertNotIn("error", reply, reply)
        return reply["result"]["stopped"]

    def assert_no_secrets_logged(self):
        secrets = [self.peer.client_private_key, self.peer.private_key, TOKEN]
        import base64
        secrets += [base64.b64decode(s).hex() for s in list(secrets)]
        logs = list(self.lab.state_dir.glob("engine-*.stderr")) + list((self.run_dir / "services").glob("*.log"))
        for path in logs:
            text = path.read_text(errors="replace")
            for secret in secrets:
                self.assertNotIn(secret, text, f"a key in {path.name}")

    # --- tests -------------------------------------------------------------------------------

    def resolv_conf(self):
        return self.client(["cat", "/etc/resolv.conf"]).stdout

    def test_connect_carries_traffic_and_disconnect_leaves_nothing(self):
        engine = self.start_engine()
        self.assertEqual(self.wg_status(engine), {"state": "disconnected"})
        original_resolv = self.resolv_conf()
        # A DNS server of the configuration's own (the lab's, at a second address) tells its
        # settings apart from the system's.
        self.lab.run_internet(["ip", "addr", "add", "203.0.113.3/32", "dev", "lo"])
        reply = self.connect(engine, self.peer.client_config(dns="203.0.113.3"))
        self.assertNotIn("error", reply, reply)
        status, seen = self.wait_state(engine, "connected")
        self.assertEqual(seen[0], "connecting", seen)
        self.assertEqual(status["reason"], "")

        page = self.fetch_page()
        self.assertEqual(page.stdout, PAGE_TEXT, page.stderr)
        page6 = self.client(["curl", "-sS", "--max-time", "8", self.peer.page_url6])
        self.assertEqual(page6.stdout, PAGE_TEXT, page6.stderr)
        resolv = self.resolv_conf()
        self.assertIn("nameserver 203.0.113.3", resolv)
        self.assertNotIn("203.0.113.2", resolv)
        # A full tunnel blocks traffic outside it: a connection made to leave by the physical
        # interface goes nowhere, while the same service answers through the tunnel.
        self.assertIn("quillon_wg", self.nft_tables())
        outside = self.client(["curl", "-sS", "--max-time", "3", "--interface", "eth0", "-o", "/dev/null",
                               "-w", "%{http_code}", "--resolve", "api.quillon.test:443:203.0.113.10",
                               "https://api.quillon.test/api/client/v1/updates"])
        self.assertNotEqual(outside.stdout, "200", "a connection left outside the tunnel")
        inside = self.client(["curl", "-sS", "--max-time", "8", "-o", "/dev/null", "-w", "%{http_code}",
                              "--resolve", "api.quillon.test:443:203.0.113.10",
                              "https://api.quillon.test/api/client/v1/updates"])
        self.assertEqual(inside.stdout, "200", inside.stderr)
        self.assertTrue(self.rules())
        after = self.wg_status(engine)
        self.assertGreater(after["rx_bytes"], 0)
        self.assertGreater(after["tx_bytes"], 0)
        self.assertEqual(self.temporary_files(), [])

        again = self.connect(engine)
        self.assertEqual(again.get("code"), "operation")
        self.assertEqual(self.wg_status(engine)["state"], "connected")

        self.assertNotIn("error", engine.call("wireguardDisconnect"))
        self.assertEqual(self.wg_status(engine), {"state": "disconnected"})
        self.assert_nothing_left()
        self.assertEqual(self.resolv_conf(), original_resolv)
        self.assertEqual(engine.close(), 0)
        self.assert_no_secrets_logged()

    # One A query from the client to `server` over "udp" or "tcp": the address answered, or ""
    # when no answer came (sending refused, or nothing back within the bound).
    DNS_QUERY = """
import socket, sys
sys.path.insert(0, sys.argv[3])
import dnswire
server, proto = sys.argv[1], sys.argv[2]
family = socket.AF_INET6 if ":" in server else socket.AF_INET
query = dnswire.build_query("probe.quillon.test", dnswire.TYPE_A)
try:
    if proto == "udp":
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.settimeout(3)
        s.sendto(query, (server, 53))
        reply = s.recv(4096)
    else:
        s = socket.create_connection((server, 53), timeout=3)
        s.sendall(len(query).to_bytes(2, "big") + query)
        length = int.from_bytes(s.recv(2, socket.MSG_WAITALL), "big")
        reply = s.recv(length, socket.MSG_WAITALL)
    answers = dnswire.parse_response(reply)[2]
    print(answers[0][3] if answers else "an answer without records")
except OSError:
    print("")
"""

    def dns_answer(self, server, proto):
        lab_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "lab")
        r = self.client([sys.executable, "-c", self.DNS_QUERY, server, proto, lab_dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def test_full_tunnel_sends_dns_only_to_the_configured_servers(self):
        engine = self.start_engine()
        config = self.peer.client_config(dns=f"{PEER_ADDRESS}, {PEER_ADDRESS6}")
        self.assertNotIn("error", self.connect(engine, config))
        self.wait_state(engine, "connected")

        # The system's lookups reach the configuration's server through the tunnel.
        looked_up = self.client(["getent", "ahostsv4", "probe.quillon.test"])
        self.assertIn(DNS_ANSWER, looked_up.stdout, looked_up.stderr)
        for server in (PEER_ADDRESS, PEER_ADDRESS6):
            for proto in ("udp", "tcp"):
                with self.subTest(server=server, proto=proto):
                    self.assertEqual(self.dns_answer(server, proto), DNS_ANSWER)

        # A program asking another server directly gets no answer through the tunnel, and the
        # server never sees the query; the lab's own DNS, the system's before the tunnel, neither.
        self.lab.log("dns", clear=True)
        for server in (DNS_OTHER, DNS_OTHER6, DNS_SERVER):
            for proto in ("udp", "tcp"):
                with self.subTest(server=server, proto=proto):
                    self.assertEqual(self.dns_answer(server, proto), "")
        self.assertEqual([q for q in self.peer.dns_queries() if q[0] not in (PEER_ADDRESS, PEER_ADDRESS6)], [])
        self.assertEqual([e for e in self.lab.log("dns") if e.get("kind") == "query"], [])
        # Only DNS is held back: those addresses answer anything else through the tunnel.
        for server in (DNS_OTHER, DNS_OTHER6):
            ping = self.client(["ping", "-c", "1", "-W", "5", server])
            self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)

        self.assertNotIn("error", engine.call("wireguardDisconnect"))
        self.assert_nothing_left()
        self.assertEqual(engine.close(), 0)

    def test_rejected_configurations_start_nothing(self):
        engine = self.start_engine()
        cases = {
            "PostUp": self.peer.client_config(extra_interface="PostUp = touch /tmp/quillon-wg-hook"),
            "unknown key": self.peer.client_config(extra_peer="Table = off"),
            "empty": "",
        }
        for name, config in cases.items():
            with self.subTest(name):
                reply = self.connect(engine, config)
                self.assertEqual(reply.get("code"), "operation", reply)
                self.assertFalse(self.record_path().exists())
                self.assertFalse(self.interface_present())
        self.assertFalse(os.path.exists("/tmp/quillon-wg-hook"))

    def test_killed_engine_is_succeeded_by_one_that_adopts_the_service(self):
        original = self.resolv_conf()
        self.lab.run_internet(["ip", "addr", "add", "203.0.113.3/32", "dev", "lo"])
        first = self.start_engine()
        self.assertNotIn("error", self.connect(first, self.peer.client_config(dns="203.0.113.3")))
        self.wait_state(first, "connected")
        os.kill(first.proc.pid, signal.SIGKILL)
        first.proc.proc.wait(10)

        second = self.start_engine()
        status = self.wg_status(second)
        # An adopted session counts any fresh handshake, from before the engine started too.
        self.assertEqual(status["state"], "connected", status)
        self.assertEqual(self.fetch_page().stdout, PAGE_TEXT)
        # The new engine left the service's resolver settings alone.
        self.assertIn("nameserver 203.0.113.3", self.resolv_conf())
        # The normal shutdown stops the adopted service, which puts the resolver settings back.
        self.assertEqual(second.close(timeout=30), 0)
        self.assert_nothing_left()
        self.assertEqual(self.resolv_conf(), original)

    def test_edited_service_record_ends_the_next_engine(self):
        first = self.start_engine()
        self.assertNotIn("error", self.connect(first))
        os.kill(first.proc.pid, signal.SIGKILL)
        first.proc.proc.wait(10)
        record = json.loads(self.record_path().read_text())
        record["commandLine"][0] = "/tmp/other-program"
        path = self.record_path()
        path.write_text(json.dumps(record))
        os.chmod(path, 0o600)
        second = self.start_engine()
        # Generous: on a busy machine the start before the check can take a while.
        self.assertEqual(second.proc.proc.wait(60), 1)
        # The service that is no longer recognised as ours was not touched.
        self.assertTrue(self.record_path().exists())
        self.assertTrue(self.interface_present())

    def test_symlinked_data_directory_is_refused(self):
        elsewhere = self.lab.state_dir / "elsewhere"
        elsewhere.mkdir()
        self.data_dir.mkdir(exist_ok=True)
        os.symlink(elsewhere, self.root)
        engine = self.start_engine()
        reply = self.connect(engine)
        self.assertEqual(reply.get("code"), "operation", reply)
        self.assertEqual(list(elsewhere.iterdir()), [])
        self.assertFalse(self.record_path().exists())

    def test_driver_with_one_changed_byte_fails_verification(self):
        shipped = self.lab.state_dir / "shipped"
        shipped.mkdir()
        shutil.copy2(ENGINE, shipped / "quillon-vpn")
        driver = bytearray((Path(ENGINE).parent / "wireguard-go").read_bytes())
        driver[len(driver) // 2] ^= 1
        (shipped / "wireguard-go").write_bytes(bytes(driver))
        os.chmod(shipped / "wireguard-go", 0o755)
        engine = self.start_engine(str(shipped / "quillon-vpn"))
        reply = self.connect(engine)
        self.assertEqual(reply.get("code"), "operation", reply)
        self.assertFalse((self.root / "Runtime" / "wireguard-go").exists())
        self.assertFalse(self.record_path().exists())
        self.assertFalse(self.configuration_path().exists())
        self.assertEqual(self.temporary_files(), [])

    def test_tunnel_stopped_from_outside_is_released_once(self):
        engine = self.start_engine()
        self.assertNotIn("error", self.connect(engine))
        self.wait_state(engine, "connected")
        self.bind(engine, "3")
        self.assertFalse(self.binding_stopped(engine))
        self.assertEqual(self.releases(), [])

        os.kill(self.service_pid(), signal.SIGTERM)
        status, _ = self.wait_state(engine, "disconnected")
        self.assertTrue(status["stopped"], status)
        self.assertTrue(self.binding_stopped(engine))
        poll(lambda: self.releases(), 15, what="release POST")
        self.assert_nothing_left()
        for _ in range(2):
            self.assertTrue(self.binding_stopped(engine))
        self.bind(engine, "3")
        self.assertTrue(self.binding_stopped(engine))
        releases = self.releases()
        self.assertEqual(len(releases), 1, releases)
        self.assertEqual(releases[0]["method"], "POST")
        self.assertEqual(releases[0]["path"], f"/api/client/v1/wireguard/{SLOT}/release")
        self.assertEqual(json.loads(releases[0]["body"]), {"version": "3"})
        self.assertEqual(releases[0]["headers"]["authorization"], f"Bearer {TOKEN}")

        # A new version is a new receipt; one without a token is claimed, and nothing is sent.
        self.assertNotIn("error", self.connect(engine))
        self.wait_state(engine, "connected")
        self.bind(engine, "4", token="")
        self.assertFalse(self.binding_stopped(engine))
        self.assertNotIn("error", engine.call("wireguardDisconnect"))
        self.assertTrue(self.binding_stopped(engine))
        self.assertEqual(len(self.releases()), 1)
        self.assertEqual(engine.close(), 0)
        self.assert_no_secrets_logged()

    def test_closing_input_sends_the_unsent_release_before_exit(self):
        engine = self.start_engine()
        self.assertNotIn("error", self.connect(engine))
        self.wait_state(engine, "connected")
        self.bind(engine, "9")
        self.assertEqual(engine.close(timeout=40), 0)
        releases = self.releases()
        self.assertEqual(len(releases), 1, releases)
        self.assertEqual(json.loads(releases[0]["body"]), {"version": "9"})
        self.assert_nothing_left()
        self.assert_no_secrets_logged()

    # --- control socket ------------------------------------------------------------------------

    def control_socket(self):
        return self.run_dir / "control" / "QuillonWireGuardControl.sock"

    def engine_traced(self, index=0):
        return "CONTROL_TRACE api" in (self.lab.state_dir / f"engine-{index}.stderr").read_text()

    def service_traced(self):
        return any("CONTROL_TRACE api" in p.read_text() for p in (self.run_dir / "services").glob("*.log"))

    def control_request(self, engine, **extra):
        members = dict(path="/updates", httpMethod="GET", body="", token="")
        members.update(extra)
        return engine.call("controlRequest", timeout=40, **members)

    @staticmethod
    def closed_without_reply(s):
        # Closing with our message unread resets the connection; either way nothing came back.
        try:
            return s.recv(1) == b""
        except ConnectionResetError:
            return True

    def raw_connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(str(self.control_socket()))
        return s

    def test_control_requests_leave_from_the_service_while_it_runs(self):
        engine = self.start_engine()
        self.assertNotIn("error", self.connect(engine))
        self.wait_state(engine, "connected")
        reply = self.control_request(engine)
        self.assertNotIn("error", reply, reply)
        self.assertEqual(reply["result"]["status"], 200)
        self.assertFalse(self.engine_traced(), "the engine relayed it itself")
        self.assertTrue(self.service_traced())

        # A message the service does not take is closed without a reply; the engine never falls
        # back to relaying it itself.
        reply = self.control_request(engine, token="t" * 8193)
        self.assertEqual(reply.get("code"), "control_connection_pipe", reply)
        self.assertFalse(self.engine_traced())

        # The stopped service no longer owns the network: the engine relays requests itself.
        os.kill(self.service_pid(), signal.SIGTERM)
        self.wait_state(engine, "disconnected")
        reply = self.control_request(engine)
        self.assertNotIn("error", reply, reply)
        self.assertTrue(self.engine_traced())
        self.assertEqual(engine.close(), 0)
        self.assert_no_secrets_logged()

    def test_control_socket_limits_and_peers(self):
        engine = self.start_engine()
        self.assertNotIn("error", self.connect(engine))
        self.wait_state(engine, "connected")
        path = self.control_socket()
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(path.parent).st_mode & 0o777, 0o700)

        # Eight connections are served at once (these eight say nothing); a ninth is closed.
        # Connections are accepted in order, so when the ninth is, the eight before it are held.
        held = [self.raw_connect() for _ in range(8)]
        ninth = self.raw_connect()
        self.assertTrue(self.closed_without_reply(ninth))
        ninth.close()
        for s in held:
            s.close()

        # A wrong method is closed without a reply; a right one is answered.
        wrong = self.raw_connect()
        wrong.sendall(json.dumps({"method": "status"}).encode() + b"\n")
        self.assertTrue(self.closed_without_reply(wrong))
        wrong.close()
        right = poll(self._answered_directly, 30, what="an answer once the slots are free")
        self.assertEqual(right["result"]["status"], 200)

        # A peer that is not root gets nowhere.
        probe = ("import socket,os;os.setgid(65534);os.setuid(65534);s=socket.socket(socket.AF_UNIX);"
                 f"s.settimeout(5);s.connect({str(path)!r});s.sendall(b'{{}}\\n');"
                 "print(repr(s.recv(10)))")
        out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=20)
        if out.returncode == 0:
            self.assertEqual(out.stdout.strip(), "b''")
        else:
            self.assertIn("PermissionError", out.stderr)

    def _answered_directly(self):
        s = self.raw_connect()
        try:
            s.sendall(json.dumps({"method": "controlRequest", "path": "/updates", "httpMethod": "GET"}).encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    return None
                data += chunk
            return json.loads(data)
        except ConnectionResetError:
            # Closed at once while the held slots were still being given back.
            return None
        finally:
            s.close()

    def test_a_foreign_server_on_the_socket_is_refused(self):
        engine = self.start_engine()
        self.assertNotIn("error", self.connect(engine))
        self.wait_state(engine, "connected")
        path = self.control_socket()
        os.unlink(path)
        impostor = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        impostor.bind(str(path))
        impostor.listen(4)
        answered = []

        def serve():
            conn, _ = impostor.accept()
            try:
                if conn.recv(65536):
                    answered.append(True)
                conn.sendall(json.dumps({"result": {"status": 200, "body": "forged"}}).encode() + b"\n")
            except OSError:
                pass
            conn.close()

        threading.Thread(target=serve, daemon=True).start()
        reply = self.control_request(engine)
        self.assertEqual(reply.get("code"), "control_connection_pipe", reply)
        self.assertEqual(answered, [], "the engine sent its request to the impostor")
        impostor.close()


if __name__ == "__main__":
    unittest.main()
