#!/usr/bin/python3
"""All servers of one lab, in one process inside the lab's internet namespace: the plain DNS
server of the client's resolv.conf, two DNS-over-HTTPS resolvers, the two connectivity-check
pages and the fake service (on two addresses). Behaviour is set through a control socket in the
lab's state folder (JSON lines, see README.md)."""

import argparse
import base64
import copy
import ipaddress
import json
import os
import signal
import socket
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source folders clean
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "fake_service"))

import dnswire  # noqa: E402
import https_server  # noqa: E402
import fake_service  # noqa: E402

TOPOLOGY = json.loads((HERE / "topology.json").read_text())
SERVERS = TOPOLOGY["servers"]
HTTPS_SERVERS = ("service", "service_alt", "doh1", "doh2", "generate204", "success")

DNS_MODES = ("normal", "servfail", "refused", "nxdomain", "timeout", "lie")
DOH_ANSWERS = ("normal", "private", "loopback", "cname", "empty", "servfail", "nxdomain",
               "wrong_id", "not_response", "wrong_question", "garbage", "http_500", "stall")
PAGE_204 = ("normal", "body", "status_200", "redirect", "large")
PAGE_SUCCESS = ("normal", "no_marker", "status_204", "redirect", "large")
SUCCESS_BODY = b"<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"


def default_zone():
    zone = {SERVERS[k]["host"]: [SERVERS[k]["address"]] for k in ("service", "generate204", "success")}
    zone[TOPOLOGY["vless"]["host"]] = [TOPOLOGY["vless"]["addresses"][0]]
    return zone


def default_settings():
    s = {
        "dns.mode": "normal",
        "dns.lie_address": TOPOLOGY["unused_address"],
        "dns.ttl": 300,
        "zone": default_zone(),
        "generate204.page": "normal",
        "success.page": "normal",
        "blackhole": [],
    }
    for r in ("doh1", "doh2"):
        s[f"{r}.answer"] = "normal"
        s[f"{r}.ttl"] = 300
        s[f"{r}.zone"] = None  # None: the shared "zone"
        s[f"{r}.delay_ms"] = 0
    for name in HTTPS_SERVERS:
        s[f"{name}.conn"] = "normal"
    return s


CHOICES = {"dns.mode": DNS_MODES, "generate204.page": PAGE_204, "success.page": PAGE_SUCCESS,
           "doh1.answer": DOH_ANSWERS, "doh2.answer": DOH_ANSWERS,
           **{f"{n}.conn": https_server.CONN_MODES for n in HTTPS_SERVERS}}


def _check_addresses(key, addresses):
    for a in addresses:
        try:
            ipaddress.ip_address(a)
        except ValueError:
            raise ValueError(f"{key}: {a!r} is not an IP address") from None


class Settings:
    def __init__(self):
        self._lock = threading.Lock()
        self._values = default_settings()

    def __getitem__(self, key):
        with self._lock:
            return copy.deepcopy(self._values[key])

    def get(self, key=None):
        with self._lock:
            return copy.deepcopy(self._values if key is None else self._values[key])

    def update(self, values):
        values = dict(values)
        for key, value in values.items():
            if key not in self._values:
                raise ValueError(f"unknown setting {key!r}")
            if key in CHOICES and value not in CHOICES[key]:
                raise ValueError(f"{key} must be one of {', '.join(CHOICES[key])}")
            if key == "zone" or (key.endswith(".zone") and value is not None):
                if not isinstance(value, dict) or not all(isinstance(v, list) for v in value.values()):
                    raise ValueError(f"{key} must map names to lists of addresses")
                for addresses in value.values():
                    _check_addresses(key, addresses)
                values[key] = {k.lower().rstrip("."): v for k, v in value.items()}
            if key.endswith(".delay_ms") and not (isinstance(value, int) and 0 <= value <= 600000):
                raise ValueError(f"{key} must be an integer from 0 to 600000")
            if key.endswith(".ttl") and not (isinstance(value, int) and 0 <= value < 2**31):
                raise ValueError(f"{key} must be an integer from 0 to 2^31-1")
            if key == "blackhole":
                if not isinstance(value, list):
                    raise ValueError("blackhole must be a list of addresses")
                _check_addresses(key, value)
            if key == "dns.lie_address":
                _check_addresses(key, [value])
        with self._lock:
            self._values.update(values)

    def reset(self):
        with self._lock:
            self._values = default_settings()


