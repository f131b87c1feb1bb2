#!/usr/bin/python3
"""How long a client waits for its replies while its kernel floods it with displays, through the
gateway and through Debian's jupyter-server, side by side in one run, both in front of the same
kernel: Debian's ipykernel, or with `--kernel luau` the gateway's Luau kernel (for jupyter-server
a kernel spec whose command is the same executable). Run after a Release build (`make build`):

    bench/replies_in_flood_vs_jupyter_server.py [--tolvar PATH] [--kernel ipykernel|luau]
        [--displays 20000] [--size 100000] [--rate 200000] [--limit 240] [--rounds 1] [--no-peer]

Two WebSocket clients attach to one kernel, each reading about `--rate` bytes a second: a small
receive buffer, read a little at a time, with sleeps that keep the average rate, frames taken
apart by their headers. The first client runs a cell that displays `--displays` values of
`--size` bytes,

    for i in range(N): display({'text/plain': s}, raw=True)

and, 5 s after it, sends a kernel_info_request on shell, and 8 s after it an interrupt_request on
control, both under its own session id, so that their replies come to it alone. Each latency runs
from sending the request until that client has read its reply. ipykernel answers shell requests
in turn, so its kernel_info reply comes once the cell has ended: 3 s or more after the request
when the interrupt stops the loop. The kernels make about a thousand displays a second, so that
the loop is still running at 8 s. A bare ZeroMQ subscriber on the kernel's iopub tells, whatever
the gateway relays, whether the interrupt stopped the loop (the cell ended in an error, and how
long after the interrupt its idle came) and how many displays the kernel made.

A run ends once the first client has both replies and the cell has ended in the kernel, or at
`--limit` seconds (240) after the cell was sent: a reply not read by then shows as "> 240 s", and
the ratio as a bound. Each run starts a fresh server and kernel; rounds take turns, the server
that goes first alternating. The table gives medians over the rounds, the server's peak resident
size (it queues what its clients have yet to read) and the ratios of the gateway's latencies to
jupyter-server's. jupyter-server runs with its iopub rate limit off and a token."""
import argparse
import json
import os
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time
import uuid

import zmq

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from raw_ws import Frames  # noqa: E402
from sides import (  # noqa: E402
    DEFAULT_TOLVAR, Client, JupyterServer, Tolvar, status_kib, take_turns)

# A receive buffer of 32 KiB (the kernel doubles it), so that the throttle, not the socket,
# decides how fast a client takes its frames.
SMALL_RECEIVE_BUFFER = [(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 10)]
CHUNK = 16 << 10  # bytes read at a time
KERNEL_INFO_AT, INTERRUPT_AT = 5.0, 8.0  # seconds after the cell was sent
DELIMITER = b"<IDS|MSG>"


def cell_code(kernel, displays, size):
    if kernel == "luau":
        return (f'local s = string.rep("x", {size}) '
                f'for i = 1, {displays} do display({{["text/plain"] = s}}) end')
    return (f"from IPython.display import display\ns = 'x' * {size}\n"
            f"for i in range({displays}):\n    display({{'text/plain': s}}, raw=True)")


