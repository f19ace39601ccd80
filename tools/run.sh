#!/usr/bin/env bash
# The main job: sets the machine up, builds the engine with the network lab's settings and the
# desktop program, and starts the Quillon window as the real client on a network of its own (a
# lab in network namespaces with the fake service, a VLESS server of the reference proxy core and
# a WireGuard peer), so connecting changes nothing on this machine's own network. The demo
# account's sign-in code is printed here. With a display the window is the user's until it is
# closed; without one it runs under Xvfb, signs in, connects and prints its screenshots' paths.
# Everything is torn down at the end. Needs root.
#
# QUILLON_PREBUILT=DIR skips the setup and the build and runs DIR/bin/quillon (a build
# configured with -DQUILLON_LAB_SETTINGS=ON, its engine beside it); QUILLON_SCREENS=DIR is where
# the headless run's screenshots go (BUILD/screens unless set).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" != 0 ]; then
  echo "tools/run.sh needs root (the lab's namespaces and the engine's TUN device): sudo -E tools/run.sh" >&2
  exit 1
fi

build="${QUILLON_PREBUILT:-}"
if [ -z "$build" ]; then
  build=build-demo
  bash tools/setup.sh >&2
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_LAB_SETTINGS=ON \
    -DQUILLON_BUILD_APP=ON -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target quillon-vpn quillon >&2
fi

exec /usr/bin/python3 -B tools/demo/client.py "$build/bin/quillon" "${QUILLON_SCREENS:-$build/screens}"
