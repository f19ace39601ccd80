"""What the install step puts on the machine for the desktop: the link handler's .desktop file
(valid, for quillon:// links, started with the link), its icon, and the polkit action that lets
pkexec start exactly the installed engine beside the installed program."""

import configparser
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from prerequisites import require  # noqa: E402

BUILD = os.environ.get("QUILLON_BUILD_DIR", "")
PREFIX = os.environ.get("QUILLON_INSTALL_PREFIX", "/usr/local")


def installed(root):
    return os.path.join(root, PREFIX.lstrip("/"))


@require(os.path.isdir(BUILD) and shutil.which("desktop-file-validate"),
         "the build tree (QUILLON_BUILD_DIR) and desktop-file-validate")
class InstallFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.TemporaryDirectory(prefix="quillon-install-")
        env = dict(os.environ, DESTDIR=cls.root.name)
        for component in ("shell",):
            done = subprocess.run(["cmake", "--install", os.path.join(BUILD, component)], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if done.returncode != 0:
                raise AssertionError(done.stdout.decode(errors="replace"))
        cls.prefix = installed(cls.root.name)

    @classmethod
    def tearDownClass(cls):
        cls.root.cleanup()

    def test_desktop_file_is_valid_and_handles_quillon_links(self):
        path = os.path.join(self.prefix, "share", "applications", "quillon.desktop")
        check = subprocess.run(["desktop-file-validate", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(check.returncode, 0, check.stdout.decode(errors="replace"))
        self.assertEqual(check.stdout.strip(), b"", "warnings from desktop-file-validate")
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(path, encoding="utf-8")
        section = entry["Desktop Entry"]
        self.assertEqual(section["Exec"], "quillon %u")
        self.assertIn("x-scheme-handler/quillon", section["MimeType"].split(";"))
        self.assertEqual(section["Icon"], "quillon")
        self.assertTrue(os.path.isfile(os.path.join(self.prefix, "share", "icons", "hicolor", "scalable", "apps",
                                                    "quillon.svg")))
        self.assertTrue(os.access(os.path.join(self.prefix, "bin", "quillon"), os.X_OK))

    def test_polkit_action_names_the_installed_engine_beside_the_program(self):
        path = os.path.join(self.prefix, "share", "polkit-1", "actions", "online.quillon.engine.policy")
        action = ElementTree.parse(path).getroot().find("action")
        self.assertEqual(action.get("id"), "online.quillon.engine")
        paths = [a.text for a in action.findall("annotate") if a.get("key") == "org.freedesktop.policykit.exec.path"]
        # The app starts "pkexec <its own directory>/quillon-vpn": the action must name that file.
        self.assertEqual(paths, [os.path.join(PREFIX, "lib", "quillon", "quillon-vpn")])
        self.assertEqual(os.path.realpath(os.path.join(self.prefix, "bin", "quillon")),
                         os.path.join(self.prefix, "lib", "quillon", "quillon"))
        defaults = action.find("defaults")
        # Never without authentication: the engine changes the machine's routes and firewall.
        for kind in ("allow_any", "allow_inactive", "allow_active"):
            self.assertIn(defaults.find(kind).text, ("auth_admin", "auth_admin_keep"), kind)


if __name__ == "__main__":
    unittest.main()