class Watcher(threading.Thread):
    """A bare ZeroMQ subscriber on the kernel's iopub, reading everything as it comes (a built-in
    kernel's publisher waits for its slowest subscriber): the cell's displays, whether it ended
    in an error, and when its idle came."""

    def __init__(self, conn):
        super().__init__(daemon=True)
        with open(conn) as f:
            cfg = json.load(f)
        self.ctx = zmq.Context()
        self.sub = self.ctx.socket(zmq.SUB)
        self.sub.setsockopt(zmq.SUBSCRIBE, b"")
        self.sub.connect(f"{cfg['transport']}://{cfg['ip']}:{cfg['iopub_port']}")
        self.msg_id = None  # of the cell, bytes
        self.seen = threading.Event()  # some message came: the subscription holds
        self.halt = threading.Event()
        self.displays = 0
        self.error = False
        self.idle_at = None

    def run(self):
        try:
            while not self.halt.is_set():
                if self.sub.poll(200):
                    self.take(self.sub.recv_multipart(copy=False))
        finally:
            self.ctx.destroy(linger=0)

    def take(self, frames):
        self.seen.set()
        # The delimiter is short; a display's content is not looked at.
        i = next(k for k, f in enumerate(frames) if len(f) == len(DELIMITER) and
                 f.bytes == DELIMITER)
        if self.msg_id is None or self.msg_id not in frames[i + 3].bytes:
            return
        kind = json.loads(frames[i + 2].bytes)["msg_type"]
        if kind == "display_data":
            self.displays += 1
        elif kind == "error":
            self.error = True
        elif kind == "status" and b'"idle"' in frames[i + 5].bytes:
            self.idle_at = time.monotonic()


class Reader(threading.Thread):
    """A client reading about `rate` bytes a second until `until` (monotonic) or `halt`: its
    frames, and when the cell's idle reached it."""

    def __init__(self, client, msg_id, rate, until):
        super().__init__(daemon=True)
        self.client, self.rate, self.until = client, rate, until
        self.frames = Frames(msg_id)
        self.halt = threading.Event()
        self.idle_at = None
        self.ended = None  # when the server ended the connection

    def run(self):
        sock = self.client.ws.sock
        sock.settimeout(0.5)
        buf = bytearray(CHUNK)
        view = memoryview(buf)
        start = time.monotonic()
        while not self.halt.is_set() and time.monotonic() < self.until:
            try:
                n = sock.recv_into(buf)
            except socket.timeout:
                continue
            except OSError:
                n = 0
            if not n:
                self.ended = time.monotonic()
                return
            self.frames.feed(view[:n])
            for p in self.frames.pings:
                self.client.ws.pong(p)  # under the library's lock, as the requests go
            self.frames.pings.clear()
            if self.frames.idle and self.idle_at is None:
                self.idle_at = time.monotonic()
            if self.frames.close:
                self.ended = time.monotonic()
                return
            self.halt.wait(start + self.frames.total / self.rate - time.monotonic())


def subscribed(watcher, client, wait=30):
    """Until the watcher gets messages: each kernel_info_request makes the kernel publish."""
    deadline = time.monotonic() + wait
    while not watcher.seen.wait(0.5):
        if time.monotonic() > deadline:
            raise TimeoutError("the kernel's iopub said nothing")
        client.ready()


