#!/usr/bin/python3
"""The kernel channels WebSocket of the gateway against Debian's jupyter-server, side by side in
one run, each in front of Debian's ipykernel (the same command for both), with the same Python
clients (`websocket` for the WebSocket, jupyter_client's BlockingKernelClient connected to the
very same kernel for the direct figures). Run after a Release build (`make build`):

    bench/channels_vs_jupyter_server.py [--tolvar PATH] [--rounds N] [--prints N] [--lines N]

(a) execute round trip of `pass`, from sending the request until both its reply and its idle
    status are in: through the WebSocket against the direct client (the floor), p50 and p99;
(b) flushed `print` messages per second reaching one WebSocket client against a direct client;
(c) fan-out: one cell printing flushed lines with 1, 20 and 100 WebSocket clients attached, until
    every client has its idle status; each client must get every message;
(d) the resident size of the gateway process itself (not its kernel) with one idle kernel and one
    WebSocket client attached, right after start and again after the runs above.

WebSocket and direct runs alternate in blocks, so that drift of the machine touches both alike.
jupyter-server runs with its iopub rate limit off (it would otherwise drop the flood of (b) and
(c)) and a token."""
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
from jupyter_client import BlockingKernelClient

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from raw_ws import RawReader, frames_of, read_all  # noqa: E402  (the tests' raw reader)

