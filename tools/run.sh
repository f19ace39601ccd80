#!/usr/bin/env bash
# The main job: sets the machine up, builds the engine with the network lab's settings and the
# desktop program, runs the demo (a lab in network namespaces, a VLESS server of the reference
# proxy core, the engine connected through its TUN device, a page fetched through the tunnel,
# the status as it changes, everything torn down at the end), then opens the Quillon window:
# on the user's display when there is one, else headless under Xvfb with a screenshot whose path
# is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh >&2
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_LAB_SETTINGS=ON \
  -DQUILLON_BUILD_APP=ON -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target quillon-vpn quillon >&2

demo=0
/usr/bin/python3 tools/demo/demo.py build-demo/bin/quillon-vpn || demo=$?

echo "Quillon window:"
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  # The desktop program belongs to the user who asked for it, not to root.
  runuser -u "$SUDO_USER" -- env DISPLAY="${DISPLAY:-}" WAYLAND_DISPLAY="${WAYLAND_DISPLAY:-}" \
    XAUTHORITY="${XAUTHORITY:-}" XDG_RUNTIME_DIR="/run/user/$(id -u "$SUDO_USER")" \
    /usr/bin/python3 tools/demo/window.py build-demo/bin/quillon build-demo/screens
else
  /usr/bin/python3 tools/demo/window.py build-demo/bin/quillon build-demo/screens
fi
exit "$demo"
