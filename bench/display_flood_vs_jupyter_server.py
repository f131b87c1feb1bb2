#!/usr/bin/python3
"""Floods of large displays from one Luau kernel to WebSocket clients, through the gateway and
through Debian's jupyter-server, side by side in one run, both in front of the same Luau kernel
(`tolvar native-kernel`: the gateway's own "luau" kernel, and for jupyter-server a kernel spec of
a temporary JUPYTER_PATH whose command is the same executable). Run after a Release build
(`make build`):

    bench/display_flood_vs_jupyter_server.py [--tolvar PATH] [--bound no|yes|both] [--clients 20]
        [--displays 2000] [--sizes 1000000] [--rounds 2] [--deadline 300] [--rss-cap MIB]
        [--no-peer]
    bench/display_flood_vs_jupyter_server.py --sole [--sizes 10000,100000,1000000] [...]

The cell displays `--displays` values of SIZE bytes each, for each of `--sizes`:

    for i = 1, N do display({["text/plain"] = string.rep("x", SIZE)}) end

Many clients (the default): `--clients` WebSocket clients attach to the kernel's channels; once
all are ready, the first runs the cell. Each client is a process of its own that reads its socket
as fast as it can in a tight loop, parsing only frame headers (a frame of more than 64 KiB is
counted, and skipped, by its header; a smaller one is read whole, for the idle status that ends
the cell, the close frame that ends the connection, or a ping to answer). `--bound` runs the
flood with the kernel unbound, bound to a notebook (created with the notebook's "path", the cell
run with "cellId" in its metadata), or both (the default); jupyter-server gets the same requests.
A bound flood on the gateway also counts the displays in the saved notebook.

One client (`--sole`): the only client of the kernel is written the plain way, with the
`websocket-client` library and its default options: it connects, sends the cell, and reads
`ws.recv_data()` in a loop until the cell's idle status or the close frame, counting the frames
that are displays. It runs in a process of its own, killed at the deadline.

Each flood starts a fresh server and kernel, so that its peak resident size is its own. For each:
the server process's peak resident size (VmHWM from /proc, the kernel process not counted), the
time from the execute request until every client had its idle status, the bytes and displays
each client got, and the clients that got every display, were cut off (close 1008 "outgoing
queue overflowed", with the displays each had), ended otherwise, or were still reading at the
deadline. A flood is complete only when every client got every display and its idle status: any
other, a client cut off included, is "incomplete" (no time, no ratio), and the run goes on. A
server whose resident size passes `--rss-cap` MiB (6144) is killed, to spare the machine, and its
flood is incomplete too. The deadline is 300 s by default, 1200 s with `--sole` (the library
checks the UTF-8 of every text frame in Python, about a quarter of a second per megabyte).

Rounds take turns, the server that goes first alternating from round to round. The summary
gives, for each kind of flood, the medians over the rounds and the ratio of the gateway's figure
to jupyter-server's. jupyter-server runs with its iopub rate limit off and a token."""
import argparse
import multiprocessing as mp
import os
import queue
import shutil
import socket
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from raw_ws import IDLE, SMALL, Frames, pong  # noqa: E402
from sides import (  # noqa: E402
    DEFAULT_TOLVAR, INCOMPLETE, STALLED, Client, JupyterServer, Tolvar, cell, execute_content,
    in_turn, median, message, notebook_of_one_cell, ratio, status_kib)

SAMPLE = 0.02  # seconds between resident size samples
CUT_OFF = 1008
NOTEBOOK, CELL = "flood.ipynb", "c1"


class Endpoint:
    """What Client needs of a server, in a reader process."""

    def __init__(self, url, headers):
        self.url, self.headers = url, headers


def reader(index, url, headers, kid, msg_id, code, metadata, ready, go, finish, deadline, results):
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
        frames = Frames(msg_id)
        buf = bytearray(4 << 20)
        view = memoryview(buf)
        ready.put(index)
        go.wait()
        until = deadline.value
        if index == 0 and until:
            client.execute(code, msg_id=msg_id, metadata=metadata)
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


def sole_reader(url, code, msg_id, shared):
    """The plain client: websocket-client with its default options, `recv_data()` in a loop.
    What it got goes into `shared` as it comes (the process may be killed at the deadline):
    bytes, displays, the close code (-1 for an end without a close frame), and whether the idle
    came; the times of the request and of the end go to shared.times."""
    import websocket
    counts, times = shared
    ws = websocket.create_connection(url)
    mid = msg_id.encode()
    times[0] = time.monotonic()
    ws.send(message(uuid.uuid4().hex, "execute_request", execute_content(code), msg_id=msg_id))
    try:
        while True:
            opcode, data = ws.recv_data()
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                counts[2] = int.from_bytes(data[:2], "big") if len(data) >= 2 else 1005
                break
            counts[0] += len(data)
            if b'"display_data"' in data:
                counts[1] += 1
            elif len(data) < SMALL and IDLE.search(data) and mid in data:
                counts[3] = 1
                break
    except websocket.WebSocketConnectionClosedException:
        counts[2] = -1
    times[1] = time.monotonic()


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


