#!/bin/sh
# Runs every fuzz target for a bounded time. New inputs and crash files go under the build
# folder; the seeds in fuzz/corpus are only read.
#   fuzz/run.sh [build-dir] [seconds]
set -eu
src=$(cd "$(dirname "$0")" && pwd)
build=${1:-$src/../build/fuzz}
secs=${2:-60}
for pair in json_fuzz:json json_record_fuzz:json_record pellum_wire_fuzz:pellum_wire \
            session_fuzz:session regex_fuzz:regex; do
  target=${pair%%:*}
  seeds=${pair#*:}
  work=$build/fuzz-work/$seeds
  mkdir -p "$work/corpus" "$work/artifacts"
  "$build/fuzz/$target" -max_total_time="$secs" -max_len=4096 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$src/corpus/$seeds" \
    >"$work/log.txt" 2>&1 || echo "$target: failed, see $work/log.txt"
  tail -n 3 "$work/log.txt"
done
