#!/usr/bin/python3
"""The kernel channels WebSocket of the gateway against Debian's jupyter-server, side by side in
one run, each in front of Debian's ipykernel (the same command for both), with the same Python
clients (`websocket` for the WebSocket; for the direct figures, connected to the very same
kernel, a bare pyzmq client and jupyter_client's BlockingKernelClient, the references).
Run after a Release build (`make build`):

    bench/channels_vs_jupyter_server.py [--tolvar PATH] [--rounds N] [--prints N] [--lines N]
                                        [--clients 1,20,100] [--deadline S]

(a) execute round trip of `pass`, from sending the request until both its reply and its idle
    status are in: through the WebSocket against the direct clients, p50 and p99;
(b) flushed `print` messages per second reaching one WebSocket client against direct clients;
(c) fan-out: one cell printing flushed lines with 1, 20 and 100 WebSocket clients attached, until
    every client has its idle status; each client must get every message;
(d) the resident size of the gateway process itself (not its kernel) with one idle kernel and one
    WebSocket client attached, right after start and again after the runs above.

Both gateways run at once, each with its own kernel; every figure is taken from one and then the
other, block by block, the side that goes first alternating from block to block, and WebSocket
and direct blocks alternate too, so that drift of a loaded machine touches all alike. A block
that waits longer than --deadline seconds (120) for its side, or loses its connection, makes its
figure "incomplete" (no ratio) and the run goes on. The last column is the ratio of the
gateway's figure to jupyter-server's. jupyter-server runs with its iopub rate limit off (it would
otherwise drop the flood of (b) and (c)) and a token."""
import argparse
import json
import os
import queue
import shutil
import sys
import tempfile
import time

import zmq
from jupyter_client import BlockingKernelClient
from jupyter_client.session import Session

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from raw_ws import RawReader, frames_of, read_all  # noqa: E402
from sides import (  # noqa: E402
    DEFAULT_TOLVAR, Client, JupyterServer, Tolvar, attempt, cell, in_turn, median, ratio,
    rss_kib)

# How long one measurement may wait for its side (--deadline): past it, the figure is
# "incomplete" and the run goes on.
DEADLINE = 120


class Bare:
    """A reference: a bare pyzmq DEALER on the kernel's shell and SUB on its iopub, with
    jupyter_client's Session only to sign what it sends; it reads each message's header and
    parent header (as the WebSocket client parses each message), nothing more."""

    def __init__(self, conn):
        with open(conn) as f:
            cfg = json.load(f)
        self.session = Session(key=cfg["key"].encode())
        self.ctx = zmq.Context()
        self.shell = self.ctx.socket(zmq.DEALER)
        self.shell.connect(f"tcp://127.0.0.1:{cfg['shell_port']}")
        self.iopub = self.ctx.socket(zmq.SUB)
        self.iopub.setsockopt(zmq.SUBSCRIBE, b"")
        self.iopub.connect(f"tcp://127.0.0.1:{cfg['iopub_port']}")
        self.poller = zmq.Poller()
        self.poller.register(self.shell, zmq.POLLIN)
        self.poller.register(self.iopub, zmq.POLLIN)
        # Until subscribed: a kernel_info_request is sent again until its status is seen.
        deadline = time.monotonic() + DEADLINE
        while not self.iopub.poll(0):
            if time.monotonic() > deadline:
                raise TimeoutError("no iopub message from the kernel")
            self.session.send(self.shell, "kernel_info_request", {})
            self.iopub.poll(100)
        self.drain()

    @staticmethod
    def parse(frames):
        """(msg_type, parent msg_id, the frames after the signature)."""
        i = frames.index(b"<IDS|MSG>")
        header, parent = json.loads(frames[i + 2]), json.loads(frames[i + 3])
        return header["msg_type"], parent.get("msg_id"), frames[i + 2:]

    def drain(self, quiet=0.05):
        while dict(self.poller.poll(quiet * 1000)):
            for sock in (self.shell, self.iopub):
                while sock.poll(0):
                    sock.recv_multipart()

    def execute(self, code):
        return self.session.send(self.shell, "execute_request", {
            "code": code, "silent": False, "store_history": True, "user_expressions": {},
            "allow_stdin": False})["header"]["msg_id"]

    def round_trip(self):
        start = time.perf_counter()
        msg_id = self.execute("pass")
        replied = idle = False
        while not (replied and idle):
            ready = dict(self.poller.poll(DEADLINE * 1000))
            if not ready:
                raise TimeoutError("no answer from the kernel")
            if self.shell in ready:
                t, parent, _ = self.parse(self.shell.recv_multipart())
                replied = replied or (parent == msg_id and t == "execute_reply")
            if self.iopub in ready:
                t, parent, rest = self.parse(self.iopub.recv_multipart())
                idle = idle or (parent == msg_id and t == "status" and
                                json.loads(rest[-1])["execution_state"] == "idle")
        return time.perf_counter() - start

    def print_rate(self, n):
        start = time.perf_counter()
        msg_id = self.execute(f"for i in range({n}):\n    print(i, flush=True)")
        streams = 0
        while True:
            if not self.iopub.poll(DEADLINE * 1000):
                raise TimeoutError("no output from the kernel")
            t, parent, rest = self.parse(self.iopub.recv_multipart())
            if parent != msg_id:
                continue
            if t == "stream":
                streams += 1
            elif t == "status" and json.loads(rest[-1])["execution_state"] == "idle":
                if not self.shell.poll(DEADLINE * 1000):
                    raise TimeoutError("no reply from the kernel")
                self.shell.recv_multipart()
                return streams / (time.perf_counter() - start), streams

    def close(self):
        self.ctx.destroy(linger=0)


