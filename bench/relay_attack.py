#!/usr/bin/python3
"""Attacks a kernel's output relay from outside, as its users would, and checks what the gateway
promises its WebSocket clients: no client that was not cut misses a request's idle, or an output
without a loss notice ("[tolvar] KERNEL OUTPUT LOST: ...") in the stream where it was lost; a
client that is cut gets a close frame, or its cut is on the gateway's standard error. Run after a
Release build (`make build`):

    bench/relay_attack.py [--tolvar PATH] [--cases NAME,...] [--minutes M] [--jobs N]
        [--slow SECONDS] [--out DIR] [--seed S] [--list]

Each case runs on a gateway of its own (on loopback, on a port found free by binding port 0),
in a process of its own, `--jobs` at a time (4: the cases mostly sleep behind slow readers). The
cases, both kernels (ipykernel and the built-in Luau kernel, `luau`) unless named for one:

- `ipy-print-200k`: ipykernel prints 10,000 numbered lines of 100 KB (1 GB) and then
  `all done`; the only client reads 200 KB/s for 60 s, then as fast as it can.
- `ipy-input-200k`: ipykernel prints numbered lines of 100 KB for 20 s, then asks `input()`;
  the only client reads 200 KB/s (for 180 s, then fast), answers "Zed" when asked, and must
  see `got Zed` and the idle.
- `luau-display-1mb`: a Luau loop displays numbered values of 1 MB without end; the only client
  reads 2.5 to 3 KB/s for 300 s, interrupts the cell, then reads as fast as it can: the displays
  it got must follow each other, and the idle must come.
- `pace-FLOOD-PACE`: a sole client of a 1 GB flood (`ipy`: the print above; `luau`: 10,000
  numbered Luau displays of 100 KB, then `all done`; `luau1m`: 1,000 of 1 MB) reading at PACE (2,
  2.5, 3, 4, 10, 100 or 200 KB/s, `fast`, or `stop45`/`stop75`: nothing for that many seconds)
  for `--slow` seconds (150, past the gateway's and the built-in publisher's waits), then as fast
  as it can.
- `mixed-FLOOD`: five clients of one such flood at once: one fast, one at 200 KB/s, one at 10
  KB/s, one at 3 KB/s (the last two with small receive buffers), one stopped for 40 s; the slow
  ones go fast after `--slow` seconds.
- `fanout-ipy`, `fanout-ipyq`: three ipykernels on one gateway (`ipyq`: an ipykernel whose
  publisher queues rather than drop past 1000 messages, so that a line missing there went missing
  in the gateway), each with 20 clients reading as fast as they can and a 21st that reads nothing
  for 90 s (past the 60 s after which a client that takes nothing is gone; its receive buffer is
  small, so that the frames wait for it in the gateway): the first client sends four cells at
  once, each printing 2,000 flushed numbered lines of 100 bytes, the last then `all done`, on
  every kernel at the same time. Each reading client must get every line and the last cell's
  idle; the longest time any of them got nothing while its cells ran is shown. Of a case with
  more than eight clients, only those with a broken promise are shown, and a count of the rest.

After the flood's idle, a second cell (`print('after')`) must run and reach every client not cut.
Per case it prints what each client got (the first and last number, how many, gaps told by a
notice and gaps nobody told of, `all done`/`got Zed`, the idle and when, its cut and how it was
told), the notices, the gateway's peak resident size, how far the gateway's socket to the
kernel's iopub fell behind (sampled with `ss`: the most unread, the seconds with 4 MiB or more
unread, the longest time bytes waited in the kernel's socket while none reached the gateway's),
and its
standard error's lost-output, cut-off and let-go lines; FAIL names each broken promise (a
built-in publisher that let the gateway go is one). Everything is kept under `--out` (each
gateway's standard error, and the results as JSON). With `--minutes`, the cases are run again,
round after round, until that time has passed (no case starts after it)."""
import argparse
import concurrent.futures
import fnmatch
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import requests
import websocket

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from procfs import listening_ports, status_kib  # noqa: E402
from raw_ws import PacedReader  # noqa: E402

DEFAULT_TOLVAR = os.path.join(HERE, "..", "build", "release", "tolvar")
IPYKERNEL = ["/usr/bin/python3", "-m", "ipykernel_launcher", "-f", "{connection_file}"]
# ipykernel whose publisher queues what its subscriber has not taken rather than drop it past 1000
# messages (the tests' stand-in): what is missing then went missing in the gateway.
IPYKERNEL_QUEUED = ["/usr/bin/python3",
                    os.path.join(HERE, "..", "tests", "e2e", "pylib", "nimbrel", "__main__.py"),
                    "-f", "{connection_file}"]
KB = 1000
FAST = None  # a pace: read as fast as the client can

# What the clients look for in the bytes of every data frame, in order: a numbered line
# ("#N y..."), a numbered display ("DNNNNNNN|"), the ends of the cells, and the notices of
# loss of both servers. None of them matches the code of the cells, which the kernel echoes.
MARK = re.compile(rb"#(\d+) y|D(\d{7})\||(all done\\n)|(got Zed)|(KERNEL OUTPUT LOST)|"
                  rb"(IOPub (?:data|message) rate exceeded)")
