"""systemd-resolved's Manager object as far as the DNS layer calls it, on a bus given by address:
owns org.freedesktop.resolve1, answers the link calls for the links it is told of (others get
resolved's own NoSuchLink error) and prints each call it took as a JSON line. It prints its
process id, then "ready" once the name is owned.

Usage: fake_resolved.py BUS_ADDRESS LINK[,LINK...] [LATE_LINK]
LATE_LINK becomes known only after its first three calls were refused, as a device resolved has
not seen yet."""

import json
import os
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.resolve1.Manager">
  <method name="SetLinkDNS"><arg type="i" direction="in"/><arg type="a(iay)" direction="in"/></method>
  <method name="SetLinkDomains"><arg type="i" direction="in"/><arg type="a(sb)" direction="in"/></method>
  <method name="SetLinkDefaultRoute"><arg type="i" direction="in"/><arg type="b" direction="in"/></method>
  <method name="RevertLink"><arg type="i" direction="in"/></method>
</interface></node>"""

address = sys.argv[1]
links = {int(x) for x in sys.argv[2].split(",") if x}
late = int(sys.argv[3]) if len(sys.argv) > 3 else None
refused = {}


def plain(value):
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def on_call(connection, sender, path, interface, method, parameters, invocation):
    args = parameters.unpack()
    link = args[0]
    if link == late and refused.get(link, 0) < 3:
        refused[link] = refused.get(link, 0) + 1
    elif link in links or link == late:
        print(json.dumps([method, *plain(list(args))]), flush=True)
        invocation.return_value(None)
        return
    invocation.return_dbus_error("org.freedesktop.resolve1.NoSuchLink", f"Link {link} not known")


bus = Gio.DBusConnection.new_for_address_sync(
    address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/org/freedesktop/resolve1", node.interfaces[0], on_call, None, None)
print(os.getpid(), flush=True)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
              GLib.Variant("(su)", ("org.freedesktop.resolve1", 4)), None, Gio.DBusCallFlags.NONE, -1, None)
print("ready", flush=True)
GLib.MainLoop().run()
