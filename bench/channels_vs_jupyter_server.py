#!/usr/bin/python3
"""The kernel channels WebSocket of the gateway against Debian's jupyter-server, side by side in
one run, each in front of Debian's ipykernel (the same command for both), with the same Python
clients (`websocket` for the WebSocket; for the direct figures, connected to the very same
kernel, a bare pyzmq client, the floor, and jupyter_client's BlockingKernelClient beside it).
Run after a Release build (`make build`):

    bench/channels_vs_jupyter_server.py [--tolvar PATH] [--rounds N] [--prints N] [--lines N]

(a) execute round trip of `pass`, from sending the request until both its reply and its idle
    status are in: through the WebSocket against the direct clients, p50 and p99;
(b) flushed `print` messages per second reaching one WebSocket client against direct clients;
(c) fan-out: one cell printing flushed lines with 1, 20 and 100 WebSocket clients attached, until
    every client has its idle status; each client must get every message;
(d) the resident size of the gateway process itself (not its kernel) with one idle kernel and one
    WebSocket client attached, right after start and again after the runs above.

Both gateways run at once, each with its own kernel; every figure is taken from one and then the
other, block by block, and WebSocket and direct blocks alternate too, so that drift of a loaded
machine touches all alike. The last column is the ratio of the gateway's figure to
jupyter-server's. jupyter-server runs with its iopub rate limit off (it would otherwise drop the
flood of (b) and (c)) and a token."""
import argparse
import json
import os
import queue
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

import requests
import websocket
import zmq
from jupyter_client import BlockingKernelClient
from jupyter_client.session import Session

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
# The tests' raw reader and their way of starting a server on a free port.
from conftest import free_port, wait_listening  # noqa: E402
from raw_ws import RawReader, frames_of, read_all  # noqa: E402

DEFAULT_TOLVAR = os.path.join(HERE, "..", "build", "release", "tolvar")
IPYKERNEL = ["/usr/bin/python3", "-m", "ipykernel_launcher", "-f", "{connection_file}"]
TIMEOUT = 120


