#!/usr/bin/env bash
# Builds everything and runs every test (what CI runs). Sets up the machine first, so it works on a
# fresh Debian 12 machine. Trees and what each runs:
#   build/            everything, every test
#   build-production/ the programs with the production build settings, and the settings test
#   build-asan/       the engine under ASan+UBSan, every test labelled "engine"
#   build-tsan/       the engine under TSan, every test labelled "concurrency"
#   build-fuzz/       every libFuzzer target (clang), a short run each from its seed corpus with a
#                     new seed every run (printed), then a table of the coverage each reached
# Each stage's time is printed as it ends and again in a table at the end. In CI (CI=true, the
# default here) a missing prerequisite fails its test, and a skipped test fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

export CI=${CI:-true}
jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/quillon-ccache}
# Paths relative to the checkout, so that a cache filled in one clone serves another; precompiled
# headers need the two sloppiness settings to be cacheable at all.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# CI needs line tables for stack traces, not full debug info: -g1 builds and links far faster.
ci_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
          -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1")

stages=()
failed=()
stage_start=$(date +%s)
run_start=$stage_start
stage_end() {  # name
  local now; now=$(date +%s)
  local took=$((now - stage_start))
  stages+=("$(printf '%-22s %5d s' "$1" "$took")")
  echo "== stage $1: ${took} s" >&2
  stage_start=$now
}
summary() {
  local status=$?
  echo "== stage times ($(nproc) cores):" >&2
  printf '   %s\n' "${stages[@]}" >&2
  echo "   $(printf '%-22s %5d s' total $(( $(date +%s) - run_start )))" >&2
  if [ "${#failed[@]}" -gt 0 ]; then
    echo "== failed: ${failed[*]}" >&2
    status=1
  fi
  exit "$status"
}
trap summary EXIT

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${ci_flags[@]}" "$@" >/dev/null
}

build() {  # dir, targets...
  local dir=$1; shift
  if [ $# -gt 0 ]; then
    cmake --build "$dir" -j "$jobs" --target "$@"
  else
    cmake --build "$dir" -j "$jobs"
  fi
  stage_end "build $dir"
}

# Runs a tree's tests (extra ctest arguments select them); a failed or skipped test fails the run,
# and every test must carry exactly one area label (cmake/Tests.cmake).
run_tests() {  # dir, ctest args...
  local dir=$1; shift
  local log="$dir/ctest.log"
  local unlabelled
  unlabelled=$(ctest --test-dir "$dir" -N -LE '^(engine|app|shell|tools|fuzz)$' | grep -c '^  Test ' || true)
  if [ "$unlabelled" -ne 0 ]; then
    ctest --test-dir "$dir" -N -LE '^(engine|app|shell|tools|fuzz)$' >&2
    echo "== $dir: $unlabelled tests without an area label" >&2
    failed+=("$dir:labels")
  fi
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"; then
    failed+=("$dir:tests")
  elif [ "$CI" = true ] && grep -q '(Skipped)' "$log"; then
    echo "== $dir: skipped tests fail the run in CI:" >&2
    grep '(Skipped)' "$log" >&2
    failed+=("$dir:skipped")
  fi
  stage_end "tests $dir"
}

bash tools/setup.sh
stage_end setup

configure build -DQUILLON_LAB_SETTINGS=ON
build build
run_tests build

# The production settings are compiled too, so that a production build cannot break unnoticed.
configure build-production -DQUILLON_BUILD_BENCH=OFF -DQUILLON_TEST_LABELS=tools
build build-production
run_tests build-production -R '^BuildSettings\.'

# System tests talk to the network lab, so every test build carries the lab's settings.
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLON_BUILD_APP=OFF -DQUILLON_BUILD_BENCH=OFF \
  -DQUILLON_LAB_SETTINGS=ON "-DQUILLON_SANITIZE=address;undefined" -DQUILLON_TEST_LABELS=engine
build build-asan
ASAN_OPTIONS=detect_leaks=1 run_tests build-asan -L '^engine$'

configure build-tsan -DQUILLON_BUILD_APP=OFF -DQUILLON_BUILD_BENCH=OFF \
  -DQUILLON_LAB_SETTINGS=ON -DQUILLON_SANITIZE=thread -DQUILLON_TEST_LABELS=concurrency
build build-tsan
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tools/tsan.supp" run_tests build-tsan -L '^concurrency$'

# libFuzzer needs clang; only the fuzz targets and what they link are built here.
CC=clang-14 CXX=clang++-14 configure build-fuzz -DQUILLON_BUILD_APP=OFF -DQUILLON_BUILD_BENCH=OFF \
  -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_FUZZ=ON "-DQUILLON_SANITIZE=address;undefined"
build build-fuzz fuzz_all
run_tests build-fuzz -L '^fuzz$'
# Edges, features and corpus size per target: a target whose coverage collapses is blind.
python3 fuzz/report.py build-fuzz || failed+=("build-fuzz:report")
