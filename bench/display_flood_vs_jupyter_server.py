#!/usr/bin/python3
"""A flood of large displays to many fast WebSocket clients of one kernel, through the gateway and
through Debian's jupyter-server, side by side in one run, both in front of the same Luau kernel
(`tolvar native-kernel`: the gateway's own "luau" kernel, and for jupyter-server a kernel spec of
a temporary JUPYTER_PATH whose command is the same executable). Run after a Release build
(`make build`):

    bench/display_flood_vs_jupyter_server.py [--tolvar PATH] [--clients 20] [--displays 2000]
        [--size 1000000] [--rounds 2] [--deadline 300] [--rss-cap MIB] [--no-peer]

`--clients` WebSocket clients attach to the kernel's channels; once all are ready, the first
runs a cell that displays `--displays` values of `--size` bytes each:

    for i = 1, N do display({["text/plain"] = string.rep("x", SIZE)}) end

Each client is a process of its own that reads its socket as fast as it can in a tight loop,
parsing only frame headers (a frame of more than 64 KiB is counted, and skipped, by its header; a
smaller one is read whole, for the idle status that ends the cell, the close frame that ends the
connection, or a ping to answer). Each flood starts a fresh server and kernel, so that its peak
resident size is its own.

For each flood: the server process's peak resident size (VmHWM from /proc, the kernel process
not counted), the time from the execute request until every client had its idle status or its
connection ended, the megabytes and displays each client got, and how many clients got every
display, were cut off (close 1008 "outgoing queue overflowed"), ended otherwise, or were still
reading at the deadline. A flood with a client still reading after `--deadline` seconds is
"incomplete" (no time, no ratio), and the run goes on. A server whose resident size passes
`--rss-cap` MiB (6144) is killed, to spare the machine, and its flood is incomplete too.

Rounds take turns, the server that goes first alternating from round to round. The summary
gives the medians over the rounds and the ratio of the gateway's figure to jupyter-server's.
jupyter-server runs with its iopub rate limit off and a token."""
import argparse
import multiprocessing as mp
import os
import queue
import re
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sides import (  # noqa: E402
    DEFAULT_TOLVAR, INCOMPLETE, STALLED, Client, JupyterServer, Tolvar, cell, in_turn, median,
    ratio, status_kib)

# Frames up to this size are read whole; larger ones are only counted.
SMALL = 64 << 10
IDLE = re.compile(rb'"execution_state": ?"idle"')
DISPLAY = re.compile(rb'"msg_type": ?"display_data"')
SAMPLE = 0.02  # seconds between resident size samples
CUT_OFF = 1008


class Frames:
    """What one connection receives, taken apart by frame headers alone: the payload of a large
    data frame is skipped without being looked at. Server frames are neither masked nor
    fragmented."""

    def __init__(self, msg_id, size):
        self.msg_id = msg_id.encode()
        self.size = size
        self.total = 0  # bytes received
        self.displays = 0
        self.idle = False
        self.close = None  # (code, reason)
        self.pings = []
        self.skip = 0  # bytes of a large payload still to come
        self.reset()

    def reset(self):
        self.head = bytearray()
        self.need = 2  # bytes `head` must hold for the next step
        self.stage = 0  # 0: the first two bytes; 1: the extended length; 2: a small payload
        self.hlen = 2

    def feed(self, view):
        n = len(view)
        self.total += n
        pos = 0
        while pos < n:
            if self.skip:
                k = min(self.skip, n - pos)
                self.skip -= k
                pos += k
                continue
            k = min(self.need - len(self.head), n - pos)
            self.head += view[pos:pos + k]
            pos += k
            if len(self.head) == self.need:
                self.step()

    def step(self):
        h = self.head
        if self.stage == 0:
            l7 = h[1] & 0x7F
            self.hlen = 2 if l7 < 126 else 4 if l7 == 126 else 10
            if self.hlen > 2:
                self.need, self.stage = self.hlen, 1
                return
        if self.stage <= 1:
            l7 = h[1] & 0x7F
            length = l7 if l7 < 126 else int.from_bytes(h[2:self.hlen], "big")
            if h[0] & 0x0F < 0x8 and length > SMALL:
                self.displays += length >= self.size
                self.skip = length
                self.reset()
                return
            self.need, self.stage = self.hlen + length, 2
            if length:
                return
        self.small(h[0] & 0x0F, bytes(h[self.hlen:]))
        self.reset()

    def small(self, op, payload):
        if op == 0x8:
            code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
            self.close = (code, payload[2:].decode(errors="replace"))
        elif op == 0x9:
            self.pings.append(payload)
        elif op < 0x8:
            if DISPLAY.search(payload):
                self.displays += 1
            elif IDLE.search(payload) and self.msg_id in payload:
                self.idle = True


