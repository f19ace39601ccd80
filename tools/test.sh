#!/usr/bin/env bash
# Builds everything and runs every test: the main build, then the engine under ASan+UBSan and
# under TSan, then a short run of every fuzz target. Sets up the machine first, so it works on a
# fresh Debian 12 machine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/quillon-ccache}
# Paths relative to the checkout, so that a cache filled in one clone serves another.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

run_tests() {  # dir
  cmake --build "$1" -j "$jobs"
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 600
}

configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_LAB_SETTINGS=ON
run_tests build

# System tests talk to the network lab, so every test build carries the lab's settings.
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLON_BUILD_APP=OFF -DQUILLON_BUILD_BENCH=OFF \
  -DQUILLON_LAB_SETTINGS=ON "-DQUILLON_SANITIZE=address;undefined"
ASAN_OPTIONS=detect_leaks=1 run_tests build-asan

configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_APP=OFF -DQUILLON_BUILD_BENCH=OFF \
  -DQUILLON_LAB_SETTINGS=ON -DQUILLON_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tools/tsan.supp" run_tests build-tsan

# libFuzzer needs clang; only the fuzz targets and what they link are built here.
CC=clang-14 CXX=clang++-14 configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_APP=OFF \
  -DQUILLON_BUILD_BENCH=OFF -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_FUZZ=ON "-DQUILLON_SANITIZE=address;undefined"
cmake --build build-fuzz -j "$jobs" --target fuzz_all
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz
