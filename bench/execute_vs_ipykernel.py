#!/usr/bin/python3
"""Execute round trip of an empty cell, from sending the execute_request until both its
execute_reply and its "idle" status have arrived, through jupyter_client's BlockingKernelClient:
velkin's toy kernel and the native Luau kernel (`tolvar native-kernel`, an empty cell) against
Debian's ipykernel, like with like: empty cells, and a statement that does nothing (`pass`
against Luau's `do end`). Every kernel runs at once and the cells go in interleaved blocks,
the order reversed every other round. Run after `make bench`:

    bench/execute_vs_ipykernel.py [--cells N] [--rounds N] [--toy PATH] [--tolvar PATH]

Prints the median and the 99th percentile of each, the CPU time the kernel process spent per
cell, and the ratios, also of what each kernel adds above a reference: a stand-in kernel in
Python that answers at once without running anything (about the client's own cost; a fast kernel
can beat it, and then adds less than nothing above it). The toy driven by a bare
pyzmq client instead of BlockingKernelClient shows what that client costs. The connection files
go in a temporary folder removed at the end."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

import zmq
from jupyter_client import BlockingKernelClient
from jupyter_client.connect import write_connection_file
from jupyter_client.session import Session

from sides import cpu_seconds

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TOY = os.path.join(HERE, "..", "build", "bench", "velkin", "velkin-toy-kernel")
DEFAULT_TOLVAR = os.path.join(HERE, "..", "build", "bench", "tolvar")
TIMEOUT = 30


def round_trip(kc, code=""):
    """Seconds from sending a cell to holding its reply and its idle status."""
    start = time.perf_counter()
    msg_id = kc.execute(code)
    replied = idle = False
    while not (replied and idle):
        if not replied:
            reply = kc.get_shell_msg(timeout=TIMEOUT)
            replied = reply["parent_header"].get("msg_id") == msg_id
        if not idle:
            msg = kc.get_iopub_msg(timeout=TIMEOUT)
            idle = msg["parent_header"].get("msg_id") == msg_id and \
                msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle"
    return time.perf_counter() - start


class Bare:
    """A pyzmq DEALER and SUB with jupyter_client's Session for signing only."""

    def __init__(self, conn):
        with open(conn) as f:
            cfg = json.load(f)
        self.session = Session(key=cfg["key"].encode())
        self.ctx = zmq.Context()
        self.shell = self.ctx.socket(zmq.DEALER)
        self.shell.connect(f"tcp://127.0.0.1:{cfg['shell_port']}")
        self.sub = self.ctx.socket(zmq.SUB)
        self.sub.setsockopt(zmq.SUBSCRIBE, b"")
        self.sub.connect(f"tcp://127.0.0.1:{cfg['iopub_port']}")
        while not self.sub.poll(100):  # until subscribed: the kernel welcomes every subscriber
            pass
        self.sub.recv_multipart()

    def round_trip(self):
        start = time.perf_counter()
        msg_id = self.session.send(self.shell, "execute_request", {"code": ""})["header"][
            "msg_id"].encode()
        replied = idle = False
        poller = zmq.Poller()
        poller.register(self.shell, zmq.POLLIN)
        poller.register(self.sub, zmq.POLLIN)
        while not (replied and idle):
            ready = dict(poller.poll(TIMEOUT * 1000))
            if self.shell in ready:
                replied = msg_id in self.shell.recv_multipart()[-3]
            if self.sub in ready:
                frames = self.sub.recv_multipart()
                idle = idle or (msg_id in frames[-3] and b'"idle"' in frames[-1])
        return time.perf_counter() - start

    def close(self):
        self.ctx.destroy(linger=0)


def respond(conn):
    """The stand-in kernel: busy, reply and idle for every shell request, nothing run."""
    with open(conn) as f:
        cfg = json.load(f)
    session = Session(key=cfg["key"].encode())
    ctx = zmq.Context()
    sockets = {}
    for name, kind in [("shell", zmq.ROUTER), ("iopub", zmq.PUB), ("hb", zmq.REP),
                       ("control", zmq.ROUTER), ("stdin", zmq.ROUTER)]:
        sockets[name] = ctx.socket(kind)
        sockets[name].bind(f"tcp://127.0.0.1:{cfg[name + '_port']}")
    poller = zmq.Poller()
    for name in ("shell", "hb", "control"):
        poller.register(sockets[name], zmq.POLLIN)
    content = {"execute_request": {"status": "ok", "execution_count": 1, "user_expressions": {},
                                   "payload": []},
               "kernel_info_request": {"status": "ok", "protocol_version": "5.3",
                                       "implementation": "responder",
                                       "implementation_version": "1", "banner": "",
                                       "language_info": {"name": "none"}}}
    while True:
        for sock, _ in poller.poll():
            if sock is sockets["hb"]:
                sock.send_multipart(sock.recv_multipart())
                continue
            idents, frames = session.feed_identities(sock.recv_multipart())
            msg = session.deserialize(frames)
            msg_type = msg["header"]["msg_type"]
            session.send(sockets["iopub"], "status", {"execution_state": "busy"}, parent=msg)
            session.send(sock, msg_type.replace("_request", "_reply"),
                         content.get(msg_type, {"status": "ok"}), parent=msg, ident=idents)
            session.send(sockets["iopub"], "status", {"execution_state": "idle"}, parent=msg)