def flood(name, make, args, tmp):
    """One run on a fresh server and kernel: a dict of its figures."""
    folder = tempfile.mkdtemp(prefix=f"{name}-", dir=tmp)
    log = open(os.path.join(folder, "stderr.log"), "w")
    server = watcher = None
    clients, readers = [], []
    try:
        server = make(folder, log)
        kid, conn = server.create_kernel({"name": "luau"} if args.kernel == "luau" else None)
        watcher = Watcher(conn)
        watcher.start()
        clients = [Client(server, kid, timeout=60, sockopt=SMALL_RECEIVE_BUFFER)
                   for _ in range(2)]
        for c in clients:
            c.ready()
        subscribed(watcher, clients[0])
        for c in clients:
            c.drain()
        msg_id = uuid.uuid4().hex
        watcher.msg_id = msg_id.encode()
        start = time.monotonic()
        until = start + args.limit
        readers = [Reader(c, msg_id, args.rate, until) for c in clients]
        for r in readers:
            r.start()
        a, first = clients[0], readers[0]
        a.execute(cell_code(args.kernel, args.displays, args.size), msg_id=msg_id)
        sent = {}
        for at, msg_type, channel in ((KERNEL_INFO_AT, "kernel_info_request", "shell"),
                                      (INTERRUPT_AT, "interrupt_request", "control")):
            time.sleep(max(0.0, start + at - time.monotonic()))
            mid = uuid.uuid4().hex
            first.frames.replies[mid] = None
            sent[msg_type] = (mid, time.monotonic())
            a.send(msg_type, {}, channel=channel, msg_id=mid)
        while time.monotonic() < until and first.is_alive():
            if all(first.frames.replies.values()) and watcher.idle_at:
                break
            time.sleep(0.1)
        for r in readers:
            r.halt.set()
            r.join()
        end = time.monotonic() - start
        latency = {t: (first.frames.replies[mid] - at if first.frames.replies[mid] else None)
                   for t, (mid, at) in sent.items()}
        interrupted = sent["interrupt_request"][1]
        stop = (watcher.idle_at - interrupted
                if watcher.error and watcher.idle_at and watcher.idle_at > interrupted else None)
        return {"kernel_info": latency["kernel_info_request"],
                "interrupt": latency["interrupt_request"], "stopped": stop,
                "ended_first": watcher.idle_at is not None and watcher.idle_at < interrupted,
                "cell_end": watcher.idle_at - start if watcher.idle_at else None,
                "displays": [r.frames.displays for r in readers], "made": watcher.displays,
                "idle": [r.idle_at - start if r.idle_at else None for r in readers],
                "end": end, "cut": [r.ended - start if r.ended else None for r in readers],
                "close": [r.frames.close for r in readers],
                "peak_mib": (status_kib(server.proc.pid, "VmHWM") or 0) / 1024}
    finally:
        for r in readers:
            r.halt.set()
            r.join()
        for c in clients:
            if c.ws.sock:
                c.ws.sock.settimeout(5)
            c.close()
        if watcher:
            watcher.halt.set()
            watcher.join()
        if server:
            server.stop()
        log.close()
        shutil.rmtree(folder, ignore_errors=True)


def seconds(v, limit, lost=False):
    """A time, or in place of one not seen: "lost" when the server had ended the connection."""
    return ("lost" if lost else f"> {limit:.0f} s") if v is None else f"{v:.2f} s"


def lost(f):
    """The server ended the first client's connection."""
    return f.get("cut", [None])[0] is not None


def show(name, n, f, args):
    if "error" in f:
        print(f"round {n + 1}, {name}: the run failed: {f['error']}", flush=True)
        return
    idle = ", ".join(f"not by {f['end']:.1f} s" if v is None else f"{v:.2f} s"
                     for v in f["idle"])
    cut = "; the server ended the connections at " + ", ".join(
        f"{seconds(t, args.limit)} (close frame {c})" for t, c in zip(f["cut"], f["close"])) \
        if any(t is not None for t in f["cut"]) else ""
    print(f"round {n + 1}, {name}: kernel_info reply "
          f"{seconds(f['kernel_info'], args.limit, lost(f))}, interrupt reply "
          f"{seconds(f['interrupt'], args.limit, lost(f))}, {stopped(f)}; displays "
          f"made {f['made']}, each client got {'/'.join(map(str, f['displays']))} until the "
          f"run ended; the cell's idle reached the clients at {idle}; server peak RSS {f['peak_mib']:.0f} MiB{cut}",
          flush=True)


def stopped(f):
    if f["stopped"] is not None:
        return f"interrupt stopped the loop (idle {f['stopped']:.2f} s after)"
    if f["ended_first"]:
        return f"the loop ended before the interrupt, at {f['cell_end']:.2f} s"
    return "the interrupt did not stop the loop (" + (
        f"it ended at {f['cell_end']:.2f} s)" if f["cell_end"] else "still running at the limit)")


def versus(ours, peer, limit, width=26):
    """ours / peer; a bound when one side had no reply by the limit (a lost one has none)."""
    if isinstance(ours, str) or isinstance(peer, str):
        text = "-"
    elif ours is not None and peer is not None:
        text = f"{ours / peer:.3g}"
    elif ours is not None:
        text = f"< {ours / limit:.3g}"
    elif peer is not None:
        text = f"> {limit / peer:.3g}"
    else:
        text = "-"
    return f"{text:>{width}}"


