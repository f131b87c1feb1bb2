#!/usr/bin/python3
"""Kernel starts under load: many kernels created (and deleted again) through the REST routes, a
fixed number at a time, against one gateway. Reports the failures (the goal is none), the start
times and what was left behind (kernel processes, connection files).

    bench/kernel_starts.py [--bin build/release/tolvar] [--luau 640 --luau-at 64]
                           [--ipykernel 200 --ipykernel-at 20]

A start is the POST /api/kernels that answers once the kernel is ready; each worker deletes its
kernel before it starts the next, so about as many kernels run as starts go on at once."""
import argparse
import concurrent.futures
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import requests

HERE = os.path.dirname(os.path.abspath(__file__))
IPYKERNEL = ["/usr/bin/python3", "-m", "ipykernel_launcher", "-f", "{connection_file}"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"gateway exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit("gateway did not start listening")


def one(url, spec):
    began = time.monotonic()
    try:
        r = requests.post(url + "/api/kernels", json=spec, timeout=300)
    except requests.RequestException as e:
        return time.monotonic() - began, f"request failed: {e}"
    took = time.monotonic() - began
    if r.status_code != 201:
        return took, f"{r.status_code} {r.text.strip()}"
    d = requests.delete(f"{url}/api/kernels/{r.json()['id']}", timeout=300)
    if d.status_code != 204:
        return took, f"delete answered {d.status_code}"
    return took, None


def round_of(url, label, spec, total, at_once):
    began = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
        results = list(pool.map(lambda _: one(url, spec), range(total)))
    wall = time.monotonic() - began
    times = sorted(t for t, _ in results)
    failures = [e for _, e in results if e]
    q = statistics.quantiles(times, n=100)
    print(f"{label}: {total} starts, {at_once} at a time: {len(failures)} failed; "
          f"start p50 {q[49]:.2f} s, p95 {q[94]:.2f} s, max {times[-1]:.2f} s; "
          f"{wall:.1f} s in all ({total / wall:.1f} starts/s)", flush=True)
    for e in sorted(set(failures))[:10]:
        print(f"  {failures.count(e)} x {e}")
    return len(failures)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "release", "tolvar"))
    ap.add_argument("--luau", type=int, default=640)
    ap.add_argument("--luau-at", type=int, default=64)
    ap.add_argument("--ipykernel", type=int, default=200)
    ap.add_argument("--ipykernel-at", type=int, default=20)
    args = ap.parse_args()

    base = tempfile.mkdtemp(prefix="tolvar-starts-")
    tmp = os.path.join(base, "tmp")
    root = os.path.join(base, "root")
    os.mkdir(tmp)
    os.mkdir(root)
    port = free_port()
    env = dict(os.environ, TMPDIR=tmp, IPYTHONDIR=os.path.join(base, "ipython"))
    gw = subprocess.Popen([args.bin, "--port", str(port), "--root", root], env=env,
                          stdout=subprocess.DEVNULL, stderr=open(os.path.join(base, "log"), "wb"))
    failed = 0
    try:
        wait_listening(port, gw)
        url = f"http://127.0.0.1:{port}"
        print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus", flush=True)
        if args.luau:
            failed += round_of(url, "luau", {"name": "luau"}, args.luau, args.luau_at)
        if args.ipykernel:
            failed += round_of(url, "ipykernel", {"argv": IPYKERNEL}, args.ipykernel,
                               args.ipykernel_at)
        print(f"load average after: {os.getloadavg()[0]:.1f}")
        left = [n for n in os.listdir(tmp) if n.startswith("tolvar-kernel-")]
        print(f"connection files left while the gateway runs: {len(left)}")
    finally:
        gw.send_signal(signal.SIGTERM)
        gw.wait(timeout=120)
        left = [n for n in os.listdir(tmp) if n.startswith("tolvar-kernel-")]
        print(f"connection files left after it stopped: {len(left)}")
        log = open(os.path.join(base, "log"), errors="replace").read()
        print(f"'Address already in use' lines in its log: {log.count('Address already in use')}")
        shutil.rmtree(base, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
