"""The real quillon on a desktop of its own (Xvfb, D-Bus, the accessibility bus, a tray host),
used as a person with a screen reader uses it: the window, closing it to the tray, the tray's
menu, repeated starts and links, leaving. Screenshots of each state land in the build tree.

The program runs from a directory of its own without the engine beside it: these tests are
about the window, and an app whose engine cannot start sends nothing anywhere (a link's import
fails at once instead of reaching for the service)."""

import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from prerequisites import require  # noqa: E402
from desktop import Accessible, Desktop, Quillon, wait_for  # noqa: E402

PROGRAM = os.environ.get("QUILLON_SHELL", "")
DESKTOP_FILE = os.environ.get("QUILLON_DESKTOP_FILE", "")
ARTIFACTS = os.environ.get("QUILLON_ARTIFACTS", os.path.join(os.getcwd(), "shell-screens"))
TOOLS = ["Xvfb", "dbus-daemon", "trayer", "xdotool", "xwininfo", "import", "xdg-open", "xdg-mime"]

MENU = [
    ("Открыть Quillon", True),
    ("Включить VLESS · Сервер не выбран", False),
    ("Включить WireGuard · Конфигурация не выбрана", False),
    ("Выйти", True),
]

desktop = None
tree = None
program = None


def have_everything():
    return os.access(PROGRAM, os.X_OK) and all(shutil.which(t) for t in TOOLS)


def setUpModule():
    global desktop, tree, program
    if not have_everything():
        return
    desktop = Desktop(ARTIFACTS)
    tree = Accessible()
    program = desktop.program_without_engine(PROGRAM)


def tearDownModule():
    if desktop:
        desktop.close()


@require(have_everything(), "the quillon program and " + ", ".join(TOOLS))
class ShellWindowTest(unittest.TestCase):
    def setUp(self):
        self.quillon = None

    def tearDown(self):
        if self.quillon:
            self.quillon.close()

    def start(self, *arguments):
        self.quillon = Quillon(desktop, program, *arguments)
        app = tree.wait_for(lambda: tree.application("quillon"), "quillon in the accessibility tree")
        self.frame = tree.wait_for(lambda: tree.find(app, role="frame", name="Quillon"), "the window 'Quillon'")
        self.app = app
        return app

    def wait_shown(self):
        tree.wait_for(lambda: desktop.window_mapped("Quillon") and tree.showing(self.frame), "the window to show")
        # The app's view is in the window and reaches assistive technology.
        tree.wait_for(lambda: any(tree.showing(n) for n in tree.find_all(self.frame, role="label")),
                      "a text of the home view")

    def link_failure(self):
        # The home's answer to a link it could not import: proof that the link reached it.
        return tree.find(self.app, name="Не удалось добавить подписку по ссылке. Проверьте интернет и откройте "
                                         "ссылку повторно.")

    def open_menu(self, button=1):
        desktop.click_tray_icon(button)
        return tree.popup_menu(desktop)

    def test_window_shows_drawn_and_close_hides_it_to_the_tray_until_opened_from_it(self):
        self.start()
        self.wait_shown()
        desktop.screenshot("window-shown")

        self.assertEqual(desktop.close_window("Quillon"), 1)
        wait_for(lambda: not desktop.window_mapped("Quillon"), "the window to hide")
        # Hidden, not destroyed: the process and its window live on.
        self.assertTrue(self.quillon.alive())
        self.assertIsNotNone(tree.application("quillon"))
        desktop.screenshot("window-closed-to-tray")

        menu = self.open_menu()
        tree.press(tree.menu_item(menu, "Открыть Quillon"))
        self.wait_shown()
        desktop.screenshot("window-opened-from-tray")

    def test_every_click_opens_the_same_menu_with_the_apps_tray_state(self):
        self.start()
        self.wait_shown()
        for button in (1, 3):
            menu = self.open_menu(button)
            # The app mirrors an empty state: both tunnel items without a command, greyed.
            self.assertEqual(tree.menu_items(menu), MENU, f"button {button}")
            if button == 1:
                desktop.screenshot("tray-menu")
            desktop.key("Escape")
            tree.wait_for(lambda: not tree.showing(menu), "the menu to close")
        self.assertTrue(self.quillon.alive())

    def test_repeated_start_and_xdg_open_hand_their_links_to_the_running_instance(self):
        self.start()
        self.wait_shown()
        self.assertIsNone(self.link_failure())
        self.assertEqual(self.quillon.run_again("quillon://connect/6f1c2a4e-0b7d-4c1e-9a55-3e2f8d9b1c07"), 0)
        tree.wait_for(self.link_failure, "the home's answer to the handed-over link")
        desktop.screenshot("link-handed-over")

        # The desktop's link handler: the installed .desktop file, pointed at this program.
        applications = os.path.join(desktop.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        with open(DESKTOP_FILE, encoding="utf-8") as f:
            entry = f.read().replace("Exec=quillon %u", f"Exec={program} %u")
        with open(os.path.join(applications, "quillon.desktop"), "w", encoding="utf-8") as f:
            f.write(entry)
        subprocess.run(["xdg-mime", "default", "quillon.desktop", "x-scheme-handler/quillon"],
                       env=desktop.environment(), check=True)
        # A link opened while the window is hidden reaches the running instance and brings the
        # window back.
        desktop.close_window("Quillon")
        wait_for(lambda: not desktop.window_mapped("Quillon"), "the window to hide")
        opened = subprocess.run(["xdg-open", "quillon://connect/0d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"],
                                env=desktop.environment(), timeout=60, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        self.assertEqual(opened.returncode, 0, opened.stdout.decode(errors="replace"))
        self.wait_shown()
        desktop.screenshot("link-opened-by-xdg-open")
        self.assertTrue(self.quillon.alive())

    def test_a_restarted_tray_host_gets_the_icon_back(self):
        self.start()
        self.wait_shown()
        wait_for(lambda: desktop.tray_icons() == 1, "the icon in the tray")
        desktop.stop_tray()
        desktop.start_tray()
        wait_for(lambda: desktop.tray_icons() == 1, "the icon back in the new tray")
        self.assertEqual(tree.menu_items(self.open_menu()), MENU)
        desktop.key("Escape")
        # With the icon back, closing hides the window again instead of minimising it.
        desktop.close_window("Quillon")
        wait_for(lambda: not desktop.window_mapped("Quillon"), "the window to hide")
        desktop.screenshot("tray-host-restarted")

    def test_exit_item_ends_the_program(self):
        self.start()
        self.wait_shown()
        tree.press(tree.menu_item(self.open_menu(), "Выйти"))
        self.assertEqual(self.quillon.wait_exit(), 0)
        wait_for(lambda: not desktop.top_windows("Quillon"), "the window to be destroyed")

    def test_sigterm_ends_the_program_cleanly(self):
        self.start()
        self.wait_shown()
        self.quillon.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.quillon.wait_exit(), 0)

    def test_without_a_display_the_program_exits_with_1(self):
        env = desktop.environment()
        del env["DISPLAY"]
        done = subprocess.run([program], env=env, timeout=60, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(done.returncode, 1, done.stdout.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
