"""The update prompt and the storefront of the real `quillon` in the lab: a newer build in the
fake service's "/updates" is offered once the home screen is quiet, "Позже" snoozes it, a manual
check offers it again, and a download the desktop cannot open shows the address and a QR code
that decodes to it; signed in, "Тарифы Quillon" lists the service's plans, a plan whose
"payment_url" is not the service's own page gets no payment button, and after a payment handed
to the browser the next account refresh that sees a later expiry shows "Тариф активирован" for a
while; the marketing offer, hidden with "Не показывать больше", is not shown again after a
restart. The lab, the desktop and the helpers are those of the home screen's end-to-end tests."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "home"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "fake_service"))
import test_home_ui as home  # noqa: E402
from fake_service import default_tariffs  # noqa: E402

setUpModule = home.setUpModule
tearDownModule = home.tearDownModule

DOWNLOAD = "https://api.quillon.test/downloads/linux/quillon.deb"
TITLE = "Доступно обновление Quillon"


def manifest(version, build):
    return {"schema": 1, "releases": [{"platform": "linux", "channel": "direct", "architecture": "x86_64",
                                       "version": version, "build": build, "url": DOWNLOAD}]}


def iso(ts):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ts))


class UpdatesUiTest(home.HomeUiTest):
    def start_app(self, browser=True):
        """browser False: nothing on the app's PATH opens an address; True: a stand-in browser
        that writes each address it is given to self.opened."""
        bin_dir = tempfile.mkdtemp(prefix="quillon-browser-")
        self.opened = os.path.join(bin_dir, "opened")
        if browser:
            script = os.path.join(bin_dir, "xdg-open")
            with open(script, "w") as f:
                f.write(f'#!/bin/sh\necho "$1" >> {self.opened}\n')
            os.chmod(script, 0o755)
        env = {**home.desktop.environment(), "HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
               "PATH": bin_dir}
        env.pop("BROWSER", None)
        log = open(os.path.join(home.ARTIFACTS, f"{self._testMethodName}-quillon.log"), "ab")
        self.app = home.desktop._spawn([home.APP], env=env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        home.screen.find(role="page tab", name="VLESS", limit=60)
        home.screen.resize(1280, 1000)

    def tearDown(self):
        super().tearDown()
        home.lab.service("set_manifest", manifest={"schema": 1, "releases": []})
        home.lab.service("set_tariffs", tariffs=default_tariffs("api.quillon.test"))
        home.lab.service("set_vip_offer", offer=None)

    def opened_addresses(self):
        try:
            with open(self.opened) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def sign_in(self):
        home.screen.press(role="push button", name="Получить доступ")
        home.screen.click(home.screen.find(role="text", name="Email"))
        home.screen.type_text("demo@quillon.test")
        home.screen.press(role="push button", name="Получить код и ссылку")
        # The first contact with the service asks for the data-use consent.
        home.screen.find(role="dialog", name="Как Quillon использует данные")
        home.screen.press(role="push button", name="Разрешить и продолжить")
        home.screen.click(home.screen.find(role="text", name="Код из письма"))
        home.screen.type_text("123456")
        home.screen.press(role="push button", name="Войти")
        home.screen.gone(role="push button", name="Получить доступ", limit=60)

    def dialog(self, name, limit=30):
        return home.screen.find(role="dialog", name=name, limit=limit)

    def press_in(self, root, role, name, limit=30):
        node = home.tree.wait_for(
            lambda: next((n for n in home.tree.find_all(root, role, name) if home.tree.enabled(n)), None),
            f"an enabled {role} {name!r} in {root.name!r}", limit)
        home.screen.click(node)

    def offer_requests(self):
        return [e for e in home.lab.log("service")
                if e.get("kind") == "request" and e["method"] == "GET" and e["path"].endswith("/marketing/vip2000")]

    def decoded(self, picture):
        out = subprocess.run(["zbarimg", "--quiet", "--raw", picture], capture_output=True, text=True)
        return out.stdout.strip().splitlines()

    @home.pictured
    def test_prompt_snooze_manual_check_and_fallback(self):
        home.lab.service("set_manifest", manifest=manifest("9.9.9", 999))
        self.start_app(browser=False)
        prompt = self.dialog(TITLE, limit=60)
        home.screen.find(role="label", name="9.9.9 (999)\n\nУстановите новую версию поверх текущей. Ваши подписки сохранятся.")
        self.shot("prompt")
        self.press_in(prompt, "push button", "Позже")
        home.screen.gone(role="dialog", name=TITLE)
        # Snoozed: the banner goes with it.
        home.screen.gone(role="label", name="9.9.9 (999)")
        self.shot("snoozed")

        # A manual check offers the same build again.
        home.screen.press(role="push button", name="Настройки")
        home.screen.press(role="push button", name="Проверить обновления")
        prompt = self.dialog(TITLE)
        self.shot("after-manual-check")
        self.press_in(prompt, "push button", "Скачать обновление")
        fallback = self.dialog("Обновить Quillon")
        home.screen.find(name=DOWNLOAD)
        picture = self.shot("fallback")
        self.assertIn(DOWNLOAD, self.decoded(picture))
        self.press_in(fallback, "push button", "Закрыть")
        home.screen.gone(role="dialog", name="Обновить Quillon")
        # Either button snoozes.
        home.screen.gone(role="dialog", name=TITLE)


    @home.pictured
    def test_tariffs_payment_and_purchase_return(self):
        plans = default_tariffs("api.quillon.test")
        bad = dict(plans[0], code="VIP2000", payment_url="https://evil.test/?pay=VIP2000")
        home.lab.service("set_tariffs", tariffs=plans + [bad])
        self.start_app(browser=True)
        self.sign_in()
        home.screen.press(role="push button", name="Настройки")
        home.screen.press(role="push button", name="Тарифы Quillon")
        home.screen.find(role="label", name="Ваш доступ Quillon", limit=60)
        home.screen.find(role="label", name="VIP500 · 299 ₽ / месяц")
        home.screen.find(role="label", name="VIP1000 · 599 ₽ / месяц")
        home.screen.find(role="label", name="WireGuard: безлимитный трафик, 3 конфигов / устройств.")
        home.screen.find(role="label", name="США: New York · Латвия: Riga")
        home.screen.find(role="label", name="DAY · 49 ₽ / 24 часа")
        # The plan paid elsewhere has its card but no way to pay.
        home.screen.find(role="label", name="VIP2000 · 299 ₽ / месяц")
        home.screen.find(role="label", name="Не удалось получить ссылку на оплату. Обновите страницу.")
        self.assertEqual(len(home.screen.nodes("push button", "Перейти к оплате")), 3)
        self.shot("tariffs-month")
        home.screen.press(role="page tab", name="На год")
        home.screen.find(role="label", name="VIP1000Y · 5990 ₽ / год")
        home.screen.gone(role="label", name="VIP500 · 299 ₽ / месяц")
        self.shot("tariffs-year")
        home.screen.press(role="push button", name="Перейти к оплате")
        home.poll(lambda: self.opened_addresses(), 30, what="the payment page handed to the browser")
        self.assertEqual(self.opened_addresses(), ["https://api.quillon.test/?pay=VIP1000Y"])

        # The site takes the payment: the account's access runs a year longer. The next account
        # refresh (every 60 s) sees it.
        account = next(a for a in home.lab.service("accounts") if a["email"] == "demo@quillon.test")
        access = dict(account["access"], expires_at=iso(time.time() + 395 * 86400), state="active")
        home.lab.service("update_account", id=account["id"], access=access)
        home.screen.find(role="label", name="Тариф активирован", limit=120)
        home.screen.gone(role="label", name="Ваш доступ Quillon")
        self.shot("purchase-success")
        home.screen.gone(role="label", name="Тариф активирован", limit=30)


    @home.pictured
    def test_vip_offer_shown_once_across_restarts(self):
        plan = dict(default_tariffs("api.quillon.test")[0], code="VIP2000", price_rub=999,
                    payment_url="https://api.quillon.test/?pay=VIP2000")
        home.lab.service("set_vip_offer", offer={
            "eligible": True, "title": "VIP2000 для вас", "has_day_purchase": False,
            "current_tariff": {"label": "VIP500", "code": "VIP500"}, "plans": [plan]})
        self.start_app(browser=True)
        self.sign_in()
        offer = self.dialog("VIP2000 для вас", limit=60)
        home.screen.find(role="label", name="Ваш текущий тариф: VIP500. Его срок сохраняется.")
        home.screen.find(role="label", name="2000 ГБ VLESS на 30 дней")
        self.shot("vip-offer")
        self.press_in(offer, "check box", "Не показывать больше")
        self.press_in(offer, "push button", "Продолжить с VIP500")
        home.screen.gone(role="dialog", name="VIP2000 для вас")
        self.assertEqual(len(home.lab.service("vip_hidden")), 1)
        self.assertEqual(self.opened_addresses(), [])

        # The next start asks the service again and is told the offer is hidden.
        self.stop_app()
        home.lab.log("service", clear=True)
        self.start_app(browser=True)
        home.poll(lambda: self.offer_requests(), 60, what="the restarted app to ask for the offer")
        # Settings open only when no modal dialog stands over the home screen.
        home.screen.press(role="push button", name="Настройки")
        home.screen.find(role="push button", name="Тарифы Quillon")
        self.assertFalse(home.screen.nodes("dialog", "VIP2000 для вас"))
        self.assertIsNone(self.app.poll())


    @home.pictured
    def test_absurd_manifest_and_plans_offer_nothing_unsafe(self):
        # A manifest of another schema and plans with impossible figures, huge names and
        # addresses that are not the service's page: nothing is offered that cannot be opened
        # safely, and the app stays up.
        home.lab.service("set_manifest", manifest={"schema": 2, "releases": manifest("9.9.9", 999)["releases"]})
        sane = default_tariffs("api.quillon.test")[0]
        absurd = [
            dict(sane, code="NEGATIVE", price_rub=-100, payment_url="https://api.quillon.test/?pay=NEGATIVE"),
            dict(sane, code="EPOCH", days=0, payment_url="https://api.quillon.test/?pay=EPOCH"),
            dict(sane, code="FOREVER", days=3_000_000, payment_url="https://api.quillon.test/?pay=FOREVER"),
            dict(sane, code="N" * 200_000, payment_url="https://api.quillon.test/?pay=N"),
            dict(sane, code="PLAIN", payment_url="http://api.quillon.test/?pay=PLAIN"),
            dict(sane, code="SCRIPT", payment_url="javascript:alert(1)"),
            "VIP", None, 7,
        ]
        home.lab.service("set_tariffs", tariffs=absurd + [sane])
        self.start_app(browser=True)
        self.sign_in()
        home.screen.press(role="push button", name="Настройки")
        home.screen.press(role="push button", name="Проверить обновления")
        home.screen.find(role="label", name="Не удалось проверить обновления. Проверьте интернет и повторите попытку.")
        self.assertFalse(home.screen.nodes("dialog", TITLE))
        home.screen.press(role="push button", name="Тарифы Quillon")
        home.screen.find(role="label", name="VIP500 · 299 ₽ / месяц", limit=60)
        home.screen.find(role="label", name="PLAIN · 299 ₽ / месяц")
        home.screen.find(role="label", name="SCRIPT · 299 ₽ / месяц")
        for code in ("NEGATIVE", "EPOCH", "FOREVER"):
            self.assertFalse([n for n in home.screen.nodes("label") if n.name.startswith(code + " ·")], code)
        # Only the sane plan can be paid.
        self.assertEqual(len(home.screen.nodes("push button", "Перейти к оплате")), 1)
        self.shot("absurd-plans")
        self.assertIsNone(self.app.poll())


# Only this module's own tests run here.
for _name in [n for n in dir(home.HomeUiTest) if n.startswith("test_")]:
    setattr(UpdatesUiTest, _name, None)
del _name

if __name__ == "__main__":
    unittest.main()
