#!/usr/bin/python3
"""A soak of the kernel channels WebSocket: 100 WebSocket clients on two ipykernels (half each),
cells printing 1,000 flushed lines each, back to back, for a given time, while other kernels are
created, interrupted, restarted and deleted over REST beside them. Every client checks that it
gets every line of every cell once and in order. Run after a Release build (`make build`):

    bench/channels_soak.py [--tolvar PATH] [--minutes M] [--clients N] [--workers W] [--log PATH]
                           [--hog N]

The clients are read by `--workers` processes (half the machine's cores by default), each
serving its share with one selector; every socket has a large receive buffer, so that the
gateway can hand its frames on while a reader waits for a core, and a frame's text is compared
with the text expected next in one step, so that readers keep up with both kernels. `--hog N`
runs N busy loops, processes of their own, beside the soak while its cells run: a machine short
of CPU, for the gateway and the kernels alike.

Prints every 10 seconds the gateway's resident size, the load average, the cells run, the churn
so far and how far the readers are; then per kernel the cells started and ended, the lines
checked and those lost while the client was connected (every line of every cell started counts,
a cell whose idle never came included), repeated, out of order or garbled, apart from the clients
the gateway cut off (close 1008: the client fell 1,000 frames behind) or that ended otherwise,
with the lines they missed after their end; then the churn's failed requests, the gateway's resident size over
the run, the load average's range, what the gateway logged about lost kernel output, and
whether kernel processes were left behind."""
import argparse
import fcntl
import functools
import multiprocessing as mp
import os
import queue
import re
import select
import selectors
import subprocess
import sys
import tempfile
import termios
import threading
import time

import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from procfs import process_gone  # noqa: E402
from raw_ws import BIG_RECEIVE_BUFFER, RawReader  # noqa: E402
from sides import (  # noqa: E402
    DEFAULT_TOLVAR, IPYKERNEL, STALLED, TIMEOUT, Client, Tolvar, children, command_line, rss_kib)

LINES = 1000
# A stream's text: the kernel joins lines printed close together, and may cut one in two.
TEXT = re.compile(rb'"name": ?"stdout", ?"text": ?"([^"]*)"')
# After the last cell, how long a reader waits for more bytes before it counts what is missing.
QUIET = 60
# How long a cell still running when the soak stops may take to end.
GRACE = 30
SAMPLE = 10
LOST_LOG = "KERNEL OUTPUT LOST"

# Where line i starts in a cell's text, not counting the "cell:" prefixes of the lines before.
_DIGITS = [0]
for _i in range(LINES):
    _DIGITS.append(_DIGITS[-1] + len(str(_i)) + 1)


def start_of(cell, i):
    return i * (len(str(cell)) + 1) + _DIGITS[i]


@functools.lru_cache(maxsize=16)
def cell_text(cell):
    return "".join(f"{cell}:{i}\n" for i in range(LINES)).encode()


class Gateway:
    """What Client needs of a gateway, in a reader process."""

    def __init__(self, url):
        self.url, self.headers = url, {}