def cell_code(args, size):
    return (f'for i = 1, {args.displays} do '
            f'display({{["text/plain"] = string.rep("x", {size})}}) end')


def start_kernel(server, name, folder, bound):
    """A Luau kernel on `server`, bound to a notebook of one cell when `bound`: its id, and the
    metadata its cell is run with."""
    body = {"name": "luau"} if name == "tolvar" else {}
    if not bound:
        return server.create_kernel(body)[0], None
    notebook_of_one_cell(os.path.join(folder, "root", NOTEBOOK), CELL)
    return server.create_kernel({**body, "path": NOTEBOOK})[0], {"cellId": CELL}


def saved_displays(path, want, wait=120):
    """The displays in the notebook on disk, once it holds `want` of them or `wait` seconds have
    passed: counted in the file's text, since parsing a notebook of gigabytes would take the
    machine's memory."""
    until = time.monotonic() + wait
    while True:
        n, tail = 0, b""
        try:
            with open(path, "rb") as f:
                while chunk := f.read(16 << 20):
                    n += (tail + chunk).count(b'"display_data"')
                    tail = chunk[-16:]  # too short to hold a whole one: none counted twice
        except OSError:
            pass
        if n >= want or time.monotonic() > until:
            return n
        time.sleep(0.5)


def flood(name, make, args, tmp, kind, size):
    """One flood on a fresh server: a dict of its figures."""
    folder = tempfile.mkdtemp(prefix=f"{name}-", dir=tmp)
    log = open(os.path.join(folder, "stderr.log"), "w+")
    procs = []
    sampler = None
    server = None
    try:
        server = make(folder, log)
        kid, metadata = start_kernel(server, name, folder, kind == "bound")
        msg_id = uuid.uuid4().hex
        ctx = mp.get_context("fork")
        if kind == "sole":
            return sole(server, kid, msg_id, cell_code(args, size), args, ctx, log)
        ready, results, go, finish = ctx.Queue(), ctx.Queue(), ctx.Event(), ctx.Event()
        # The deadline counts from `go`; connecting has a minute, and a second per client.
        setup = time.monotonic() + 60 + args.clients
        deadline = ctx.Value("d", 0.0)
        procs = [ctx.Process(target=reader, args=(
            i, server.url, server.headers, kid, msg_id, cell_code(args, size), metadata, ready, go,
            finish, deadline, results)) for i in range(args.clients)]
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
        finish.set()
        saved = None
        if kind == "bound" and name == "tolvar":
            saved = saved_displays(os.path.join(folder, "root", NOTEBOOK), args.displays)
        # After the save: writing the captured outputs is part of the flood's cost.
        peak = status_kib(server.proc.pid, "VmHWM")
        f = summarize(reports, args, start, peak or sampler.peak, sampler.capped)
        f["elapsed"] = (sampler.capped or time.monotonic()) - start
        f["saved"] = saved
        f["log"] = said(log)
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
        if server:
            server.stop()
        log.close()
        shutil.rmtree(folder, ignore_errors=True)


def said(log):
    """What the server wrote on standard error, as its number of lines and the first: the
    gateway writes a line for every output it could not save, too many to print."""
    log.seek(0)
    lines = log.read().splitlines()
    return len(lines), lines[0] if lines else ""


def sole(server, kid, msg_id, code, args, ctx, log):
    """The flood to one plain client, the kernel's only one once a first connection has seen it
    ready (a kernel jupyter-server has just started may not be)."""
    first = Client(server, kid)
    first.ready()
    first.close()
    url = server.url.replace("http://", "ws://") + f"/api/kernels/{kid}/channels"
    if server.headers:
        url += "?token=" + server.headers["Authorization"].split()[1]
    counts, times = ctx.Array("q", 4, lock=False), ctx.Array("d", 2, lock=False)
    sampler = Sampler(server.proc, args.rss_cap * 1024)
    sampler.start()
    proc = ctx.Process(target=sole_reader, args=(url, code, msg_id, (counts, times)))
    start = time.monotonic()
    proc.start()
    try:
        proc.join(timeout=args.deadline)
        reading = proc.is_alive()
        peak = status_kib(server.proc.pid, "VmHWM")
    finally:
        sampler.halt.set()
        if proc.is_alive():
            proc.kill()
            proc.join()
    total, displays, close, idle = counts
    ended = None if reading else times[1]
    report = {"index": 0, "total": total, "displays": displays, "idle": bool(idle),
              "close": (close, "") if close > 0 else None, "eof": close == -1,
              "ended": ended,
              "error": None if reading or ended else f"the client failed (exit {proc.exitcode})"}
    f = summarize([report], args, times[0] or start, peak or sampler.peak, sampler.capped,
                  clients=1)
    f["elapsed"] = (sampler.capped or time.monotonic()) - start
    f["log"] = said(log)
    return f