MARK_STARTS = (b"#", b"D", b"all done", b"got Zed", b"KERNEL OUTPUT LOST", b"IOPub ")
MARK_SPAN = 40  # longer than any match: what is kept of a piece for the next
KINDS = (None, "line", "display", "all done", "got Zed", "lost", "rate limit")
WHOLE = 64 << 10  # frames up to this size are parsed as JSON
HEAD = 4096  # of larger frames only the head is looked at for the message's type and parent
MSG_TYPE = re.compile(rb'"msg_type": ?"([a-z_]+)"')
PARENT = re.compile(rb'"parent_header": ?\{[^{}]*?"msg_id": ?"([^"]*)"')

PRINT_CELL = ("for i in range(1, 10001): print('#%d ' % i + 'y' * 100000, flush=True)\n"
              "print('all done')")
INPUT_CELL = ("import time\nt = time.time()\ni = 0\nwhile time.time() - t < 20:\n"
              "    i += 1\n    print('#%d ' % i + 'y' * 100000, flush=True)\n"
              "name = input('name? ')\nprint('got ' + name)")
LUAU_ENDLESS = ('local pad = string.rep("x", 1000000) for i = 0, 999999999 do '
                'display({["text/plain"] = string.format("D%07d|", i) .. pad}) end')


# The fan-out: kernels on one gateway, each with this many clients reading as fast as they can
# beside one that reads nothing for a while, its cells of flushed numbered lines.
FANOUT_KERNELS, FANOUT_READERS, FANOUT_CELLS, FANOUT_LINES = 3, 20, 4, 2000


def fanout_cells():
    cells = [f"for i in range({k * FANOUT_LINES + 1}, {(k + 1) * FANOUT_LINES + 1}):\n"
             "    print('#%d ' % i + 'y' * 100, flush=True)" for k in range(FANOUT_CELLS)]
    cells[-1] += "\nprint('all done')"
    return cells


def luau_flood(count, size):
    return (f'local pad = string.rep("x", {size}) for i = 0, {count - 1} do '
            'display({["text/plain"] = string.format("D%07d|", i) .. pad}) end '
            'print("all done")')


# ---------------------------------------------------------------------------------------------
# One WebSocket client, read by frame headers


class Frame:
    def __init__(self, op, length):
        self.op, self.left = op, length
        self.whole = bytearray() if length <= WHOLE or op >= 0x8 else None
        self.head = bytearray()
        self.carry = b""

    def take(self, part, marks):
        self.left -= len(part)
        if self.whole is not None:
            self.whole += part
        elif len(self.head) < HEAD:
            self.head += part[:HEAD - len(self.head)]
        if self.op >= 0x8:
            return
        window = self.carry + bytes(part)
        last = 0
        for i in candidates(window):
            m = MARK.match(window, i) if i >= last else None
            if m:
                k = m.lastindex
                marks((KINDS[k], int(m.group(k))) if k <= 2 else (KINDS[k],))
                last = m.end()
        self.carry = window[max(last, len(window) - MARK_SPAN):]


def candidates(window):
    """Where a mark may begin, in order: finding each mark's first bytes runs at memory speed,
    and a regular expression over the whole of a large frame would keep a fast client slow."""
    found = []
    for start in MARK_STARTS:
        i = window.find(start)
        while i >= 0:
            found.append(i)
            i = window.find(start, i + 1)
    found.sort()
    return found


class Wire:
    """Takes what the server sends apart into frames as it comes."""

    def __init__(self, client):
        self.client = client
        self.hdr = bytearray()
        self.cur = None

    def need(self):
        if len(self.hdr) < 2:
            return 2
        n = self.hdr[1] & 0x7F
        return 4 if n == 126 else 10 if n == 127 else 2

    def feed(self, data, now):
        data = memoryview(data)
        while len(data):
            if self.cur is None:
                take = self.need() - len(self.hdr)
                self.hdr += data[:take]
                data = data[take:]
                if len(self.hdr) < self.need():
                    continue
                n = self.hdr[1] & 0x7F
                length = n if n < 126 else int.from_bytes(self.hdr[2:], "big")
                self.cur = Frame(self.hdr[0] & 0x0F, length)
                self.hdr = bytearray()
                if not length:
                    self.finish(now)
                continue
            f = self.cur
            take = min(f.left, len(data))
            f.take(data[:take], self.client.events.append)
            data = data[take:]
            if not f.left:
                self.finish(now)

    def finish(self, now):
        f, self.cur = self.cur, None
        self.client.frame(f, now)