class Direct:
    """jupyter_client's BlockingKernelClient on the kernel's own connection file: a second
    direct reference, its own cost included (about a millisecond per round trip)."""

    def __init__(self, conn):
        self.kc = BlockingKernelClient(connection_file=conn)
        self.kc.load_connection_file()
        self.kc.start_channels()
        self.kc.wait_for_ready(timeout=DEADLINE)

    @staticmethod
    def get(channel):
        try:
            return channel(timeout=DEADLINE)
        except queue.Empty:
            raise TimeoutError("no message from the kernel") from None

    def drain(self, quiet=0.05):
        for get in (self.kc.get_iopub_msg, self.kc.get_shell_msg):
            try:
                while True:
                    get(timeout=quiet)
            except queue.Empty:
                pass

    def round_trip(self):
        start = time.perf_counter()
        msg_id = self.kc.execute("pass")
        replied = idle = False
        while not (replied and idle):
            if not replied:
                reply = self.get(self.kc.get_shell_msg)
                replied = reply["parent_header"].get("msg_id") == msg_id
            if not idle:
                m = self.get(self.kc.get_iopub_msg)
                idle = m["parent_header"].get("msg_id") == msg_id and \
                    m["msg_type"] == "status" and m["content"]["execution_state"] == "idle"
        return time.perf_counter() - start

    def print_rate(self, n):
        start = time.perf_counter()
        msg_id = self.kc.execute(f"for i in range({n}):\n    print(i, flush=True)")
        streams = 0
        while True:
            m = self.get(self.kc.get_iopub_msg)
            if m["parent_header"].get("msg_id") != msg_id:
                continue
            if m["msg_type"] == "stream":
                streams += 1
            elif m["msg_type"] == "status" and m["content"]["execution_state"] == "idle":
                self.get(self.kc.get_shell_msg)
                return streams / (time.perf_counter() - start), streams

    def close(self):
        self.kc.stop_channels()


def fan_out(gateway, kid, clients, lines):
    """(seconds until every client has its idle, whether each got every line); raises
    TimeoutError when some client has not had its idle within the deadline."""
    conns = []
    try:
        for _ in range(clients):
            conns.append(Client(gateway, kid, timeout=DEADLINE))
        for c in conns:
            c.ready()
        for c in conns:
            c.drain()
        readers = [RawReader(c.ws.sock, keep=(i == 0)) for i, c in enumerate(conns)]
        start = time.perf_counter()
        msg_id = conns[0].execute(f"for i in range({lines}):\n    print(i, flush=True)")
        for r in readers:
            r.msg_id = msg_id.encode()
        read_all(readers, DEADLINE)
        elapsed = time.perf_counter() - start
        # Every client got its idle and the same bytes (the first also its own reply), and the
        # first client's stream texts hold every line in order.
        msgs = [json.loads(p) for p in frames_of(b"".join(readers[0].kept))]
        text = "".join(m["content"]["text"] for m in msgs
                       if m["parent_header"].get("msg_id") == msg_id and
                       m["header"]["msg_type"] == "stream")
        complete = all(r.done for r in readers) and \
            text == "".join(f"{i}\n" for i in range(lines))
        same = len({(r.total, r.digest.hexdigest()) for r in readers[1:]}) <= 1
        return elapsed, complete and same
    finally:
        for c in conns:
            c.ws.sock.settimeout(5)
            c.close()


def percentile(values, p):
    """None when a block of them was incomplete."""
    if not values or any(v is None for v in values):
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p / 100))]


