"""Sign-in and the account end to end: the real `quillon` with the real engine in the network
lab against the fake service, driven through its accessibility tree under Xvfb. A person signs
in with the e-mailed code, through the link (the page's poll), with a password and with a TV
code shown as a QR code (read back from a screenshot with the scan page's decoding), sees the
"Quillon" subscription and connects to it, signs another device out, signs out, loses the
session to the service, and asks for the account to be deleted with the e-mailed code.

Like the home test, the process moves into the lab's client namespace before the desktop
starts. Needs root; CTest sets QUILLON_APP and QUILLON_QR_SCAN."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "lab"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "ui"))
sys.path.insert(0, os.path.join(HERE, "..", "home"))
from desktop import Accessible, Desktop  # noqa: E402
from engine_pipe import wait_for_port  # noqa: E402
from lab import Lab  # noqa: E402
import vless_servers  # noqa: E402
from prerequisites import require  # noqa: E402
from screen import Screen, enter_namespace  # noqa: E402
from waits import poll  # noqa: E402

APP = os.environ.get("QUILLON_APP", "")
QR_SCAN = os.environ.get("QUILLON_QR_SCAN", "")
ARTIFACTS = os.environ.get("QUILLON_ARTIFACTS", os.path.join(tempfile.gettempdir(), "quillon-account-screens"))
TOOLS = ["Xvfb", "dbus-daemon", "trayer", "xdotool", "import"]
SERVER = "203.0.113.30"

lab = None
desktop = None
tree = None
screen = None
home_namespace = None
user = str(uuid.uuid4())


def have_everything():
    return os.geteuid() == 0 and os.access(APP, os.X_OK) and os.access(QR_SCAN, os.X_OK) and all(
        any(os.access(os.path.join(d, t), os.X_OK) for d in os.environ.get("PATH", "").split(":")) for t in TOOLS)


def setUpModule():
    global lab, desktop, tree, screen
    if not have_everything():
        return
    lab = Lab()
    lab.__enter__()
    lab.run_xray(vless_servers.ws_tls_server(lab, SERVER, user, send_through=SERVER), name="xray-account")
    wait_for_port(lab, SERVER, 443)
    # Kept open: the lab's teardown ends every process in its namespaces, this one too unless
    # it has gone back to where it came from.
    global home_namespace
    home_namespace = os.open("/proc/self/ns/net", os.O_RDONLY)
    enter_namespace(f"/run/netns/{lab.client_ns}")
    os.environ["SSL_CERT_FILE"] = str(lab.ca_file)
    desktop = Desktop(ARTIFACTS)
    tree = Accessible()
    screen = Screen(desktop, tree)


def tearDownModule():
    if desktop:
        desktop.close()
    if home_namespace is not None:
        enter_namespace(f"/proc/self/fd/{home_namespace}")
        os.close(home_namespace)
    if lab:
        lab.__exit__(None, None, None)


def server_link():
    host = vless_servers.SERVER_NAME
    return f"vless://{user}@{SERVER}:443?security=tls&type=ws&path=%2Fquillon&host={host}&sni={host}#Lab%20A"


def pictured(test):
    import functools

    @functools.wraps(test)
    def run(self):
        try:
            test(self)
        except BaseException:
            try:
                self.shot("failed")
                with open(os.path.join(ARTIFACTS, f"{self._testMethodName}-service.json"), "w") as f:
                    json.dump([e for e in lab.log("service") if e.get("kind") == "request"], f, indent=1)
            except Exception:
                pass
            raise
    return run


@require(have_everything(), "root, the app (QUILLON_APP), the scan program (QUILLON_QR_SCAN) and " + ", ".join(TOOLS))
class AccountUiTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="quillon-account-")
        self.app = None
        self.email = f"{uuid.uuid4().hex[:10]}@quillon.test"
        self.code = "246810"
        lab.service("add_account", email=self.email, code=self.code, password="pass word ",
                    servers=[{"id": "a", "name": "Lab A", "uri": server_link()}])
        lab.log("service", clear=True)

    def tearDown(self):
        self.stop_app()

    # --- the app -------------------------------------------------------------------------------

    def start_app(self, **extra):
        env = {**desktop.environment(), "HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
               **extra}
        self.log_path = os.path.join(ARTIFACTS, f"{self._testMethodName}-quillon.log")
        log = open(self.log_path, "ab")
        self.app = desktop._spawn([APP], env=env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        screen.find(role="page tab", name="VLESS", limit=60)
        screen.resize(1280, 1000)

    def stop_app(self):
        if self.app and self.app.poll() is None:
            self.app.terminate()
            try:
                self.app.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.app.kill()
                self.app.wait()
        self.app = None

    def shot(self, name):
        return desktop.screenshot(f"{self._testMethodName}-{name}")

    # --- the screens ----------------------------------------------------------------------------

    def consent(self):
        screen.consent()

    def open_login(self):
        screen.open_login()

    def request_code(self):
        screen.request_code(self.email)

    def signed_in(self):
        screen.signed_in("Lab A")

    def settings(self, button):
        screen.press(role="push button", name="Настройки")
        screen.press(role="push button", name=button)

    def mail(self, kind):
        return [m for m in lab.service("mailbox") if m["email"] == self.email and m["kind"] == kind]

    def devices(self):
        accounts = {a["email"]: a["id"] for a in lab.service("accounts")}
        return [d for d in lab.service("devices") if d["account"] == accounts[self.email]]

    def assert_no_secrets_logged(self):
        """No token, code or password of this account in what the app and its engine wrote."""
        with open(self.log_path, "rb") as f:
            log = f.read().decode("utf-8", "replace")
        secrets = [self.code, "pass word"]
        for e in lab.log("service"):
            auth = (e.get("headers") or {}).get("authorization", "")
            if auth.startswith("Bearer "):
                secrets.append(auth[len("Bearer "):])
            body = e.get("body") if isinstance(e.get("body"), str) else ""
            for key in ("access_token", "refresh_token", "device_secret"):
                try:
                    value = json.loads(body).get(key)
                except Exception:
                    value = None
                if value:
                    secrets.append(value)
        for s in secrets:
            self.assertNotIn(s, log)

    # --- tests --------------------------------------------------------------------------------

    @pictured
    def test_email_code_connect_devices_and_logout(self):
        self.start_app()
        self.open_login()
        self.shot("login")
        screen.type_into("Email", f"  {self.email} ")
        screen.press(role="push button", name="Получить код и ссылку")
        self.consent()
        screen.find(role="text", name="Код из письма")
        self.assertEqual(len(self.mail("login")), 1, "the e-mail is trimmed and the code sent once")
        self.shot("code")
        # A wrong code first: its text, and the page stays.
        screen.type_into("Код из письма", "1a1111")
        screen.press(role="push button", name="Войти")
        screen.find(role="label", name="Код неверный, истёк или ссылка ещё не подтверждена")
        self.shot("wrong-code")
        screen.click(screen.find(role="text", name="Код из письма"))
        desktop.key("ctrl+a", "BackSpace")
        subprocess.run(["xdotool", "type", "--delay", "1", self.code], env=desktop.environment(), check=True)
        screen.press(role="push button", name="Войти")
        self.signed_in()
        self.assertTrue(screen.checked("Lab A"), "the account's server is selected")
        self.shot("signed-in")
        device = self.devices()
        self.assertEqual(len(device), 1)
        self.assertTrue(device[0]["name"].startswith("Quillon "), device[0]["name"])

        screen.press(role="push button", name="Включить VLESS")
        screen.find(role="label", name="Подключено", limit=60)
        self.shot("connected")

        # A second device signs in elsewhere; this one signs it out.
        other = lab.run_client(["curl", "-sS", "--max-time", "15", "-H", "Content-Type: application/json",
                                "--resolve", "api.quillon.test:443:203.0.113.10", "-d",
                                json.dumps({"email": self.email, "password": "pass word ", "device_name": "Phone",
                                            "installation_id": "i" * 43}),
                                "https://api.quillon.test/api/client/v1/auth/password"])
        self.assertIn("access_token", other.stdout)
        self.settings("Мои устройства")
        screen.find(role="dialog", name="Мои устройства")
        screen.find(role="label", name="Это устройство")
        self.shot("devices")
        screen.press(role="push button", name="Выйти на этом устройстве · Phone")
        screen.gone(role="label", name="Phone")
        self.assertEqual([d["state"] for d in self.devices() if d["name"] == "Phone"], ["revoked"])
        screen.press(role="push button", name="Закрыть")

        self.settings("Выйти")
        screen.find(role="label", name="Вы вышли из Quillon на этом устройстве. Аккаунт сохранён.", limit=60)
        screen.find(role="label", name="Не подключено")
        screen.gone(name="Lab A")
        self.assertEqual([d["state"] for d in self.devices() if d["name"] != "Phone"], ["revoked"])
        self.shot("signed-out")
        self.assert_no_secrets_logged()

    @pictured
    def test_link_confirmation_through_the_poll(self):
        self.start_app()
        self.open_login()
        self.request_code()
        challenge = self.mail("login")[-1]["challenge_id"]
        lab.service("confirm_link", challenge_id=challenge)
        # The page asks every 6 seconds and closes by itself.
        self.signed_in()
        self.shot("signed-in")

    @pictured
    def test_password_then_a_revoked_session(self):
        self.start_app()
        self.open_login()
        screen.press(role="push button", name="У меня есть пароль")
        screen.type_into("Email", self.email)
        # The password field is not announced as a text field; Tab reaches it, as from the keyboard.
        desktop.key("Tab")
        subprocess.run(["xdotool", "type", "--delay", "1", "pass word "], env=desktop.environment(), check=True)
        screen.press(role="push button", name="Войти")
        self.consent()
        self.signed_in()
        screen.press(role="push button", name="Включить VLESS")
        screen.find(role="label", name="Подключено", limit=60)
        (device,) = self.devices()
        lab.service("revoke_device", device_id=device["id"])
        screen.press(role="push button", name="Обновить")
        screen.find(role="label", name="Сессия на этом устройстве завершена. Войдите по email, чтобы вернуться.", limit=60)
        screen.find(role="label", name="Не подключено", limit=30)
        self.shot("revoked")
        self.assert_no_secrets_logged()

    @pictured
    def test_tv_code_as_a_qr_code(self):
        self.start_app(QUILLON_TV="1")
        self.open_login()
        self.consent()
        screen.find(role="label", name="Подключить TV")
        code = tree.wait_for(
            lambda: next((n.name for n in screen.nodes(role="label") if len(n.name) == 9 and n.name[4] == "-"), None),
            "the TV user code")
        self.shot("tv")
        # What the screen shows decodes to the address the service gave.
        scanned = poll(lambda: subprocess.run([QR_SCAN, "--screen"], env=desktop.environment(), capture_output=True,
                                              text=True).stdout.strip(), 30, what="a QR code on the screen")
        self.assertEqual(scanned, "https://api.quillon.test/tv")
        lab.service("approve_tv", user_code=code, email=self.email)
        self.signed_in()
        self.shot("signed-in")

    @pictured
    def test_deletion_with_the_emailed_code(self):
        self.start_app()
        self.open_login()
        self.request_code()
        screen.type_into("Код из письма", self.code)
        screen.press(role="push button", name="Войти")
        self.signed_in()
        self.settings("Удалить аккаунт")
        screen.find(role="dialog", name="Удалить аккаунт Quillon?")
        screen.press(role="push button", name="Запросить удаление")
        screen.find(role="dialog", name="Подтвердите удаление по email")
        screen.type_into("Код из письма", "12345")
        screen.press(role="push button", name="Подтвердить удаление")
        screen.find(role="label", name="Введите 6 цифр из письма")
        self.shot("deletion-code")
        screen.click(screen.find(role="text", name="Код из письма"))
        desktop.key("ctrl+a", "BackSpace")
        code = poll(lambda: (self.mail("deletion") or [None])[-1], 30, what="the deletion e-mail")["code"]
        subprocess.run(["xdotool", "type", "--delay", "1", code], env=desktop.environment(), check=True)
        screen.press(role="push button", name="Подтвердить удаление")
        notice = tree.wait_for(lambda: next((n for n in screen.nodes(role="label")
                                             if n.name.startswith("Запрос удаления сохранён.")), None),
                               "the deletion notice", 60)
        self.assertIn("Удалим не позднее", notice.name)
        screen.gone(name="Lab A")
        self.shot("deleted")


if __name__ == "__main__":
    unittest.main()