def rss_kib(pid):
    """The resident size (KiB) and its anonymous part, the memory the process made itself: the
    rest is mapped code and data of the executable and its shared libraries."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value
    return tuple(int(fields[k].split()[0]) for k in ("VmRSS", "RssAnon"))


def connection_file_of(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        args = f.read().decode().split("\0")
    return args[args.index("-f") + 1]


class Tolvar:
    name = "tolvar"

    def __init__(self, binary, tmp, stderr=None):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        root = os.path.join(tmp, "root")
        os.makedirs(root)
        # A home of its own, as jupyter-server gets: its kernel must not share IPython's history
        # database and profile with every other kernel of the machine.
        env = dict(os.environ, TMPDIR=tmp, HOME=tmp)
        self.proc = subprocess.Popen([binary, "--port", str(self.port), "--root", root],
                                     env=env, stdout=subprocess.DEVNULL, stderr=stderr)
        wait_listening(self.port, self.proc, timeout=60)
        self.headers = {}

    def create_kernel(self):
        r = requests.post(self.url + "/api/kernels", json={"argv": IPYKERNEL}, timeout=TIMEOUT)
        r.raise_for_status()
        model = r.json()
        return model["id"], connection_file_of(model["pid"])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


class JupyterServer:
    name = "jupyter-server"

    def __init__(self, tmp):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        token = uuid.uuid4().hex
        self.headers = {"Authorization": f"token {token}"}
        root = os.path.join(tmp, "root")
        os.makedirs(root)
        # Its own kernel spec, so that its kernel runs exactly the command ours runs.
        spec = os.path.join(tmp, "data", "kernels", "bench")
        os.makedirs(spec)
        with open(os.path.join(spec, "kernel.json"), "w") as f:
            json.dump({"argv": IPYKERNEL, "display_name": "bench", "language": "python"}, f)
        env = dict(os.environ, JUPYTER_DATA_DIR=os.path.join(tmp, "data"),
                   JUPYTER_PATH=os.path.join(tmp, "data"),
                   JUPYTER_CONFIG_DIR=os.path.join(tmp, "config"),
                   JUPYTER_RUNTIME_DIR=os.path.join(tmp, "runtime"), HOME=tmp)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", "jupyter_server", "--no-browser", f"--port={self.port}",
             "--ip=127.0.0.1", f"--ServerApp.token={token}", f"--ServerApp.root_dir={root}",
             "--ServerApp.limit_rate=False", "--ServerApp.port_retries=0", "--allow-root"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc, timeout=60)

    def create_kernel(self):
        r = requests.post(self.url + "/api/kernels", json={"name": "bench"},
                          headers=self.headers, timeout=TIMEOUT)
        r.raise_for_status()
        kid = r.json()["id"]
        pid = None
        deadline = time.monotonic() + TIMEOUT
        while pid is None and time.monotonic() < deadline:  # its model names no pid
            for child in children(self.proc.pid):
                with open(f"/proc/{child}/cmdline", "rb") as f:
                    if b"ipykernel_launcher" in f.read():
                        pid = child
            time.sleep(0.05)
        return kid, connection_file_of(pid)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.send_signal(signal.SIGINT)  # it asks for confirmation after the first
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
        except FileNotFoundError:
            pass
    return out


class Client:
    """A WebSocket client whose requests carry its own session id."""

    def __init__(self, gateway, kid, **kw):
        self.session = uuid.uuid4().hex
        url = gateway.url.replace("http://", "ws://") + \
            f"/api/kernels/{kid}/channels?session_id={self.session}"
        self.ws = websocket.create_connection(url, timeout=TIMEOUT, header=gateway.headers, **kw)

    def send(self, msg_type, content, channel="shell", metadata=None):
        msg_id = uuid.uuid4().hex
        self.ws.send(json.dumps({
            "header": {"msg_id": msg_id, "msg_type": msg_type, "session": self.session,
                       "username": "bench", "version": "5.3", "date": ""},
            "parent_header": {}, "metadata": metadata or {}, "content": content,
            "channel": channel}))
        return msg_id

    def execute(self, code):
        return self.send("execute_request", {"code": code, "silent": False,
                                             "store_history": True, "user_expressions": {},
                                             "allow_stdin": False})

    def recv(self):
        return json.loads(self.ws.recv())

    def ready(self):
        """Until a kernel_info_request is answered: the connection then carries everything."""
        msg_id = self.send("kernel_info_request", {})
        while True:
            m = self.recv()
            if m["parent_header"].get("msg_id") == msg_id and m["channel"] == "shell":
                return

    def drain(self, quiet=0.05):
        """Reads what is pending until the connection has been quiet for `quiet` seconds (the
        client library reads exactly one frame at a time, so the socket tells the truth). Control
        frames count as frames: jupyter-server pings, and a ping must not wait for data."""
        while select.select([self.ws.sock], [], [], quiet)[0]:
            self.ws.recv_data_frame(True)

    def round_trip(self):
        start = time.perf_counter()
        msg_id = self.execute("pass")
        replied = idle = False
        while not (replied and idle):
            m = self.recv()
            if m["parent_header"].get("msg_id") != msg_id:
                continue
            t = m["header"]["msg_type"]
            replied = replied or t == "execute_reply"
            idle = idle or (t == "status" and m["content"]["execution_state"] == "idle")
        return time.perf_counter() - start

    def print_rate(self, n):
        start = time.perf_counter()
        msg_id = self.execute(f"for i in range({n}):\n    print(i, flush=True)")
        streams = 0
        while True:
            m = self.recv()
            if m["parent_header"].get("msg_id") != msg_id:
                continue
            t = m["header"]["msg_type"]
            if t == "stream":
                streams += 1
            elif t == "status" and m["content"]["execution_state"] == "idle":
                return streams / (time.perf_counter() - start), streams

    def close(self):
        self.ws.close()


class Bare:
    """The floor: a bare pyzmq DEALER on the kernel's shell and SUB on its iopub, with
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
        deadline = time.monotonic() + TIMEOUT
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
            ready = dict(self.poller.poll(TIMEOUT * 1000))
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
            if not self.iopub.poll(TIMEOUT * 1000):
                raise TimeoutError("no output from the kernel")
            t, parent, rest = self.parse(self.iopub.recv_multipart())
            if parent != msg_id:
                continue
            if t == "stream":
                streams += 1
            elif t == "status" and json.loads(rest[-1])["execution_state"] == "idle":
                self.shell.recv_multipart()
                return streams / (time.perf_counter() - start), streams

    def close(self):
        self.ctx.destroy(linger=0)