class Client:
    """A client of one kernel's channels WebSocket, read by a PacedReader at the pace its
    schedule sets: `steps` is a list of (seconds, pace) and the last pace holds until the end."""

    def __init__(self, gw, kid, name, steps, rcvbuf=None, answer=None):
        self.name, self.steps, self.answer = name, steps, answer
        self.session = uuid.uuid4().hex
        opts = [(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)] if rcvbuf else []
        self.ws = websocket.create_connection(
            f"ws://127.0.0.1:{gw.port}/api/kernels/{kid}/channels?session_id={self.session}",
            timeout=120, sockopt=opts, header=getattr(gw, "headers", {}))
        self.events = []  # in the order they came: marks and messages
        self.close = None
        self.wire = Wire(self)
        self.reader = None
        self.idle = {}  # msg_id: when its idle came
        self.replies = {}  # msg_id: reply type
        self.fast_since = None  # when it began to read as fast as it can
        self.last_since = None  # when its last pace began
        self.send_lock = threading.Lock()
        self.cut_at_end = None
        self.cell = None  # the msg_id of the cell whose idle ends its flood
        self.last_frame = None  # when its last frame came
        self.longest_silence = 0.0  # the longest time it got no frame while its cell ran

    def send(self, msg_type, content, channel="shell", msg_id=None, parent=None, metadata=None):
        msg_id = msg_id or uuid.uuid4().hex
        text = json.dumps({
            "header": {"msg_id": msg_id, "msg_type": msg_type, "session": self.session,
                       "username": "attacker", "version": "5.3", "date": ""},
            "parent_header": parent or {}, "metadata": metadata or {}, "content": content,
            "channel": channel})
        with self.send_lock:
            self.ws.sock.settimeout(30)  # the reader's short timeout must not fail a send
            try:
                self.ws.send(text)
            finally:
                self.ws.sock.settimeout(0.2)
        return msg_id

    def execute(self, code, msg_id=None, stdin=False, cell_id=None):
        """`cell_id`: the cell of the kernel's notebook its outputs are captured into."""
        return self.send("execute_request", {
            "code": code, "silent": False, "store_history": True, "user_expressions": {},
            "allow_stdin": stdin, "stop_on_error": True}, msg_id=msg_id,
            metadata={"cellId": cell_id} if cell_id else None)

    def start(self, pace):
        self.reader = PacedReader(self.ws.sock, self.wire.feed, rate=pace)
        self.reader.start()

    def set_pace(self, pace, last=False):
        if pace is FAST and self.fast_since is None:
            self.fast_since = time.monotonic()
        if last and self.last_since is None:
            self.last_since = time.monotonic()
        self.reader.set_rate(pace)

    def frame(self, f, now):
        if self.last_frame is not None and self.cell is not None and self.cell not in self.idle:
            self.longest_silence = max(self.longest_silence, now - self.last_frame)
        self.last_frame = now
        if f.op == 0x8:
            body = bytes(f.whole)
            self.close = (int.from_bytes(body[:2], "big") if len(body) >= 2 else None,
                          body[2:].decode(errors="replace"))
            self.events.append(("close", self.close[0]))
            return
        if f.op == 0x9:
            with self.send_lock:
                try:
                    self.ws.pong(bytes(f.whole))
                except (OSError, websocket.WebSocketException):
                    pass
            return
        if f.op >= 0x8:
            return
        if f.whole is not None:
            try:
                m = json.loads(bytes(f.whole))
            except ValueError:
                self.events.append(("unreadable",))
                return
            kind = m.get("msg_type") or m.get("header", {}).get("msg_type")
            parent = m.get("parent_header", {}).get("msg_id")
            content = m.get("content", {})
        else:
            t = MSG_TYPE.search(f.head)
            p = PARENT.search(f.head)
            kind = t.group(1).decode() if t else None
            parent = p.group(1).decode() if p else None
            content = {}
        if kind == "status":
            state = content.get("execution_state")
            if state == "idle" and parent not in self.idle:
                self.idle[parent] = now
            self.events.append(("status", parent, state))
        elif kind and kind.endswith("_reply"):
            self.replies.setdefault(parent, (kind, content.get("status")))
            self.events.append(("reply", parent, kind))
        elif kind == "input_request":
            self.events.append(("input_request", parent))
            if self.answer is not None:
                self.send("input_reply", {"value": self.answer}, channel="stdin",
                          parent=m.get("header"))
        elif kind == "error":
            self.events.append(("error", parent, content.get("ename")))

    @property
    def cut(self):
        return self.close is not None or (self.reader is not None and self.reader.closed)

    def stop(self):
        if self.cut_at_end is None:
            self.cut_at_end = self.cut  # closing the socket ends the reader too
        if self.reader:
            self.reader.stop()
            self.reader.join(5)
        try:
            self.ws.sock.close()
        except (OSError, AttributeError):
            pass


