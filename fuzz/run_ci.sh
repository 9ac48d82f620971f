#!/bin/sh
# One fuzz target's ctest run: its seed corpus plus what earlier runs found, for a fixed
# number of executions or seconds, whichever comes first.
# Usage: run_ci.sh BINARY SEED_CORPUS WORK_DIR RUNS SECONDS [DICTIONARY]
# A finding exits non-zero and leaves the reproducer in WORK_DIR/artifacts/.
set -eu
binary=$1 seeds=$2 work=$3 runs=$4 seconds=$5 dict=${6:-}
mkdir -p "$work/corpus" "$work/artifacts"
set -- -runs="$runs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/"
if [ -n "$dict" ]; then set -- "$@" -dict="$dict"; fi
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
exec "$binary" "$@" "$work/corpus" "$seeds"