class Check:
    """One client's connection and its view of the kernel's output: every cell's lines 0..999, in
    order, cells one after another from cell 0. What arrives is compared with the text expected
    next as a whole; only where the two differ is it taken apart line by line."""

    def __init__(self, sock, kid):
        self.sock, self.kid = sock, kid
        self.buf = bytearray()  # frames not yet whole
        self.cell = 0
        self.at = 0  # bytes of the cell's text taken
        self.pending = b""  # the start of a line that is not the one expected
        self.received = self.lost = self.repeated = self.late = self.garbled = 0
        self.missed = set()  # lines counted lost (cell * LINES + line), in case they come later
        self.gaps = []  # the first few: (time, line expected, line got)
        self.pings = 0
        self.close_code = None
        # (time, seconds since a read before last left the socket empty, bytes of the read)
        self.closing = None
        self.read = 0
        self.drained = time.time()  # when a read last left the socket empty
        self.ended = False
        self.backlog = 0  # the most bytes seen waiting in the socket

    def feed(self, data):
        buf = self.buf
        buf += data
        pos, n = 0, len(buf)
        while n - pos >= 2:
            length, head = buf[pos + 1] & 0x7F, 2
            if length == 126:
                if n - pos < 4:
                    break
                length, head = int.from_bytes(buf[pos + 2:pos + 4], "big"), 4
            elif length == 127:
                if n - pos < 10:
                    break
                length, head = int.from_bytes(buf[pos + 2:pos + 10], "big"), 10
            if n - pos < head + length:
                break
            op = buf[pos] & 0x0F
            if op == 0x8:
                self.close_code = int.from_bytes(buf[pos + head:pos + head + 2], "big")
                now = time.time()
                self.closing = (now, now - self.drained, self.read)
            elif op == 0x9:
                # The gateway pings a client that has sent nothing for a while, and ends the
                # connection when no pong comes: answered as any client library does (masked,
                # with a zero key, so the payload goes as it is).
                self.pings += 1
                self.sock.send(bytes([0x8A, 0x80 | length, 0, 0, 0, 0]) +
                               bytes(buf[pos + head:pos + head + length]))
            pos += head + length
        if not pos:
            return
        # Whole frames only: a text ends inside its own frame.
        texts = TEXT.findall(buf, 0, pos)
        del buf[:pos]  # cheap: a bytearray drops its head without moving the rest
        if texts:
            self.text(b"".join(texts).replace(b"\\n", b"\n"))

    def text(self, t):
        if self.pending:
            t, self.pending = self.pending + t, b""
        else:
            t = self.follow(t)
        if t:
            self.by_lines(t)

    def follow(self, t):
        """Takes what matches the expected text; returns the rest, from a cell boundary."""
        while t:
            exp = cell_text(self.cell)
            k = min(len(t), len(exp) - self.at)
            if not exp.startswith(t if k == len(t) else t[:k], self.at):
                return t
            self.received += t.count(b"\n", 0, k)
            self.at += k
            if self.at == len(exp):
                self.cell, self.at = self.cell + 1, 0
            t = t[k:]
        return b""

    def by_lines(self, t):
        exp = cell_text(self.cell)
        start = exp.rfind(b"\n", 0, self.at) + 1
        self.next = exp.count(b"\n", 0, start)
        *lines, tail = (exp[start:self.at] + t).split(b"\n")
        for line in lines:
            self.line(line)
        self.at = start_of(self.cell, self.next)
        if cell_text(self.cell).startswith(tail, self.at):
            self.at += len(tail)
        else:
            self.pending = tail

    def line(self, line):
        cell, sep, i = line.partition(b":")
        try:
            cell, i = int(cell), int(i)
        except ValueError:
            sep = b""
        if not sep or not 0 <= i < LINES:
            self.garbled += 1
            return
        self.received += 1
        got, want = cell * LINES + i, self.cell * LINES + self.next
        if got < want:
            if got in self.missed:
                self.missed.discard(got)
                self.late += 1
                self.lost -= 1
            else:
                self.repeated += 1
            return
        if got > want:
            if len(self.gaps) < 5:
                self.gaps.append((time.time(), divmod(want, LINES), divmod(got, LINES)))
            self.lost += got - want
            if got - want <= 100_000:
                self.missed.update(range(want, got))
        self.cell, self.next = divmod(got + 1, LINES)

    def remaining(self, last):
        """The lines of cells 0..last not taken yet."""
        taken = self.cell * LINES + cell_text(self.cell).count(b"\n", 0, self.at)
        return max(0, (last + 1) * LINES - taken)