class EventLog:
    def __init__(self):
        self._lock = threading.Lock()
        self._events = []

    def record(self, event):
        event = dict(event, time=time.time())
        with self._lock:
            self._events.append(event)

    def read(self, server=None, clear=False):
        with self._lock:
            out = [e for e in self._events if server is None or e["server"] == server]
            if clear:
                self._events = [e for e in self._events if server is not None and e["server"] != server]
            return out


# --- DNS ---------------------------------------------------------------------------------------

def zone_answer(query, zone, ttl):
    """Records of `zone` for the query's name and type: (records, rcode)."""
    if query.name not in zone:
        return [], dnswire.RCODE_NXDOMAIN
    records = []
    for addr in zone[query.name]:
        version = 6 if ":" in addr else 4
        if (query.qtype == dnswire.TYPE_A and version == 4) or (query.qtype == dnswire.TYPE_AAAA and version == 6):
            records.append(dnswire.address_record(query.name, ttl, addr))
    return records, dnswire.RCODE_OK


class PlainDns:
    def __init__(self, settings, log, stopping):
        self.settings, self.log, self.stopping = settings, log, stopping
        addr = (SERVERS["dns"]["address"], SERVERS["dns"]["port"])
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(addr)
        self.udp.settimeout(0.5)
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(addr)
        self.tcp.listen(16)
        self.tcp.settimeout(0.5)

    def start(self):
        threading.Thread(target=self._udp_loop, daemon=True).start()
        threading.Thread(target=self._tcp_loop, daemon=True).start()
        return self

    def answer(self, msg, proto):
        try:
            q = dnswire.Query(msg)
        except dnswire.DnsFormatError:
            return None
        mode = self.settings["dns.mode"]
        self.log.record({"server": "dns", "kind": "query", "proto": proto, "name": q.name,
                         "qtype": q.qtype, "mode": mode})
        ttl = self.settings["dns.ttl"]
        if mode == "timeout":
            return None
        if mode in ("servfail", "refused", "nxdomain"):
            rcode = {"servfail": dnswire.RCODE_SERVFAIL, "refused": dnswire.RCODE_REFUSED,
                     "nxdomain": dnswire.RCODE_NXDOMAIN}[mode]
            return dnswire.response(q, rcode=rcode)
        if mode == "lie":
            if q.qtype != dnswire.TYPE_A:
                return dnswire.response(q)
            return dnswire.response(q, [dnswire.address_record(q.name, ttl, self.settings["dns.lie_address"])])
        records, rcode = zone_answer(q, self.settings["zone"], ttl)
        return dnswire.response(q, records, rcode)

    def _udp_loop(self):
        while not self.stopping.is_set():
            try:
                msg, peer = self.udp.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            out = self.answer(msg, "udp")
            if out is not None:
                self.udp.sendto(out, peer)

    def _tcp_loop(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._tcp_conn, args=(conn,), daemon=True).start()

    def _tcp_conn(self, conn):
        conn.settimeout(10)
        try:
            with conn:
                while True:
                    head = conn.recv(2, socket.MSG_WAITALL)
                    if len(head) < 2:
                        return
                    n = int.from_bytes(head, "big")
                    msg = conn.recv(n, socket.MSG_WAITALL)
                    out = self.answer(msg, "tcp")
                    if out is None:
                        self.stopping.wait(30)
                        return
                    conn.sendall(len(out).to_bytes(2, "big") + out)
        except OSError:
            pass


# --- DNS over HTTPS ----------------------------------------------------------------------------

