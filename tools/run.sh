#!/usr/bin/env bash
# The main job: sets the machine up, builds, and starts the engine on this terminal
# (one JSON request per line on standard input, replies on standard output).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh >&2
# A build of its own: the test build carries the network lab's settings, this one does not.
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_LAB_SETTINGS=OFF >/dev/null
cmake --build build-run -j "$(nproc)" --target quillon-vpn >&2
exec build-run/bin/quillon-vpn
