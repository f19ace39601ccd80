#!/bin/sh
# pkaction --verbose --action-id "$1" against a system bus and a polkitd of its own. Run inside
# "unshare --mount --pid --fork --kill-child": the tmpfs over /run/dbus hides the bus from the
# machine, and both daemons end with the namespace.
set -eu
mount -t tmpfs -o mode=0755 tmpfs /run/dbus
dbus-daemon --system --nofork --nopidfile &
i=0
until [ -S /run/dbus/system_bus_socket ]; do
  i=$((i + 1)); [ "$i" -lt 300 ] || { echo "no system bus"; exit 1; }; sleep 0.1
done
/usr/lib/polkit-1/polkitd --no-debug &
# polkitd takes its name on the bus when it is ready; the first pkaction may start before that.
i=0
until pkaction --verbose --action-id "$1"; do
  i=$((i + 1)); [ "$i" -lt 300 ] || exit 1; sleep 0.1
done
