#!/usr/bin/env bash
# run_fuzz_test.sh TARGET SECONDS CORPUS_OUT SEEDS CRASH_FILE: one fuzz test.
# A crash file left by an earlier run is replayed first: the test fails while
# that input still crashes the target (so a rerun of a failed test cannot
# pass by luck), and the file goes once it no longer does. Then the target
# runs SECONDS on the seeds and on what earlier runs kept.
set -uo pipefail
target=$1 seconds=$2 out=$3 seeds=$4 crash=$5
mkdir -p "$out" "$(dirname "$crash")"
if [ -e "$crash" ]; then
  if ! "$target" -runs=1 "$crash"; then
    echo "fuzz: $crash still fails the target" >&2
    exit 1
  fi
  rm -f "$crash"
fi
exec "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -exact_artifact_path="$crash" "$out" "$seeds"
