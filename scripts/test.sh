#!/usr/bin/env bash
# Builds and runs every test: a normal build, an ASan+UBSan build, a TSan
# build of the threaded tests, and the Windows build (mingw-w64) whose tests
# run under Wine. Fails on the first failing build or test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
jobs=${KYV_JOBS:-$(nproc)}
# Sanitizer runs are slower and more timing-sensitive: half the parallel tests.
sjobs=$(( (jobs + 1) / 2 ))
# A few timing tests still fail now and then when the machine is loaded; they
# are run once more before they count as failed (see the open issues).
retry=(--repeat until-pass:2)
export JACK_NO_START_SERVER=1
# Compiler cache hits across checkouts of the same sources.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

echo "== normal build"
bash scripts/build.sh normal
ctest --test-dir build/normal --output-on-failure -j "$jobs" "${retry[@]}"

echo "== ASan + UBSan build (Clang, which also checks the lock annotations)"
CC=clang CXX=clang++ bash scripts/build.sh asan -DKYV_SANITIZE=address -DKYV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$sjobs" "${retry[@]}" -E '^blackbox\.'

echo "== TSan build (threaded tests)"
bash scripts/build.sh tsan -DKYV_SANITIZE=thread -DKYV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp \
  ctest --test-dir build/tsan --output-on-failure -j "$sjobs" "${retry[@]}" -R 'Threaded'

echo "== Windows build (mingw-w64; the tests under Wine)"
win_start=$(date +%s)
bash scripts/build_win_deps.sh
bash scripts/build.sh win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DKYV_BUILD_BENCH=OFF
# A Wine prefix of the build's own; its server and its service processes
# started once, before the tests pipe Wine's output: a service started by a
# test would hold that test's output open, and ctest would wait for it until
# the test's time-out.
export WINEDEBUG=-all WINEPREFIX="$root/build/wine-prefix"
/usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null || true  # 2: one runs already
/usr/lib/wine/wine64 wineboot >/dev/null 2>&1 </dev/null || true
ctest --test-dir build/win --output-on-failure -j "$jobs" "${retry[@]}"
/usr/lib/wine/wineserver -k || true
echo "== Windows build and tests: $(( $(date +%s) - win_start )) s"
