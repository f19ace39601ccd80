"""Using the app's screens as a person does, on top of the shell's desktop driver: controls found
in the accessibility tree by role and name (only those on screen), clicked with the mouse in
their middle, typed into with the keyboard; and a way into a lab namespace for the whole test
process, so that the desktop, the app and its engine share the lab's network."""

import ctypes
import os
import subprocess

CLONE_NEWNET = 0x40000000


def enter_namespace(path):
    """Moves this process into the network namespace at path (/run/netns/NAME, or an fd's
    /proc/self/fd/N to come back); programs started afterwards start there too."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns into {path}")
    finally:
        os.close(fd)


class Screen:
    def __init__(self, desktop, tree, app="quillon"):
        self.desktop, self.tree, self.app = desktop, tree, app

    def nodes(self, role=None, name=None):
        app = self.tree.application(self.app)
        if app is None:
            return []
        return [n for n in self.tree.find_all(app, role, name, limit=20000) if self.tree.showing(n)]

    def find(self, role=None, name=None, limit=30):
        return self.tree.wait_for(lambda: next(iter(self.nodes(role, name)), None), f"a {role or 'control'} {name!r}",
                                  limit)

    def gone(self, role=None, name=None, limit=30):
        return self.tree.wait_for(lambda: not self.nodes(role, name), f"no {role or 'control'} {name!r}", limit)

    def click(self, node):
        """A click in the middle of the control: Qt Quick's accessible press does not reach every
        control's click handler, a mouse does."""
        box = node.queryComponent().getExtents(self.tree.pyatspi.DESKTOP_COORDS)
        subprocess.run(["xdotool", "mousemove", "--sync", str(box.x + box.width // 2), str(box.y + box.height // 2),
                        "click", "1"], env=self.desktop.environment(), check=True)

    def press(self, role=None, name=None, limit=30):
        node = self.tree.wait_for(lambda: next((n for n in self.nodes(role, name) if self.tree.enabled(n)), None),
                                  f"an enabled {role or 'control'} {name!r}", limit)
        self.click(node)

    def type_text(self, text):
        """Types text; a line break is the Return key."""
        env = self.desktop.environment()
        for i, line in enumerate(text.split("\n")):
            if i:
                subprocess.run(["xdotool", "key", "Return"], env=env, check=True)
            subprocess.run(["xdotool", "type", "--delay", "1", line], env=env, check=True)

    def type_into(self, name, text, role="text"):
        self.click(self.find(role=role, name=name))
        self.type_text(text)

    def checked(self, name):
        """Whether the control of that name reads as checked (looked up anew: lists are rebuilt)."""
        return any("checked" in self.tree.states(n) for n in self.nodes(name=name) if n.getRoleName() != "label")

    def resize(self, width, height, title="^Quillon$"):
        env = self.desktop.environment()
        for wid in subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], env=env,
                                  capture_output=True, text=True).stdout.split():
            subprocess.run(["xdotool", "windowsize", wid, str(width), str(height)], env=env, check=True)

    # --- signing in -------------------------------------------------------------------------------

    def consent(self):
        self.find(role="dialog", name="Как Quillon использует данные")
        self.press(role="push button", name="Разрешить и продолжить")

    def open_login(self):
        self.press(role="push button", name="Получить доступ")
        self.find(role="label", name="Один аккаунт на ваших устройствах")

    def request_code(self, email):
        self.type_into("Email", f"  {email} ")
        self.press(role="push button", name="Получить код и ссылку")
        self.consent()
        self.find(role="text", name="Код из письма")

    def signed_in(self, server):
        """The login page closed and the account's subscription with its server is on screen."""
        self.gone(role="label", name="Один аккаунт на ваших устройствах", limit=40)
        self.find(role="label", name="Quillon", limit=30)
        self.find(name=server)

    def sign_in_with_code(self, email, code, server):
        self.open_login()
        self.request_code(email)
        self.type_into("Код из письма", code)
        self.press(role="push button", name="Войти")
        self.signed_in(server)