def report(names, runs, args):
    """Medians over the rounds; a reply missing in a round counts as later than any."""
    peer = len(names) > 1
    print(f"\n{args.displays} displays of {args.size:,} bytes, two clients reading "
          f"{args.rate / 1e3:.0f} KB/s each, kernel {args.kernel}, {args.rounds} round(s), "
          f"limit {args.limit:.0f} s")
    vs = f"{f'{names[0]}/{names[1]}':>26}" if peer else ""
    print(f"  {'':34}" + "".join(f"{n:>18}" for n in names) + vs)

    def mid(rs, key):
        """The median; past the limit, None, or "lost" or "failed" when every reply missing was
        lost with its connection or its run failed."""
        m = statistics.median(float("inf") if r[key] is None else r[key] for r in rs)
        if m < float("inf"):
            return m
        why = {"failed" if "error" in r else "lost" if lost(r) else None
               for r in rs if r[key] is None}
        return why.pop() if len(why) == 1 else None

    for label, key in (("kernel_info reply latency", "kernel_info"),
                       ("interrupt reply latency", "interrupt")):
        values = [mid(runs[n], key) for n in names]
        cells = "".join(f"{v if isinstance(v, str) else seconds(v, args.limit):>18}"
                        for v in values)
        print(f"  {label:34}{cells}" + (versus(*values, args.limit) if peer else ""))
    for label, fn in (
            ("interrupt stopped the loop", lambda r: "error" if "error" in r else
             "yes" if r["stopped"] is not None else "ended first" if r["ended_first"] else "no"),
            ("displays each client got", lambda r: "/".join(map(str, r.get("displays", [])))),
            ("displays the kernel made", lambda r: str(r.get("made", ""))),
            ("connections ended by the server", lambda r: "/".join(
                "-" if t is None else f"{t:.0f} s" for t in r.get("cut", []))),
            ("server peak RSS, MiB", lambda r: f"{r['peak_mib']:.0f}" if "peak_mib" in r else "")):
        cells = "".join(f"{', '.join(fn(r) for r in runs[n]):>18}" for n in names)
        print(f"  {label:34}{cells}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--kernel", choices=("ipykernel", "luau"), default="ipykernel",
                    help="luau: the gateway's Luau kernel (`tolvar native-kernel`)")
    ap.add_argument("--displays", type=int, default=20_000)
    ap.add_argument("--size", type=int, default=100_000, help="bytes of each displayed value")
    ap.add_argument("--rate", type=float, default=200_000, help="bytes a second each client reads")
    ap.add_argument("--limit", type=float, default=240, help="seconds a run may take")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--no-peer", action="store_true", help="skip jupyter-server")
    args = ap.parse_args()
    tolvar = os.path.abspath(args.tolvar)
    if not os.access(tolvar, os.X_OK):
        sys.exit(f"no gateway at {tolvar}: run `make build` first")

    sides = [("tolvar", lambda d, log: Tolvar(tolvar, d, stderr=log))]
    if not args.no_peer:
        # The Luau kernel runs there from a kernel spec whose command is the same executable.
        native = [tolvar, "native-kernel", "-f", "{connection_file}"]
        peer = (lambda d, log: JupyterServer(d, native, "luau")) if args.kernel == "luau" else \
            (lambda d, log: JupyterServer(d))
        sides.append(("jupyter-server", peer))
    runs = take_turns(sides, args.rounds, "replies-in-flood-",
                      lambda name, make, tmp: flood(name, make, args, tmp),
                      lambda name, n, f: show(name, n, f, args),
                      failed={"kernel_info": None, "interrupt": None})
    report([name for name, _ in sides], runs, args)


if __name__ == "__main__":
    main()
