"""The fake Quillon service: the client API under /api/client/v1 with in-memory accounts,
devices and sessions, and scripted answers that override it for fault tests.

Used by the network lab (tools/lab/lab_servers.py) and by serve.py (standalone demo service).
"""

import base64
import copy
import datetime
import hashlib
import json
import re
import secrets
import sys
import threading
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "lab"))
import https_server  # noqa: E402

API_BASE = "/api/client/v1"
ACCESS_LIFETIME_S = 900
CHALLENGE_LIFETIME_S = 600
CODE_ATTEMPTS = 5
SECRET_PATTERN = re.compile(r"^[A-Za-z0-9_-]{43}$")


def random_secret():
    """43 URL-safe characters from 32 random bytes, like the client's own secrets."""
    return base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode()


def digest(text):
    return base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()


def iso(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class ApiFailure(Exception):
    def __init__(self, status, error, **extra):
        super().__init__(error)
        self.status, self.error, self.extra = status, error, extra


def _wg_key():
    # Made per run: the demo profile only has to look like one, and no key lives in the sources.
    return base64.b64encode(secrets.token_bytes(32)).decode()


def demo_account(host):
    sub_id = "5b8e2c1a-7d34-4f6e-9a10-3c2b1d0e9f87"
    now = time.time()
    return {
        "id": "1001",
        "email": "demo@quillon.test",
        "password": "demo-password",
        "code": "123456",
        "access": {
            "upload_bytes": 1073741824, "download_bytes": 5368709120, "total_bytes": 107374182400,
            "expires_at": iso(now + 30 * 86400), "updated_at": iso(now), "traffic_reset_at": None,
            "state": "active",
            "capabilities": {"wireguard_available": True, "wireguard_expires_at": iso(now + 30 * 86400),
                             "wireguard_traffic_unlimited": False, "bs_megafon_yota": False,
                             "bs_full": False},
        },
        "servers": [
            {"id": "nl-1", "name": "Нидерланды", "uri":
             "vless://0b9a5b3e-6f0e-4bd8-a7a2-3f5c7c1d2e10@vless.quillon.test:443"
             "?type=tcp&security=tls&sni=vless.quillon.test#Netherlands"},
        ],
        "connection_diagnostics": {"servers": []},
        "subscription_id": sub_id,
        "subscription": {
            "content": "vless://0b9a5b3e-6f0e-4bd8-a7a2-3f5c7c1d2e10@vless.quillon.test:443"
                       "?type=tcp&security=tls&sni=vless.quillon.test#Netherlands\n",
            "headers": {"profile-title": "Quillon",
                        "subscription-userinfo": "upload=1073741824; download=5368709120; "
                                                 "total=107374182400; expire=0"},
        },
        "wireguard": [
            {"id": 1, "name": "WireGuard 1", "location": "Нидерланды", "state": "available",
             "configuration": "[Interface]\nPrivateKey = " + _wg_key() + "\n"
                              "Address = 10.8.0.2/32\n\n[Peer]\nPublicKey = " + _wg_key() + "\n"
                              "AllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.40:51820\n"},
        ],
    }


def default_tariffs(host):
    """The plans the service sells: monthly, yearly and a day, with and without WireGuard."""
    def plan(code, price, days, traffic, devices=0, period=None, networks=(), locations=()):
        p = {"code": code, "price_rub": price, "days": days, "vless_traffic_gb": traffic,
             "wireguard_devices": devices, "mobile_networks": list(networks),
             "wireguard_locations": list(locations), "purchase_allowed": True,
             "payment_url": f"https://{host}/?pay={code}"}
        if period:
            p["period"] = period
        return p
    return [
        plan("VIP500", 299, 30, 500),
        plan("VIP1000", 599, 30, 1000, 3, networks=("МТС", "Билайн"), locations=("US:New York", "Latvia:Riga")),
        plan("VIP1000Y", 5990, 365, 1000, 3, period="year", locations=("US:New York",)),
        plan("DAY", 49, 1, 20),
    ]


class FakeService:
    def __init__(self, host, with_demo_account=True):
        self.host = host
        self.with_demo_account = with_demo_account
        self.on_mail = None  # called with each message the service "sends"
        self.lock = threading.RLock()
        self.reset()

    # --- state -----------------------------------------------------------------------------

    def reset(self):
        with self.lock:
            self.accounts = {}      # id -> account
            self.devices = {}       # device id -> device
            self.access = {}        # access token -> device id
            self.refresh = {}       # refresh token -> device id (current tokens only)
            self.spent = {}         # rotated refresh token -> device id
            self.replays = {}       # (refresh token, request id) -> session
            self.challenges = {}    # challenge id -> e-mail challenge
            self.tv = {}            # device code -> television login
            self.deletions = {}     # challenge id -> deletion challenge
            self.mailbox = []       # what the service "sent" by e-mail
            self.slots = {}         # (account id, slot id) -> {"holder", "version"}
            self.rules = []
            self.manifest = {"schema": 1, "releases": []}
            self.tariffs = default_tariffs(self.host)
            # The marketing offer: none (not eligible) until a test sets one; hidden per account,
            # so a restarted app of that account is not offered it again.
            self.vip_offer = None
            self.vip_hidden = set()
            if self.with_demo_account:
                self._add_account(demo_account(self.host))

    def _add_account(self, account):
        base = demo_account(self.host)
        base.update({"id": str(len(self.accounts) + 1001), "servers": [], "wireguard": [],
                     "subscription_id": str(uuid.uuid4()), "password": None, "code": None})
        base.update(account)
        self.accounts[str(base["id"])] = base
        return base

    def _mail(self, message):
        self.mailbox.append(message)
        if self.on_mail is not None:
            self.on_mail(message)

    def _account_by_email(self, email):
        for a in self.accounts.values():
            if a["email"].lower() == email.lower():
                return a
        return None

    def add_rules(self, rules):
        with self.lock:
            for r in rules:
                if not isinstance(r, dict) or ("path" in r) == ("full_path" in r):
                    raise ValueError("a rule is an object with either \"path\" or \"full_path\"")
                if r.get("action") not in https_server.ACTIONS:
                    raise ValueError(f"action must be one of {https_server.ACTIONS}")
                self.rules.append(dict(r))

    # --- control operations (tests and the demo) -------------------------------------------

    def call(self, op, args):
        with self.lock:
            if op == "add_account":
                a = self._add_account(args)
                return {"id": a["id"], "subscription_id": a["subscription_id"]}
            if op == "update_account":
                a = self.accounts[str(args.pop("id"))]
                a.update(args)
                return {}
            if op == "accounts":
                return copy.deepcopy(list(self.accounts.values()))
            if op == "mailbox":
                return list(self.mailbox)
            if op == "confirm_link":
                self.challenges[args["challenge_id"]]["confirmed"] = True
                return {}
            if op == "approve_tv":
                for t in self.tv.values():
                    if t["user_code"] == args["user_code"]:
                        a = self._account_by_email(args["email"])
                        if a is None:
                            raise ValueError("no such account")
                        t["account"] = a["id"]
                        return {}
                raise ValueError("no such user code")
            if op == "devices":
                return [self._device_view(d) for d in self.devices.values()]
            if op == "revoke_device":
                self.devices[args["device_id"]]["state"] = "revoked"
                return {}
            if op == "expire_session":
                self.devices[args["device_id"]]["state"] = "expired"
                return {}
            if op == "expire_access":
                # Access tokens of the device stop working; its refresh token still does.
                for tok, dev in list(self.access.items()):
                    if dev == args["device_id"]:
                        del self.access[tok]
                return {}
            if op == "set_manifest":
                self.manifest = args["manifest"]
                return {}
            if op == "set_tariffs":
                # Any JSON value: tests also hand the app malformed plan lists.
                self.tariffs = args["tariffs"]
                return {}
            if op == "set_vip_offer":
                self.vip_offer = args["offer"]
                return {}
            if op == "vip_hidden":
                return sorted(self.vip_hidden)
            if op == "slots":
                return {f"{k[0]}/{k[1]}": v for k, v in self.slots.items()}
            if op == "clear_rules":
                self.rules = []
                return {}
            raise ValueError(f"unknown service call {op!r}")

    def subscription(self, sub_id):
        with self.lock:
            for a in self.accounts.values():
                if a["subscription_id"].lower() == sub_id.lower():
                    return copy.deepcopy(a["subscription"])
        return None

    def _device_view(self, d):
        return {k: d[k] for k in ("id", "account", "name", "installation_id", "state", "created_at")}

    # --- sessions --------------------------------------------------------------------------

    def _new_device(self, account, name, installation_id):
        dev = {"id": random_secret(), "account": account["id"], "name": name or "device",
               "installation_id": installation_id, "state": "active", "created_at": iso(time.time())}
        self.devices[dev["id"]] = dev
        return self._issue(dev)

    def _issue(self, dev):
        for table in (self.access, self.refresh):
            for tok, d in list(table.items()):
                if d == dev["id"]:
                    del table[tok]
                    if table is self.refresh:
                        self.spent[tok] = d
        access, refresh = random_secret(), random_secret()
        self.access[access] = dev["id"]
        self.refresh[refresh] = dev["id"]
        return {"access_token": access, "refresh_token": refresh, "device_id": dev["id"],
                "token_type": "Bearer", "expires_in": ACCESS_LIFETIME_S,
                "account_id": dev["account"]}

    def _device_for(self, headers):
        auth = headers.get("authorization", "")
        if not auth.startswith("Bearer "):
            raise ApiFailure(401, "unauthorized")
        dev_id = self.access.get(auth[len("Bearer "):])
        dev = self.devices.get(dev_id)
        if dev is None or dev["state"] != "active":
            raise ApiFailure(401, "unauthorized")
        return dev

    # --- request handling ------------------------------------------------------------------

    def match_rule(self, method, path, local, key="path"):
        """The first rule for this request (API rules by "path", others by "full_path")."""
        with self.lock:
            for r in self.rules:
                if key not in r:
                    continue
                if r.get("method") and r["method"] != method:
                    continue
                if r.get("local") and r["local"] != local:
                    continue
                p = r[key]
                if not (path == p or (p.endswith("*") and path.startswith(p[:-1]))):
                    continue
                if r.get("times") is not None:
                    if r["times"] <= 0:
                        continue
                    r["times"] -= 1
                return dict(r)
        return None

    def handle(self, method, path, headers, body):
        """(status, JSON value) of one API call; `path` is relative to the API base."""
        try:
            data = json.loads(body) if body.strip() else {}
        except ValueError:
            return 400, {"error": "invalid_request"}
        try:
            with self.lock:
                return 200, self._route(method, path, headers, data)
        except ApiFailure as f:
            return f.status, {"error": f.error, **f.extra}

    def _route(self, method, path, headers, data):
        parts = [p for p in path.split("/") if p]
        key = (method, "/" + "/".join(parts))
        if not isinstance(data, dict):
            raise ApiFailure(400, "invalid_request")
        simple = {
            ("POST", "/auth/email/request"): self._email_request,
            ("POST", "/auth/email/verify"): self._email_verify,
            ("POST", "/auth/password"): self._password,
            ("POST", "/tv/request"): self._tv_request,
            ("POST", "/tv/token"): self._tv_token,
            ("POST", "/auth/refresh"): self._refresh,
            ("POST", "/auth/reconcile"): self._reconcile,
        }
        if key in simple:
            return simple[key](data)
        if key == ("GET", "/updates"):
            return copy.deepcopy(self.manifest)
        if method == "GET" and len(parts) == 2 and parts[0] == "subscription":
            sub = self.subscription(parts[1])
            if sub is None:
                raise ApiFailure(404, "not_found")
            return sub
        authed = {
            ("GET", "/me"): self._me,
            ("GET", "/devices"): self._devices,
            ("POST", "/account/deletion/confirmation"): self._deletion_confirmation,
            ("POST", "/account/deletion"): self._deletion,
            ("GET", "/wireguard"): self._wireguard,
            ("GET", "/tariffs"): lambda dev, _: {"tariffs": copy.deepcopy(self.tariffs)},
            ("GET", "/marketing/vip2000"): self._vip_offer,
            ("POST", "/marketing/vip2000/hide"): self._vip_hide,
        }
        if key in authed:
            return authed[key](self._device_for(headers), data)
        if method == "DELETE" and len(parts) == 2 and parts[0] == "devices":
            return self._delete_device(self._device_for(headers), parts[1])
        if len(parts) == 3 and parts[0] == "wireguard":
            dev = self._device_for(headers)
            if method == "POST" and parts[2] == "claim":
                return self._claim(dev, parts[1])
            if method == "POST" and parts[2] == "release":
                return self._release(dev, parts[1], data)
            if method == "GET" and parts[2] == "configuration":
                return {"configuration": self._slot(dev, parts[1])["configuration"]}
        raise ApiFailure(404, "not_found")

    def _vip_offer(self, dev, _):
        if self.vip_offer is None or dev["account"] in self.vip_hidden:
            return {"eligible": False}
        return copy.deepcopy(self.vip_offer)

    def _vip_hide(self, dev, _):
        self.vip_hidden.add(dev["account"])
        return {}

    @staticmethod
    def _text(data, *names):
        for n in names:
            if not isinstance(data.get(n), str) or not data[n]:
                raise ApiFailure(400, "invalid_request")
        return [data[n] for n in names]

    def _email_request(self, data):
        email, challenge, device_name, installation = self._text(
            data, "email", "code_challenge", "device_name", "installation_id")
        if "@" not in email:
            raise ApiFailure(400, "invalid_request")
        account = self._account_by_email(email) or self._add_account({"email": email})
        code = account.get("code") or f"{secrets.randbelow(1000000):06d}"
        cid = random_secret()
        self.challenges[cid] = {"email": email, "challenge": challenge, "code": code,
                                "device_name": device_name, "installation_id": installation,
                                "expires": time.time() + CHALLENGE_LIFETIME_S, "attempts": 0,
                                "confirmed": False}
        self._mail({"kind": "login", "email": email, "code": code, "challenge_id": cid,
                    "link": f"https://{self.host}/login/{cid}"})
        return {"challenge_id": cid, "expires_in": CHALLENGE_LIFETIME_S}

    def _email_verify(self, data):
        cid, verifier, code = self._text(data, "challenge_id", "code_verifier", "code")
        ch = self.challenges.get(cid)
        if ch is None or ch["expires"] < time.time() or digest(verifier) != ch["challenge"]:
            raise ApiFailure(400, "invalid_or_pending")
        if ch["attempts"] >= CODE_ATTEMPTS:
            raise ApiFailure(429, "rate_limited")
        if code == "poll":
            if not ch["confirmed"]:
                raise ApiFailure(400, "invalid_or_pending")
        elif code != ch["code"]:
            ch["attempts"] += 1
            raise ApiFailure(429 if ch["attempts"] >= CODE_ATTEMPTS else 400,
                             "rate_limited" if ch["attempts"] >= CODE_ATTEMPTS else "invalid_or_pending")
        del self.challenges[cid]
        return self._new_device(self._account_by_email(ch["email"]), ch["device_name"],
                                ch["installation_id"])

    def _password(self, data):
        email, password, device_name, installation = self._text(
            data, "email", "password", "device_name", "installation_id")
        account = self._account_by_email(email)
        if account is None or not account.get("password") or account["password"] != password:
            raise ApiFailure(401, "invalid_credentials")
        return self._new_device(account, device_name, installation)

    def _tv_request(self, data):
        (installation,) = self._text(data, "installation_id")
        code = random_secret()
        user_code = "-".join(secrets.token_hex(2).upper() for _ in range(2))
        self.tv[code] = {"secret": random_secret(), "user_code": user_code, "account": None,
                         "installation_id": installation, "expires": time.time() + CHALLENGE_LIFETIME_S}
        return {"verification_uri": f"https://{self.host}/tv", "user_code": user_code,
                "expires_in": CHALLENGE_LIFETIME_S, "device_code": code,
                "device_secret": self.tv[code]["secret"]}

    def _tv_token(self, data):
        code, secret = self._text(data, "device_code", "device_secret")
        t = self.tv.get(code)
        if t is None or t["secret"] != secret or t["expires"] < time.time() or t["account"] is None:
            raise ApiFailure(400, "invalid_or_pending")
        del self.tv[code]
        return self._new_device(self.accounts[t["account"]], "Quillon TV", t["installation_id"])

    def _refresh(self, data):
        token, request_id = self._text(data, "refresh_token", "request_id")
        if (token, request_id) in self.replays:
            # The same request again (the answer was lost): the same new session.
            return self.replays[(token, request_id)]
        dev = self.devices.get(self.refresh.get(token) or self.spent.get(token))
        if dev is None:
            raise ApiFailure(401, "unauthorized")
        if dev["state"] != "active":
            raise ApiFailure(401, "unauthorized", session_state=dev["state"])
        if token not in self.refresh:
            raise ApiFailure(401, "unauthorized")
        session = self._issue(dev)
        self.replays[(token, request_id)] = session
        return session

    def _reconcile(self, data):
        dev_id, installation, _ = self._text(data, "device_id", "installation_id", "request_id")
        dev = self.devices.get(dev_id)
        if dev is None or dev["installation_id"] != installation:
            raise ApiFailure(401, "unauthorized")
        if dev["state"] != "active":
            raise ApiFailure(401, "unauthorized", session_state=dev["state"])
        return self._issue(dev)

    def _me(self, dev, _):
        a = self.accounts[dev["account"]]
        return {"id": a["id"], "email": a["email"], "access": copy.deepcopy(a["access"]),
                "servers": copy.deepcopy(a["servers"]),
                "connection_diagnostics": copy.deepcopy(a["connection_diagnostics"])}

    def _devices(self, dev, _):
        return {"devices": [{"id": d["id"], "name": d["name"], "current": d["id"] == dev["id"],
                             "created_at": d["created_at"]}
                            for d in self.devices.values()
                            if d["account"] == dev["account"] and d["state"] == "active"]}

    def _delete_device(self, dev, target):
        other = self.devices.get(target)
        if other is None or other["account"] != dev["account"] or other["state"] != "active":
            raise ApiFailure(404, "not_found")
        other["state"] = "revoked"
        return {}

    def _deletion_confirmation(self, dev, data):
        if data.get("confirm") is not True:
            raise ApiFailure(400, "invalid_request")
        cid, code = random_secret(), f"{secrets.randbelow(1000000):06d}"
        self.deletions[cid] = {"account": dev["account"], "code": code}
        self._mail({"kind": "deletion", "email": self.accounts[dev["account"]]["email"],
                    "code": code, "challenge_id": cid})
        return {"challenge_id": cid}

    def _deletion(self, dev, data):
        d = self.deletions.get(data.get("challenge_id"))
        if data.get("confirm") is not True or d is None or d["account"] != dev["account"] \
                or d["code"] != data.get("code"):
            raise ApiFailure(400, "invalid_deletion_confirmation")
        del self.deletions[data["challenge_id"]]
        return {"deadline_at": iso(time.time() + 30 * 86400)}

    # --- WireGuard slots ---------------------------------------------------------------------

    def _slot(self, dev, slot_id):
        for p in self.accounts[dev["account"]]["wireguard"]:
            if str(p["id"]) == slot_id:
                return p
        raise ApiFailure(404, "not_found")

    def _ownership(self, dev, slot_id):
        own = self.slots.get((dev["account"], slot_id))
        if own is None or own["holder"] is None:
            return {"state": "free", "version": own["version"] if own else "0"}
        if own["holder"] == dev["id"]:
            return {"state": "mine", "version": own["version"], "activity": "recent"}
        holder = self.devices.get(own["holder"])
        return {"state": "busy", "version": own["version"],
                "name": holder["name"] if holder else "", "activity": "unknown"}

    def _wireguard(self, dev, _):
        profiles = []
        for p in self.accounts[dev["account"]]["wireguard"]:
            view = {k: v for k, v in p.items() if k != "configuration"}
            view["ownership"] = self._ownership(dev, str(p["id"]))
            profiles.append(view)
        return {"account_id": dev["account"], "profiles": profiles}

    def _claim(self, dev, slot_id):
        self._slot(dev, slot_id)
        for (acc, other), own in self.slots.items():
            if acc == dev["account"] and other != slot_id and own["holder"] == dev["id"]:
                raise ApiFailure(409, "wireguard_other_slot_owned")
        own = self.slots.setdefault((dev["account"], slot_id), {"holder": None, "version": "0"})
        if own["holder"] not in (None, dev["id"]):
            holder = self.devices.get(own["holder"])
            raise ApiFailure(409, "wireguard_device_busy", device_name=holder["name"] if holder else "")
        if own["holder"] is None:
            own["holder"] = dev["id"]
            own["version"] = str(int(own["version"]) + 1)
        return {"ownership": self._ownership(dev, slot_id)}

    def _release(self, dev, slot_id, data):
        self._slot(dev, slot_id)
        own = self.slots.get((dev["account"], slot_id))
        if own is not None and own["holder"] == dev["id"]:
            if data.get("version") != own["version"]:
                raise ApiFailure(409, "wireguard_binding_changed")
            own["holder"] = None
        return {"ownership": {"state": self._ownership(dev, slot_id)["state"]}}


class ServiceApp:
    """The HTTP face of FakeService for https_server.HttpsServer."""

    def __init__(self, service):
        self.service = service

    def respond(self, req):
        if not req.path.startswith(API_BASE + "/"):
            return self._outside_api(req)
        path = req.path[len(API_BASE):]
        rule = self.service.match_rule(req.method, path, req.local[0])
        if rule is not None and ("status" in rule or "action" in rule):
            return self._scripted(rule)
        status, value = self.service.handle(req.method, path, req.headers,
                                            req.body.decode("utf-8", "replace"))
        resp = self._json(status, value)
        if rule is not None:
            resp.delay_ms = rule.get("delay_ms", 0)
        return resp

    def _outside_api(self, req):
        # The service host also serves subscription downloads at "/sub/" + id.
        rule = self.service.match_rule(req.method, req.path, req.local[0], key="full_path")
        if rule is not None:
            return self._scripted(rule)
        parts = [p for p in req.path.split("/") if p]
        if req.method == "GET" and len(parts) == 2 and parts[0] == "sub":
            sub = self.service.subscription(parts[1])
            if sub is not None:
                return https_server.Response(200, sub["content"].encode(),
                                             dict(sub["headers"], **{"Content-Type": "text/plain; charset=utf-8"}))
        return https_server.Response(404, b"not found", {"Content-Type": "text/plain"})

    @staticmethod
    def _scripted(rule):
        if "body_text" in rule:
            body = rule["body_text"].encode()
        elif "body" in rule:
            body = json.dumps(rule["body"]).encode()
        else:
            body = b""
        headers = {"Content-Type": "application/json"} if body else {}
        headers.update(rule.get("headers") or {})
        return https_server.Response(rule.get("status", 200), body, headers,
                                     rule.get("delay_ms", 0), rule.get("action"))

    @staticmethod
    def _json(status, value):
        return https_server.Response(status, json.dumps(value, ensure_ascii=False).encode(),
                                     {"Content-Type": "application/json"})
