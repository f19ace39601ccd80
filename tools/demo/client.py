#!/usr/bin/python3
"""The Quillon window as a user gets it, on a network of its own: a lab in network namespaces
with the fake service, a VLESS server of the reference proxy core that the demo account's
subscription names, and a WireGuard peer for the account's WireGuard slot. The window, its engine
and (headless) its X server and buses run in the lab's client namespace, so connecting changes
nothing on this machine's own network.

On a desktop (DISPLAY or WAYLAND_DISPLAY set) the window opens there and is the user's until it
is closed. Without one it runs under Xvfb: signs in with the demo account's e-mailed code,
connects, fetches a page through the tunnel, saves screenshots and prints their paths. Both ways
everything started here is ended at the end.

Usage: client.py QUILLON SCREENSHOT_DIR   (as root; the engine quillon-vpn beside QUILLON)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "lab"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "system", "ui"))
sys.path.insert(0, os.path.join(ROOT, "tests", "system", "home"))
from desktop import Accessible, Desktop  # noqa: E402
from engine_pipe import wait_for_port  # noqa: E402
from lab import Lab  # noqa: E402
import vless_servers  # noqa: E402
from screen import Screen, enter_namespace  # noqa: E402
from waits import poll  # noqa: E402

SERVER = "203.0.113.30"
SERVER_NAME = "Нидерланды"
ACCOUNT_ID = "1001"
EMAIL = "demo@quillon.test"
CODE = "123456"
PAGE = "https://api.quillon.test/api/client/v1/updates"
RESOLVE = ["--resolve", "api.quillon.test:443:203.0.113.10"]


def server_link(user):
    host = vless_servers.SERVER_NAME
    return (f"vless://{user}@{SERVER}:443?security=tls&type=ws&path=%2Fquillon&host={host}&sni={host}"
            f"#Netherlands")


def serve_the_demo_account(lab):
    """The demo account's VLESS server and WireGuard slot pointed at servers that run in this
    lab (the account's own addresses are placeholders that nothing answers)."""
    user = str(uuid.uuid4())
    lab.run_xray(vless_servers.ws_tls_server(lab, SERVER, user, send_through=SERVER), name="xray-demo")
    wait_for_port(lab, SERVER, 443)
    account = {"id": ACCOUNT_ID, "servers": [{"id": "nl-1", "name": SERVER_NAME, "uri": server_link(user)}],
               "subscription": {"content": server_link(user) + "\n",
                                "headers": {"profile-title": "Quillon",
                                            "subscription-userinfo": "upload=1073741824; download=5368709120; "
                                                                     "total=107374182400; expire=0"}}}
    peer = None
    try:
        from wireguard_peer import WIREGUARD_GO, WireGuardPeer
        if os.access(WIREGUARD_GO, os.X_OK):
            peer = WireGuardPeer(lab)
            account["wireguard"] = [{"id": 1, "name": "WireGuard 1", "location": SERVER_NAME, "state": "available",
                                     "configuration": peer.client_config()}]
        else:
            print(f"  no WireGuard peer ({WIREGUARD_GO} is missing): the WireGuard slot leads nowhere", flush=True)
    except Exception as e:
        print(f"  no WireGuard peer ({e}): the WireGuard slot leads nowhere", flush=True)
    lab.service("update_account", **account)
    return peer


def fetch_through_tunnel(lab):
    r = lab.run_client(["curl", "-sS", "--max-time", "15", "-o", "/dev/null", "-w", "%{http_code}", *RESOLVE, PAGE])
    return r.returncode == 0 and r.stdout.strip() == "200"


def on_the_users_display(program, env):
    print(f"  Quillon window on {os.environ.get('DISPLAY') or os.environ.get('WAYLAND_DISPLAY')}; "
          "close it (its tray menu's \"Выйти\") to end the lab", flush=True)
    return subprocess.run([program], env=env).returncode


def headless(lab, program, env, screens):
    desktop = Desktop(screens)
    shots = []
    try:
        tree = Accessible()
        screen = Screen(desktop, tree)
        log = open(os.path.join(screens, "quillon.log"), "wb")
        desktop._spawn([program], env={**desktop.environment(), **env}, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        try:
            screen.find(role="page tab", name="VLESS", limit=60)
            screen.resize(1280, 1000)
            shots.append(desktop.screenshot("quillon-start"))
            screen.sign_in_with_code(EMAIL, CODE, SERVER_NAME)
            shots.append(desktop.screenshot("quillon-signed-in"))
            lab.log("service", clear=True)
            screen.press(role="push button", name="Включить VLESS")
            screen.find(role="label", name="Подключено", limit=60)
            poll(lambda: fetch_through_tunnel(lab), 60, every=1, what="a page through the tunnel")
            shots.append(desktop.screenshot("quillon-connected"))
            print("  connected: a page of the lab's service fetched through the tunnel", flush=True)
        except BaseException:
            try:
                shots.append(desktop.screenshot("quillon-failed"))
            except Exception:
                pass
            raise
        finally:
            # What the lab's service saw, kept after the lab is gone: which server its
            # connections came from.
            with open(os.path.join(screens, "service-log.json"), "w") as f:
                json.dump(lab.log("service"), f, indent=1)
    finally:
        # The app first (the desktop ends what it started, newest first); its engine ends with
        # its input.
        desktop.close()
    print("Screenshots:", flush=True)
    for s in shots:
        print(f"  {s}", flush=True)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    program, screens = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(screens, exist_ok=True)
    home = tempfile.mkdtemp(prefix="quillon-run-")
    with Lab() as lab:
        print(f"Lab {lab.name} up (namespaces {lab.client_ns}, {lab.internet_ns})", flush=True)
        peer = serve_the_demo_account(lab)
        print(f"Demo account: {EMAIL}, sign-in code {CODE} (password demo-password)", flush=True)
        # The way back: the lab's teardown ends every process in its namespaces.
        back = os.open("/proc/self/ns/net", os.O_RDONLY)
        enter_namespace(f"/run/netns/{lab.client_ns}")
        try:
            # A home of its own: the demo neither reads nor changes the user's Quillon settings.
            env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                   "SSL_CERT_FILE": str(lab.ca_file)}
            if os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"):
                on_the_users_display(program, {**os.environ, **env})
            else:
                headless(lab, program, env, screens)
        finally:
            enter_namespace(f"/proc/self/fd/{back}")
            os.close(back)
            if peer:
                peer.stop()
    shutil.rmtree(home, ignore_errors=True)
    print("Lab torn down", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
