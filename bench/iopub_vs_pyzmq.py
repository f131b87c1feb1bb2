#!/usr/bin/python3
"""Iopub messages per second: velkin's toy kernel running a cell of `msg` lines, against a pyzmq
PUB (libzmq) sending the very same frames, both read by the same pyzmq SUB loop. Run after
`make bench`:

    bench/iopub_vs_pyzmq.py [--messages N] [--rounds N] [--toy PATH]

The PUB replays frames already signed (those of a first, untimed run of the kernel), a reference
for what the subscriber can take; the kernel builds, signs and publishes each message as the cell
runs. Rounds take turns, the side that goes first alternating; the rates are medians and the
ratio is the kernel's over the PUB's."""
import argparse
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

import zmq
from jupyter_client.connect import write_connection_file
from jupyter_client.session import Session

from sides import in_turn

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TOY = os.path.join(HERE, "..", "build", "bench", "velkin", "velkin-toy-kernel")


def receive(sub, count, keep=False):
    """Receives `count` messages of type "m"; returns (seconds from the first to the last,
    the frames when `keep`)."""
    kept = []
    first = None
    got = 0
    while got < count:
        frames = sub.recv_multipart(copy=True)
        if b'"msg_type":"m"' not in frames[2]:
            continue
        if first is None:
            first = time.perf_counter()
        got += 1
        if keep:
            kept.append(frames)
    return time.perf_counter() - first, kept


def subscriber(ctx, port):
    sub = ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.RCVHWM, 0)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.connect(f"tcp://127.0.0.1:{port}")
    return sub


def wait_welcome(sub):
    while True:
        frames = sub.recv_multipart()
        if b"iopub_welcome" in frames[2]:
            return


def run_toy(toy, count, key):
    tmp = tempfile.mkdtemp()
    conn = os.path.join(tmp, "kernel.json")
    _, cfg = write_connection_file(conn, ip="127.0.0.1", key=key)
    proc = subprocess.Popen([toy, "-f", conn])
    ctx = zmq.Context()
    try:
        sub = subscriber(ctx, cfg["iopub_port"])
        wait_welcome(sub)
        shell = ctx.socket(zmq.DEALER)
        shell.connect(f"tcp://127.0.0.1:{cfg['shell_port']}")
        session = Session(key=key)
        code = "\n".join(f'msg m {{"i": {i}, "text": "some output of the cell"}}'
                         for i in range(count))
        session.send(shell, "execute_request", {"code": code})
        return receive(sub, count, keep=True)
    finally:
        proc.kill()
        proc.wait()
        ctx.destroy(linger=0)


def publisher(frames, port_pipe, go_pipe):
    ctx = zmq.Context()
    pub = ctx.socket(zmq.PUB)
    pub.setsockopt(zmq.SNDHWM, 0)
    port = pub.bind_to_random_port("tcp://127.0.0.1")
    port_pipe.send(port)
    hello = [b"<IDS|MSG>", b"", b'{"msg_type":"hello"}', b"{}", b"{}", b"{}"]
    while not go_pipe.poll(0.01):  # until the subscriber has seen a hello
        pub.send_multipart(hello)
    go_pipe.recv()
    for f in frames:
        pub.send_multipart(f)
    go_pipe.recv()  # the subscriber is done
    ctx.destroy(linger=0)


def run_pub(frames):
    port_r, port_w = multiprocessing.Pipe()
    go_a, go_b = multiprocessing.Pipe()
    child = multiprocessing.Process(target=publisher, args=(frames, port_w, go_b))
    child.start()
    ctx = zmq.Context()
    try:
        sub = subscriber(ctx, port_r.recv())
        while b"hello" not in sub.recv_multipart()[2]:
            pass
        go_a.send("go")
        seconds, _ = receive(sub, len(frames))
        go_a.send("done")
        return seconds
    finally:
        child.join()
        ctx.destroy(linger=0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=50000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--toy", default=DEFAULT_TOY)
    args = ap.parse_args()
    if not os.path.exists(args.toy):
        sys.exit(f"no toy kernel at {args.toy}: run `make bench` first")
    key = uuid.uuid4().hex.encode()
    _, frames = run_toy(args.toy, args.messages, key)
    seconds = {"toy": [], "pub": []}
    runs = {"toy": lambda: run_toy(args.toy, args.messages, key)[0],
            "pub": lambda: run_pub(frames)}
    for n in range(args.rounds):
        for side in in_turn(("toy", "pub"), n):
            seconds[side].append(runs[side]())
    toy_rate = args.messages / statistics.median(seconds["toy"])
    pub_rate = args.messages / statistics.median(seconds["pub"])
    print(f"messages:            {args.messages} ({sum(map(len, frames[0]))} bytes each), "
          f"median of {args.rounds} interleaved rounds")
    print(f"velkin toy kernel:   {toy_rate:12,.0f} msg/s")
    print(f"pyzmq PUB (libzmq):  {pub_rate:12,.0f} msg/s")
    print(f"ratio velkin/pyzmq:  {toy_rate / pub_rate:.2f}")


if __name__ == "__main__":
    main()