class DohApp:
    def __init__(self, name, settings, log, stopping):
        self.name, self.settings, self.log, self.stopping = name, settings, log, stopping

    def respond(self, req):
        if req.path != "/dns-query":
            return https_server.Response(404, b"not found")
        if req.method == "POST":
            if req.headers.get("content-type") != "application/dns-message":
                return https_server.Response(415, b"unsupported media type")
            msg = req.body
        elif req.method == "GET" and "dns" in req.query:
            raw = req.query["dns"][0]
            try:
                msg = base64.urlsafe_b64decode(raw + "=" * (-len(raw) % 4))
            except ValueError:
                return https_server.Response(400, b"bad dns parameter")
        else:
            return https_server.Response(405, b"method not allowed")
        try:
            q = dnswire.Query(msg)
        except dnswire.DnsFormatError:
            return https_server.Response(400, b"bad dns message")
        mode = self.settings[f"{self.name}.answer"]
        ttl = self.settings[f"{self.name}.ttl"]
        zone = self.settings[f"{self.name}.zone"] or self.settings["zone"]
        self.log.record({"server": self.name, "kind": "query", "method": req.method,
                         "name": q.name, "qtype": q.qtype, "answer": mode,
                         "accept": req.headers.get("accept")})
        body = self.answer(q, mode, ttl, zone)
        delay = self.settings[f"{self.name}.delay_ms"]
        if body is None:
            return https_server.Response(500, b"resolver failure", delay_ms=delay)
        if body == "stall":
            return https_server.Response(action="stall")
        return https_server.Response(200, body, {"Content-Type": "application/dns-message"}, delay_ms=delay)

    def answer(self, q, mode, ttl, zone):
        A = dnswire.TYPE_A
        if mode == "http_500":
            return None
        if mode == "stall":
            return "stall"
        if mode == "garbage":
            return b"\x00\x01not a dns message"
        if mode in ("servfail", "nxdomain"):
            return dnswire.response(q, rcode=dnswire.RCODE_SERVFAIL if mode == "servfail" else dnswire.RCODE_NXDOMAIN)
        if mode == "empty":
            return dnswire.response(q)
        if mode in ("private", "loopback"):
            if q.qtype != A:
                return dnswire.response(q)
            addr = "10.0.0.1" if mode == "private" else "127.0.0.1"
            return dnswire.response(q, [dnswire.address_record(q.name, ttl, addr)])
        if mode == "cname":
            # The name is an alias; the addresses belong to the alias target only.
            target = "alias." + q.name
            records = [dnswire.record(q.name, dnswire.TYPE_CNAME, ttl, target)]
            if q.qtype == A:
                for addr in zone.get(q.name, []):
                    if ":" not in addr:
                        records.append(dnswire.address_record(target, ttl, addr))
            return dnswire.response(q, records)
        records, rcode = zone_answer(q, zone, ttl)
        if mode == "wrong_id":
            return dnswire.response(q, records, rcode, msg_id=(q.id + 1) & 0xFFFF)
        if mode == "not_response":
            return dnswire.response(q, records, rcode, is_response=False)
        if mode == "wrong_question":
            return dnswire.response(q, records, rcode,
                                    question=dnswire.question_bytes("other." + q.name, q.qtype))
        return dnswire.response(q, records, rcode)


# --- connectivity-check pages -------------------------------------------------------------------

class PageApp:
    def __init__(self, name, settings):
        self.name, self.settings = name, settings

    def respond(self, req):
        server = SERVERS[self.name]
        if req.path != server["path"]:
            return https_server.Response(404, b"not found")
        mode = self.settings[f"{self.name}.page"]
        redirect = https_server.Response(302, b"", {"Location": f"https://{server['host']}/login"})
        if self.name == "generate204":
            return {
                "normal": https_server.Response(204),
                "body": https_server.Response(204, b"x"),
                "status_200": https_server.Response(200, b""),
                "redirect": redirect,
                "large": https_server.Response(204, b"x" * 5000),
            }[mode]
        return {
            "normal": https_server.Response(200, SUCCESS_BODY, {"Content-Type": "text/html"}),
            "no_marker": https_server.Response(200, b"<HTML><BODY>Portal</BODY></HTML>"),
            "status_204": https_server.Response(204),
            "redirect": redirect,
            "large": https_server.Response(200, SUCCESS_BODY + b" " * 5000),
        }[mode]


