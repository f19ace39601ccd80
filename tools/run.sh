#!/usr/bin/env bash
# The main job, headless until the desktop client exists: sets the machine up, builds the engine
# with the network lab's settings, and runs the demo (a lab in network namespaces, a VLESS
# server of the reference proxy core, the engine connected through its TUN device, a page
# fetched through the tunnel, the status as it changes, everything torn down at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh >&2
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_LAB_SETTINGS=ON \
  -DQUILLON_BUILD_APP=OFF -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target quillon-vpn >&2
exec /usr/bin/python3 tools/demo/demo.py build-demo/bin/quillon-vpn