def summarize(reports, args, start, peak_kib, capped, clients=None):
    clients = clients or args.clients
    by = {r["index"]: r for r in reports}
    rows = [by.get(i) for i in range(clients)]
    missing = sum(r is None for r in rows)
    rows = [r for r in rows if r is not None]
    complete = [r for r in rows if r["idle"] and r["displays"] == args.displays]
    cut = [r for r in rows if r["close"] and r["close"][0] == CUT_OFF]
    reading = [r for r in rows if r["ended"] is None]  # still reading at the deadline
    other = [r for r in rows if r["ended"] is not None and r not in complete and r not in cut]
    errors = [f"client {r['index']} failed: {r['error']}" for r in rows if r["error"]]
    # Timed only when every client got every display: a client cut off, or short of some
    # display, leaves the flood incomplete.
    done = len(complete) == clients and not capped and not errors
    return {
        "peak_mib": peak_kib / 1024,
        "time": max(r["ended"] for r in rows) - start if done else None,
        "mb": [r["total"] / 1e6 for r in rows],
        "displays": [r["displays"] for r in rows],
        "clients": clients,
        "complete": len(complete),
        "cut": [r["displays"] for r in cut],
        "cut_reasons": sorted({r["close"][1] for r in cut if r["close"][1]}),
        "other": [(str(r["close"][0]) if r["close"] else
                   "idle" if r["idle"] else "no close frame", r["displays"]) for r in other],
        "reading": len(reading) + missing,
        "capped": bool(capped),
        "errors": errors,
    }


def failed(error, clients):
    """The figures of a flood that could not begin (its server or kernel did not start, or its
    clients could not connect)."""
    return {"peak_mib": None, "time": None, "mb": [], "displays": [], "clients": clients,
            "complete": 0, "cut": [], "cut_reasons": [], "other": [], "reading": clients,
            "capped": False, "errors": [f"the flood could not begin: {error!r}"]}


def show(name, n, what, f, args):
    state = "" if f["time"] is not None else f" ({INCOMPLETE})"
    took = (f"{f['time']:.2f} s until every client had its idle"
            if f["time"] is not None else "not every client got every display and its idle")
    peak = f"{f['peak_mib']:.0f} MiB" if f["peak_mib"] is not None else "-"
    print(f"round {n + 1}, {what}, {name}{state}: peak RSS {peak}; {took}; {f['complete']} of "
          f"{f['clients']} clients got all {args.displays} displays; cut off {len(f['cut'])}"
          + (f" (1008 after {', '.join(map(str, f['cut']))} displays"
             + "".join(f", {r!r}" for r in f["cut_reasons"]) + ")" if f["cut"] else "")
          + f"; ended otherwise {len(f['other'])}"
          + (" (" + ", ".join(ended_otherwise(f["other"])) + ")" if f["other"] else "")
          + f"; still reading at the deadline {f['reading']}"
          + (f"; killed at the RSS cap after {f['elapsed']:.1f} s" if f["capped"] else
             f"; gave up after {f['elapsed']:.1f} s" if f["time"] is None and "elapsed" in f
             else ""), flush=True)
    lines, first = f.get("log", (0, ""))
    if lines:
        print(f"  the server's standard error: {lines} lines, the first: {first[:200]}")
    if f.get("saved") is not None:
        print(f"  displays in the saved notebook: {f['saved']}")
    mb = " ".join(f"{m:.0f}" if m >= 10 else f"{m:.2f}" for m in f["mb"])
    print(f"  MB each client got: {mb}")
    print(f"  displays each client got: {' '.join(str(d) for d in f['displays'])}")
    for e in f["errors"][:3]:
        print(f"  {e}")


def ended_otherwise(other):
    """Clients that ended without every display, by how they ended: their number and the range of
    the displays they had."""
    by = {}
    for how, displays in other:
        by.setdefault(how, []).append(displays)
    return [f"{how}: {len(d)} after {min(d)}" + (f"-{max(d)}" if max(d) > min(d) else "") +
            " displays" for how, d in sorted(by.items())]