def worker(url, kids, index, ready, finish, last_cells, progress, results):
    """Serves one client of each kernel in `kids` until every one has the last cell of its
    kernel, or has ended, or nothing came for QUIET seconds."""
    gw = Gateway(url)
    sel = selectors.DefaultSelector()
    checks = []
    for kid in kids:
        client = Client(gw, kid, sockopt=BIG_RECEIVE_BUFFER)
        client.ready()
        client.ws.sock.setblocking(False)
        c = Check(client.ws.sock, kid)
        c.client = client
        checks.append(c)
        sel.register(c.sock, selectors.EVENT_READ, c)
    ready.put(len(checks))
    buf = bytearray(4 << 20)
    view = memoryview(buf)
    last = None
    # The first sample after a while: at the start each socket holds what came for the other
    # clients' first requests.
    heard = time.monotonic()
    sample = heard + SAMPLE
    while True:
        now = time.monotonic()
        if now >= sample:
            sample = now + SAMPLE
            size = bytearray(4)
            for c in checks:
                if not c.ended:
                    fcntl.ioctl(c.sock, termios.FIONREAD, size)
                    c.backlog = max(c.backlog, int.from_bytes(size, sys.byteorder))
            progress[index] = (sum(c.received for c in checks), max(c.backlog for c in checks),
                               sum(c.close_code == 1008 for c in checks),
                               sum(c.ended for c in checks))
        if finish.is_set():
            if last is None:
                last, heard = dict(last_cells), now
            if all(c.ended or c.cell > last[c.kid] for c in checks) or now - heard > QUIET:
                break
        for key, _ in sel.select(timeout=0.5):
            c = key.data
            try:
                n = c.sock.recv_into(buf)
            except BlockingIOError:
                continue
            except OSError:
                n = 0
            if not n:
                c.ended = True
                sel.unregister(c.sock)
                continue
            heard = now
            c.read = n
            c.feed(view[:n])
            if n < len(buf):
                c.drained = time.time()
    results.put([(c.kid, c.received, c.lost, c.repeated, c.late, c.garbled, c.close_code,
                  c.ended, c.remaining(last[c.kid]), c.backlog, c.gaps, c.closing, c.pings)
                 for c in checks])


def driver(url, kid, stop, started, cells, failures, unfinished):
    """Runs cells back to back on `kid` until `stop`; counts those it started in started[kid] and
    those that ended (their idle came) in cells[kid]. A cell running at the stop has GRACE seconds
    left to end; one that does not is noted in unfinished[kid], and the readers still expect all
    of its lines. It reads its connection raw, as the checking clients do, so that it keeps up as
    well."""
    n = 0
    try:
        c = Client(Gateway(url), kid, sockopt=BIG_RECEIVE_BUFFER)
        c.ready()
        reader = RawReader(c.ws.sock)
        buf = bytearray(1 << 20)
        while not stop.is_set():
            c.ws.sock.settimeout(TIMEOUT)
            msg_id = c.execute(f"for i in range({LINES}):\n    print('{n}:%d' % i, flush=True)")
            started[kid] = n
            c.ws.sock.setblocking(False)
            reader.msg_id, reader.done = msg_id.encode(), False
            deadline, stopping = time.monotonic() + TIMEOUT * 5, False
            while not reader.done:
                if reader.closed:
                    cut = b"outgoing queue overflowed" in reader.tail
                    raise RuntimeError(f"connection ended during cell {n}" +
                                       (" (cut off: 1008)" if cut else ""))
                now = time.monotonic()
                if stop.is_set() and not stopping:
                    stopping, deadline = True, min(deadline, now + GRACE)
                if now > deadline:
                    if stopping:
                        unfinished[kid] = (n, state_of(url, kid))
                        return
                    raise RuntimeError(f"no idle for cell {n} within {TIMEOUT * 5} s")
                select.select([c.ws.sock], [], [], 1)
                reader.feed(buf)
            cells[kid] = n
            n += 1
    except Exception as e:  # noqa: BLE001 - reported with the figures
        failures.append(f"driver of {kid[:8]}: {e!r}")
        if started[kid] == n and cells[kid] < n:
            unfinished[kid] = (n, state_of(url, kid))
        stop.set()


def state_of(url, kid, wait=10):
    """Whether the kernel is past the cell: it answers a kernel_info_request only once the cell
    before it has ended, so an answer means that the cell's last lines and idle were lost on
    their way, and none within `wait` seconds that the kernel is still in the cell."""
    try:
        c = Client(Gateway(url), kid, timeout=wait)
        try:
            msg_id = c.send("kernel_info_request", {})
            until = time.monotonic() + wait
            while time.monotonic() < until:
                m = c.recv()
                if m["parent_header"].get("msg_id") == msg_id and m["channel"] == "shell":
                    return "the kernel answers: the cell is over, its end was lost"
        finally:
            c.close()
    except STALLED:
        pass
    return f"no answer from the kernel within {wait} s: still in the cell"


