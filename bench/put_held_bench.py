#!/usr/bin/python3
"""A big PUT onto a notebook a kernel holds: the gateway's resident size during it, and the
latency of GET /api/kernels asked meanwhile, next to the same PUT onto a file no kernel holds
(the reference: a plain atomic write), in interleaved rounds of one run, the one that goes first
alternating. Either PUT is answered once the file is on disk: the held notebook is saved before
the answer. Build the gateway first (`make build`), then:

    bench/put_held_bench.py [--bin build/release/tolvar] [--mb 200] [--rounds 3] [--clients 1]

The notebook has one code cell per 100 KB of stream output; the body is {"content": its JSON
text}. The held notebook starts small and is bound to a Luau kernel; `--clients` WebSocket
clients on that kernel read what it announces. Two pollers ask GET /api/kernels without a pause
while the PUT runs: one on a kept-alive connection, one with a new connection each time (a new
connection passes through the accepting loop). Resident size is sampled every 5 ms from
/proc; the peak is printed as is, and its growth over the size before the PUT as a multiple
of the body's size. Goals: the held PUT's peak under about 3x the body, and GET /api/kernels
under 50 ms at p99."""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import requests
import websocket

from search_vs_rg import free_port, rss_mib
from sides import in_turn

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BIN = os.path.join(HERE, "..", "build", "release", "tolvar")
MIB = 1024 * 1024


def body_of(mb):
    """The PUT body: a notebook of about `mb` megabytes as the "content" string."""
    chunk = ("x" * 99 + "\n") * 1000  # 100 KB of output per cell
    cells = []
    for i in range(max(1, mb * 10)):
        cells.append({"id": f"c{i}", "cell_type": "code", "execution_count": i,
                      "metadata": {}, "source": f"print({i})",
                      "outputs": [{"output_type": "stream", "name": "stdout", "text": chunk}]})
    nb = {"cells": cells, "metadata": {}, "nbformat": 4, "nbformat_minor": 5}
    return json.dumps({"content": json.dumps(nb)}).encode()


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


class Sampler:
    """Resident size and GET /api/kernels latencies while `running` is set."""

    def __init__(self, pid, url):
        self.pid, self.url = pid, url
        self.running = threading.Event()
        self.stop = threading.Event()
        self.peak = 0
        self.kept, self.fresh = [], []
        self.threads = [threading.Thread(target=f, daemon=True)
                        for f in (self.sample_rss, self.poll_kept, self.poll_fresh)]
        for t in self.threads:
            t.start()

    def sample_rss(self):
        while not self.stop.is_set():
            if self.running.is_set():
                self.peak = max(self.peak, rss_mib(self.pid))
            time.sleep(0.005)

    def poll(self, out, session_of):
        while not self.stop.is_set():
            if not self.running.wait(0.05):
                continue
            s = session_of()
            t = time.perf_counter()
            r = s.get(self.url + "/api/kernels", timeout=60)
            dt = time.perf_counter() - t
            assert r.status_code == 200
            if self.running.is_set():
                out.append(dt * 1000)

    def poll_kept(self):
        s = requests.Session()
        self.poll(self.kept, lambda: s)

    def poll_fresh(self):
        def fresh():
            s = requests.Session()
            s.headers["Connection"] = "close"
            return s
        self.poll(self.fresh, fresh)

    def measure(self, action):
        self.peak = rss_mib(self.pid)
        self.kept.clear()
        self.fresh.clear()
        self.running.set()
        t = time.perf_counter()
        action()
        took = time.perf_counter() - t
        self.running.clear()
        return took, self.peak, list(self.kept), list(self.fresh)

    def close(self):
        self.stop.set()
        self.running.set()
        for t in self.threads:
            t.join(timeout=60)


def reader(ws):
    try:
        while True:
            ws.recv()
    except Exception:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=DEFAULT_BIN)
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--clients", type=int, default=1)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="tolvar-put-bench-")
    small = {"cells": [{"id": "a", "cell_type": "code", "source": "", "metadata": {},
                        "outputs": [], "execution_count": None}],
             "metadata": {}, "nbformat": 4, "nbformat_minor": 5}
    port = free_port()
    url = f"http://127.0.0.1:{port}"
    proc = subprocess.Popen([args.bin, "--port", str(port), "--root", root],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sockets = []
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        with open(os.path.join(root, "held.ipynb"), "w") as f:
            json.dump(small, f)
        r = requests.post(url + "/api/kernels", json={"name": "luau", "path": "held.ipynb"},
                          timeout=60)
        r.raise_for_status()
        kid = r.json()["id"]
        for _ in range(args.clients):
            ws = websocket.create_connection(
                f"ws://127.0.0.1:{port}/api/kernels/{kid}/channels", timeout=120)
            threading.Thread(target=reader, args=(ws,), daemon=True).start()
            sockets.append(ws)

        body = body_of(args.mb)
        size = len(body)
        print(f"body {size / MIB:.0f} MiB; {args.rounds} interleaved rounds; "
              f"{args.clients} WebSocket client(s) on the holding kernel; "
              f"load average {os.getloadavg()[0]:.1f}")
        sampler = Sampler(proc.pid, url)
        results = {"held": [], "free": []}
        for n in range(args.rounds):
            for kind in in_turn(("held", "free"), n):
                # The held notebook goes back to small between rounds: each PUT replaces it.
                target = "held.ipynb" if kind == "held" else f"free{n}.ipynb"
                if kind == "held":
                    requests.put(url + "/api/contents/held.ipynb",
                                 json={"content": json.dumps(small)}, timeout=120)
                time.sleep(1.5)  # let the gateway trim its memory after the last burst
                base = rss_mib(proc.pid)

                def put():
                    r = requests.put(url + "/api/contents/" + target, data=body,
                                     headers={"content-type": "application/json"}, timeout=600)
                    assert r.status_code in (200, 201), r.text

                took, peak, kept, fresh = sampler.measure(put)
                results[kind].append((took, base, peak, kept, fresh))
        sampler.close()

        print(f"{'target':<6} {'PUT s':>6} {'RSS before':>11} {'peak':>9} {'growth/body':>11} "
              f"{'kept p50':>9} {'p99':>7} {'max':>7} {'new p50':>8} {'p99':>7} {'max':>7}")
        summary = {}
        for kind, rows in results.items():
            for took, base, peak, kept, fresh in rows:
                print(f"{kind:<6} {took:6.2f} {base:9.0f}Mi {peak:7.0f}Mi "
                      f"{(peak - base) * MIB / size:11.2f} {percentile(kept, 50):9.1f} "
                      f"{percentile(kept, 99):7.1f} {max(kept, default=0):7.1f} "
                      f"{percentile(fresh, 50):8.1f} {percentile(fresh, 99):7.1f} "
                      f"{max(fresh, default=0):7.1f}")
            allk = [v for row in rows for v in row[3]]
            allf = [v for row in rows for v in row[4]]
            summary[kind] = (statistics.median(r[0] for r in rows), max(r[2] - r[1] for r in rows),
                             percentile(allk, 99), percentile(allf, 99))
        h, f = summary["held"], summary["free"]
        print(f"held/free: PUT time {h[0] / f[0]:.2f}x, RSS growth {h[1] / f[1]:.2f}x; "
              f"held growth at most {h[1] * MIB / size:.2f}x the body; GET /api/kernels p99 "
              f"during the held PUT {h[2]:.1f} ms kept-alive, {h[3]:.1f} ms new connections "
              f"(free: {f[2]:.1f} / {f[3]:.1f} ms; goal < 50)")
    finally:
        for ws in sockets:
            ws.close()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
