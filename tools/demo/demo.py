#!/usr/bin/python3
"""The headless demo: a network lab, a VLESS server of the reference proxy core in its internet
namespace, the engine in its client namespace connected through its TUN device, a page fetched
by an ordinary program through the tunnel, the engine's status shown as it changes, and
everything torn down at the end.

Usage: demo.py ENGINE    (an engine built with -DQUILLON_LAB_SETTINGS=ON)
"""

import os
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
from engine_pipe import EnginePipe, wait_for_port  # noqa: E402
from lab import Lab  # noqa: E402
import vless_servers  # noqa: E402

SERVER_ADDRESS = "203.0.113.30"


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
        lab.run_xray(vless_servers.ws_tls_server(lab, SERVER_ADDRESS, user))
        wait_for_port(lab, SERVER_ADDRESS, 443)
        print(f"VLESS server (reference proxy core) on {SERVER_ADDRESS}:443, WebSocket over TLS")
        engine = EnginePipe(lab, engine_path)
        show(engine.call("status"))

        reply = engine.call("connect", outbound=vless_servers.ws_tls_outbound(SERVER_ADDRESS, user), killSwitch=False)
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
