#!/usr/bin/env bash
# fuzz.sh NAME [SECONDS]: runs the fuzz target fuzz/fuzz_NAME.cpp of the Clang
# ASan build (build/asan, built first) for SECONDS (default 600) on its seeds
# and on what earlier runs kept. A crashing input is written as
# build/asan/fuzz-crashes/NAME.crash; replay it with
#   build/asan/fuzz/fuzz_NAME build/asan/fuzz-crashes/NAME.crash
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=$1
seconds=${2:-600}
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
CC=clang CXX=clang++ bash "$root/scripts/build.sh" asan -DKYV_SANITIZE=address -DKYV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
mkdir -p "$root/build/asan/fuzz-corpus/$name" "$root/build/asan/fuzz-crashes"
exec "$root/build/asan/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -exact_artifact_path="$root/build/asan/fuzz-crashes/$name.crash" \
  "$root/build/asan/fuzz-corpus/$name" "$root/fuzz/corpus/$name"
