#!/bin/sh
# Runs every fuzz target for a bounded time, starting from its seeds. New inputs and crash
# files go under the build folder; the seeds in fuzz/corpus are only read. Exits non-zero when a
# target is missing or finds a fault.
#   fuzz/run.sh [build-dir] [seconds]
set -eu
src=$(cd "$(dirname "$0")" && pwd)
build=${1:-$src/../build/fuzz}
secs=${2:-60}
status=0
for pair in json_fuzz:json json_record_fuzz:json_record pellum_wire_fuzz:pellum_wire \
            session_fuzz:session regex_fuzz:regex cell_ops_fuzz:cell_ops ordane_edit_fuzz:ordane_edit \
            http1_fuzz:http1 http2_fuzz:http2; do
  target=${pair%%:*}
  seeds=${pair#*:}
  exe=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
  if [ -z "$exe" ]; then
    echo "$target: not built in $build"
    status=1
    continue
  fi
  work=$build/fuzz-work/$seeds
  mkdir -p "$work/corpus" "$work/artifacts"
  if "$exe" -max_total_time="$secs" -max_len=4096 -rss_limit_mb=2048 -timeout=20 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$src/corpus/$seeds" \
    >"$work/log.txt" 2>&1; then
    echo "$target: $(grep -E '^(#[0-9]+|Done)' "$work/log.txt" | tail -n 1)"
  else
    echo "$target: failed, see $work/log.txt"
    tail -n 20 "$work/log.txt"
    status=1
  fi
done
exit $status