class Direct:
    """jupyter_client's BlockingKernelClient on the kernel's own connection file: a second
    direct figure, its own cost included (about a millisecond per round trip)."""

    def __init__(self, conn):
        self.kc = BlockingKernelClient(connection_file=conn)
        self.kc.load_connection_file()
        self.kc.start_channels()
        self.kc.wait_for_ready(timeout=TIMEOUT)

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
                reply = self.kc.get_shell_msg(timeout=TIMEOUT)
                replied = reply["parent_header"].get("msg_id") == msg_id
            if not idle:
                m = self.kc.get_iopub_msg(timeout=TIMEOUT)
                idle = m["parent_header"].get("msg_id") == msg_id and \
                    m["msg_type"] == "status" and m["content"]["execution_state"] == "idle"
        return time.perf_counter() - start

    def print_rate(self, n):
        start = time.perf_counter()
        msg_id = self.kc.execute(f"for i in range({n}):\n    print(i, flush=True)")
        streams = 0
        while True:
            m = self.kc.get_iopub_msg(timeout=TIMEOUT)
            if m["parent_header"].get("msg_id") != msg_id:
                continue
            if m["msg_type"] == "stream":
                streams += 1
            elif m["msg_type"] == "status" and m["content"]["execution_state"] == "idle":
                self.kc.get_shell_msg(timeout=TIMEOUT)
                return streams / (time.perf_counter() - start), streams

    def close(self):
        self.kc.stop_channels()


def fan_out(gateway, kid, clients, lines):
    conns = [Client(gateway, kid) for _ in range(clients)]
    for c in conns:
        c.ready()
    for c in conns:
        c.drain()
    readers = [RawReader(c.ws.sock, keep=(i == 0)) for i, c in enumerate(conns)]
    start = time.perf_counter()
    msg_id = conns[0].execute(f"for i in range({lines}):\n    print(i, flush=True)")
    for r in readers:
        r.msg_id = msg_id.encode()
    read_all(readers, TIMEOUT * 5)
    elapsed = time.perf_counter() - start
    # Every client got its idle and the same bytes (the first also its own reply), and the
    # first client's stream texts hold every line in order.
    msgs = [json.loads(p) for p in frames_of(b"".join(readers[0].kept))]
    text = "".join(m["content"]["text"] for m in msgs
                   if m["parent_header"].get("msg_id") == msg_id and
                   m["header"]["msg_type"] == "stream")
    complete = all(r.done for r in readers) and text == "".join(f"{i}\n" for i in range(lines))
    same = len({(r.total, r.digest.hexdigest()) for r in readers[1:]}) <= 1
    for c in conns:
        c.ws.sock.settimeout(TIMEOUT)
        c.close()
    return elapsed, complete and same


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p / 100))]


class Side:
    """One gateway under test with its kernel, and what was measured of it."""

    def __init__(self, name, gateway):
        self.name = name
        self.gateway = gateway
        self.kid, self.conn = gateway.create_kernel()
        self.client = Client(gateway, self.kid)
        self.client.ready()
        self.direct = None
        self.bare = None
        self.rss = {}
        self.rtt = ([], [], [])  # WebSocket, bare pyzmq, BlockingKernelClient
        self.rate = ([], [], [])
        self.fan = {}

    def settled_rss(self, when):
        """The gateway's resident size with one idle kernel and one client attached."""
        self.rss[when] = rss_kib(self.gateway.proc.pid)


def measure(sides, args):
    """Both gateways run at once; every figure is taken from each in turn, block by block, so
    that drift of the machine touches both alike."""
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
        for s in sides:
            kinds = [(0, s.client), (1, s.bare), (2, s.direct)]
            for k, c in (kinds if n % 2 == 0 else kinds[::-1]):
                for other in (s.client, s.bare, s.direct):
                    other.drain()
                s.rtt[k].extend(c.round_trip() for _ in range(block))

    # (b) print rates: a fresh WebSocket client per run, so none lags while the other reads.
    for s in sides:
        s.client.close()
    for _ in range(args.rate_runs):
        for s in sides:
            c = Client(s.gateway, s.kid)
            c.ready()
            s.rate[0].append(c.print_rate(args.prints)[0])
            c.close()
            for k, d in ((1, s.bare), (2, s.direct)):
                s.bare.drain()
                s.direct.drain()
                s.rate[k].append(d.print_rate(args.prints)[0])
    for s in sides:
        s.direct.close()
        s.bare.close()

    # (c) fan-out.
    for n in args.clients:
        for _ in range(args.fan_runs):
            for s in sides:
                s.fan.setdefault(n, []).append(fan_out(s.gateway, s.kid, n, args.lines))

    # (d) again, after the load.
    for s in sides:
        s.client = Client(s.gateway, s.kid)
        s.client.ready()
    time.sleep(1)
    for s in sides:
        s.settled_rss("after")
        s.client.close()