class IopubWatch(threading.Thread):
    """Samples, with `ss`, the connection between the kernel's iopub and the gateway: what the
    kernel sent that the gateway has not read yet (the gateway's receive queue), what waits in
    the kernel's socket to go, and the bytes the gateway's side has received. A receive queue near
    full means the gateway is not reading as the kernel sends (a publisher that drops then drops
    in the kernel); bytes waiting in the kernel's socket while none arrive, that the kernel sees
    the gateway take nothing (a publisher that waits lets it go after 120 s of that)."""
    PERIOD = 0.25
    RECEIVED = re.compile(r"bytes_received:(\d+)")

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.halt = threading.Event()
        self.max_rx = 0
        self.full = 0.0  # seconds with 4 MiB or more unread
        self.still = self.longest_still = 0.0  # seconds bytes waited to go, and none arrived

    def sample(self):
        """(the gateway's unread bytes, the bytes it received, the kernel's bytes waiting to go);
        None while there is no connection."""
        port = f":{self.port}"
        out = subprocess.run(
            ["ss", "-tinH", "state", "established", f"( sport = {port} or dport = {port} )"],
            capture_output=True, text=True).stdout.splitlines()
        gateway = kernel = None
        for head, info in zip(out[::2], out[1::2]):
            fields = head.split()
            if len(fields) < 4:
                continue
            if fields[3].endswith(port):
                received = self.RECEIVED.search(info)
                gateway = (int(fields[0]), int(received.group(1)) if received else 0)
            elif fields[2].endswith(port):
                kernel = int(fields[1])
        return None if gateway is None or kernel is None else (*gateway, kernel)

    def run(self):
        prev = None
        while not self.halt.wait(self.PERIOD):
            now = self.sample()
            if now is None:
                prev = None
                continue
            self.max_rx = max(self.max_rx, now[0])
            if now[0] >= 4 << 20:
                self.full += self.PERIOD
            stuck = now[2] and prev is not None and now[1] == prev[1]
            self.still = self.still + self.PERIOD if stuck else 0.0
            self.longest_still = max(self.longest_still, self.still)
            prev = now

    def figures(self):
        return {"max_unread_mib": round(self.max_rx / (1 << 20), 2),
                "seconds_4mib_unread": self.full,
                "longest_nothing_through_s": self.longest_still}


class KernelTap(threading.Thread):
    """A subscriber of its own to a kernel's iopub, beside the gateway: whether the kernel
    published the end mark (`all done`), so that an end a client missed is known to have been
    lost in the gateway or before it. It queues what it has not read rather than drop it."""

    def __init__(self, port):
        super().__init__(daemon=True)
        import zmq  # only here: the other cases need none of it
        self.zmq = zmq
        self.sub = zmq.Context.instance().socket(zmq.SUB)
        self.sub.setsockopt(zmq.RCVHWM, 0)
        self.sub.setsockopt(zmq.SUBSCRIBE, b"")
        self.sub.connect(f"tcp://127.0.0.1:{port}")
        self.halt = threading.Event()
        self.ends = 0

    def run(self):
        while not self.halt.is_set():
            if self.sub.poll(200):
                for frame in self.sub.recv_multipart():
                    self.ends += frame.count(b"all done\\n")
        self.sub.close(0)


def iopub_port(gw, kid):
    """The kernel's iopub port, from the connection file its command line names."""
    pid = requests.get(gw.url(f"/api/kernels/{kid}"), timeout=60).json()["pid"]
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        args = f.read().decode().split("\0")
    with open(args[args.index("-f") + 1]) as f:
        return json.load(f)["iopub_port"]


