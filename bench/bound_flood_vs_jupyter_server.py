#!/usr/bin/python3
"""A flood of flushed lines from one cell, with 20 WebSocket clients attached, through the gateway
with the kernel bound to a notebook (its outputs captured into the cell), through the gateway
without a notebook, and through Debian's jupyter-server, side by side in one run, each in front of
Debian's ipykernel. Run after a Release build (`make build`):

    bench/bound_flood_vs_jupyter_server.py [--tolvar PATH] [--lines N] [--clients N] [--runs N]
                                           [--deadline S]

For each flood: the lines each client received (the least of all clients), whether every client
got the idle status, the lines in the saved cell (bound only), the server process's CPU seconds
during the flood, and the execute round trip of a second kernel of the same server, p50 during
the flood against p50 while nothing runs. Runs of the three take turns, the one that goes first
changing every run, so that drift of a loaded machine touches all alike. A flood whose clients do
not all have their idle status within --deadline seconds (600) is "incomplete", and the run goes
on. Goals: every line everywhere, the bound flood's CPU within 1.5 times the unbound one's, the
second kernel's p50 within twice its idle p50."""
import argparse
import json
import os
import statistics
import sys
import tempfile
import threading
import time

import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from raw_ws import BIG_RECEIVE_BUFFER, RawReader, frames_of, read_all  # noqa: E402
from sides import (  # noqa: E402
    DEFAULT_TOLVAR, INCOMPLETE, IPYKERNEL, TIMEOUT, Client, JupyterServer, Tolvar, attempt,
    cell, cpu_seconds, in_turn, median, notebook_of_one_cell, ratio)

CELL = "c1"


def notebook_text(path):
    try:
        with open(path) as f:
            nb = json.load(f)
    except (OSError, ValueError):
        return None
    cell = next(c for c in nb["cells"] if c.get("id") == CELL)
    texts = [o.get("text", "") for o in cell.get("outputs", [])]
    return "".join(t if isinstance(t, str) else "".join(t) for t in texts)