class Kernel:
    """A kernel process on a connection file of its own in `tmp`, with its client: jupyter_client's
    BlockingKernelClient, or with bare=True the bare pyzmq client (empty cells only)."""

    def __init__(self, argv, tmp, name, bare=False):
        self.conn = os.path.join(tmp, f"{name}.json")
        write_connection_file(self.conn, ip="127.0.0.1", key=uuid.uuid4().hex.encode())
        self.proc = subprocess.Popen([a.replace("{connection_file}", self.conn) for a in argv],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.kc = BlockingKernelClient(connection_file=self.conn)
        self.kc.load_connection_file()
        self.kc.start_channels()
        self.bare = None
        self.kc.wait_for_ready(timeout=TIMEOUT)
        if bare:
            self.kc.stop_channels()
            self.bare = Bare(self.conn)

    def trip(self, code):
        return self.bare.round_trip() if self.bare else round_trip(self.kc, code)

    def close(self):
        if self.bare:
            self.bare.close()
        else:
            self.kc.stop_channels()
        self.proc.kill()
        self.proc.wait()


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p / 100))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--warmup", type=int, default=200)
    ap.add_argument("--toy", default=DEFAULT_TOY)
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--respond", help=argparse.SUPPRESS)  # runs the stand-in kernel
    args = ap.parse_args()
    if args.respond:
        respond(args.respond)
        return
    for path in (args.toy, args.tolvar):
        if not os.path.exists(path):
            sys.exit(f"nothing at {path}: run `make bench` first")
    toy_argv = [args.toy, "-f", "{connection_file}"]
    ipy_argv = ["/usr/bin/python3", "-m", "ipykernel_launcher", "-f", "{connection_file}"]
    luau_argv = [args.tolvar, "native-kernel", "-f", "{connection_file}"]
    stand_in_argv = [sys.executable, os.path.abspath(__file__), "--respond", "{connection_file}"]
    # (row, kernel, code, bare client): ipykernel's two rows share one kernel, as do Luau's.
    rows = [("velkin toy, empty cell", "toy", "", False),
            ("Luau native kernel, empty cell", "luau", "", False),
            ("Luau native kernel, `do end`", "luau", "do end", False),
            ("ipykernel, empty cell", "ipy", "", False),
            ("ipykernel, `pass`", "ipy", "pass", False),
            ("instant stand-in (the reference)", "stand-in", "", False),
            ("velkin toy, bare pyzmq client", "bare", "", True)]
    argvs = {"toy": toy_argv, "luau": luau_argv, "ipy": ipy_argv, "stand-in": stand_in_argv,
             "bare": toy_argv}
    times = {row: [] for row, *_ in rows}
    cpu = {row: 0.0 for row, *_ in rows}
    with tempfile.TemporaryDirectory(prefix="execute-bench-") as tmp:
        kernels = {}
        try:
            for name, argv in argvs.items():
                kernels[name] = Kernel(argv, tmp, name, bare=(name == "bare"))
            for row, name, code, _ in rows:
                for _ in range(args.warmup):
                    kernels[name].trip(code)
            # Blocks of cells in turns, the order reversed every other round, so that the drift
            # of a loaded machine touches every row alike.
            block = max(1, args.cells // args.rounds)
            for n in range(args.rounds):
                for row, name, code, _ in (rows if n % 2 == 0 else rows[::-1]):
                    k = kernels[name]
                    before = cpu_seconds(k.proc.pid)
                    times[row] += [k.trip(code) for _ in range(block)]
                    cpu[row] += cpu_seconds(k.proc.pid) - before
        finally:
            for k in kernels.values():
                k.close()
    for row in times:
        cpu[row] /= len(times[row])
        times[row].sort()
    print(f"cell round trip until reply and idle, {block * args.rounds} cells each in "
          f"{args.rounds} interleaved rounds (after {args.warmup} warm-up cells), "
          "BlockingKernelClient unless named")
    print(f"{'':42}{'p50 ms':>9}{'p99 ms':>9}{'mean ms':>9}{'kernel CPU ms':>15}")
    for row, t in times.items():
        print(f"{row:42}{percentile(t, 50) * 1e3:9.3f}{percentile(t, 99) * 1e3:9.3f}"
              f"{statistics.fmean(t) * 1e3:9.3f}{cpu[row] * 1e3:15.3f}")
    p50 = {row: percentile(t, 50) for row, t in times.items()}
    p99 = {row: percentile(t, 99) for row, t in times.items()}
    stand_in = p50["instant stand-in (the reference)"]

    def ratio(a, b):
        """p50, p99, and p50 above the stand-in (what the kernels themselves add)."""
        above = (p50[a] - stand_in) / (p50[b] - stand_in) if p50[b] > stand_in else float("nan")
        return (f"p50 {p50[a] / p50[b]:.3f}, p99 {p99[a] / p99[b]:.3f}, "
                f"p50 above the stand-in {above:.3f}")

    print(f"ratio toy / ipykernel, empty cells: "
          f"{ratio('velkin toy, empty cell', 'ipykernel, empty cell')}")
    print(f"ratio Luau / ipykernel, empty cells: "
          f"{ratio('Luau native kernel, empty cell', 'ipykernel, empty cell')}")
    print(f"ratio Luau `do end` / ipykernel `pass`: "
          f"{ratio('Luau native kernel, `do end`', 'ipykernel, `pass`')}")


if __name__ == "__main__":
    main()
