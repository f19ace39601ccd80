"""The lab's servers answer for real, and each fault does what its name says, seen from the
client namespace."""

import json
import subprocess
import time
import unittest
from pathlib import Path

from labtest import API, PYTHON, lab, needs_root, probe, require

import dnswire

DOH1 = "https://203.0.113.53/dns-query"
DOH2 = "https://203.0.113.54/dns-query"
HOST = "api.quillon.test"
A, CNAME = dnswire.TYPE_A, dnswire.TYPE_CNAME


@needs_root
class LabFaultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = lab.Lab()
        cls.lab.up()

    @classmethod
    def tearDownClass(cls):
        cls.lab.down()

    def setUp(self):
        self.lab.reset()

    def probe(self, *args, **kw):
        return probe(self.lab, *args, **kw)

    # --- DNS over HTTPS ------------------------------------------------------------------

    def test_doh_answers_a_real_query_in_wire_format(self):
        for url in (DOH1, DOH2):
            r = self.probe("doh", url, HOST, "A", "--id", "4660")
            self.assertEqual(r["status"], 200, r)
            self.assertEqual((r["id"], r["response"], r["rcode"], r["question"]), (4660, True, 0, HOST))
            self.assertEqual(r["answers"], [[HOST, A, 300, "203.0.113.10"]])
        self.assertEqual(self.probe("doh", DOH1, HOST, "AAAA")["answers"], [])
        self.assertEqual(self.probe("doh", DOH1, HOST, "A", "--get")["answers"], [[HOST, A, 300, "203.0.113.10"]])
        queries = [e for e in self.lab.log("doh1") if e["kind"] == "query"]
        self.assertEqual([(q["method"], q["qtype"], q["accept"]) for q in queries],
                         [("POST", A, "application/dns-message"), ("POST", dnswire.TYPE_AAAA, "application/dns-message"),
                          ("GET", A, "application/dns-message")])

    def test_doh_zone_and_ttl_are_set_by_the_test(self):
        self.lab.set({"zone": {HOST: ["203.0.113.11", "203.0.113.10", "2001:db8::1"]}, "doh1.ttl": 60})
        r = self.probe("doh", DOH1, HOST, "A")
        self.assertEqual(r["answers"], [[HOST, A, 60, "203.0.113.11"], [HOST, A, 60, "203.0.113.10"]])
        r = self.probe("doh", DOH1, HOST, "AAAA")
        self.assertEqual(r["answers"], [[HOST, dnswire.TYPE_AAAA, 60, "2001:db8::1"]])
        # The second resolver keeps its own TTL, and may get a zone of its own.
        self.lab.set({"doh2.zone": {HOST: ["203.0.113.12"]}})
        self.assertEqual(self.probe("doh", DOH2, HOST, "A")["answers"], [[HOST, A, 300, "203.0.113.12"]])

    def test_doh_answer_faults(self):
        cases = [
            ("private", lambda r: r["answers"] == [[HOST, A, 300, "10.0.0.1"]]),
            ("loopback", lambda r: r["answers"] == [[HOST, A, 300, "127.0.0.1"]]),
            ("cname", lambda r: r["answers"] == [[HOST, CNAME, 300, "alias." + HOST],
                                                 ["alias." + HOST, A, 300, "203.0.113.10"]]),
            ("empty", lambda r: r["rcode"] == 0 and r["answers"] == []),
            ("servfail", lambda r: r["rcode"] == dnswire.RCODE_SERVFAIL and r["answers"] == []),
            ("nxdomain", lambda r: r["rcode"] == dnswire.RCODE_NXDOMAIN),
            ("wrong_id", lambda r: r["id"] != 4660 and r["answers"]),
            ("not_response", lambda r: r["response"] is False and r["answers"]),
            ("wrong_question", lambda r: r["question"] == "other." + HOST),
            ("garbage", lambda r: r.get("undecodable") is True),
            ("http_500", lambda r: r["status"] == 500),
        ]
        for mode, check in cases:
            with self.subTest(mode=mode):
                self.lab.set({"doh1.answer": mode})
                r = self.probe("doh", DOH1, HOST, "A", "--id", "4660")
                self.assertTrue(r["ok"] and check(r), r)
                # The other resolver is not affected.
                self.assertEqual(self.probe("doh", DOH2, HOST, "A")["answers"], [[HOST, A, 300, "203.0.113.10"]])

    def test_doh_stall_never_answers_and_delay_answers_late(self):
        self.lab.set({"doh2.answer": "stall"})
        r = self.probe("doh", DOH2, HOST, "A", "--timeout", "1.5")
        self.assertEqual((r["ok"], r["failure"]), (False, "timeout"))
        self.lab.set({"doh1.delay_ms": 800})
        r = self.probe("doh", DOH1, HOST, "A")
        self.assertEqual(r["answers"], [[HOST, A, 300, "203.0.113.10"]])
        self.assertGreaterEqual(r["elapsed"], 0.8)

    # --- plain DNS of the client namespace -----------------------------------------------

    def test_system_dns_modes(self):
        cases = [("normal", ["203.0.113.10"]), ("lie", ["203.0.113.66"]),
                 ("servfail", "dns"), ("refused", "dns"), ("nxdomain", "dns"), ("timeout", "dns")]
        for mode, expected in cases:
            with self.subTest(mode=mode):
                self.lab.set({"dns.mode": mode})
                r = self.probe("resolve", HOST)
                if isinstance(expected, list):
                    self.assertEqual(r.get("addresses"), expected, r)
                else:
                    self.assertEqual((r["ok"], r["failure"]), (False, expected), r)
        self.assertTrue(any(e["mode"] == "timeout" and e["name"] == HOST for e in self.lab.log("dns")))

    def test_client_hosts_file_overrides_dns_for_running_programs(self):
        self.lab.set({"dns.mode": "timeout"})
        self.lab.set_client_hosts({HOST: "203.0.113.11"})
        try:
            self.assertEqual(self.probe("resolve", HOST)["addresses"], ["203.0.113.11"])
        finally:
            self.lab.set_client_hosts({})

    # --- connection faults of the HTTPS servers ------------------------------------------

    def test_connection_modes(self):
        cases = [("normal", None), ("wrong_name", "cert_hostname"), ("unknown_ca", "cert_unknown_ca"),
                 ("expired", "cert_expired"), ("reset", "reset"), ("eof", "eof"), ("stall", "timeout")]
        for mode, failure in cases:
            with self.subTest(mode=mode):
                self.lab.set({"service.conn": mode})
                r = self.probe("https", f"{API}/me", "--timeout", "1.5")
                if failure is None:
                    self.assertEqual(r["status"], 401, r)
                else:
                    self.assertEqual((r["ok"], r["failure"]), (False, failure), r)
                # The service's second address is its own server.
                alt = self.probe("https", f"{API}/me", "--connect", "203.0.113.11")
                self.assertEqual(alt["status"], 401, alt)
        modes = [e["mode"] for e in self.lab.log("service") if e["kind"] == "connection"]
        self.assertEqual(modes, [m for m, _ in cases])

    def test_resolver_certificates_carry_their_ip_addresses(self):
        self.lab.set({"doh1.conn": "wrong_name"})
        self.assertEqual(self.probe("doh", DOH1, HOST, "A")["failure"], "cert_hostname")
        self.assertEqual(self.probe("doh", DOH2, HOST, "A")["status"], 200)

    def test_blackholed_address_times_out_and_unused_address_refuses(self):
        self.lab.set({"blackhole": ["203.0.113.11"]})
        r = self.probe("tcp", "203.0.113.11", "443", "--timeout", "1.5")
        self.assertEqual((r["ok"], r["failure"]), (False, "timeout"))
        self.assertTrue(self.probe("tcp", "203.0.113.10", "443")["connected"])
        r = self.probe("tcp", "203.0.113.66", "443")
        self.assertEqual((r["ok"], r["failure"]), (False, "refused"))
        self.lab.set({"blackhole": []})
        self.assertTrue(self.probe("tcp", "203.0.113.11", "443")["connected"])

    def test_bad_settings_are_refused_and_change_nothing(self):
        cases = [{"dns.mode": "sleepy"}, {"doh1.ttl": -1}, {"doh1.ttl": "60"}, {"zone": {HOST: ["not-an-ip"]}},
                 {"blackhole": "203.0.113.10"}, {"blackhole": ["x"]}, {"no.such.key": 1}]
        for values in cases:
            with self.subTest(values=values):
                with self.assertRaises(lab.LabError):
                    self.lab.set(values)
        self.assertEqual(self.lab.get("doh1.ttl"), 300)
        self.assertEqual(self.lab.get("dns.mode"), "normal")

    def test_stopped_server_process_is_a_closed_port(self):
        server = self.lab.spawn([PYTHON, "-m", "http.server", "--bind", "203.0.113.31", "8080"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while not self.probe("tcp", "203.0.113.31", "8080").get("connected"):
                self.assertLess(time.monotonic(), deadline, "server did not start")
                time.sleep(0.1)
        finally:
            server.stop()
        r = self.probe("tcp", "203.0.113.31", "8080")
        self.assertEqual((r["ok"], r["failure"]), (False, "refused"))

    @require(Path(lab.XRAY).exists(), f"the reference proxy core ({lab.XRAY})")
    def test_vless_server_of_the_reference_core_runs_and_dies(self):
        config = {"log": {"loglevel": "none"},
                  "inbounds": [{"listen": "203.0.113.30", "port": 443, "protocol": "vless",
                                "settings": {"clients": [{"id": "0b9a5b3e-6f0e-4bd8-a7a2-3f5c7c1d2e10"}],
                                             "decryption": "none"}}],
                  "outbounds": [{"protocol": "freedom"}]}
        vless = self.lab.run_xray(config)
        try:
            deadline = time.monotonic() + 15
            while not self.probe("tcp", "203.0.113.30", "443").get("connected"):
                self.assertIsNone(vless.proc.poll(), "xray exited")
                self.assertLess(time.monotonic(), deadline, "xray did not listen")
                time.sleep(0.1)
        finally:
            vless.stop()
        self.assertEqual(self.probe("tcp", "203.0.113.30", "443")["failure"], "refused")

    # --- connectivity-check pages ---------------------------------------------------------

    def test_check_pages_and_their_faults(self):
        p204 = "https://connectivity.quillon.test/generate_204"
        success = "https://captive.quillon.test/library/test/success.html"
        cases = [
            ("generate204.page", "normal", p204, 204, ""),
            ("generate204.page", "body", p204, 204, "x"),
            ("generate204.page", "status_200", p204, 200, ""),
            ("generate204.page", "redirect", p204, 302, ""),
            ("generate204.page", "large", p204, 204, "x" * 5000),
            ("success.page", "normal", success, 200, "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"),
            ("success.page", "no_marker", success, 200, "<HTML><BODY>Portal</BODY></HTML>"),
            ("success.page", "status_204", success, 204, ""),
            ("success.page", "redirect", success, 302, ""),
        ]
        for key, mode, url, status, body in cases:
            with self.subTest(key=key, mode=mode):
                self.lab.set({key: mode})
                r = self.probe("https", url)
                self.assertEqual((r["status"], r["body"]), (status, body))
        self.lab.set({"success.page": "large"})
        r = self.probe("https", success)
        self.assertGreater(len(r["body"]), 4096)
        self.assertIn("Success", r["body"])

    def test_check_pages_are_reachable_from_the_internet_side_by_name(self):
        # VLESS servers resolve the page hosts on their side, without the client's DNS.
        self.lab.set({"dns.mode": "timeout"})
        for host, address in (("connectivity.quillon.test", "203.0.113.20"),
                              ("captive.quillon.test", "203.0.113.21")):
            self.assertEqual(self.probe("resolve", host, ns="internet")["addresses"], [address])

    # --- scripted answers of the fake service ----------------------------------------------

    def test_script_rules_answer_in_order_and_count_down(self):
        self.lab.script({"method": "GET", "path": "/updates", "status": 503,
                         "body": {"error": "temporarily_unavailable"}, "times": 1},
                        {"path": "/devices*", "status": 302, "headers": {"Location": "/elsewhere"}})
        r = self.probe("https", f"{API}/updates")
        self.assertEqual((r["status"], json.loads(r["body"])), (503, {"error": "temporarily_unavailable"}))
        self.assertEqual(self.probe("https", f"{API}/updates")["status"], 200)
        r = self.probe("https", f"{API}/devices/abc", "--method", "DELETE")
        self.assertEqual((r["status"], r["headers"]["location"]), (302, "/elsewhere"))
        self.assertEqual(self.probe("https", f"{API}/nothing/here")["status"], 404)

    def test_script_delay_and_actions_after_the_request_arrived(self):
        self.lab.script({"path": "/updates", "delay_ms": 700, "times": 1})
        r = self.probe("https", f"{API}/updates")
        self.assertEqual(r["status"], 200)
        self.assertGreaterEqual(r["elapsed"], 0.7)
        # curl tells a reset from an end of stream after the request went out.
        cases = (("reset", 56, "Connection reset by peer"), ("eof", 52, "Empty reply from server"),
                 ("stall", 28, "timed out"))
        for action, code, text in cases:
            with self.subTest(action=action):
                self.lab.log("service", clear=True)
                self.lab.script({"method": "POST", "path": "/auth/refresh", "action": action, "times": 1})
                r = self.lab.run_client(["curl", "-sS", "-m", "1.5", "-X", "POST", "-d", "{}", f"{API}/auth/refresh"])
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(text, r.stderr)
                # The request had reached the server before the exchange broke.
                requests = [e for e in self.lab.log("service") if e["kind"] == "request"]
                self.assertEqual([(e["method"], e["path"]) for e in requests],
                                 [("POST", "/api/client/v1/auth/refresh")])

    def test_subscription_download_outside_the_api(self):
        url = "https://api.quillon.test/sub/5b8e2c1a-7d34-4f6e-9a10-3c2b1d0e9f87?format=json"
        r = self.probe("https", url)
        self.assertEqual(r["status"], 200)
        self.assertIn("vless://", r["body"])
        self.assertEqual(r["headers"]["profile-title"], "Quillon")
        self.assertIn("total=107374182400", r["headers"]["subscription-userinfo"])
        self.assertEqual(self.probe("https", "https://api.quillon.test/sub/unknown")["status"], 404)
        self.lab.script({"full_path": "/sub/*", "status": 302, "headers": {"Location": "http://other.test/"}})
        r = self.probe("https", url)
        self.assertEqual((r["status"], r["headers"]["location"]), (302, "http://other.test/"))
        # API rules do not reach outside the API, nor the other way round.
        self.assertEqual(self.probe("https", f"{API}/sub/x")["status"], 404)

    def test_script_rule_for_one_address_only(self):
        self.lab.script({"path": "/me", "local": "203.0.113.10", "status": 500})
        self.assertEqual(self.probe("https", f"{API}/me")["status"], 500)
        self.assertEqual(self.probe("https", f"{API}/me", "--connect", "203.0.113.11")["status"], 401)

    def test_sign_in_and_me_through_the_lab(self):
        body = json.dumps({"email": "demo@quillon.test", "password": "demo-password",
                           "device_name": "Quillon windows", "installation_id": "i" * 43})
        r = self.probe("https", f"{API}/auth/password", "--method", "POST", "--data", body,
                       "--header", "Content-Type: application/json")
        session = json.loads(r["body"])
        me = self.probe("https", f"{API}/me", "--header", f"Authorization: Bearer {session['access_token']}")
        self.assertEqual(me["status"], 200)
        self.assertEqual(json.loads(me["body"])["email"], "demo@quillon.test")
        logged = [e for e in self.lab.log("service") if e["kind"] == "request"]
        self.assertEqual(logged[0]["body"], body)
        self.assertEqual(logged[0]["headers"]["content-type"], "application/json")
        self.assertEqual(logged[1]["headers"]["authorization"], f"Bearer {session['access_token']}")


if __name__ == "__main__":
    unittest.main()