def pong(payload):
    """A client's pong: masked, with a zero key, so the payload goes as it is."""
    return bytes([0x8A, 0x80 | len(payload), 0, 0, 0, 0]) + payload


class Endpoint:
    """What Client needs of a server, in a reader process."""

    def __init__(self, url, headers):
        self.url, self.headers = url, headers


def reader(index, url, headers, kid, msg_id, code, size, ready, go, finish, deadline, results):
    """One client: connects, says it is ready, waits for `go` (the first client then sends the
    cell), reads until its idle status, the end of its connection or the deadline (a shared
    value, set before `go`), reports, and keeps the connection until `finish`."""
    report = {"index": index, "total": 0, "displays": 0, "idle": False, "close": None,
              "eof": False, "ended": None, "error": None}
    sock = None
    try:
        client = Client(Endpoint(url, headers), kid, timeout=60)
        client.ready()
        client.drain()
        sock = client.ws.sock
        sock.settimeout(0.5)
        frames = Frames(msg_id, size)
        buf = bytearray(4 << 20)
        view = memoryview(buf)
        ready.put(index)
        go.wait()
        until = deadline.value
        if index == 0 and until:
            client.execute(code, msg_id=msg_id)
        while time.monotonic() < until:
            try:
                n = sock.recv_into(buf)
            except socket.timeout:
                continue
            except OSError:
                n = 0
            if not n:
                report["eof"] = True
                break
            frames.feed(view[:n])
            for p in frames.pings:
                sock.sendall(pong(p))
            frames.pings.clear()
            if frames.idle or frames.close:
                break
        report.update(total=frames.total, displays=frames.displays, idle=frames.idle,
                      close=frames.close)
        if frames.idle or frames.close or report["eof"]:
            report["ended"] = time.monotonic()
    except Exception as e:  # noqa: BLE001 - reported with the figures
        report["error"] = repr(e)
        ready.put(index)
    results.put(report)
    finish.wait()
    if sock:
        sock.close()


class Sampler(threading.Thread):
    """Samples the server's resident size; kills the server when it passes `cap_kib`."""

    def __init__(self, proc, cap_kib):
        super().__init__(daemon=True)
        self.proc, self.cap_kib = proc, cap_kib
        self.peak = 0
        self.capped = False
        self.halt = threading.Event()

    def run(self):
        while not self.halt.wait(SAMPLE):
            rss = status_kib(self.proc.pid, "VmRSS")
            if rss is None:
                return
            self.peak = max(self.peak, rss)
            if rss > self.cap_kib and not self.capped:
                self.capped = time.monotonic()  # when
                self.proc.kill()


