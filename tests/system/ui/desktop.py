"""A desktop of its own for end-to-end tests of the window: an X server (Xvfb), a D-Bus session
with the accessibility bus, a tray host (trayer), and a driver that finds controls in the
accessibility tree by role and name and uses them as a person with a screen reader does.

One Desktop per process: the accessibility client connects to the session it finds at its first
use. Every process started here is ended when the desktop closes."""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from waits import poll  # noqa: E402

WAIT_LIMIT = 30.0  # seconds; every wait polls for its condition up to this long
SCREEN = (1920, 1080)
TRAY_SIZE = 24


def wait_for(condition, what, limit=WAIT_LIMIT, interval=0.1):
    """Polls condition() until it returns something true, and returns that."""
    return poll(condition, limit, every=interval, what=what)


class Desktop:
    """Xvfb, D-Bus, the accessibility bus and a tray host, with a private home for the apps."""

    def __init__(self, artifacts, tray=True):
        self.artifacts = artifacts
        os.makedirs(artifacts, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="quillon-desktop-")
        self.processes = []
        self.env = {}
        self.display = None
        try:
            self._start(tray)
        except BaseException:
            self.close()
            raise

    def _spawn(self, argv, env=None, **kwargs):
        process = subprocess.Popen(argv, env=env or self.environment(), start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def _start(self, tray):
        # The server writes its display number once it accepts clients: no guessed number and no
        # race with another server.
        read_end, write_end = os.pipe()
        xvfb = self._spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                            "-nolisten", "tcp", "-noreset"], env=dict(os.environ), pass_fds=(write_end,),
                           stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.artifacts, "xvfb.log"), "wb"))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + WAIT_LIMIT
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or xvfb.poll() is not None:
                raise TimeoutError("Xvfb did not report its display")
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()

        home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "runtime")
        for d in (home, runtime):
            os.makedirs(d, mode=0o700)
        base = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "WAYLAND", "QT_"))}
        base.update({
            "DISPLAY": self.display,
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "NO_AT_BRIDGE": "0",
        })
        self.env = base

        bus = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=base,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise RuntimeError("dbus-daemon printed no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        # The accessibility bus starts on demand through the session bus; the driver below and
        # the app both find it there.
        os.environ.update(self.env)

        self.tray = None
        if tray:
            self.start_tray()

    def start_tray(self):
        self.tray = self._spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", str(TRAY_SIZE), "--heighttype", "pixel", "--height",
                                 str(TRAY_SIZE), "--SetDockType", "true", "--transparent", "false"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._tray_owned, "the tray host to own the system tray selection")

    def stop_tray(self):
        """Ends the tray host, as when the desktop's panel crashes or restarts."""
        self.tray.terminate()
        self.tray.wait(timeout=WAIT_LIMIT)
        self.processes.remove(self.tray)
        self.tray = None
        wait_for(lambda: not self._tray_owned(), "the system tray selection to be free")

    def tray_icons(self):
        """How many icons the tray host holds."""
        out = subprocess.run(["xwininfo", "-root", "-tree"], env=self.environment(), stdout=subprocess.PIPE,
                             check=True).stdout.decode(errors="replace")
        return sum(1 for line in out.splitlines() if '"Quillon": ("quillon" "quillon")  22x22' in line)

    def program_without_engine(self, built):
        """A copy of the quillon program in a directory of its own, without the engine beside
        it: the window and the user interface run as they are, and an app whose engine cannot
        start sends nothing anywhere (this is a test desktop, not the lab)."""
        program = os.path.join(self.root, "bin", "quillon")
        os.makedirs(os.path.dirname(program), exist_ok=True)
        shutil.copy2(built, program)
        return program

    def environment(self):
        return dict(self.env) if self.env else dict(os.environ)

    def _tray_owned(self):
        from Xlib import display as xdisplay
        d = xdisplay.Display(self.display)
        try:
            atom = d.intern_atom("_NET_SYSTEM_TRAY_S0")
            return d.get_selection_owner(atom) != 0
        finally:
            d.close()

    # --- the X side: what a mouse and a window manager do --------------------------------------

    def click_tray_icon(self, button=1):
        """Clicks the middle of the tray, where the only icon sits."""
        x = SCREEN[0] - TRAY_SIZE // 2
        y = TRAY_SIZE // 2
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)], env=self.environment(),
                       check=True)

    def key(self, *keys):
        subprocess.run(["xdotool", "key", *keys], env=self.environment(), check=True)

    def top_windows(self, title):
        """X windows titled `title`, with whether each is mapped (viewable)."""
        from Xlib import X, display as xdisplay
        d = xdisplay.Display(self.display)
        try:
            found = []
            for window in d.screen().root.query_tree().children:
                try:
                    name = window.get_full_property(d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"))
                    text = name.value.decode() if name else window.get_wm_name()
                    if text == title:
                        found.append((window.id, window.get_attributes().map_state == X.IsViewable))
                except Exception:
                    continue
            return found
        finally:
            d.close()

    def window_mapped(self, title):
        return any(mapped for _, mapped in self.top_windows(title))

    def close_window(self, title):
        """Asks the window to close, as a window manager does for its close button."""
        from Xlib import X, display as xdisplay, protocol
        d = xdisplay.Display(self.display)
        try:
            protocols = d.intern_atom("WM_PROTOCOLS")
            delete = d.intern_atom("WM_DELETE_WINDOW")
            sent = 0
            for window_id, mapped in self.top_windows(title):
                if not mapped:
                    continue
                window = d.create_resource_object("window", window_id)
                event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                                     data=(32, [delete, X.CurrentTime, 0, 0, 0]))
                window.send_event(event, event_mask=X.NoEventMask)
                sent += 1
            # A round trip: the server has handled the requests before the connection closes.
            d.sync()
            return sent
        finally:
            d.close()

    def watch_iconify_requests(self):
        """Starts noting the requests of clients to iconify (minimise) a window, which they send to
        the root window for a window manager (ICCCM WM_CHANGE_STATE); returns a function that
        gives the ids of the windows asked for so far."""
        from Xlib import X, display as xdisplay
        d = xdisplay.Display(self.display)
        # Clients send the request with the root's structure and substructure-redirect masks.
        d.screen().root.change_attributes(event_mask=X.StructureNotifyMask)
        d.sync()
        change_state = d.intern_atom("WM_CHANGE_STATE")
        asked = []

        def requests():
            while d.pending_events():
                event = d.next_event()
                if event.type == X.ClientMessage and event.client_type == change_state:
                    if event.data[1][0] == 3:  # IconicState
                        asked.append(event.window.id)
            return list(asked)
        self._watchers = getattr(self, "_watchers", []) + [d]
        return requests

    def screenshot(self, name):
        path = os.path.join(self.artifacts, name + ".png")
        subprocess.run(["import", "-window", "root", path], env=self.environment(), check=True)
        print(f"screenshot: {path}", flush=True)
        return path

    def close(self):
        for watcher in getattr(self, "_watchers", []):
            watcher.close()
        for process in reversed(self.processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process in reversed(self.processes):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            if process.stdout:
                process.stdout.close()
        self.processes.clear()
        shutil.rmtree(self.root, ignore_errors=True)


class Accessible:
    """The accessibility tree, read as a screen reader reads it: applications and their windows
    from the tree, popup menus from the focus events that announce them."""

    def __init__(self):
        import pyatspi
        from gi.repository import GLib
        self.pyatspi = pyatspi
        self._context = GLib.MainContext.default()
        self.focused = []
        pyatspi.Registry.registerEventListener(self._on_focus, "object:state-changed:focused")

    def _on_focus(self, event):
        if event.detail1:
            self.focused.append(event.source)

    def pump(self):
        while self._context.iteration(False):
            pass

    def wait_for(self, condition, what, limit=WAIT_LIMIT):
        def pumped():
            self.pump()
            return condition()
        return wait_for(pumped, what, limit)

    def application(self, name):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.name == name:
                    return app
            except Exception:
                continue
        return None

    def find_all(self, root, role=None, name=None, limit=2000):
        """Every node under root with the role name ("push button") and the name given."""
        found = []
        stack = [root]
        while stack and limit > 0:
            node = stack.pop()
            limit -= 1
            if node is None:
                continue
            try:
                if (role is None or node.getRoleName() == role) and (name is None or node.name == name):
                    found.append(node)
                stack.extend(node.getChildAtIndex(i) for i in reversed(range(node.childCount)))
            except Exception:
                continue  # a node that went away while we looked
        return found

    def find(self, root, role=None, name=None):
        nodes = self.find_all(root, role, name)
        return nodes[0] if nodes else None

    def states(self, node):
        return {self.pyatspi.stateToString(s) for s in node.getState().getStates()}

    def showing(self, node):
        try:
            return "showing" in self.states(node)
        except Exception:
            return False

    def enabled(self, node):
        return "enabled" in self.states(node)

    def press(self, node):
        action = node.queryAction()
        names = [action.getName(i).lower() for i in range(action.nActions)]
        for wanted in ("press", "click", "activate"):
            if wanted in names:
                return action.doAction(names.index(wanted))
        raise AssertionError(f"{node.getRoleName()} {node.name!r} has no press action: {names}")

    def popup_menu(self, desktop):
        """The popup menu that is open now, found as a keyboard user finds it: Down focuses its
        first item, and the announced item's parent is the menu."""
        self.pump()
        self.focused.clear()
        desktop.key("Down")
        item = self.wait_for(lambda: next((n for n in self.focused if _role(n) == "menu item"), None),
                             "a menu item to be focused")
        return item.parent

    def menu_items(self, menu):
        """(name, enabled) of each item, separators left out."""
        items = []
        for i in range(menu.childCount):
            child = menu.getChildAtIndex(i)
            if child.getRoleName() == "menu item":
                items.append((child.name, self.enabled(child)))
        return items

    def menu_item(self, menu, name):
        for i in range(menu.childCount):
            child = menu.getChildAtIndex(i)
            if child.getRoleName() == "menu item" and child.name == name:
                return child
        raise AssertionError(f"no menu item {name!r} in {self.menu_items(menu)}")


def _role(node):
    try:
        return node.getRoleName()
    except Exception:
        return None


class Quillon:
    """The real quillon program in a desktop."""

    def __init__(self, desktop, program, *arguments):
        self.desktop = desktop
        self.program = program
        self.log = open(os.path.join(desktop.artifacts, "quillon.log"), "ab")
        self.process = desktop._spawn([program, *arguments], stdout=self.log, stderr=subprocess.STDOUT)

    def alive(self):
        return self.process.poll() is None

    def wait_exit(self, limit=WAIT_LIMIT):
        try:
            return self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"quillon did not exit within {limit:.0f} s")

    def run_again(self, *arguments):
        """A repeated start; returns its exit code."""
        done = subprocess.run([self.program, *arguments], env=self.desktop.environment(), timeout=WAIT_LIMIT,
                              stdout=self.log, stderr=subprocess.STDOUT)
        return done.returncode

    def close(self):
        if self.alive():
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
