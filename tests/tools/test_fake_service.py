"""The fake service's API logic: every sign-in flow, sessions, devices and slots, called without a
network so that each answer can be checked exactly."""

import json
import re
import unittest

import labtest  # noqa: F401  (puts the tools on the path)
import fake_service
from fake_service import FakeService, digest

DEMO = {"email": "demo@quillon.test", "password": "demo-password"}
INSTALL = "I" * 43


class Client:
    def __init__(self, service):
        self.service = service
        self.token = None

    def call(self, method, path, body=None, token=None):
        headers = {}
        token = token if token is not None else self.token
        if token:
            headers["authorization"] = f"Bearer {token}"
        return self.service.handle(method, path, headers, json.dumps(body) if body is not None else "")

    def password_login(self, email="demo@quillon.test", password="demo-password"):
        status, session = self.call("POST", "/auth/password", {
            "email": email, "password": password, "device_name": "Quillon windows",
            "installation_id": INSTALL})
        if status == 200:
            self.token = session["access_token"]
        return status, session


class SignInTest(unittest.TestCase):
    def setUp(self):
        self.service = FakeService("api.quillon.test")
        self.client = Client(self.service)

    def email_request(self, verifier="v" * 43, email="demo@quillon.test"):
        status, answer = self.client.call("POST", "/auth/email/request", {
            "email": email, "code_challenge": digest(verifier), "device_name": "Quillon windows",
            "installation_id": INSTALL})
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["expires_in"], 600)
        return answer["challenge_id"]

    def verify(self, challenge, code, verifier="v" * 43):
        return self.client.call("POST", "/auth/email/verify",
                                {"challenge_id": challenge, "code_verifier": verifier, "code": code})

    def assert_session(self, session):
        self.assertRegex(session["device_id"], r"^[A-Za-z0-9_-]{43}$")
        self.assertTrue(session["access_token"] and session["refresh_token"])

    def test_email_code(self):
        challenge = self.email_request()
        self.assertEqual(self.verify(challenge, "000000"), (400, {"error": "invalid_or_pending"}))
        self.assertEqual(self.verify(challenge, "123456", verifier="w" * 43)[0], 400)
        status, session = self.verify(challenge, "123456")
        self.assertEqual(status, 200)
        self.assert_session(session)
        # A challenge is used once.
        self.assertEqual(self.verify(challenge, "123456"), (400, {"error": "invalid_or_pending"}))

    def test_email_code_of_a_new_address_arrives_in_the_mailbox(self):
        challenge = self.email_request(email="new@quillon.test")
        mail = self.service.call("mailbox", {})[-1]
        self.assertEqual((mail["email"], mail["challenge_id"]), ("new@quillon.test", challenge))
        self.assertRegex(mail["code"], r"^\d{6}$")
        self.assertEqual(self.verify(challenge, mail["code"])[0], 200)

    def test_email_link_is_polled(self):
        challenge = self.email_request()
        self.assertEqual(self.verify(challenge, "poll"), (400, {"error": "invalid_or_pending"}))
        self.service.call("confirm_link", {"challenge_id": challenge})
        self.assertEqual(self.verify(challenge, "poll")[0], 200)

    def test_too_many_wrong_codes_are_rate_limited(self):
        challenge = self.email_request()
        answers = [self.verify(challenge, "999999") for _ in range(5)]
        self.assertEqual([a[0] for a in answers], [400, 400, 400, 400, 429])
        self.assertEqual(answers[-1][1], {"error": "rate_limited"})
        self.assertEqual(self.verify(challenge, "123456"), (429, {"error": "rate_limited"}))

    def test_password(self):
        cases = [(DEMO["email"], DEMO["password"], 200), (DEMO["email"], "wrong", 401),
                 ("nobody@quillon.test", "x", 401)]
        for email, password, status in cases:
            with self.subTest(email=email, password=password):
                got, answer = Client(self.service).password_login(email, password)
                self.assertEqual(got, status)
                if status == 401:
                    self.assertEqual(answer, {"error": "invalid_credentials"})

    def test_missing_members_are_invalid_requests(self):
        self.assertEqual(self.client.call("POST", "/auth/password", {"email": "a@b"}),
                         (400, {"error": "invalid_request"}))
        self.assertEqual(self.service.handle("POST", "/auth/password", {}, "not json"),
                         (400, {"error": "invalid_request"}))

    def test_television_device_code(self):
        status, tv = self.client.call("POST", "/tv/request", {"installation_id": INSTALL})
        self.assertEqual(status, 200)
        self.assertEqual(set(tv), {"verification_uri", "user_code", "expires_in", "device_code", "device_secret"})
        poll = {"device_code": tv["device_code"], "device_secret": tv["device_secret"]}
        self.assertEqual(self.client.call("POST", "/tv/token", poll), (400, {"error": "invalid_or_pending"}))
        self.service.call("approve_tv", {"user_code": tv["user_code"], "email": DEMO["email"]})
        self.assertEqual(self.client.call("POST", "/tv/token", dict(poll, device_secret="x"))[0], 400)
        status, session = self.client.call("POST", "/tv/token", poll)
        self.assertEqual(status, 200)
        self.assert_session(session)
        self.assertEqual(self.client.call("POST", "/tv/token", poll)[0], 400)