def flood(name, make, args, tmp):
    """One flood on a fresh server: a dict of its figures."""
    folder = tempfile.mkdtemp(prefix=f"{name}-", dir=tmp)
    server = make(folder)
    procs = []
    sampler = None
    try:
        body = {"name": "luau"} if name == "tolvar" else None
        kid, _ = server.create_kernel(body)
        msg_id = uuid.uuid4().hex
        code = (f'for i = 1, {args.displays} do '
                f'display({{["text/plain"] = string.rep("x", {args.size})}}) end')
        ctx = mp.get_context("fork")
        ready, results, go, finish = ctx.Queue(), ctx.Queue(), ctx.Event(), ctx.Event()
        # The deadline counts from `go`; connecting has a minute, and a second per client.
        setup = time.monotonic() + 60 + args.clients
        deadline = ctx.Value("d", 0.0)
        procs = [ctx.Process(target=reader, args=(
            i, server.url, server.headers, kid, msg_id, code, args.size, ready, go, finish,
            deadline, results)) for i in range(args.clients)]
        for p in procs:
            p.start()
        for _ in procs:
            ready.get(timeout=max(1.0, setup - time.monotonic()))
        sampler = Sampler(server.proc, args.rss_cap * 1024)
        sampler.start()
        start = time.monotonic()
        deadline.value = start + args.deadline
        go.set()
        reports = []
        while len(reports) < len(procs):
            try:
                reports.append(results.get(timeout=max(1.0, start + args.deadline + 30 -
                                                       time.monotonic())))
            except queue.Empty:
                break
        peak = status_kib(server.proc.pid, "VmHWM")
        finish.set()
        f = summarize(reports, args, start, peak or sampler.peak, sampler.capped)
        f["elapsed"] = (sampler.capped or time.monotonic()) - start
        return f
    finally:
        if sampler:
            sampler.halt.set()
        if procs:  # readers still waiting for `go` see no time left, and end
            go.set()
            finish.set()
        for p in procs:
            p.join(timeout=40)
            if p.is_alive():
                p.kill()
                p.join()
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


def summarize(reports, args, start, peak_kib, capped):
    by = {r["index"]: r for r in reports}
    rows = [by.get(i) for i in range(args.clients)]
    missing = sum(r is None for r in rows)
    rows = [r for r in rows if r is not None]
    complete = sum(r["idle"] and r["displays"] == args.displays for r in rows)
    cut = [r for r in rows if r["close"] and r["close"][0] == CUT_OFF]
    reading = [r for r in rows if r["ended"] is None]  # still reading at the deadline
    other = [r for r in rows if r["ended"] is not None and not r["idle"] and r not in cut]
    errors = [f"client {r['index']} failed: {r['error']}" for r in rows if r["error"]]
    done = not reading and not missing and not capped and not errors
    return {
        "peak_mib": peak_kib / 1024,
        "time": max(r["ended"] for r in rows) - start if done and rows else None,
        "mb": [r["total"] / 1e6 for r in rows],
        "displays": [r["displays"] for r in rows],
        "complete": complete,
        "cut": len(cut),
        "cut_reasons": sorted({r["close"][1] for r in cut}),
        "other": len(other),
        "other_codes": sorted({str(r["close"][0]) if r["close"] else "no close frame"
                               for r in other}),
        "reading": len(reading) + missing,
        "capped": bool(capped),
        "errors": errors,
    }


def failed(error, args):
    """The figures of a flood that could not begin (its server or kernel did not start, or its
    clients could not connect)."""
    return {"peak_mib": None, "time": None, "mb": [], "displays": [], "complete": 0, "cut": 0,
            "cut_reasons": [], "other": 0, "other_codes": [], "reading": args.clients,
            "capped": False, "errors": [f"the flood could not begin: {error!r}"]}


def show(name, n, f, args):
    state = "" if f["time"] is not None else f" ({INCOMPLETE})"
    took = (f"{f['time']:.2f} s until every client had its idle or its end"
            if f["time"] is not None else "not every client had its idle or its end")
    peak = f"{f['peak_mib']:.0f} MiB" if f["peak_mib"] is not None else "-"
    print(f"round {n + 1}, {name}{state}: peak RSS {peak}; {took}; {f['complete']} of "
          f"{args.clients} clients got all {args.displays} displays; cut off {f['cut']}"
          + (f" ({', '.join(repr(r) for r in f['cut_reasons'])})" if f["cut"] else "")
          + f"; ended otherwise {f['other']}"
          + (f" ({', '.join(f['other_codes'])})" if f["other"] else "")
          + f"; still reading at the deadline {f['reading']}"
          + (f"; killed at the RSS cap after {f['elapsed']:.1f} s" if f["capped"] else
             f"; gave up after {f['elapsed']:.1f} s" if f["time"] is None and "elapsed" in f
             else ""), flush=True)
    mb = " ".join(f"{m:.0f}" if m >= 10 else f"{m:.2f}" for m in f["mb"])
    print(f"  MB each client got: {mb}")
    print(f"  displays each client got: {' '.join(str(d) for d in f['displays'])}")
    for e in f["errors"][:3]:
        print(f"  {e}")


