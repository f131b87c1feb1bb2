#!/usr/bin/python3
"""A soak of the kernel channels WebSocket: 100 WebSocket clients on two ipykernels (half each),
cells printing 1,000 flushed lines each, back to back, for a given time, while other kernels are
created, interrupted, restarted and deleted over REST beside them. Every client checks that it
gets every line of every cell once and in order. Run after a Release build (`make build`):

    bench/channels_soak.py [--tolvar PATH] [--minutes M] [--clients N] [--workers W]

Prints the gateway's resident size every 10 seconds, then per kernel the cells run and, over
its clients, the lines received, lost, repeated or out of order, and the clients cut off."""
import argparse
import multiprocessing as mp
import os
import re
import selectors
import sys
import tempfile
import threading
import time
import uuid

import requests
import websocket

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from channels_vs_jupyter_server import (  # noqa: E402
    DEFAULT_TOLVAR, IPYKERNEL, TIMEOUT, Client, Tolvar, rss_kib)

LINES = 1000
# A stream's text: the kernel joins lines printed close together, and may cut one in two.
TEXT = re.compile(rb'"name": ?"stdout", ?"text": ?"([^"]*)"')


class Check:
    """One client's view: every cell's lines 0..999, in order, cells one after another."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.text = b""  # a line not yet ended
        self.cell = -1
        self.next = LINES
        self.received = self.lost = self.repeated = 0
        self.closed = False

    def feed(self, data):
        self.buf += data
        pos, n = 0, len(self.buf)
        while n - pos >= 2:
            length, head = self.buf[pos + 1] & 0x7F, 2
            if length == 126:
                if n - pos < 4:
                    break
                length, head = int.from_bytes(self.buf[pos + 2:pos + 4], "big"), 4
            elif length == 127:
                if n - pos < 10:
                    break
                length, head = int.from_bytes(self.buf[pos + 2:pos + 10], "big"), 10
            if n - pos < head + length:
                break
            for text in TEXT.finditer(self.buf, pos + head, pos + head + length):
                self.text += text.group(1).replace(b"\\n", b"\n")
                *whole, self.text = self.text.split(b"\n")
                for line in whole:
                    cell, _, i = line.partition(b":")
                    self.line(int(cell), int(i))
            pos += head + length
        self.buf = self.buf[pos:]

    def line(self, cell, i):
        self.received += 1
        if cell == self.cell and i == self.next:
            self.next += 1
            return
        if cell > self.cell and i == 0:
            if self.cell >= 0:
                self.lost += LINES - self.next + (cell - self.cell - 1) * LINES
            self.cell, self.next = cell, 1
            return
        if cell < self.cell or (cell == self.cell and i < self.next):
            self.repeated += 1
            return
        # A gap inside a cell, or a later cell joined part way.
        if cell > self.cell:
            self.lost += LINES - self.next + (cell - self.cell - 1) * LINES + i
        else:
            self.lost += i - self.next
        self.cell, self.next = cell, i + 1


def worker(url, kids, count, ready, finish, last_cells, results):
    """Serves `count` clients of each kernel of `kids` until told the last cell of each."""
    checks = []
    sel = selectors.DefaultSelector()
    for kid in kids:
        for _ in range(count):
            ws = websocket.create_connection(
                url.replace("http://", "ws://") +
                f"/api/kernels/{kid}/channels?session_id={uuid.uuid4().hex}", timeout=TIMEOUT)
            ws.sock.setblocking(False)
            c = Check(ws.sock)
            c.kid, c.ws = kid, ws
            checks.append(c)
            sel.register(ws.sock, selectors.EVENT_READ, c)
    ready.put(len(checks))
    buf = bytearray(1 << 20)
    deadline = None
    while True:
        if finish.is_set():
            if deadline is None:
                deadline = time.monotonic() + 120
            done = all(c.closed or (c.cell >= last_cells[c.kid] and c.next >= LINES)
                       for c in checks)
            if done or time.monotonic() > deadline:
                break
        for key, _ in sel.select(timeout=0.5):
            c = key.data
            try:
                n = c.sock.recv_into(buf)
            except BlockingIOError:
                continue
            except ConnectionError:
                n = 0
            if not n:
                c.closed = True
                sel.unregister(c.sock)
                continue
            c.feed(bytes(memoryview(buf)[:n]))
    out = []
    for c in checks:
        last = last_cells[c.kid]
        if c.cell < 0:
            tail = (last + 1) * LINES
        else:
            tail = (LINES - c.next) + max(0, last - c.cell) * LINES
        out.append((c.kid, c.received, c.lost + tail, c.repeated, c.closed))
    results.put(out)


def driver(url, kid, stop, cells):
    """Runs cells back to back on `kid` until `stop`; counts them in cells[kid]."""
    c = Client(type("G", (), {"url": url, "headers": {}})(), kid)
    c.ready()
    n = 0
    while not stop.is_set():
        msg_id = c.execute(f"for i in range({LINES}):\n    print('{n}:%d' % i, flush=True)")
        replied = idle = False
        while not (replied and idle):
            m = c.recv()
            if m["parent_header"].get("msg_id") != msg_id:
                continue
            t = m["header"]["msg_type"]
            replied = replied or t == "execute_reply"
            idle = idle or (t == "status" and m["content"]["execution_state"] == "idle")
        cells[kid] = n
        n += 1
    c.close()


def churn(url, stop, counts):
    while not stop.is_set():
        try:
            r = requests.post(url + "/api/kernels", json={"argv": IPYKERNEL}, timeout=TIMEOUT)
            if r.status_code != 201:
                counts["failed"] += 1
                continue
            kid = r.json()["id"]
            requests.post(f"{url}/api/kernels/{kid}/interrupt", timeout=TIMEOUT)
            r = requests.post(f"{url}/api/kernels/{kid}/restart", timeout=TIMEOUT)
            if r.status_code != 200:
                counts["failed"] += 1
            requests.delete(f"{url}/api/kernels/{kid}", timeout=TIMEOUT)
            counts["rounds"] += 1
        except requests.RequestException:
            counts["failed"] += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--clients", type=int, default=100)
    ap.add_argument("--workers", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        gw = Tolvar(os.path.abspath(args.tolvar), tmp)
        try:
            run(gw, args)
        finally:
            gw.stop()


def run(gw, args):
    kids = [gw.create_kernel()[0] for _ in range(2)]
    per = args.clients // 2 // args.workers
    manager = mp.Manager()
    last_cells = manager.dict({k: -1 for k in kids})
    ready, results, finish = mp.Queue(), mp.Queue(), mp.Event()
    procs = [mp.Process(target=worker, args=(gw.url, kids, per, ready, finish, last_cells,
                                             results)) for _ in range(args.workers)]
    for p in procs:
        p.start()
    clients = sum(ready.get(timeout=TIMEOUT) for _ in procs)
    stop = threading.Event()
    cells = {k: -1 for k in kids}
    counts = {"rounds": 0, "failed": 0}
    threads = [threading.Thread(target=driver, args=(gw.url, k, stop, cells)) for k in kids]
    threads.append(threading.Thread(target=churn, args=(gw.url, stop, counts)))
    for t in threads:
        t.start()
    start = time.monotonic()
    print(f"{clients} clients on 2 kernels for {args.minutes} min", flush=True)
    while time.monotonic() - start < args.minutes * 60:
        time.sleep(10)
        rss, anon = rss_kib(gw.proc.pid)
        print(f"t={time.monotonic() - start:6.0f}s rss={rss / 1024:.1f} MiB "
              f"anon={anon / 1024:.1f} MiB cells={dict(cells)} churn={counts}", flush=True)
    stop.set()
    for t in threads:
        t.join()
    for k in kids:
        last_cells[k] = cells[k]
    finish.set()
    rows = []
    for _ in procs:
        rows += results.get(timeout=300)
    for p in procs:
        p.join()
    print(f"churn rounds {counts['rounds']}, failed requests {counts['failed']}")
    for k in kids:
        mine = [r for r in rows if r[0] == k]
        print(f"kernel {k[:8]}: {cells[k] + 1} cells, {len(mine)} clients, "
              f"{sum(r[1] for r in mine)} lines received, lost {sum(r[2] for r in mine)}, "
              f"repeated {sum(r[3] for r in mine)}, cut off {sum(r[4] for r in mine)}")
    rss, anon = rss_kib(gw.proc.pid)
    print(f"final rss={rss / 1024:.1f} MiB anon={anon / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