def churn(url, stop, counts, failures):
    """Creates a kernel, interrupts, restarts and deletes it, round after round."""
    def expect(r, status, what):
        if r.status_code == status:
            return True
        counts["failed"] += 1
        failures.append(f"churn {what}: {r.status_code} {r.text[:200]}")
        return False

    while not stop.is_set():
        try:
            r = requests.post(url + "/api/kernels", json={"argv": IPYKERNEL}, timeout=TIMEOUT)
            if not expect(r, 201, "create"):
                time.sleep(1)
                continue
            kid = r.json()["id"]
            ok = expect(requests.post(f"{url}/api/kernels/{kid}/interrupt", timeout=TIMEOUT),
                        204, "interrupt")
            ok &= expect(requests.post(f"{url}/api/kernels/{kid}/restart", timeout=TIMEOUT),
                         200, "restart")
            ok &= expect(requests.delete(f"{url}/api/kernels/{kid}", timeout=TIMEOUT), 204,
                         "delete")
            counts["rounds" if ok else "failed_rounds"] += 1
        except requests.RequestException as e:
            counts["failed"] += 1
            failures.append(f"churn: {e!r}")
            time.sleep(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--clients", type=int, default=100)
    ap.add_argument("--workers", type=int, default=max(2, (os.cpu_count() or 4) // 2))
    ap.add_argument("--log", help="keep the gateway's log here (by default, a scratch file)")
    ap.add_argument("--hog", type=int, default=0, metavar="N",
                    help="busy loops to run beside the soak while its cells run")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        log_path = args.log or os.path.join(tmp, "gateway.log")
        with open(log_path, "w") as log:
            gw = Tolvar(os.path.abspath(args.tolvar), tmp, stderr=log)
            kernels, hogs = [], Hogs(args.hog)
            try:
                run(gw, args, kernels, hogs)
            finally:
                hogs.stop()
                gw.stop()
        left = [pid for pid in kernels if not process_gone(pid)]
        print(f"kernel processes left after the gateway stopped: {len(left)}")
        with open(log_path, errors="replace") as f:
            lost = [line.rstrip() for line in f if LOST_LOG in line]
        print(f"gateway log: {len(lost)} lines of {LOST_LOG!r}")
        for line in lost[:10]:
            print("  " + line)


class Hogs:
    """Busy loops, each a process of its own, from start() until stop()."""

    def __init__(self, n):
        self.n, self.procs = n, []

    def start(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                      for _ in range(self.n)]

    def stop(self):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()
        self.procs = []


def run(gw, args, kernels, hogs):
    kids = [gw.create_kernel()[0] for _ in range(2)]
    # Client j goes to kernel j % 2, and each pair of clients to the next reader.
    shares = [[kids[j % 2] for j in range(args.clients) if j // 2 % args.workers == w]
              for w in range(args.workers)]
    manager = mp.Manager()
    last_cells = manager.dict({k: -1 for k in kids})
    progress = manager.dict()
    ready, results, finish = mp.Queue(), mp.Queue(), mp.Event()
    procs = [mp.Process(target=worker, args=(gw.url, share, w, ready, finish, last_cells,
                                             progress, results))
             for w, share in enumerate(shares) if share]
    for p in procs:
        p.start()
    clients = sum(ready.get(timeout=TIMEOUT * 2) for _ in procs)
    stop = threading.Event()
    started = {k: -1 for k in kids}
    cells = {k: -1 for k in kids}
    unfinished = {}
    counts = {"rounds": 0, "failed_rounds": 0, "failed": 0}
    failures = []
    threads = [threading.Thread(target=driver, args=(gw.url, k, stop, started, cells, failures,
                                                       unfinished))
               for k in kids]
    threads.append(threading.Thread(target=churn, args=(gw.url, stop, counts, failures)))
    hogs.start()
    for t in threads:
        t.start()
    start, wall = time.monotonic(), time.time()
    print(f"{clients} clients on 2 kernels, {len(procs)} reader processes, for {args.minutes} "
          f"min" + (f", {args.hog} busy loops beside them" if args.hog else ""), flush=True)
    rss_seen, loads = [], []
    while time.monotonic() - start < args.minutes * 60 and not stop.is_set():
        time.sleep(SAMPLE)
        rss, anon = rss_kib(gw.proc.pid)
        rss_seen.append(rss)
        loads.append(os.getloadavg()[0])
        seen = list(progress.values())
        print(f"t={time.monotonic() - start:4.0f}s rss={rss / 1024:.1f} MiB "
              f"anon={anon / 1024:.1f} MiB load={loads[-1]:.1f} "
              f"cells={[cells[k] + 1 for k in kids]} churn={counts['rounds']} "
              f"read={sum(s[0] for s in seen)} lines, "
              f"backlog<={max((s[1] for s in seen), default=0) / 1024:.0f} KiB, "
              f"cut off {sum(s[2] for s in seen)}, ended {sum(s[3] for s in seen)}", flush=True)
    stop.set()
    for t in threads:
        t.join()
    hogs.stop()
    # Every cell started is expected whole, finished or not: a cell whose tail and idle never
    # came lost those lines.
    for k in kids:
        last_cells[k] = started[k]
    # Before the clients finish: afterwards the drivers' clients and the workers' are gone. The
    # gateway's process keeper is a child too, and no kernel.
    kernels += [pid for pid in children(gw.proc.pid) if "process-keeper" not in command_line(pid)]
    finish.set()
    rows = []
    while len(rows) < clients:
        try:
            rows += results.get(timeout=SAMPLE)
        except queue.Empty:
            if not any(p.is_alive() for p in procs):
                break
    for p in procs:
        p.join()
    print(f"churn: {counts['rounds']} rounds, {counts['failed_rounds']} rounds with a failed "
          f"request, {counts['failed']} failed requests")
    for f in failures[:10]:
        print("  " + f)
    print(f"gateway's kernel processes at the end: {len(kernels)} (the soak's own 2)")
    total_lost = 0
    for k in kids:
        mine = [r for r in rows if r[0] == k]
        connected = [r for r in mine if not r[7]]
        cut = [r for r in mine if r[7] and r[6] == 1008]
        other = [r for r in mine if r[7] and r[6] != 1008]
        # Lost: gaps while connected, and, for a client still connected, what never came.
        lost = sum(r[2] for r in mine) + sum(r[8] for r in connected)
        total_lost += lost
        if k in unfinished:
            n, state = unfinished[k]
            print(f"kernel {k[:8]}: cell {n} never ended (no idle came; {state}), its missing "
                  f"lines counted lost")
        print(f"kernel {k[:8]}: {started[k] + 1} cells started, {cells[k] + 1} ended, "
              f"{len(mine)} clients, "
              f"{sum(r[1] for r in mine)} lines checked, lost while connected {lost}, "
              f"repeated {sum(r[3] for r in mine)}, out of order {sum(r[4] for r in mine)}, "
              f"garbled {sum(r[5] for r in mine)}; "
              f"cut off for slowness (1008) {len(cut)} missing {sum(r[8] for r in cut)} "
              f"lines after; ended otherwise {len(other)} "
              f"(codes {sorted({r[6] for r in other}, key=str)}) missing "
              f"{sum(r[8] for r in other)} lines after; "
              f"largest reader backlog {max(r[9] for r in mine) / 1024:.0f} KiB")
    for r in rows:
        for when, want, got in r[10]:
            print(f"  gap at t={when - wall:.1f}s on {r[0][:8]}: expected {want[0]}:{want[1]}, "
                  f"got {got[0]}:{got[1]}")
        if r[11]:
            when, since, after = r[11]
            print(f"  closed {r[6]} at t={when - wall:.1f}s on {r[0][:8]}: socket last drained "
                  f"{since * 1000:.0f} ms before, the read with the close frame {after} bytes")
    print(f"pings answered: {sum(r[12] for r in rows)}")
    if len(rows) < clients:
        print(f"REPORTS MISSING from {clients - len(rows)} clients (a reader process died)")
    rss, anon = rss_kib(gw.proc.pid)
    print(f"final rss={rss / 1024:.1f} MiB anon={anon / 1024:.1f} MiB")
    if rss_seen:
        print(f"rss over the run: min {min(rss_seen) / 1024:.1f} MiB, "
              f"max {max(rss_seen) / 1024:.1f} MiB; "
              f"1-min load average: min {min(loads):.1f}, max {max(loads):.1f}")
    print(f"lost while connected, all kernels: {total_lost}")


if __name__ == "__main__":
    main()