class SessionTest(unittest.TestCase):
    def setUp(self):
        self.service = FakeService("api.quillon.test")
        self.client = Client(self.service)
        _, self.session = self.client.password_login()

    def refresh(self, token, request_id):
        return self.client.call("POST", "/auth/refresh", {"refresh_token": token, "request_id": request_id})

    def test_refresh_rotates_and_repeats_an_answer_for_the_same_request(self):
        status, new = self.refresh(self.session["refresh_token"], "r1")
        self.assertEqual(status, 200)
        self.assertEqual(new["device_id"], self.session["device_id"])
        self.assertNotEqual(new["refresh_token"], self.session["refresh_token"])
        self.assertEqual(self.refresh(self.session["refresh_token"], "r1"), (200, new))
        self.assertEqual(self.refresh(self.session["refresh_token"], "r2"), (401, {"error": "unauthorized"}))
        # The old access token is gone, the new one works.
        self.assertEqual(self.client.call("GET", "/me", token=self.session["access_token"])[0], 401)
        self.assertEqual(self.client.call("GET", "/me", token=new["access_token"])[0], 200)

    def test_refresh_of_revoked_and_expired_sessions(self):
        for op, state in (("revoke_device", "revoked"), ("expire_session", "expired")):
            with self.subTest(state=state):
                _, session = Client(self.service).password_login()
                self.service.call(op, {"device_id": session["device_id"]})
                self.assertEqual(self.refresh(session["refresh_token"], "r"),
                                 (401, {"error": "unauthorized", "session_state": state}))
                self.assertEqual(self.client.call("GET", "/me", token=session["access_token"])[0], 401)

    def test_expired_access_token_still_refreshes(self):
        self.service.call("expire_access", {"device_id": self.session["device_id"]})
        self.assertEqual(self.client.call("GET", "/me"), (401, {"error": "unauthorized"}))
        self.assertEqual(self.refresh(self.session["refresh_token"], "r")[0], 200)

    def test_reconcile(self):
        body = {"device_id": self.session["device_id"], "installation_id": INSTALL, "request_id": "q"}
        status, new = self.client.call("POST", "/auth/reconcile", body)
        self.assertEqual((status, new["device_id"]), (200, self.session["device_id"]))
        self.assertEqual(self.client.call("POST", "/auth/reconcile", dict(body, installation_id="J" * 43)),
                         (401, {"error": "unauthorized"}))
        self.service.call("revoke_device", {"device_id": self.session["device_id"]})
        self.assertEqual(self.client.call("POST", "/auth/reconcile", body),
                         (401, {"error": "unauthorized", "session_state": "revoked"}))

    def test_me(self):
        self.assertEqual(self.client.call("GET", "/me", token=""), (401, {"error": "unauthorized"}))
        status, me = self.client.call("GET", "/me")
        self.assertEqual(status, 200)
        self.assertEqual(list(me), ["id", "email", "access", "servers", "connection_diagnostics"])
        self.assertEqual(me["email"], DEMO["email"])
        self.assertEqual(set(me["access"]) >= {"upload_bytes", "download_bytes", "total_bytes", "expires_at",
                                               "updated_at", "traffic_reset_at", "state", "capabilities"}, True)
        self.assertEqual(set(me["servers"][0]), {"id", "uri", "name"})

    def test_devices_and_deleting_one(self):
        other = Client(self.service)
        _, other_session = other.password_login()
        status, answer = self.client.call("GET", "/devices")
        self.assertEqual(status, 200)
        current = {d["id"]: d["current"] for d in answer["devices"]}
        self.assertEqual(current, {self.session["device_id"]: True, other_session["device_id"]: False})
        self.assertEqual(self.client.call("DELETE", f"/devices/{other_session['device_id']}"), (200, {}))
        self.assertEqual(other.call("GET", "/me")[0], 401)
        self.assertEqual(self.client.call("DELETE", f"/devices/{other_session['device_id']}")[0], 404)
        # A device of another account cannot be deleted.
        self.service.call("add_account", {"email": "b@quillon.test", "password": "pw"})
        stranger = Client(self.service)
        _, s = stranger.password_login("b@quillon.test", "pw")
        self.assertEqual(self.client.call("DELETE", f"/devices/{s['device_id']}")[0], 404)

    def test_account_deletion(self):
        status, c = self.client.call("POST", "/account/deletion/confirmation", {"confirm": True})
        self.assertEqual(status, 200)
        code = self.service.call("mailbox", {})[-1]["code"]
        body = {"confirm": True, "challenge_id": c["challenge_id"], "code": "x"}
        self.assertEqual(self.client.call("POST", "/account/deletion", body),
                         (400, {"error": "invalid_deletion_confirmation"}))
        status, answer = self.client.call("POST", "/account/deletion", dict(body, code=code))
        self.assertEqual(status, 200)
        self.assertRegex(answer["deadline_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

    def test_subscription_and_updates(self):
        status, sub = self.client.call("GET", "/subscription/5B8E2C1A-7D34-4F6E-9A10-3C2B1D0E9F87", token="")
        self.assertEqual(status, 200)
        self.assertEqual(set(sub), {"content", "headers"})
        self.assertIn("vless://", sub["content"])
        self.assertEqual(self.client.call("GET", "/subscription/00000000-0000-0000-0000-000000000000")[0], 404)
        manifest = {"schema": 1, "releases": [{"platform": "windows", "channel": "direct", "version": "1.5.0",
                                               "build": 120, "architecture": "x86_64",
                                               "url": "https://api.quillon.test/downloads/windows/q.exe"}]}
        self.assertEqual(self.client.call("GET", "/updates", token=""), (200, {"schema": 1, "releases": []}))
        self.service.call("set_manifest", {"manifest": manifest})
        self.assertEqual(self.client.call("GET", "/updates", token=""), (200, manifest))

    def test_wireguard_slot_claim_and_release_receipt(self):
        other = Client(self.service)
        other.password_login()
        status, claim = self.client.call("POST", "/wireguard/1/claim")
        self.assertEqual((status, claim["ownership"]["state"]), (200, "mine"))
        version = claim["ownership"]["version"]
        self.assertEqual(other.call("POST", "/wireguard/1/claim"),
                         (409, {"error": "wireguard_device_busy", "device_name": "Quillon windows"}))
        _, listing = other.call("GET", "/wireguard")
        self.assertEqual(listing["profiles"][0]["ownership"]["state"], "busy")
        self.assertNotIn("configuration", listing["profiles"][0])
        self.assertEqual(self.client.call("POST", "/wireguard/1/release", {"version": "old"}),
                         (409, {"error": "wireguard_binding_changed"}))
        self.assertEqual(self.client.call("POST", "/wireguard/1/release", {"version": version}),
                         (200, {"ownership": {"state": "free"}}))
        self.assertEqual(other.call("POST", "/wireguard/1/claim")[1]["ownership"]["state"], "mine")
        self.assertEqual(self.client.call("POST", "/wireguard/9/claim")[0], 404)
        status, conf = self.client.call("GET", "/wireguard/1/configuration")
        self.assertTrue(conf["configuration"].startswith("[Interface]\nPrivateKey = "))

    def test_unknown_paths(self):
        self.assertEqual(self.client.call("GET", "/nothing"), (404, {"error": "not_found"}))
        self.assertEqual(self.client.call("POST", "/me"), (404, {"error": "not_found"}))


class ScriptRuleTest(unittest.TestCase):
    def test_rule_matching(self):
        service = FakeService("api.quillon.test")
        service.add_rules([{"path": "/me", "method": "GET", "status": 503, "times": 2},
                           {"path": "/wireguard/*", "status": 500},
                           {"path": "/devices", "local": "203.0.113.11", "status": 502}])
        cases = [("GET", "/me", "203.0.113.10", 503), ("POST", "/me", "203.0.113.10", None),
                 ("GET", "/me", "203.0.113.10", 503), ("GET", "/me", "203.0.113.10", None),
                 ("POST", "/wireguard/1/release", "203.0.113.10", 500),
                 ("GET", "/wireguard", "203.0.113.10", None),
                 ("GET", "/devices", "203.0.113.10", None), ("GET", "/devices", "203.0.113.11", 502)]
        for method, path, local, status in cases:
            rule = service.match_rule(method, path, local)
            self.assertEqual(rule and rule["status"], status, (method, path, local))

    def test_bad_rules_are_refused(self):
        service = FakeService("api.quillon.test")
        for rule in ({"status": 500}, {"path": "/me", "action": "explode"}, "rule",
                     {"path": "/me", "full_path": "/sub/x", "status": 500}):
            with self.assertRaises(ValueError):
                service.add_rules([rule])

    def test_secrets_look_like_the_clients(self):
        self.assertRegex(fake_service.random_secret(), re.compile(r"^[A-Za-z0-9_-]{43}$"))
        # SHA-256 of "abc" in URL-safe Base64 without padding.
        self.assertEqual(digest("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0")


if __name__ == "__main__":
    unittest.main()