class Side:
    """One gateway under test with its kernel, and what was measured of it."""

    def __init__(self, name, gateway):
        self.name = name
        self.gateway = gateway
        self.kid, self.conn = gateway.create_kernel()
        self.client = Client(gateway, self.kid, timeout=DEADLINE)
        self.client.ready()
        self.direct = None
        self.bare = None
        self.rss = {}
        self.rtt = ([], [], [])  # WebSocket, bare pyzmq, BlockingKernelClient; None: incomplete
        self.rate = ([], [], [])
        self.fan = {}

    def settled_rss(self, when):
        """The gateway's resident size with one idle kernel and one client attached."""
        self.rss[when] = rss_kib(self.gateway.proc.pid)

    def reconnect(self):
        """A fresh WebSocket client, for one that a stall left behind."""
        self.client.close()
        self.client = Client(self.gateway, self.kid, timeout=DEADLINE)
        self.client.ready()


def measure(sides, args):
    """Both gateways run at once; every figure is taken from each in turn, block by block, the
    side that goes first alternating, so that drift of the machine touches both alike."""
    time.sleep(1)  # settled: each kernel idle, its first client attached
    for s in sides:
        s.settled_rss("fresh")
    for s in sides:
        s.direct = Direct(s.conn)
        s.bare = Bare(s.conn)

    # (a) round trips: WebSocket and direct blocks alternate, and so do the gateways; the order
    # of the three clients is reversed every other round.
    for s in sides:
        for _ in range(args.warmup):
            s.client.round_trip()
            s.bare.round_trip()
            s.direct.round_trip()
    block = 50
    for n in range(max(1, args.rounds // block)):
        for s in in_turn(sides, n):
            kinds = [(0, s.client), (1, s.bare), (2, s.direct)]
            for k, c in (kinds if n % 2 == 0 else kinds[::-1]):
                for other in (s.client, s.bare, s.direct):
                    attempt(f"{s.name}: drain", other.drain)
                got = attempt(f"{s.name}: round trips, block {n}",
                              lambda c=c: [c.round_trip() for _ in range(block)])
                s.rtt[k].extend(got or [None])
                if got is None and k == 0:
                    attempt(f"{s.name}: reconnect", s.reconnect)

    # (b) print rates: a fresh WebSocket client per run, so none lags while the other reads.
    for s in sides:
        s.client.close()

    def ws_rate(s):
        c = Client(s.gateway, s.kid, timeout=DEADLINE)
        try:
            c.ready()
            return c.print_rate(args.prints)[0]
        finally:
            c.close()

    for i in range(args.rate_runs):
        for s in in_turn(sides, i):
            s.rate[0].append(attempt(f"{s.name}: print rate", ws_rate, s))
            for k, d in ((1, s.bare), (2, s.direct)):
                attempt(f"{s.name}: drain", s.bare.drain)
                attempt(f"{s.name}: drain", s.direct.drain)
                got = attempt(f"{s.name}: print rate", d.print_rate, args.prints)
                s.rate[k].append(got and got[0])
    for s in sides:
        s.direct.close()
        s.bare.close()

    # (c) fan-out.
    turn = 0
    for n in args.clients:
        for _ in range(args.fan_runs):
            for s in in_turn(sides, turn):
                s.fan.setdefault(n, []).append(
                    attempt(f"{s.name}: fan-out to {n}", fan_out, s.gateway, s.kid, n,
                            args.lines))
            turn += 1

    # (d) again, after the load.
    for s in sides:
        s.client = attempt(f"{s.name}: client", Client, s.gateway, s.kid, timeout=DEADLINE)
        if s.client:
            attempt(f"{s.name}: client", s.client.ready)
    time.sleep(1)
    for s in sides:
        s.settled_rss("after")
        if s.client:
            s.client.close()


def report(sides, args):
    ours, peer = sides[0], (sides[1] if len(sides) > 1 else None)
    names = "".join(f"{s.name:>16}" for s in sides)
    vs = f"{f'{ours.name}/{peer.name}':>26}" if peer else ""

    def row(label, values, fmt, with_ratio=True):
        cells = "".join(cell(v, fmt) for v in values)
        tail = ratio(values[0], values[1], width=26) if with_ratio and len(values) == 2 else ""
        print(f"  {label:34}{cells}{tail}")

    def ms(v):
        return None if v is None else v * 1e3

    def div(a, b):
        return None if a is None or b is None else a / b

    print(f"(a) execute round trip of `pass` until reply and idle, {len(ours.rtt[0])} each, ms")
    print(f"  {'':34}{names}{vs}")
    row("WebSocket p50", [ms(percentile(s.rtt[0], 50)) for s in sides], ".3f")
    row("WebSocket p99", [ms(percentile(s.rtt[0], 99)) for s in sides], ".3f")
    row("bare pyzmq client p50", [ms(percentile(s.rtt[1], 50)) for s in sides], ".3f")
    row("BlockingKernelClient p50", [ms(percentile(s.rtt[2], 50)) for s in sides], ".3f")
    row("p50 WebSocket/bare (goal 1.03)",
        [div(percentile(s.rtt[0], 50), percentile(s.rtt[1], 50)) for s in sides], ".3f")
    row("p50 WebSocket/BlockingKernelClient",
        [div(percentile(s.rtt[0], 50), percentile(s.rtt[2], 50)) for s in sides], ".3f")

    med = {s.name: [median(s.rate[k]) for k in range(3)] for s in sides}
    print(f"(b) flushed print messages per second, {args.prints} per cell, median of "
          f"{args.rate_runs}")
    print(f"  {'':34}{names}{vs}")
    row("WebSocket client", [med[s.name][0] for s in sides], ".0f")
    row("bare pyzmq client", [med[s.name][1] for s in sides], ".0f")
    row("BlockingKernelClient", [med[s.name][2] for s in sides], ".0f")
    row("WebSocket/bare (goal 0.97)", [div(med[s.name][0], med[s.name][1]) for s in sides],
        ".3f")
    row("WebSocket/BlockingKernelClient",
        [div(med[s.name][0], med[s.name][2]) for s in sides], ".3f")

    def fan_time(s, n):
        return median(None if r is None else r[0] for r in s.fan[n])

    print(f"(c) fan-out: {args.lines} flushed lines until every client has its idle, seconds, "
          f"median of {args.fan_runs}")
    print(f"  {'':34}{names}{vs}")
    for n in args.clients:
        row(f"{n} clients", [fan_time(s, n) for s in sides], ".3f")
    first, last = args.clients[0], args.clients[-1]
    row(f"{last} clients / {first}", [div(fan_time(s, last), fan_time(s, first)) for s in sides],
        ".2f")
    # Per client count: in how many runs every client got every line and the idle status, and
    # in how many the deadline passed first.
    complete = ["/".join(str(sum(bool(r and r[1]) for r in s.fan[n])) for n in args.clients)
                for s in sides]
    late = ["/".join(str(sum(r is None for r in s.fan[n])) for n in args.clients) for s in sides]
    print(f"  {'runs where all got all, per count':34}" + "".join(f"{c:>16}" for c in complete))
    print(f"  {'runs incomplete at the deadline':34}" + "".join(f"{c:>16}" for c in late))

    print("(d) resident size of the gateway process, one idle kernel and one client, MiB "
          "(goal 10)")
    print(f"  {'':34}{names}{vs}")
    for when, label in (("fresh", "right after start"), ("after", "after the runs above")):
        row(label, [s.rss[when][0] / 1024 for s in sides], ".1f")
        row("  of which anonymous", [s.rss[when][1] / 1024 for s in sides], ".1f")


def main():
    global DEADLINE
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--warmup", type=int, default=50)
    ap.add_argument("--prints", type=int, default=10000)
    ap.add_argument("--rate-runs", type=int, default=5)
    ap.add_argument("--lines", type=int, default=10000)
    ap.add_argument("--clients", default="1,20,100")
    ap.add_argument("--fan-runs", type=int, default=3)
    ap.add_argument("--deadline", type=float, default=DEADLINE,
                    help="seconds a measurement may wait for its side before it is incomplete")
    ap.add_argument("--no-peer", action="store_true", help="skip jupyter-server")
    args = ap.parse_args()
    args.clients = [int(c) for c in args.clients.split(",")]
    DEADLINE = args.deadline
    if not os.path.exists(args.tolvar):
        sys.exit(f"no gateway at {args.tolvar}: run `make build` first")

    tmp = tempfile.mkdtemp(prefix="channels-bench-")
    sides = []
    try:
        makers = [("tolvar", lambda d: Tolvar(args.tolvar, d))]
        if not args.no_peer:
            makers.append(("jupyter-server", JupyterServer))
        for name, make in makers:
            d = os.path.join(tmp, name)
            os.makedirs(d)
            gateway = make(d)
            try:
                sides.append(Side(name, gateway))
            except BaseException:
                gateway.stop()
                raise
        measure(sides, args)
    finally:
        for s in sides:
            s.gateway.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    report(sides, args)


if __name__ == "__main__":
    main()