def report(sides, args):
    ours, peer = sides[0], (sides[1] if len(sides) > 1 else None)
    names = "".join(f"{s.name:>16}" for s in sides)
    vs = f"{f'{ours.name}/{peer.name}':>26}" if peer else ""

    def row(label, values, fmt, ratio=True):
        cells = "".join(f"{v:>16{fmt}}" for v in values)
        tail = f"{values[0] / values[1]:26.3f}" if ratio and len(values) == 2 else ""
        print(f"  {label:34}{cells}{tail}")

    print(f"(a) execute round trip of `pass` until reply and idle, {len(ours.rtt[0])} each, ms")
    print(f"  {'':34}{names}{vs}")
    row("WebSocket p50", [percentile(s.rtt[0], 50) * 1e3 for s in sides], ".3f")
    row("WebSocket p99", [percentile(s.rtt[0], 99) * 1e3 for s in sides], ".3f")
    row("bare pyzmq client p50 (floor)", [percentile(s.rtt[1], 50) * 1e3 for s in sides], ".3f")
    row("BlockingKernelClient p50", [percentile(s.rtt[2], 50) * 1e3 for s in sides], ".3f")
    row("p50 WebSocket/bare (goal 1.03)",
        [percentile(s.rtt[0], 50) / percentile(s.rtt[1], 50) for s in sides], ".3f")
    row("p50 WebSocket/BlockingKernelClient",
        [percentile(s.rtt[0], 50) / percentile(s.rtt[2], 50) for s in sides], ".3f")

    print(f"(b) flushed print messages per second, {args.prints} per cell, median of "
          f"{args.rate_runs}")
    print(f"  {'':34}{names}{vs}")
    row("WebSocket client", [statistics.median(s.rate[0]) for s in sides], ".0f")
    row("bare pyzmq client (floor)", [statistics.median(s.rate[1]) for s in sides], ".0f")
    row("BlockingKernelClient", [statistics.median(s.rate[2]) for s in sides], ".0f")
    row("WebSocket/bare (goal 0.97)",
        [statistics.median(s.rate[0]) / statistics.median(s.rate[1]) for s in sides], ".3f")
    row("WebSocket/BlockingKernelClient",
        [statistics.median(s.rate[0]) / statistics.median(s.rate[2]) for s in sides], ".3f")

    print(f"(c) fan-out: {args.lines} flushed lines until every client has its idle, seconds, "
          f"median of {args.fan_runs}")
    print(f"  {'':34}{names}{vs}")
    for n in args.clients:
        row(f"{n} clients", [statistics.median(t for t, _ in s.fan[n]) for s in sides], ".3f")
    first, last = args.clients[0], args.clients[-1]
    row(f"{last} clients / {first}",
        [statistics.median(t for t, _ in s.fan[last]) /
         statistics.median(t for t, _ in s.fan[first]) for s in sides], ".2f")
    # Per client count: in how many runs every client got every line and the idle status.
    complete = ["/".join(str(sum(ok for _, ok in s.fan[n])) for n in args.clients) for s in sides]
    print(f"  {'runs where all got all, per count':34}" + "".join(f"{c:>16}" for c in complete))

    print("(d) resident size of the gateway process, one idle kernel and one client, MiB "
          "(goal 10)")
    print(f"  {'':34}{names}{vs}")
    for when, label in (("fresh", "right after start"), ("after", "after the runs above")):
        row(label, [s.rss[when][0] / 1024 for s in sides], ".1f")
        row("  of which anonymous", [s.rss[when][1] / 1024 for s in sides], ".1f")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--warmup", type=int, default=50)
    ap.add_argument("--prints", type=int, default=10000)
    ap.add_argument("--rate-runs", type=int, default=5)
    ap.add_argument("--lines", type=int, default=10000)
    ap.add_argument("--clients", default="1,20,100")
    ap.add_argument("--fan-runs", type=int, default=3)
    ap.add_argument("--no-peer", action="store_true", help="skip jupyter-server")
    args = ap.parse_args()
    args.clients = [int(c) for c in args.clients.split(",")]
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