# --- blackholed addresses -----------------------------------------------------------------------

def apply_blackhole(addresses):
    """Drops every packet to `addresses` inside this namespace, so connects to them time out."""
    rules = "".join(f"  {'ip6' if ':' in a else 'ip'} daddr {a} drop\n" for a in addresses)
    script = ("table inet qlab_blackhole\ndelete table inet qlab_blackhole\n"
              "table inet qlab_blackhole {\n chain input {\n  type filter hook input priority 0;\n"
              + rules + " }\n}\n")
    done = subprocess.run(["nft", "-f", "-"], input=script, text=True, capture_output=True, timeout=10)
    if done.returncode != 0:
        raise ValueError(f"nft: {done.stderr.strip()}")


# --- control socket -----------------------------------------------------------------------------

class Control:
    def __init__(self, path, settings, log, service, stopping):
        self.settings, self.log, self.service, self.stopping = settings, log, service, stopping
        self.path = path
        path.unlink(missing_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(str(path))
        os.chmod(path, 0o600)
        self.sock.listen(16)
        self.sock.settimeout(0.5)
        self._lock = threading.Lock()

    def start(self):
        threading.Thread(target=self._loop, daemon=True).start()
        return self

    def _loop(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._conn, args=(conn,), daemon=True).start()

    def _conn(self, conn):
        conn.settimeout(10)
        with conn, conn.makefile("rwb") as f:
            for line in f:
                try:
                    with self._lock:
                        reply = self.handle(json.loads(line))
                    reply["ok"] = True
                except Exception as e:  # every failure goes back to the caller as text
                    reply = {"ok": False, "error": f"{type(e).__name__}: {e}"}
                f.write(json.dumps(reply).encode() + b"\n")
                f.flush()

    def handle(self, req):
        op = req.get("op")
        if op == "set":
            values = req["values"]
            self.settings.update(values)
            if "blackhole" in values:
                apply_blackhole(values["blackhole"])
            return {}
        if op == "get":
            return {"value": self.settings.get(req.get("key"))}
        if op == "reset":
            apply_blackhole([])
            self.settings.reset()
            self.service.reset()
            self.log.read(clear=True)
            return {}
        if op == "log":
            return {"events": self.log.read(req.get("server"), bool(req.get("clear")))}
        if op == "script":
            self.service.add_rules(req.get("rules", []))
            return {}
        if op == "service":
            return {"result": self.service.call(req["call"], req.get("args") or {})}
        if op == "ping":
            return {"pid": os.getpid()}
        raise ValueError(f"unknown op {op!r}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--state", required=True)
    a = p.parse_args()
    state = Path(a.state)
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    signal.signal(signal.SIGINT, lambda *_: stopping.set())

    settings, log = Settings(), EventLog()
    contexts = https_server.lab_contexts(state / "pki")
    service = fake_service.FakeService(host=SERVERS["service"]["host"])
    apps = {
        "service": fake_service.ServiceApp(service),
        "service_alt": fake_service.ServiceApp(service),
        "doh1": DohApp("doh1", settings, log, stopping),
        "doh2": DohApp("doh2", settings, log, stopping),
        "generate204": PageApp("generate204", settings),
        "success": PageApp("success", settings),
    }
    servers = [PlainDns(settings, log, stopping).start()]
    for name, app in apps.items():
        conf = SERVERS[name]
        servers.append(https_server.HttpsServer(
            name, conf["address"], conf["port"], contexts, app,
            (lambda n=name: settings[f"{n}.conn"]), log.record).start())
    Control(state / "control.sock", settings, log, service, stopping).start()
    (state / "servers.ready").write_text(str(os.getpid()))
    while not stopping.wait(1):
        pass
    for s in servers:
        if hasattr(s, "stop"):
            s.stop()


if __name__ == "__main__":
    main()