DEFAULT_TOLVAR = os.path.join(HERE, "..", "build", "release", "tolvar")
IPYKERNEL = ["/usr/bin/python3", "-m", "ipykernel_launcher", "-f", "{connection_file}"]
TIMEOUT = 120


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"{proc.args[0]} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{proc.args} did not start listening")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def connection_file_of(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        args = f.read().decode().split("\0")
    return args[args.index("-f") + 1]


class Tolvar:
    name = "tolvar"

    def __init__(self, binary, tmp):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        root = os.path.join(tmp, "root")
        os.makedirs(root)
        env = dict(os.environ, TMPDIR=tmp)
        self.proc = subprocess.Popen([binary, "--port", str(self.port), "--root", root],
                                     env=env, stdout=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)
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
        wait_listening(self.port, self.proc)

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

    def __init__(self, gateway, kid):
        self.session = uuid.uuid4().hex
        url = gateway.url.replace("http://", "ws://") + \
            f"/api/kernels/{kid}/channels?session_id={self.session}"
        self.ws = websocket.create_connection(url, timeout=TIMEOUT, header=gateway.headers)

    def send(self, msg_type, content, channel="shell"):
        msg_id = uuid.uuid4().hex
        self.ws.send(json.dumps({
            "header": {"msg_id": msg_id, "msg_type": msg_type, "session": self.session,
                       "username": "bench", "version": "5.3", "date": ""},
            "parent_header": {}, "metadata": {}, "content": content, "channel": channel}))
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
        client library reads exactly one frame at a time, so the socket tells the truth)."""
        while select.select([self.ws.sock], [], [], quiet)[0]:
            self.ws.recv()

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


class Direct:
    """jupyter_client's BlockingKernelClient on the kernel's own connection file."""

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


def measure(gateway, args):
    kid, conn = gateway.create_kernel()
    out = {}
    client = Client(gateway, kid)
    client.ready()
    time.sleep(1)  # settled: the kernel idle, the first client attached
    out["rss_fresh"] = rss_kib(gateway.proc.pid)
    direct = Direct(conn)

    # (a) round trips, alternating blocks.
    ws_times, direct_times = [], []
    for _ in range(args.warmup):
        client.round_trip()
        direct.round_trip()
    block = 50
    for _ in range(max(1, args.rounds // block)):
        client.drain()
        ws_times += [client.round_trip() for _ in range(block)]
        direct.drain()
        direct_times += [direct.round_trip() for _ in range(block)]
    out["rtt"] = (ws_times, direct_times)

    # (b) print rates: a fresh WebSocket client per run, so none lags while the other reads.
    client.close()
    ws_rates, direct_rates = [], []
    for _ in range(args.rate_runs):
        c = Client(gateway, kid)
        c.ready()
        ws_rates.append(c.print_rate(args.prints))
        c.close()
        direct.drain()
        direct_rates.append(direct.print_rate(args.prints))
    out["rate"] = (ws_rates, direct_rates)
    direct.close()

    # (c) fan-out.
    out["fan"] = {n: fan_out(gateway, kid, n, args.lines) for n in args.clients}

    # (d) again, after the load: one idle kernel, one client.
    client = Client(gateway, kid)
    client.ready()
    time.sleep(1)
    out["rss_after"] = rss_kib(gateway.proc.pid)
    client.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--warmup", type=int, default=50)
    ap.add_argument("--prints", type=int, default=10000)
    ap.add_argument("--rate-runs", type=int, default=3)
    ap.add_argument("--lines", type=int, default=10000)
    ap.add_argument("--clients", default="1,20,100")
    ap.add_argument("--no-peer", action="store_true", help="skip jupyter-server")
    args = ap.parse_args()
    args.clients = [int(c) for c in args.clients.split(",")]
    if not os.path.exists(args.tolvar):
        sys.exit(f"no gateway at {args.tolvar}: run `make build` first")

    results = {}
    tmp = tempfile.mkdtemp(prefix="channels-bench-")
    try:
        makers = [("tolvar", lambda d: Tolvar(args.tolvar, d))]
        if not args.no_peer:
            makers.append(("jupyter-server", JupyterServer))
        for name, make in makers:
            d = os.path.join(tmp, name)
            os.makedirs(d)
            gateway = make(d)
            try:
                results[name] = measure(gateway, args)
            finally:
                gateway.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    names = list(results)
    print(f"(a) execute round trip of `pass` until reply and idle, {args.rounds} each, ms")
    print(f"{'':16}{'ws p50':>9}{'ws p99':>9}{'direct p50':>12}{'direct p99':>12}"
          f"{'p50 ws/direct':>15}")
    for n in names:
        ws, d = results[n]["rtt"]
        print(f"{n:16}{percentile(ws, 50) * 1e3:9.3f}{percentile(ws, 99) * 1e3:9.3f}"
              f"{percentile(d, 50) * 1e3:12.3f}{percentile(d, 99) * 1e3:12.3f}"
              f"{percentile(ws, 50) / percentile(d, 50):15.3f}")
    print(f"(b) flushed print messages per second, {args.prints} per cell, median of "
          f"{args.rate_runs}")
    print(f"{'':16}{'ws msg/s':>10}{'direct msg/s':>14}{'ws/direct':>11}")
    for n in names:
        ws, d = results[n]["rate"]
        w = statistics.median(r for r, _ in ws)
        dr = statistics.median(r for r, _ in d)
        print(f"{n:16}{w:10.0f}{dr:14.0f}{w / dr:11.3f}")
    print(f"(c) fan-out: {args.lines} flushed lines until every client is idle, seconds")
    print(f"{'':16}" + "".join(f"{f'{c} clients':>12}" for c in args.clients) +
          f"{'last/first':>12}  all complete")
    for n in names:
        fan = results[n]["fan"]
        times = [fan[c][0] for c in args.clients]
        print(f"{n:16}" + "".join(f"{t:12.3f}" for t in times) +
              f"{times[-1] / times[0]:12.2f}  {all(fan[c][1] for c in args.clients)}")
    print("(d) resident size of the gateway process, one idle kernel and one client, MiB")
    print(f"{'':16}{'fresh':>9}{'after the runs':>16}")
    for n in names:
        print(f"{n:16}{results[n]['rss_fresh'] / 1024:9.1f}{results[n]['rss_after'] / 1024:16.1f}")
    if len(names) == 2:
        a, b = names
        ra = percentile(results[a]["rtt"][0], 50) / percentile(results[b]["rtt"][0], 50)
        print(f"ws round-trip p50 {a}/{b}: {ra:.3f}; "
              f"rss {a}/{b}: {results[a]['rss_fresh'] / results[b]['rss_fresh']:.3f}")


if __name__ == "__main__":
    main()
