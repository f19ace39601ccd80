#!/usr/bin/env bash
# The main job: sets the machine up, builds, and starts the engine on this terminal
# (one JSON request per line on standard input, replies on standard output).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >&2
exec build/bin/quillon-vpn
