#!/usr/bin/python3
"""The headless demo: a network lab, a VLESS server of the reference proxy core in its internet
namespace, the engine in its client namespace connected through its TUN device, a page fetched
by an ordinary program through the tunnel, the engine's status shown as it changes, and
everything torn down at the end.

Usage: demo.py ENGINE    (an engine built with -DQUILLON_LAB_SETTINGS=ON)
"""

import json
import os
import subprocess
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
from lab import Lab  # noqa: E402

SERVER_ADDRESS = "203.0.113.30"
SERVER_NAME = "vless.quillon.test"
WS_PATH = "/quillon"


def xray_server(lab, user):
    pki = lab.state_dir / "pki"
    lab_nets = ["198.51.100.0/24", "203.0.113.0/24"]
    return {
        "log": {"loglevel": "warning"},
        "inbounds": [{
            "listen": SERVER_ADDRESS, "port": 443, "protocol": "vless",
            "settings": {"clients": [{"id": user}], "decryption": "none"},
            "streamSettings": {
                "network": "ws", "security": "tls",
                "tlsSettings": {"certificates": [{"certificateFile": str(pki / "lab.crt"),
                                                  "keyFile": str(pki / "lab.key")}]},
                "wsSettings": {"path": WS_PATH}},
        }],
        # The lab's addresses are documentation ranges, which the server refuses by default.
        "outbounds": [{"protocol": "freedom", "tag": "direct",
                       "settings": {"finalRules": [{"action": "allow", "ip": lab_nets}]}}],
    }


def outbound(user):
    return {
        "protocol": "vless",
        "settings": {"vnext": [{"address": SERVER_ADDRESS, "port": 443,
                                "users": [{"id": user, "encryption": "none", "flow": ""}]}]},
        "streamSettings": {"network": "ws", "security": "tls",
                           "tlsSettings": {"serverName": SERVER_NAME},
                           "wsSettings": {"path": WS_PATH, "host": SERVER_NAME}},
    }


class Engine:
    """The engine in the client namespace, spoken to as the app does: JSON lines over pipes."""

    def __init__(self, lab, path):
        self.proc = lab.spawn([path], ns="client", stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.next_id = 0
        self.replies = {}
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.proc.stdout:
            reply = json.loads(line)
            with self.cond:
                self.replies[reply["id"]] = reply
                self.cond.notify_all()

    def call(self, method, timeout=30, **members):
        with self.cond:
            self.next_id += 1
            rid = self.next_id
        line = json.dumps(dict(members, id=rid, method=method)) + "\n"
        self.proc.proc.stdin.write(line.encode())
        self.proc.proc.stdin.flush()
        with self.cond:
            if not self.cond.wait_for(lambda: rid in self.replies, timeout):
                raise RuntimeError(f"no reply to {method}")
            return self.replies.pop(rid)

    def close(self):
        self.proc.proc.stdin.close()
        return self.proc.proc.wait(timeout=30)


def show(status):
    result = status.get("result") or {}
    extra = f" ({result['reason']})" if result.get("reason") else ""
    print(f"  status: {result.get('state')}{extra}", flush=True)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    engine_path = os.path.abspath(sys.argv[1])
    user = str(uuid.uuid4())
    with Lab() as lab:
        print(f"lab {lab.name}: client namespace {lab.client_ns}, internet namespace {lab.internet_ns}")
        lab.run_xray(xray_server(lab, user))
        print(f"VLESS server (reference proxy core) on {SERVER_ADDRESS}:443, WebSocket over TLS")
        engine = Engine(lab, engine_path)
        show(engine.call("status"))

        reply = engine.call("connect", outbound=outbound(user), killSwitch=False)
        if "error" in reply:
            print(f"connect failed: code {reply['code']}")
            engine.close()
            return 1
        print("connect accepted")
        last = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            status = engine.call("status")
            if status["result"] != last:
                show(status)
                last = status["result"]
            if last.get("state") == "connected":
                break
            time.sleep(2)

        print("fetching https://api.quillon.test/api/client/v1/updates from the client namespace:")
        fetch = lab.run_client(["curl", "-sS", "--max-time", "15", "-o", "/dev/null", "-w",
                                "  HTTP %{http_code} from %{remote_ip} in %{time_total}s\n",
                                "https://api.quillon.test/api/client/v1/updates"])
        print(fetch.stdout.rstrip())
        if fetch.returncode != 0:
            print("  curl: " + fetch.stderr.strip())

        engine.call("disconnect")
        show(engine.call("status"))
        code = engine.close()
        print(f"engine exited with {code}; tearing the lab down")
        return 0 if fetch.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
