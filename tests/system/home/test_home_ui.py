"""The real `quillon` with the real engine in the network lab, driven through its accessibility
tree: a VLESS link pasted, a server picked, connected through a server of the reference proxy
core (a page fetched through the tunnel), servers switched in place (same TUN device, the other
server carries the traffic), stopped from the tray, the engine killed, and the selection
restored by a restart.

The test process moves into the lab's client namespace before the desktop starts, so the
display, the buses, the app and its engine all live there, as on a machine whose only network
is the lab's. Run by CTest with QUILLON_APP set to a `quillon` built with the lab's settings
(its engine beside it); needs root."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "lab"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "ui"))
from desktop import Accessible, Desktop  # noqa: E402
from engine_pipe import wait_for_port  # noqa: E402
from lab import Lab  # noqa: E402
import vless_servers  # noqa: E402
from prerequisites import require  # noqa: E402
from screen import Screen, enter_namespace  # noqa: E402
from waits import poll  # noqa: E402

APP = os.environ.get("QUILLON_APP", "")
ARTIFACTS = os.environ.get("QUILLON_ARTIFACTS", os.path.join(tempfile.gettempdir(), "quillon-home-screens"))
TOOLS = ["Xvfb", "dbus-daemon", "trayer", "xdotool", "import"]
SERVER_A = "203.0.113.30"
SERVER_B = "203.0.113.31"
PAGE = "https://api.quillon.test/api/client/v1/updates"
RESOLVE = ["--resolve", "api.quillon.test:443:203.0.113.10"]

lab = None
desktop = None
tree = None
user = str(uuid.uuid4())


def have_everything():
    return os.geteuid() == 0 and os.access(APP, os.X_OK) and all(
        any(os.access(os.path.join(d, t), os.X_OK) for d in os.environ.get("PATH", "").split(":")) for t in TOOLS)


home_namespace = None
screen = None


def setUpModule():
    global lab, desktop, tree, screen
    if not have_everything():
        return
    lab = Lab()
    lab.__enter__()
    for address in (SERVER_A, SERVER_B):
        lab.run_xray(vless_servers.ws_tls_server(lab, address, user, send_through=address), name=f"xray-{address}")
        wait_for_port(lab, address, 443)
    global home_namespace
    # Kept open: the way back before the lab's teardown ends everything inside its namespaces.
    home_namespace = os.open("/proc/self/ns/net", os.O_RDONLY)
    enter_namespace(f"/run/netns/{lab.client_ns}")
    # The engine's TLS trusts the lab's test CA, as the client namespace's programs do.
    os.environ["SSL_CERT_FILE"] = str(lab.ca_file)
    desktop = Desktop(ARTIFACTS)
    tree = Accessible()
    screen = Screen(desktop, tree)


def tearDownModule():
    if desktop:
        desktop.close()
    if home_namespace is not None:
        enter_namespace(f"/proc/self/fd/{home_namespace}")
    if lab:
        lab.__exit__(None, None, None)


def link(address, name):
    host = vless_servers.SERVER_NAME
    return (f"vless://{user}@{address}:443?security=tls&type=ws&path=%2Fquillon&host={host}&sni={host}"
            f"#{name.replace(' ', '%20')}")


def pictured(test):
    """A failing step leaves a picture of the screen it failed on."""
    import functools

    @functools.wraps(test)
    def run(self):
        try:
            test(self)
        except BaseException:
            try:
                self.shot("failed")
            except Exception:
                pass
            raise
    return run


@require(have_everything(), "root, the app under test (QUILLON_APP) and " + ", ".join(TOOLS))
class HomeUiTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="quillon-home-")
        self.app = None
        lab.log("service", clear=True)

    def tearDown(self):
        self.stop_app()

    # --- the app -------------------------------------------------------------------------------

    def start_app(self):
        env = {**desktop.environment(), "HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, ".config")}
        log = open(os.path.join(ARTIFACTS, f"{self._testMethodName}-quillon.log"), "ab")
        self.app = desktop._spawn([APP], env=env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        screen.find(role="page tab", name="VLESS", limit=60)
        # Tall enough that a subscription's servers are on screen without scrolling.
        screen.resize(1280, 1000)

    def stop_app(self):
        engine = self.engine_pid() if self.app else None
        if self.app and self.app.poll() is None:
            self.app.terminate()
            try:
                self.app.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.app.kill()
                self.app.wait()
        self.app = None
        # The engine ends when its input closes; the next app starts one of its own.
        if engine:
            poll(lambda: not os.path.exists(f"/proc/{engine}"), 30, what="the engine to end with the app")
        poll(lambda: self.tun_index() is None, 30, what="the TUN device to go with the engine")

    def engine_pid(self):
        out = subprocess.run(["pgrep", "-P", str(self.app.pid), "quillon-vpn"], capture_output=True, text=True)
        return int(out.stdout.split()[0]) if out.stdout.split() else None

    def shot(self, name):
        return desktop.screenshot(f"{self._testMethodName}-{name}")

    # --- the screens --------------------------------------------------------------------------

    def paste(self, text):
        screen.press(role="push button", name="Добавить подписку")
        screen.type_into("HTTPS-подписка, VLESS или JSON", text)
        screen.press(role="push button", name="Добавить")
        screen.gone(role="dialog", name="Добавить подписку")

    def connect_first_time(self):
        screen.press(role="push button", name="Включить VLESS")
        screen.find(role="dialog", name="Как Quillon использует данные")
        self.shot("disclosure")
        screen.press(role="push button", name="Разрешить и продолжить")

    def tray_menu(self):
        desktop.click_tray_icon()
        menu = tree.popup_menu(desktop)
        return menu, tree.menu_items(menu)

    # --- the lab -------------------------------------------------------------------------------

    def tun_index(self):
        out = lab.run_client(["ip", "-j", "link", "show"])
        return next((l["ifindex"] for l in json.loads(out.stdout or "[]") if l.get("ifname", "").startswith("Quillon")),
                    None)

    def fetch_through_tunnel(self):
        r = lab.run_client(["curl", "-sS", "--max-time", "15", "-o", "/dev/null", "-w", "%{http_code}", *RESOLVE, PAGE])
        return r.returncode == 0 and r.stdout.strip() == "200"

    def service_peers(self):
        """Addresses the fake service saw connections from: which VLESS server carried them."""
        return [e["peer"].rsplit(":", 1)[0] for e in lab.log("service") if e["kind"] == "connection"]

    # --- tests ---------------------------------------------------------------------------------

    @pictured
    def test_paste_connect_switch_and_stop_from_tray(self):
        self.start_app()
        self.shot("start")
        self.paste(link(SERVER_A, "Lab A") + "\n" + link(SERVER_B, "Lab B"))
        screen.find(role="label", name="Личная подписка")
        screen.find(name="Lab A")
        screen.find(name="Lab B")
        self.assertTrue(screen.checked("Lab A"))
        self.shot("card")

        self.connect_first_time()
        tree.wait_for(lambda: screen.nodes("label", "Подключаемся…") or screen.nodes("label", "Подключено"),
                      "the connect to begin")
        screen.find(role="label", name="Подключено", limit=60)
        self.assertTrue(poll(self.fetch_through_tunnel, 60, every=1, what="a page through the tunnel"))
        self.assertIn(SERVER_A, self.service_peers())
        self.shot("connected")
        _, items = self.tray_menu()
        self.assertIn(("Отключить VLESS · Lab A", True), items)
        desktop.key("Escape")
        before = self.tun_index()
        self.assertIsNotNone(before)

        # Another server while connected: the running tunnel takes the new server in place.
        lab.log("service", clear=True)
        screen.click(screen.find(name="Lab B"))
        tree.wait_for(lambda: screen.checked("Lab B"), "Lab B to be chosen")
        screen.find(role="label", name="Подключено", limit=60)
        self.assertEqual(self.tun_index(), before, "the switch keeps the TUN device")
        self.assertTrue(poll(self.fetch_through_tunnel, 60, every=1, what="a page through the second server"))
        self.assertEqual(set(self.service_peers()), {SERVER_B})
        self.shot("switched")

        menu, items = self.tray_menu()
        self.shot("tray-menu")
        self.assertIn(("Отключить VLESS · Lab B", True), items)
        screen.click(tree.menu_item(menu, "Отключить VLESS · Lab B"))
        screen.find(role="label", name="Не подключено", limit=60)
        poll(lambda: self.tun_index() is None, 30, what="the TUN device to go")
        self.shot("stopped-from-tray")
        _, items = self.tray_menu()
        self.assertIn(("Включить VLESS · Lab B", True), items)
        desktop.key("Escape")

    @pictured
    def test_engine_death_and_restart_restore_the_selection(self):
        self.start_app()
        self.paste(link(SERVER_A, "Lab A") + "\n" + link(SERVER_B, "Lab B"))
        screen.click(screen.find(name="Lab B"))
        tree.wait_for(lambda: screen.checked("Lab B"), "Lab B to be chosen")
        self.connect_first_time()
        screen.find(role="label", name="Подключено", limit=60)

        os.kill(poll(self.engine_pid, 10, what="the engine process"), signal.SIGKILL)
        screen.find(role="label", name="Процесс VPN завершился. Защита отключена. Подключитесь заново.")
        screen.find(role="label", name="Не подключено")
        self.shot("engine-killed")

        self.stop_app()
        self.start_app()
        screen.find(name="Lab B", limit=60)
        tree.wait_for(lambda: screen.checked("Lab B"), "Lab B to be the chosen server after the restart")
        self.assertFalse(screen.checked("Lab A"))
        self.shot("restored")

    @pictured
    def test_narrow_window(self):
        self.start_app()
        self.paste(link(SERVER_A, "Lab A"))
        screen.resize(400, 900)
        # Below 420 pixels the card's buttons move to a line of their own; all stay reachable.
        for name in ("Свернуть серверы", "Измерить задержку серверов", "Удалить подписку"):
            screen.find(role="push button", name=name)
        self.shot("narrow")


if __name__ == "__main__":
    unittest.main()
