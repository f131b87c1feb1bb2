#!/usr/bin/env bash
# The gateway's resident size under a burst of requests, HTTP/2 beside HTTP/1.1:
#   bench/h2load_memory.sh [BUILD_DIR]
# Starts the release executable on a free port, takes its resident size, runs
#   h2load -c 200 -m 10 -n 20000 /openapi.json
# (with --h1 for HTTP/1.1), and prints the size at the start, the peak, and the size a few
# seconds after the burst, for each protocol on a fresh process, then the ratio of what each
# keeps after its burst. A third HTTP/2 run keeps one idle connection open throughout, as a
# browser would. h2load comes with Debian's nghttp2-client.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
clients="${CLIENTS:-200}"
streams="${STREAMS:-10}"
requests="${REQUESTS:-20000}"
settle="${SETTLE:-3}"

command -v h2load >/dev/null || { echo "h2load is not installed (nghttp2-client)" >&2; exit 1; }
# What is built is measured: a build only when there is none.
[ -x "$build/tolvar" ] || make -C "$here" build RELEASE_DIR="$build" JOBS="${JOBS:-4}" >/dev/null
root="$(mktemp -d "${TMPDIR:-/tmp}/h2load-bench-XXXXXX")"
trap 'rm -rf "$root"' EXIT

kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Prints "start peak after" in KiB for one burst over the given h2load protocol options; with
# HOLD=1, an idle HTTP/2 connection stays open from before the burst to the end.
burst() {
  local port pid holder=""
  port="$(free_port)"
  "$build/tolvar" --port "$port" --root "$root" 2>"$root/err.txt" &
  pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/openapi.json" && break
    sleep 0.1
  done
  if [ "${HOLD:-0}" = 1 ]; then
    /usr/bin/python3 -c '
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\0\0\0\4\0\0\0\0\0")
time.sleep(3600)' "$port" &
    holder=$!
  fi
  local start peak after
  sleep "$settle"
  start="$(kib "$pid" VmRSS)"
  h2load "$@" -c "$clients" -m "$streams" -n "$requests" \
    "http://127.0.0.1:$port/openapi.json" >"$root/h2load.txt" 2>&1
  grep -E '^(finished|requests)' "$root/h2load.txt" >&2
  sleep "$settle"
  peak="$(kib "$pid" VmHWM)"
  after="$(kib "$pid" VmRSS)"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  if [ -n "$holder" ]; then kill "$holder"; wait "$holder" 2>/dev/null || true; fi
  echo "$start $peak $after"
}

read -r h2_start h2_peak h2_after < <(burst)
read -r h1_start h1_peak h1_after < <(burst --h1)
read -r held_start held_peak held_after < <(HOLD=1 burst)
printf '%-9s %10s %10s %10s %12s\n' protocol "start KiB" "peak KiB" "after KiB" "kept KiB"
printf '%-9s %10s %10s %10s %12s\n' HTTP/2 "$h2_start" "$h2_peak" "$h2_after" $((h2_after - h2_start))
printf '%-9s %10s %10s %10s %12s\n' HTTP/1.1 "$h1_start" "$h1_peak" "$h1_after" $((h1_after - h1_start))
printf '%-9s %10s %10s %10s %12s\n' "HTTP/2+1" "$held_start" "$held_peak" "$held_after" \
  $((held_after - held_start))
awk -v a=$((h2_after - h2_start)) -v b=$((h1_after - h1_start)) \
  'BEGIN { if (b > 0) printf "kept after the burst, HTTP/2 / HTTP/1.1: %.2f\n", a / b }'
