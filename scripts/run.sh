#!/usr/bin/env bash
# Builds the program (installing what it needs) and runs it; arguments go to
# the program, "help" when none are given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" program -DKYV_BUILD_TESTS=OFF -DKYV_BUILD_BENCH=OFF >/dev/null
[ $# -gt 0 ] || set -- help
exec "$root/build/program/KyvClientConsole" "$@"