# ---------------------------------------------------------------------------------------------
# A gateway of its own


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Gateway:
    headers = {}

    def __init__(self, binary, folder):
        self.folder = folder
        root = os.path.join(folder, "root")
        tmp = os.path.join(folder, "tmp")
        os.makedirs(root, exist_ok=True)
        os.makedirs(tmp, exist_ok=True)
        self.log_path = os.path.join(folder, "gateway.stderr")
        env = dict(os.environ, TMPDIR=tmp, HOME=folder)
        for attempt in range(5):
            self.port = free_port()
            self.log = open(self.log_path, "ab")
            self.proc = subprocess.Popen(
                [binary, "--host", "127.0.0.1", "--port", str(self.port), "--root", root],
                env=env, stdout=subprocess.DEVNULL, stderr=self.log)
            deadline = time.monotonic() + 60
            while self.proc.poll() is None and time.monotonic() < deadline:
                if self.port in listening_ports(self.proc.pid):
                    return
                time.sleep(0.05)
            self.stop()  # another process took the port meanwhile: another one
        raise RuntimeError(f"the gateway did not start: see {self.log_path}")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def kernel(self, kind):
        body = {"name": "luau"} if kind == "luau" else \
            {"argv": IPYKERNEL_QUEUED if kind == "ipykernel-queued" else IPYKERNEL}
        r = requests.post(self.url("/api/kernels"), json=body, timeout=120)
        r.raise_for_status()
        return r.json()["id"]

    def peak_mib(self):
        return (status_kib(self.proc.pid, "VmHWM") or 0) / 1024

    def rss_mib(self):
        return (status_kib(self.proc.pid, "VmRSS") or 0) / 1024

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def stderr(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")


# ---------------------------------------------------------------------------------------------
# The cases

PACES = {"2": 2 * KB, "2.5": 2.5 * KB, "3": 3 * KB, "4": 4 * KB, "10": 10 * KB,
         "100": 100 * KB, "200": 200 * KB, "fast": FAST, "stop45": 0, "stop75": 0}


def cases(slow):
    """name: the case's description (kernel, cell, what its output is numbered by, the numbers
    expected, its end mark, the clients' schedules, when it interrupts)."""
    out = {
        "ipy-print-200k": dict(kernel="ipykernel", code=PRINT_CELL, mark="line", first=1,
                               last=10000, end="all done",
                               clients=[dict(steps=[(60, 200 * KB), (0, FAST)])]),
        "ipy-input-200k": dict(kernel="ipykernel", code=INPUT_CELL, mark="line", first=1,
                               last=None, end="got Zed", stdin=True,
                               clients=[dict(steps=[(180, 200 * KB), (0, FAST)],
                                             answer="Zed")]),
        "luau-display-1mb": dict(kernel="luau", code=LUAU_ENDLESS, mark="display", first=0,
                                 last=None, end=None, interrupt=300,
                                 clients=[dict(steps=[(300, "2.5-3"), (0, FAST)])]),
    }
    floods = {"ipy": dict(kernel="ipykernel", code=PRINT_CELL, mark="line", first=1, last=10000),
              "luau": dict(kernel="luau", code=luau_flood(10000, 100000), mark="display",
                           first=0, last=9999),
              "luau1m": dict(kernel="luau", code=luau_flood(1000, 1000000), mark="display",
                             first=0, last=999)}
    for short, flood in floods.items():
        flood = dict(flood, end="all done")
        for name, pace in PACES.items():
            wait = int(name[4:]) if name.startswith("stop") else slow
            out[f"pace-{short}-{name}"] = dict(flood, clients=[dict(
                steps=[(0, FAST)] if pace is FAST else [(wait, pace), (0, FAST)])])
        out[f"mixed-{short}"] = dict(flood, clients=[
            dict(steps=[(0, FAST)]),
            dict(steps=[(slow, 200 * KB), (0, FAST)]),
            dict(steps=[(slow, 10 * KB), (0, FAST)], rcvbuf=8 << 10),
            dict(steps=[(slow, 3 * KB), (0, FAST)], rcvbuf=8 << 10),
            dict(steps=[(40, 0), (0, FAST)])])
    for short, kernel in (("ipy", "ipykernel"), ("ipyq", "ipykernel-queued")):
        out[f"fanout-{short}"] = dict(
            kernel=kernel, kernels=FANOUT_KERNELS, code=fanout_cells(), mark="line", first=1,
            last=FANOUT_CELLS * FANOUT_LINES, end="all done",
            clients=[dict(steps=[(0, FAST)])] * FANOUT_READERS +
            [dict(steps=[(90, 0), (0, FAST)], rcvbuf=8 << 10)])
    return out


def pace_name(p):
    if p is FAST:
        return "fast"
    if p == 0:
        return "stopped"
    return f"{p / KB:g} KB/s"


def run_case(name, spec, binary, folder, seed):
    """Runs one case on a gateway of its own; its findings as a dict."""
    rng = random.Random(seed)
    os.makedirs(folder, exist_ok=True)
    gw = Gateway(binary, folder)
    clients = []
    watches, taps = [], []
    result = {"case": name, "seed": seed, "kernel": spec["kernel"], "folder": folder,
              "outputs": spec["last"] + 1 - spec["first"] if spec["last"] else "open-ended",
              "started": time.strftime("%H:%M:%S", time.gmtime())}
    try:
        # Each kernel with its own clients (c0 sends the cells), its iopub watched.
        kernels = []
        for k in range(spec.get("kernels", 1)):
            kid = gw.kernel(spec["kernel"])
            watches.append(IopubWatch(iopub_port(gw, kid)))
            watches[-1].start()
            if spec.get("kernels", 1) > 1:
                taps.append(KernelTap(iopub_port(gw, kid)))
                taps[-1].start()
            mine = []
            for i, c in enumerate(spec["clients"]):
                steps = [(s, rng.uniform(2.5 * KB, 3 * KB) if p == "2.5-3" else p)
                         for s, p in c["steps"]]
                label = f"k{k}c{i}" if spec.get("kernels", 1) > 1 else f"c{i}"
                mine.append(Client(gw, kid, label, steps, c.get("rcvbuf"), c.get("answer")))
            kernels.append(mine)
            clients += mine
        for mine in kernels:
            warm_up(mine)
        for c in clients:
            c.start(c.steps[0][1])
        codes = spec["code"] if isinstance(spec["code"], list) else [spec["code"]]
        start = time.monotonic()
        for mine in kernels:
            # The cells go one after another to the kernel; the last one's idle ends the flood.
            cells = [uuid.uuid4().hex for _ in codes]
            for c in mine:
                c.cell, c.last_frame = cells[-1], start
            for code, cell in zip(codes, cells):
                mine[0].execute(code, msg_id=cell, stdin=spec.get("stdin", False))
        result["cell"] = kernels[0][0].cell
        drive(clients, spec, start, gw, result)
        result["probe"] = {"problem": None}
        for mine in kernels:
            asked = probe(mine)
            if asked.get("problem"):
                result["probe"] = asked
        result["peak_mib"] = gw.peak_mib()
        readers = [c.longest_silence for c in clients if c.steps[0][1] is FAST]
        if readers:
            result["longest_silence_s"] = round(max(readers), 1)
    except Exception as e:  # a run that failed is a finding too
        result["error"] = repr(e)
        try:
            result["peak_mib"] = gw.peak_mib()
        except Exception:
            pass
    finally:
        for watch in watches + taps:
            watch.halt.set()
            watch.join()
        if taps:
            # How many times each kernel published the end mark (its code is echoed too: once
            # without the line end, which does not count).
            result["ends_published"] = [t.ends for t in taps]
        if watches:
            # The worst of the kernels' connections, and each kernel's most unread.
            each = [w.figures() for w in watches]
            result["iopub"] = {k: max(f[k] for f in each) for k in each[0]}
            if len(each) > 1:
                result["iopub"]["max_unread_mib_each"] = [f["max_unread_mib"] for f in each]
        for c in clients:
            c.stop()
        gw.stop()
    log = gw.stderr()
    result["stderr"] = summarize_log(log)
    result["clients"] = [verdict(c, spec, c.cell, log) for c in clients] \
        if "cell" in result else []
    result["problems"] = [f"{c['name']}: {p}" for c in result["clients"] for p in c["problems"]]
    if "error" in result:
        result["problems"].append(f"the run failed: {result['error']}")
    if result["stderr"]["let go"]:
        # A client that takes bytes keeps the built-in publisher from letting the gateway go,
        # and one that takes none is cut first.
        result["problems"].append("the kernel's publisher let the gateway go")
    if result.get("probe") and result["probe"].get("problem"):
        result["problems"].append(result["probe"]["problem"])
    result["ended"] = time.strftime("%H:%M:%S", time.gmtime())
    return result


def warm_up(clients):
    """Until every client gets the output of a small cell: the kernel's output reaches them."""
    deadline = time.monotonic() + 120
    msg_id = clients[0].execute("print('ready')")
    for c in clients:
        c.ws.settimeout(max(1, deadline - time.monotonic()))
        while True:
            m = json.loads(c.ws.recv())
            kind = m.get("msg_type") or m.get("header", {}).get("msg_type")
            if (kind == "status" and m["content"].get("execution_state") == "idle"
                    and m.get("parent_header", {}).get("msg_id") == msg_id):
                break


def drive(clients, spec, start, gw, result):
    """Steps the clients through their paces, interrupts when the case says, and waits for the
    cell's idle at every client that was not cut, until 240 s after each took its last pace."""
    drain = 240
    changes = []
    for c in clients:
        t = start
        for i, (s, p) in enumerate(c.steps):
            changes.append((t, c, p, i == len(c.steps) - 1))
            t += s
    changes.sort(key=lambda x: x[0])
    interrupt = spec.get("interrupt")
    interrupted = False
    while True:
        now = time.monotonic()
        while changes and changes[0][0] <= now:
            _, c, p, last = changes.pop(0)
            c.set_pace(p, last)
        if interrupt is not None and not interrupted and now - start >= interrupt:
            interrupted = True
            live = [c for c in clients if not c.cut]
            if live:
                live[0].send("interrupt_request", {}, channel="control")
            result["interrupted_at"] = round(now - start, 1)
        done = True
        for c in clients:
            if c.cut or c.cell in c.idle:
                continue
            if c.last_since is None or now - c.last_since < drain:
                done = False
        if done and not changes:
            break
        time.sleep(0.25)
    result["seconds"] = round(time.monotonic() - start, 1)


def probe(clients):
    """A second cell after the flood: its reply and idle must reach every client not cut."""
    live = [c for c in clients if not c.cut]
    if not live:
        return {"problem": None, "note": "no client left to ask"}
    msg_id = live[0].execute("print('after')")
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if all(msg_id in c.idle or c.cut for c in live) and msg_id in live[0].replies:
            return {"problem": None}
        time.sleep(0.2)
    missing = [c.name for c in live if msg_id not in c.idle and not c.cut]
    return {"problem": f"the cell after the flood: no idle within 120 s at {', '.join(missing)}"
            if missing else "the cell after the flood: no reply within 120 s"}


def verdict(c, spec, cell, log):
    """What the client got, and the promises it saw broken."""
    problems = []
    numbers = told = silent = dup = 0
    first = last = None
    gaps = []  # (from, to, told)
    notices = 0
    rate_limit = 0
    end_seen = False
    end_at = None
    prev = spec["first"] - 1
    notice_since = False
    after_end = 0
    idle_pos = None
    for i, e in enumerate(c.events):
        k = e[0]
        if k == spec["mark"]:
            n = e[1]
            numbers += 1
            if end_seen:
                after_end += 1
            if first is None:
                first = n
            if n <= prev:
                dup += 1
            elif n > prev + 1:
                gaps.append((prev + 1, n - 1, notice_since))
                if notice_since:
                    told += n - 1 - prev
                else:
                    silent += n - 1 - prev
            prev = max(prev, n)
            last = prev
            notice_since = False
        elif k == "lost":
            notices += 1
            notice_since = True
        elif k == "rate limit":
            rate_limit += 1
            notice_since = True
        elif k == spec["end"] and not end_seen:
            end_seen = True
            end_at = i
            if spec["last"] is not None and prev < spec["last"]:
                gaps.append((prev + 1, spec["last"], notice_since))
                if notice_since:
                    told += spec["last"] - prev
                else:
                    silent += spec["last"] - prev
        elif k == "status" and e[1] == cell and e[2] == "idle" and idle_pos is None:
            idle_pos = i
    if spec["last"] is not None and not end_seen and prev < spec["last"]:
        # The end never came: what is missing after the last output counts as well.
        gaps.append((prev + 1, spec["last"], notice_since))
        if notice_since:
            told += spec["last"] - prev
        else:
            silent += spec["last"] - prev
    cut_logged = c.session in log and f"client {c.session} cut off" in log
    out = {"name": c.name, "session": c.session,
           "paces": " then ".join(f"{pace_name(p)}" + (f" {s:g} s" if s else "")
                                  for s, p in c.steps),
           "numbers": numbers, "first": first, "last": last, "gaps_told": told,
           "gaps_silent": silent, "out_of_order": dup, "notices": notices,
           "rate_limit_warnings": rate_limit, "end": end_seen,
           "idle": cell in c.idle, "reply": c.replies.get(cell),
           "cut": c.cut_at_end, "close": c.close, "cut_logged": cut_logged,
           "bytes": c.reader.total if c.reader else 0,
           "silent_gaps": [g[:2] for g in gaps if not g[2]][:5],
           "idle_after_fast": round(c.idle[cell] - c.fast_since, 1)
           if cell in c.idle and c.fast_since and c.idle[cell] > c.fast_since else None}
    if c.cut_at_end:
        if c.close is None and not cut_logged:
            problems.append("cut without a close frame and without a line on standard error")
    else:
        if silent:
            problems.append(f"{silent} {spec['mark']}s missing with no notice "
                            f"(first gaps {out['silent_gaps']})")
        if dup:
            problems.append(f"{dup} {spec['mark']}s repeated or out of order")
        if spec["end"] and not end_seen:
            problems.append(f"no '{spec['end']}'")
        if cell not in c.idle:
            problems.append("no idle of the cell")
        elif end_at is not None and idle_pos is not None and idle_pos < end_at:
            problems.append(f"the idle came before '{spec['end']}'")
        if after_end:
            problems.append(f"{after_end} {spec['mark']}s after '{spec['end']}'")
    out["problems"] = problems
    if problems:
        # What it heard last, for a look at what went missing where.
        out["tail"] = [" ".join(map(str, e))[:80] for e in c.events[-12:]]
    return out


LOG_KEYS = ("KERNEL OUTPUT LOST", "cut off", "let go", "connected again", "KERNEL MESSAGE DROPPED")


def summarize_log(log):
    lines = log.splitlines()
    out = {k: sum(k in line for line in lines) for k in LOG_KEYS}
    out["first"] = [line[:300] for line in lines if any(k in line for k in LOG_KEYS)][:8]
    out["other"] = [line[:300] for line in lines
                    if line.strip() and not any(k in line for k in LOG_KEYS)][:8]
    return out


# ---------------------------------------------------------------------------------------------
# The report


def show(r):
    ok = "ok" if not r["problems"] else "FAIL"
    print(f"\n== {r['case']} ({r['kernel']}, {r.get('outputs', '?')} outputs, seed {r['seed']}): "
          f"{ok}; {r.get('seconds', '?')} s, "
          f"gateway peak RSS {r.get('peak_mib', 0):.0f} MiB; {r['started']}-{r['ended']} UTC",
          flush=False)
    shown = r["clients"]
    if len(shown) > 8:
        shown = [c for c in shown if c["problems"]]
        print(f"   {len(r['clients']) - len(shown)} of {len(r['clients'])} clients kept every "
              f"promise (a client cut for taking nothing is one)")
    for c in shown:
        cut = ""
        if c["cut"]:
            cut = (f"; CUT, close frame {c['close'][0]} {c['close'][1]!r}" if c["close"]
                   else "; CUT without a close frame") + \
                  ("; cut logged" if c["cut_logged"] else "; cut not logged")
        print(f"   {c['name']} [{c['paces']}]: {c['numbers']} numbered outputs "
              f"({c['first']}..{c['last']}), {c['bytes'] / 1e6:.1f} MB; missing told "
              f"{c['gaps_told']}, missing silent {c['gaps_silent']}; notices {c['notices']}"
              f"{', rate-limit warnings %d' % c['rate_limit_warnings'] if c['rate_limit_warnings'] else ''}; "
              f"end {'yes' if c['end'] else 'no'}; reply {c['reply'][0] if c['reply'] else 'no'}; "
              f"idle {'yes' if c['idle'] else 'no'}"
              f"{' (%.1f s after going fast)' % c['idle_after_fast'] if c['idle_after_fast'] is not None else ''}"
              f"{cut}")
    if r.get("longest_silence_s") is not None:
        print(f"   the longest time a client reading as fast as it can got nothing while its "
              f"cells ran: {r['longest_silence_s']:g} s")
    if r.get("iopub"):
        i = r["iopub"]
        each = i.get("max_unread_mib_each")
        print(f"   the gateway's iopub socket: up to {i['max_unread_mib']} MiB unread"
              f"{' (%s by kernel)' % ', '.join(map(str, each)) if each else ''}, "
              f"{i['seconds_4mib_unread']:g} s with 4 MiB or more unread; the kernel's bytes "
              f"waited with none getting through for "
              f"{i.get('longest_nothing_through_s', '?'):g} s at most")
    s = r["stderr"]
    print("   gateway stderr: " + (", ".join(f"{k}: {s[k]}" for k in LOG_KEYS if s[k]) or "-"))
    for line in s["first"]:
        print(f"     | {line}")
    if r.get("ends_published"):
        print(f"   `all done` published by each kernel on its iopub: {r['ends_published']}")
    bad = next((c for c in r["clients"] if c.get("tail")), None)
    if bad:
        print(f"   what {bad['name']} heard last: " + "; ".join(bad["tail"]))
    for p in r["problems"]:
        print(f"   FAIL {p}")
    sys.stdout.flush()


def one(args):
    spec = cases(args.slow)[args.one]
    r = run_case(args.one, spec, args.tolvar, args.folder, args.seed)
    with open(os.path.join(args.folder, "result.json"), "w") as f:
        json.dump(r, f, indent=1, default=str)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--cases", default="*",
                    help="names or patterns, separated by commas (--list shows them)")
    ap.add_argument("--minutes", type=float, default=0,
                    help="run the cases round after round until then (0: once)")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--slow", type=float, default=150, help="seconds of a slow pace")
    ap.add_argument("--out", default=None)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--one", help=argparse.SUPPRESS)
    ap.add_argument("--folder", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.tolvar = os.path.abspath(args.tolvar)
    if args.one:
        return one(args)
    table = cases(args.slow)
    if args.list:
        for name in table:
            print(name)
        return
    names = [n for n in table if any(fnmatch.fnmatch(n, p) for p in args.cases.split(","))]
    if not names:
        sys.exit(f"no case matches {args.cases!r} (--list shows them)")
    if not os.access(args.tolvar, os.X_OK):
        sys.exit(f"no gateway at {args.tolvar}: run `make build` first")
    out = args.out or tempfile.mkdtemp(prefix="relay-attack-")
    os.makedirs(out, exist_ok=True)
    seeds = random.Random(args.seed)
    end = time.monotonic() + args.minutes * 60
    print(f"gateway {args.tolvar}; cases {', '.join(names)}; output in {out}", flush=True)
    results = []

    def launch(name, n):
        folder = os.path.join(out, f"{name}-{n}")
        seed = seeds.randrange(1 << 30)
        cmd = [sys.executable, os.path.abspath(__file__), "--tolvar", args.tolvar,
               "--slow", str(args.slow), "--one", name, "--folder", folder,
               "--seed", str(seed)]
        with open(os.path.join(out, f"{name}-{n}.out"), "w") as log:
            subprocess.run(cmd, stdout=log, stderr=subprocess.STDOUT)
        try:
            with open(os.path.join(folder, "result.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {"case": name, "seed": seed, "kernel": "?", "started": "?", "ended": "?",
                    "clients": [], "stderr": {k: 0 for k in LOG_KEYS} | {"first": []},
                    "problems": [f"the case's process failed: see {folder}.out"]}

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        queue = list(names)
        n = 0
        pending = set()
        while True:
            while queue and len(pending) < args.jobs:
                pending.add(pool.submit(launch, queue.pop(0), n))
                n += 1
                time.sleep(2)  # kernels start one after another
            if not pending:
                break
            finished, pending = concurrent.futures.wait(
                pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for f in finished:
                r = f.result()
                results.append(r)
                show(r)
            if args.minutes and not queue and time.monotonic() < end:
                queue = list(names)
                seeds.shuffle(queue)
            if args.minutes and time.monotonic() >= end:
                queue = []
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(results, f, indent=1, default=str)
    bad = [r for r in results if r["problems"]]
    print(f"\n{len(results)} case runs, {len(bad)} with broken promises:")
    for r in bad:
        print(f"  {r['case']} (seed {r['seed']}): " + "; ".join(r["problems"]))
    print(f"results and every gateway's standard error in {out}")


if __name__ == "__main__":
    main()
