#!/usr/bin/python3
"""Execute round trip of an empty cell, from sending the execute_request until both its
execute_reply and its "idle" status have arrived, through jupyter_client's BlockingKernelClient:
velkin's toy kernel and the native Luau kernel (`tolvar native-kernel`, an empty cell) against
Debian's ipykernel (an empty cell, and `pass`), one after the other in one run. Run after
`make bench`:

    bench/execute_vs_ipykernel.py [--cells N] [--toy PATH] [--tolvar PATH]

Prints the median and the 99th percentile of each, the CPU time the kernel process spent per
cell, and their ratios. Two more rows put the figures in proportion: the client's own cost,
against a stand-in kernel that answers at once without running anything, and the toy driven by
a bare pyzmq client instead of BlockingKernelClient."""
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


def measure(argv, cells, warmup, bare=False, code=""):
    tmp = tempfile.mkdtemp()
    conn = os.path.join(tmp, "kernel.json")
    write_connection_file(conn, ip="127.0.0.1", key=uuid.uuid4().hex.encode())
    proc = subprocess.Popen([a.replace("{connection_file}", conn) for a in argv],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    kc = BlockingKernelClient(connection_file=conn)
    kc.load_connection_file()
    kc.start_channels()
    try:
        kc.wait_for_ready(timeout=TIMEOUT)
        client = kc
        if bare:
            kc.stop_channels()
            client = Bare(conn)
        trip = client.round_trip if bare else (lambda: round_trip(kc, code))
        for _ in range(warmup):
            trip()
        cpu = cpu_seconds(proc.pid)
        times = sorted(trip() for _ in range(cells))
        cpu = cpu_seconds(proc.pid) - cpu
        if bare:
            client.close()
        return times, cpu / cells
    finally:
        kc.stop_channels()
        proc.kill()
        proc.wait()


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p / 100))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=2000)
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
    toy = measure(toy_argv, args.cells, args.warmup)
    luau = measure([args.tolvar, "native-kernel", "-f", "{connection_file}"], args.cells,
                   args.warmup)
    ipy = measure(ipy_argv, args.cells, args.warmup)
    ipy_pass = measure(ipy_argv, args.cells, args.warmup, code="pass")
    floor = measure([sys.executable, os.path.abspath(__file__), "--respond", "{connection_file}"],
                    args.cells, args.warmup)
    bare = measure(toy_argv, args.cells, args.warmup, bare=True)
    print(f"empty cell round trip until reply and idle, {args.cells} cells each "
          f"(after {args.warmup} warm-up cells)")
    print(f"{'':42}{'p50 ms':>9}{'p99 ms':>9}{'mean ms':>9}{'kernel CPU ms':>15}")
    for name, (t, cpu) in [("velkin toy, BlockingKernelClient", toy),
                           ("Luau native kernel, BlockingKernelClient", luau),
                           ("ipykernel, BlockingKernelClient", ipy),
                           ("ipykernel `pass`, BlockingKernelClient", ipy_pass),
                           ("instant stand-in, BlockingKernelClient", floor),
                           ("velkin toy, bare pyzmq client", bare)]:
        print(f"{name:42}{percentile(t, 50) * 1e3:9.3f}{percentile(t, 99) * 1e3:9.3f}"
              f"{statistics.fmean(t) * 1e3:9.3f}{cpu * 1e3:15.3f}")
    (toy_t, toy_cpu), (ipy_t, ipy_cpu) = toy, ipy
    print(f"ratio ipykernel/toy: p50 {percentile(ipy_t, 50) / percentile(toy_t, 50):.2f}, "
          f"p99 {percentile(ipy_t, 99) / percentile(toy_t, 99):.2f}, "
          f"kernel CPU per cell {ipy_cpu / toy_cpu:.2f}")
    (luau_t, _), (pass_t, _) = luau, ipy_pass
    print(f"ratio Luau/ipykernel `pass`: p50 {percentile(luau_t, 50) / percentile(pass_t, 50):.3f}, "
          f"p99 {percentile(luau_t, 99) / percentile(pass_t, 99):.3f}")

if __name__ == "__main__":
    main()