def report(sides, results, args):
    names = [name for name, _ in sides]
    peer = len(names) > 1
    whole = all(r["time"] is not None for n in names for r in results[n])
    print(f"\n{args.clients} clients, {args.displays} displays of {args.size} bytes, "
          f"{args.rounds} rounds (medians; {INCOMPLETE}: a client was still reading after "
          f"{args.deadline:.0f} s, or the server passed the RSS cap; no ratio then)")
    head = "".join(f"{n:>16}" for n in names)
    vs = f"{f'{names[0]}/{names[1]}':>28}" if peer else ""
    print(f"  {'':42}{head}{vs}")

    def row(label, fn, fmt, capped=False):
        values = [fn(results[n]) for n in names]
        cells = "".join(f"{'> ' + str(args.rss_cap):>16}"
                        if capped and any(r["capped"] for r in results[n]) else cell(v, fmt)
                        for n, v in zip(names, values))
        tail = (ratio(values[0], values[1], ".2f", 28) if whole else f"{'-':>28}") if peer else ""
        print(f"  {label:42}{cells}{tail}")

    row("peak RSS of the server, MiB", lambda runs: median(r["peak_mib"] for r in runs), ".0f",
        capped=True)
    row("time, s", lambda runs: median(r["time"] for r in runs), ".2f")
    row("MB per client, least",
        lambda runs: min(min(r["mb"], default=0) for r in runs), ".1f")
    row("MB per client, median",
        lambda runs: median(statistics.median(r["mb"]) if r["mb"] else 0 for r in runs), ".1f")
    row("displays per client, least",
        lambda runs: min(min(r["displays"], default=0) for r in runs), ".0f")

    def per_round(key):
        return lambda runs: "/".join(str(r[key]) for r in runs)

    for label, key in (("clients with every display", "complete"),
                       ("clients cut off (1008)", "cut"), ("clients ended otherwise", "other"),
                       ("clients reading at the deadline", "reading")):
        values = [per_round(key)(results[n]) for n in names]
        print(f"  {label + ', per round':42}{''.join(f'{v:>16}' for v in values)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--displays", type=int, default=2000)
    ap.add_argument("--size", type=int, default=1_000_000, help="bytes of each displayed value")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--deadline", type=float, default=300,
                    help="seconds a flood may take before it is incomplete")
    ap.add_argument("--rss-cap", type=int, default=6144,
                    help="MiB of resident size at which a server is killed")
    ap.add_argument("--no-peer", action="store_true", help="skip jupyter-server")
    args = ap.parse_args()
    tolvar = os.path.abspath(args.tolvar)
    if not os.access(tolvar, os.X_OK):
        sys.exit(f"no gateway at {tolvar}: run `make build` first")

    native = [tolvar, "native-kernel", "-f", "{connection_file}"]
    sides = [("tolvar", lambda d: Tolvar(tolvar, d))]
    if not args.no_peer:
        sides.append(("jupyter-server", lambda d: JupyterServer(d, native, "luau")))
    results = {name: [] for name, _ in sides}
    tmp = tempfile.mkdtemp(prefix="display-flood-")
    try:
        for n in range(args.rounds):
            for name, make in in_turn(sides, n):
                try:
                    f = flood(name, make, args, tmp)
                except (*STALLED, queue.Empty, RuntimeError) as e:
                    f = failed(e, args)
                results[name].append(f)
                show(name, n, f, args)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    report(sides, results, args)


if __name__ == "__main__":
    main()