class Flood:
    """One way of flooding: a server, its flooding kernel (bound to a notebook or not) and a
    second kernel for round trips."""

    def __init__(self, name, server, root=None):
        self.name = name
        self.server = server
        self.nb = None
        body = {"argv": IPYKERNEL}
        if root is not None:
            self.nb = os.path.join(root, f"{name}.ipynb")
            notebook_of_one_cell(self.nb, CELL)
            body["path"] = f"{name}.ipynb"
            r = requests.post(server.url + "/api/kernels", json=body, timeout=TIMEOUT)
            r.raise_for_status()
            self.kid = r.json()["id"]
        else:
            self.kid, _ = server.create_kernel()
        self.other_kid, _ = server.create_kernel()
        self.other = Client(server, self.other_kid)
        self.other.ready()
        self.runs = []

    def round_trips(self, n):
        return [self.other.round_trip() for _ in range(n)]

    def run(self, lines, clients, deadline):
        """One flood; its figures go to self.runs, "incomplete" where the deadline passed before
        every client had its idle."""
        idle = self.round_trips(30)
        # Receive buffers that hold the whole flood, on both servers: what is measured is the
        # server, not how fast these Python clients read.
        conns = []
        during, stop = [], threading.Event()
        prober = None
        try:
            for _ in range(clients):
                conns.append(Client(self.server, self.kid, sockopt=BIG_RECEIVE_BUFFER))
            for c in conns:
                c.ready()
            for c in conns:
                c.drain()
            readers = [RawReader(c.ws.sock, keep=True) for c in conns]

            def probe():
                try:
                    while not stop.is_set():
                        during.append(self.other.round_trip())
                except Exception as e:  # noqa: BLE001 - reported with the figures
                    print(f"{self.name}: second kernel's round trip failed: {e!r}", flush=True)
            cpu0 = cpu_seconds(self.server.proc.pid)
            start = time.perf_counter()
            msg_id = conns[0].execute(f"for i in range({lines}):\n    print(i, flush=True)",
                                      metadata={"cellId": CELL})
            prober = threading.Thread(target=probe)
            prober.start()
            for r in readers:
                r.msg_id = msg_id.encode()
            try:
                read_all(readers, deadline)
                elapsed = time.perf_counter() - start
            except TimeoutError:
                elapsed = None
                print(f"{self.name}: {INCOMPLETE}: not every client had its idle after "
                      f"{deadline:.0f} s", flush=True)
        finally:
            stop.set()
            if prober:
                prober.join()
            for c in conns:
                try:
                    c.ws.sock.settimeout(5)
                    c.close()
                except OSError:
                    pass  # a client the server cut off
        got = []
        for r in readers:
            text = "".join(m["content"]["text"]
                           for m in map(json.loads, frames_of(b"".join(r.kept), partial=True))
                           if m["parent_header"].get("msg_id") == msg_id and
                           m["header"]["msg_type"] == "stream")
            got.append(text.count("\n"))
        saved = None
        if self.nb:
            expected = "".join(f"{i}\n" for i in range(lines))
            until = time.monotonic() + TIMEOUT
            while time.monotonic() < until:
                text = notebook_text(self.nb)
                if text == expected:
                    break
                time.sleep(0.2)
            saved = (text or "").count("\n")
        cpu = cpu_seconds(self.server.proc.pid) - cpu0
        self.runs.append({"min_lines": min(got), "idle": all(r.done for r in readers),
                          "saved": saved, "cpu": None if elapsed is None else cpu,
                          "elapsed": elapsed, "idle_p50": statistics.median(idle),
                          "flood_p50": statistics.median(during) if during else float("nan")})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--lines", type=int, default=40000)
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--deadline", type=float, default=TIMEOUT * 5,
                    help="seconds a flood may take before it is incomplete")
    ap.add_argument("--no-peer", action="store_true", help="skip jupyter-server")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        tolvar = Tolvar(os.path.abspath(args.tolvar), os.path.join(tmp, "tolvar"))
        servers = [tolvar]
        floods = [Flood("bound", tolvar, os.path.join(tmp, "tolvar", "root")),
                  Flood("unbound", tolvar)]
        if not args.no_peer:
            peer = JupyterServer(os.path.join(tmp, "jupyter"))
            servers.append(peer)
            floods.append(Flood("jupyter-server", peer))
        try:
            for i in range(args.runs):
                for flood in in_turn(floods, i):
                    before = len(flood.runs)
                    attempt(f"run {i + 1} {flood.name}", flood.run, args.lines, args.clients,
                            args.deadline)
                    if len(flood.runs) == before:  # it stalled before its readers began
                        flood.runs.append({"min_lines": 0, "idle": False, "saved": 0,
                                           "cpu": None, "elapsed": None,
                                           "idle_p50": None, "flood_p50": None})
                    print(f"run {i + 1} {flood.name}: {flood.runs[-1]}", flush=True)
        finally:
            for s in servers:
                s.stop()

    def med(flood, key):
        return median(r[key] for r in flood.runs)

    def ms(v):
        return None if v is None else v * 1000

    def div(a, b):
        return None if a is None or b is None else a / b

    print(f"\n{args.lines} flushed lines, {args.clients} clients, {args.runs} runs (medians; "
          f"{INCOMPLETE}: a run did not finish within {args.deadline:.0f} s)")
    print(f"{'':16}{'lines/client':>13}{'idle':>6}{'saved':>7}{'cpu s':>11}{'wall s':>11}"
          f"{'2nd p50 idle ms':>16}{'2nd p50 flood ms':>17}{'ratio':>11}")
    for f in floods:
        saved = "-" if f.nb is None else str(min(r["saved"] for r in f.runs))
        print(f"{f.name:16}{min(r['min_lines'] for r in f.runs):>13}"
              f"{'yes' if all(r['idle'] for r in f.runs) else 'NO':>6}{saved:>7}"
              f"{cell(med(f, 'cpu'), '.2f', 11)}{cell(med(f, 'elapsed'), '.2f', 11)}"
              f"{cell(ms(med(f, 'idle_p50')), '.1f')}{cell(ms(med(f, 'flood_p50')), '.1f', 17)}"
              f"{cell(div(med(f, 'flood_p50'), med(f, 'idle_p50')), '.2f', 11)}")
    bound, unbound = floods[0], floods[1]
    print(f"CPU bound / unbound: {ratio(med(bound, 'cpu'), med(unbound, 'cpu'), '.2f', 0)} "
          "(goal <= 1.5)")
    if len(floods) > 2:
        print(f"CPU bound / jupyter-server: "
              f"{ratio(med(bound, 'cpu'), med(floods[2], 'cpu'), '.2f', 0)}")
    every = all(r["min_lines"] == args.lines and r["idle"] for f in floods for r in f.runs) and \
        all(r["saved"] == args.lines for r in bound.runs)
    print(f"every line everywhere: {'yes' if every else 'NO'}")


if __name__ == "__main__":
    main()