def report(names, what, runs, args):
    """The summary of one kind of flood: runs[name] holds its figures per round."""
    peer = len(names) > 1
    whole = all(r["time"] is not None for n in names for r in runs[n])
    print(f"\n{what}: {args.displays} displays, {args.rounds} rounds (medians; {INCOMPLETE}: "
          f"not every client got every display and its idle within {args.deadline:.0f} s, or "
          f"the server passed the RSS cap; no ratio then)")
    head = "".join(f"{n:>16}" for n in names)
    vs = f"{f'{names[0]}/{names[1]}':>28}" if peer else ""
    print(f"  {'':42}{head}{vs}")

    def row(label, fn, fmt, capped=False):
        values = [fn(runs[n]) for n in names]
        cells = "".join(f"{'> ' + str(args.rss_cap):>16}"
                        if capped and any(r["capped"] for r in runs[n]) else cell(v, fmt)
                        for n, v in zip(names, values))
        tail = (ratio(values[0], values[1], ".2f", 28) if whole else f"{'-':>28}") if peer else ""
        print(f"  {label:42}{cells}{tail}")

    row("peak RSS of the server, MiB", lambda rs: median(r["peak_mib"] for r in rs), ".0f",
        capped=True)
    row("time, s", lambda rs: median(r["time"] for r in rs), ".2f")
    row("MB per client, least", lambda rs: min(min(r["mb"], default=0) for r in rs), ".1f")
    row("MB per client, most", lambda rs: max(max(r["mb"], default=0) for r in rs), ".1f")
    row("displays per client, least",
        lambda rs: min(min(r["displays"], default=0) for r in rs), ".0f")

    def per_round(fn):
        return lambda rs: "/".join(str(fn(r)) for r in rs)

    for label, fn in (("clients with every display", lambda r: r["complete"]),
                      ("clients cut off (1008)", lambda r: len(r["cut"])),
                      ("clients ended otherwise", lambda r: len(r["other"])),
                      ("clients reading at the deadline", lambda r: r["reading"])):
        values = [per_round(fn)(runs[n]) for n in names]
        print(f"  {label + ', per round':42}{''.join(f'{v:>16}' for v in values)}")
    for n in names:
        saved = [r.get("saved") for r in runs[n] if r.get("saved") is not None]
        if saved:
            print(f"  {n}: displays in the saved notebook, per round: "
                  + "/".join(map(str, saved)))
        cuts = [(i + 1, d) for i, r in enumerate(runs[n]) for d in r["cut"]]
        if cuts:
            print(f"  {n}: cut off after " +
                  ", ".join(f"{d} displays (round {i})" for i, d in cuts))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--sole", action="store_true",
                    help="one plain websocket-client client instead of --clients fast readers")
    ap.add_argument("--bound", choices=("no", "yes", "both"), default="both",
                    help="the kernel bound to a notebook (many clients only)")
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--displays", type=int, default=2000)
    ap.add_argument("--sizes", help="bytes of each displayed value, comma-separated "
                    "(1000000; with --sole, 10000,100000,1000000)")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--deadline", type=float,
                    help="seconds a flood may take before it is incomplete (300; --sole 1200)")
    ap.add_argument("--rss-cap", type=int, default=6144,
                    help="MiB of resident size at which a server is killed")
    ap.add_argument("--no-peer", action="store_true", help="skip jupyter-server")
    args = ap.parse_args()
    sizes = [int(v) for v in (args.sizes or
                              ("10000,100000,1000000" if args.sole else "1000000")).split(",")]
    if args.deadline is None:
        args.deadline = 1200 if args.sole else 300
    tolvar = os.path.abspath(args.tolvar)
    if not os.access(tolvar, os.X_OK):
        sys.exit(f"no gateway at {tolvar}: run `make build` first")

    native = [tolvar, "native-kernel", "-f", "{connection_file}"]
    sides = [("tolvar", lambda d, log: Tolvar(tolvar, d, stderr=log))]
    if not args.no_peer:
        sides.append(("jupyter-server", lambda d, log: JupyterServer(d, native, "luau")))
    kinds = ["sole"] if args.sole else {"no": ["unbound"], "yes": ["bound"],
                                        "both": ["unbound", "bound"]}[args.bound]
    floods = [(kind, size) for kind in kinds for size in sizes]
    clients = 1 if args.sole else args.clients
    results = {f: {name: [] for name, _ in sides} for f in floods}

    def what(kind, size):
        who = "one plain client" if kind == "sole" else f"{args.clients} clients, {kind}"
        return f"{who}, {size:,}-byte displays"

    tmp = tempfile.mkdtemp(prefix="display-flood-")
    try:
        for n in range(args.rounds):
            for kind, size in floods:
                for name, make in in_turn(sides, n):
                    try:
                        f = flood(name, make, args, tmp, kind, size)
                    except (*STALLED, queue.Empty, RuntimeError) as e:
                        f = failed(e, clients)
                    results[kind, size][name].append(f)
                    show(name, n, what(kind, size), f, args)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for kind, size in floods:
        report([name for name, _ in sides], what(kind, size), results[kind, size], args)


if __name__ == "__main__":
    main()
