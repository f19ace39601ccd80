"""The Debian package as a user gets it: built by CPack from the build tree, checked (contents,
Depends from dpkg-shlibdeps, lintian, the desktop file, the AppStream metadata), installed on this
machine with apt-get, used (the command, the link handler, the polkit action) and removed again,
leaving no file of ours behind. The machine is left as it was: the package is removed at the end
and the polkit check runs on a system bus of its own in a private mount namespace."""

import glob
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from prerequisites import check  # noqa: E402

BUILD = os.environ.get("QUILLON_BUILD_DIR", "")
VERSION = os.environ.get("QUILLON_PACKAGE_VERSION", "")
PRIVATE = "/usr/lib/quillon"
ACTION = "online.quillon.engine"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)

# What the package must hold; each of these is installed by a rule of the build.
EXPECTED_FILES = [
    "/usr/bin/quillon",
    f"{PRIVATE}/quillon",
    f"{PRIVATE}/quillon-vpn",
    f"{PRIVATE}/wireguard-go",
    f"{PRIVATE}/libquillon-app.so",
    "/usr/share/applications/quillon.desktop",
    f"/usr/share/polkit-1/actions/{ACTION}.policy",
    "/usr/share/metainfo/online.quillon.Quillon.metainfo.xml",
    "/usr/share/icons/hicolor/scalable/apps/quillon.svg",
    "/usr/share/doc/quillon/copyright",
    "/usr/share/doc/quillon/changelog.gz",
] + [f"/usr/share/icons/hicolor/{n}x{n}/apps/quillon.png" for n in ICON_SIZES]


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def installed(package):
    done = run(["dpkg-query", "-W", "-f=${Status}", package])
    return done.returncode == 0 and "installed" in done.stdout.split()


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        check(os.geteuid() == 0, "root (the package is installed on this machine)")
        for program in ("cpack", "apt-get", "lintian", "desktop-file-validate", "appstreamcli", "xdg-mime",
                        "pkaction", "dbus-daemon", "unshare", "setpriv"):
            check(shutil.which(program), program)
        check(os.path.isfile(os.path.join(BUILD, "CPackConfig.cmake")), "the build tree (QUILLON_BUILD_DIR)")
        # An installed Quillon is someone's: the test would replace it and then remove it.
        if installed("quillon"):
            raise AssertionError("a quillon package is installed on this machine; remove it before this test")
        cls.work = tempfile.TemporaryDirectory(prefix="quillon-package-")
        done = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                    "-B", cls.work.name])
        if done.returncode != 0:
            raise AssertionError(done.stdout)
        debs = glob.glob(os.path.join(cls.work.name, "quillon_*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"cpack made {debs}:\n{done.stdout}")
        cls.deb = debs[0]
        cls.contents = run(["dpkg-deb", "-c", cls.deb]).stdout
        cls.unpacked = os.path.join(cls.work.name, "unpacked")
        done = run(["dpkg-deb", "-x", cls.deb, cls.unpacked])
        if done.returncode != 0:
            raise AssertionError(done.stdout)

    @classmethod
    def tearDownClass(cls):
        if installed("quillon"):
            run(["apt-get", "purge", "-y", "-q", "quillon"])
        cls.work.cleanup()

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def paths(self):
        # "drwxr-xr-x root/root 0 2026-12-18 22:00 ./usr/bin/quillon -> ../lib/quillon/quillon"
        out = set()
        for line in self.contents.splitlines():
            path = line.split(None, 5)[5].split(" -> ")[0]
            out.add(path[1:].rstrip("/") or "/")
        return out

    def test_1_package_holds_the_programs_and_desktop_files(self):
        paths = self.paths()
        for path in EXPECTED_FILES:
            self.assertIn(path, paths)
        self.assertIn("./usr/bin/quillon -> ../lib/quillon/quillon", self.contents)
        # Nothing of the build tree or of /usr/local slips in.
        for path in paths:
            self.assertFalse(path.startswith("/usr/local") or "build" in path, path)

    def test_1_engine_accepts_the_shipped_driver(self):
        # The engine stages only a driver whose SHA-256 it was built with: the packaged file must
        # be that one (stripping it after the build would change it).
        with open(os.path.join(self.unpacked, PRIVATE.lstrip("/"), "wireguard-go"), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        with open(os.path.join(self.unpacked, PRIVATE.lstrip("/"), "quillon-vpn"), "rb") as f:
            self.assertIn(digest.encode(), f.read())

    def test_1_control_fields_come_from_the_build(self):
        self.assertEqual(self.field("Package"), "quillon")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), run(["dpkg", "--print-architecture"]).stdout.strip())
        depends = [d.strip() for d in self.field("Depends").split(",")]
        names = {d.split()[0] for d in depends}
        # dpkg-shlibdeps adds the libraries the binaries link, with their lowest versions.
        for library in ("libc6", "libstdc++6", "libqt6core6", "libqt6quick6", "libsecret-1-0", "libssl3",
                        "libmnl0", "libnftnl11"):
            self.assertIn(library, names)
            self.assertTrue(any(d.startswith(library + " (>= ") for d in depends), f"{library} unversioned")
        # What no linker sees: the screens' QML modules, the font, the polkit front end.
        for package in ("qml6-module-qtquick-controls", "qml6-module-qtquick-layouts", "fonts-manrope", "pkexec"):
            self.assertIn(package, names)

    def test_1_lintian_reports_no_error(self):
        done = run(["lintian", "--fail-on", "error", "--no-tag-display-limit", self.deb])
        errors = [line for line in done.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], done.stdout)
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_1_metadata_validates(self):
        unpacked = self.unpacked
        done = run(["appstreamcli", "validate", "--no-net", "--pedantic",
                    os.path.join(unpacked, "usr/share/metainfo/online.quillon.Quillon.metainfo.xml")])
        self.assertEqual(done.returncode, 0, done.stdout)
        for size in ICON_SIZES:
            png = os.path.join(unpacked, f"usr/share/icons/hicolor/{size}x{size}/apps/quillon.png")
            with open(png, "rb") as f:
                header = f.read(24)
            self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual((int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")),
                             (size, size))

    def test_2_installed_package_works_and_leaves_nothing_behind(self):
        done = run(["apt-get", "install", "-y", "-q", "--no-install-recommends", "./" + os.path.basename(self.deb)],
                   cwd=self.work.name, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertTrue(installed("quillon"))
        owned = run(["dpkg-query", "-L", "quillon"]).stdout.split()

        with self.subTest("the command runs as a normal user"):
            done = run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "quillon", "--version"],
                       env={"PATH": "/usr/bin:/bin"})
            self.assertEqual(done.returncode, 0, done.stdout)
            self.assertEqual(done.stdout.strip().split("\n")[-1].split()[:2], ["quillon", VERSION.split("+")[0]])

        with self.subTest("the desktop file validates"):
            done = run(["desktop-file-validate", "/usr/share/applications/quillon.desktop"])
            self.assertEqual((done.returncode, done.stdout), (0, ""))

        with self.subTest("the link handler is registered"):
            # A home of its own, so that no user's own choice answers instead of the system's.
            with tempfile.TemporaryDirectory() as home:
                done = run(["xdg-mime", "query", "default", "x-scheme-handler/quillon"],
                           env={"PATH": "/usr/bin:/bin", "HOME": home, "XDG_DATA_DIRS": "/usr/share"})
            self.assertEqual(done.stdout.strip(), "quillon.desktop", done.stdout)

        with self.subTest("polkit knows the action"):
            done = run(["unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation", "private",
                        "/bin/sh", os.path.join(os.path.dirname(os.path.abspath(__file__)), "pkaction_private_bus.sh"),
                        ACTION])
            self.assertEqual(done.returncode, 0, done.stdout)
            self.assertIn(ACTION, done.stdout)
            self.assertIn(f"org.freedesktop.policykit.exec.path -> {PRIVATE}/quillon-vpn", done.stdout)

        done = run(["apt-get", "purge", "-y", "-q", "quillon"], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertFalse(installed("quillon"))
        left = [path for path in owned if os.path.lexists(path) and not os.path.isdir(path)]
        self.assertEqual(left, [])
        self.assertFalse(os.path.lexists(PRIVATE))
        self.assertFalse(os.path.lexists("/usr/share/doc/quillon"))


if __name__ == "__main__":
    unittest.main()
