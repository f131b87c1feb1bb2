"""The relay between a kernel and its WebSocket clients, as one table: each row is a kernel (Luau
or ipykernel, bound to a notebook or not), a mix of clients (reading as fast as they can, at a
pace, a byte a second, not at all, or leaving mid-flood) and a cell that floods them with
messages of one size; one driver runs a row, and every row is held to the same promises:

1. nothing is lost while a client makes progress: every client that reads gets every output of
   the cell and its idle status, whatever the others do, and no "KERNEL OUTPUT LOST" is logged;
2. whatever the gateway drops is told: every remaining client gets a notice, a reply dropped
   becomes an error reply, and the kernel's channels go on working (a later cell is heard);
3. replies never wait behind output: a kernel_info and an interrupt sent mid-flood by a client
   reading at 200 KB/s are answered, and relayed within seconds of the kernel's replying, and
   the interrupt stops the cell;
4. ending never waits: deleting or restarting the kernel mid-flood, with a stopped client
   attached, answers within a second or so. 3 and 4 hold a step's time against the same step
   taken beside it, in the same run, where the gateway has no part or no client to wait for (a
   request sent to the kernel directly; a kernel no client attached to): what a busy machine
   adds to both is not counted, a wait in the gateway is;
5. the gateway's memory stays within the bounds the README gives.

Each row runs its own gateway, so that its log and its peak memory are its own. Clients are raw
sockets read on threads of their own (raw_ws.PacedReader): large messages are passed over by
their two ends, so that the readers keep up with a flood.

The second table drives clients by schedules (relay_schedules: phases of paces and stops
longer than the longest limit on the path, joining, leaving, input(), requests, interrupts),
drawn from seeds; check_schedule holds each to one set of invariants: every client not cut gets every output in order and every idle and reply; a client
is cut only for stopping 60 s or holding others back 10 s, with the reason logged; a fast client
is held back at most 10 s in all by each slower one; the gateway's and the Luau kernel's memory
stay within their bounds. test_relay_schedules.py runs fixed seeds side by side (a file of its
own, so that they run beside these rows), bench/relay_soak.py fresh ones."""
import fcntl
import json
import os
import re
import socket
import struct
import termios
import threading
import time
import uuid
from collections import defaultdict
from dataclasses import dataclass, field
from datetime import datetime

import pytest
import requests
import websocket

from jupyter_client import BlockingKernelClient

from procfs import status_kib, tcp_states
from raw_ws import BIG_RECEIVE_BUFFER, FrameSplitter, PacedReader
from relay_schedules import FRAME_CAP, GONE_CUT, HOLD_CUT
from test_channels import Client, peak_rss_mib
from test_kernels import Gateway, eventually, process_gone

# How long a row waits for what should come; failing rows then end in reasonable time.
FLOOD_WAIT = 120
# Promise 3: a reply relayed within a few seconds more than the same kernel takes to answer a
# request sent to it directly; the paced client's own buffers take a few seconds to read. A
# request or a reply held back in the gateway, for a client or otherwise, takes 10 s at least,
# and may come back to a kernel that answers sooner than it did the direct request.
REPLY_LIMIT = 5
# A cell after the flood has nothing ahead of it, but after a restart it waits for the new kernel.
LATER_WAIT = 60
# Promise 4: the gateway answers within a second or so more than the same step on a kernel no
# client attached to; asserted at 5 for a loaded machine. Waiting for a client would take 10 s
# at least (the grace of its close frame), for room in its queue until it is cut.
END_LIMIT = 5
# Promise 5, as the README states it: 256 MiB of a kernel's output not yet relayed (in blocks of
# up to twice that) and 64 MiB held for its slowest client, shared by all; a bound notebook's
# text of 256 MiB besides.
MEMORY_MIB = {False: 768, True: 1024}
NOTEBOOK = "relay.ipynb"
NOTICE = "[tolvar] KERNEL"
LOSS = "KERNEL OUTPUT LOST"


# Clients ----------------------------------------------------------------------------------

@dataclass(frozen=True)
class Behaviour:
    """How a client reads: `rate` bytes a second (None: as fast as it can) for the first
    `slow_for` seconds, then as fast as it can; `reads` False: never; `leave_after`: closes its
    socket once it has read that many bytes. A small receive buffer makes the pace the gateway's
    to see."""
    name: str
    rate: float = None
    slow_for: float = None
    reads: bool = True
    leave_after: int = None
    receive_buffer: int = None

    @property
    def progresses(self):
        """Reads at a pace the promises cover (not a byte a second) and stays."""
        return self.reads and self.leave_after is None and (self.rate is None or self.rate >= 1000)


FAST = Behaviour("fast")
TRICKLE = Behaviour("1B/s", rate=1, receive_buffer=4096)
STOPPED = Behaviour("stopped", reads=False, receive_buffer=4096)


def paced(rate, slow_for):
    return Behaviour(f"{rate // 1000}KB/s", rate=rate, slow_for=slow_for, receive_buffer=64 << 10)


def leaving(after):
    return Behaviour(f"leaving@{after >> 20}MiB", leave_after=after)


class Heard:
    """What one client heard, summed up as it comes (a flood is not kept): per request, the
    indices of its displays, its idle status, its reply and its error; the stdout lines of the
    flood, checked as they come against the numbered lines it prints; other stdout text; the
    gateway's notices; the close frame. Times are when the reader received them."""

    DISPLAY_INDEX = re.compile(r"#(\d+)$")
    LARGE_TYPE = re.compile(rb'"msg_type":"(\w+)"')
    LARGE_PARENT = re.compile(rb'"parent_header":\{[^{}]*?"msg_id":"([^"]+)"')
    LARGE_INDEX = re.compile(rb'#(\d+)"')

    def __init__(self, flood, line_width):
        self.flood = flood  # the flood's msg_id, whose stdout is checked, not kept
        self.line = "y" * line_width
        self.cond = threading.Condition()
        self.now = 0.0
        self.displays = defaultdict(list)
        self.idle = {}
        self.replies = {}
        self.errors = {}
        self.text = defaultdict(str)
        self.notices = []
        self.lines = 0  # flood lines heard in order
        self.bad_line = None  # the first flood line out of order, or other than printed
        self.partial = ""
        self.large_streams = 0
        self.close = None
        self.splitter = FrameSplitter(self.on_frame)

    def feed(self, view, now):
        with self.cond:
            self.now = now
            self.splitter.feed(view)
            self.cond.notify_all()

    def wait(self, done, timeout):
        with self.cond:
            return self.cond.wait_for(done, timeout)

    def wait_taking(self, done, quiet):
        """Waits until `done` holds for as long as bytes keep coming: False once none came for
        `quiet` seconds. How long a flood takes is the machine's; that it moves is the gateway's."""
        began = time.monotonic()
        with self.cond:
            while not self.cond.wait_for(done, quiet):
                if time.monotonic() - max(self.now, began) >= quiet:
                    return False
            return True

    def on_frame(self, opcode, length, payload, head, tail):
        if opcode == 0x8:
            self.close = (int.from_bytes(payload[:2], "big"), payload[2:].decode())
            return
        if opcode >= 0x8:
            return
        if payload is None:
            kind = self.LARGE_TYPE.search(head)
            parent = self.LARGE_PARENT.search(head)
            kind = kind and kind.group(1).decode()
            parent = parent and parent.group(1).decode()
            if kind == "display_data":
                index = self.LARGE_INDEX.findall(tail)
                self.displays[parent].append(int(index[-1]) if index else None)
            elif kind == "stream":
                self.large_streams += 1
            return
        self.on_message(json.loads(payload))

    def on_message(self, m):
        kind = m["header"]["msg_type"]
        parent = m["parent_header"].get("msg_id")
        content = m["content"]
        if kind == "display_data":
            index = self.DISPLAY_INDEX.search(content["data"].get("text/plain", ""))
            self.displays[parent].append(int(index.group(1)) if index else None)
        elif kind == "stream":
            if content["name"] == "stderr" and content["text"].startswith(NOTICE):
                self.notices.append(content["text"])
            elif content["name"] == "stdout" and parent == self.flood:
                self.on_flood_text(content["text"])
            else:
                self.text[parent] += content["text"]
        elif kind == "status" and content["execution_state"] == "idle":
            self.idle[parent] = self.now
        elif kind == "error":
            self.errors[parent] = content.get("ename")
        elif kind.endswith("_reply"):
            self.replies[parent] = (self.now, m)

    def on_flood_text(self, text):
        *whole, self.partial = (self.partial + text).split("\n")
        for line in whole:
            body, _, number = line.rpartition(" ")
            if self.bad_line is None and (body != self.line or number != str(self.lines + 1)):
                self.bad_line = (self.lines + 1, line[:40] + "..." + line[-20:])
            self.lines += 1


def stop_reading(reader, client):
    """Stops a client's reader thread and closes its connection."""
    reader.stop()
    try:
        client.ws.sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass  # gone already
    if reader.is_alive():
        reader.join()
    client.ws.sock.close()


class Listener:
    """A WebSocket client of the kernel whose socket a PacedReader reads as its behaviour says,
    into a Heard."""

    def __init__(self, gw, kid, name, behaviour, heard):
        self.name, self.behaviour, self.heard = name, behaviour, heard
        opts = BIG_RECEIVE_BUFFER if behaviour.receive_buffer is None else \
            [(socket.SOL_SOCKET, socket.SO_RCVBUF, behaviour.receive_buffer)]
        self.client = Client(gw, kid, name, sockopt=opts)
        self.reader = PacedReader(self.client.ws.sock, heard.feed, behaviour.rate,
                                  behaviour.leave_after)
        self.timer = None

    def start(self):
        if not self.behaviour.reads:
            return
        self.reader.start()
        if self.behaviour.slow_for is not None:
            self.timer = threading.Timer(self.behaviour.slow_for, self.hurry)
            self.timer.start()

    def hurry(self):
        """From now on reads as fast as it can."""
        if self.reader.rate is not None and self.reader.rate >= 1000:
            self.reader.set_rate(None)

    @property
    def remaining(self):
        """Still attached and reading: the clients the promises speak of."""
        return self.behaviour.progresses and not self.reader.closed

    def send(self, msg_type, content, channel="shell", cell=None, msg_id=None):
        return self.client.send(msg_type, content, channel=channel, msg_id=msg_id,
                                metadata={"cellId": cell} if cell else None)

    def execute(self, code, cell=None, msg_id=None, **content):
        return self.send("execute_request", {
            "code": code, "silent": False, "store_history": True, "user_expressions": {},
            "allow_stdin": False, **content}, cell=cell, msg_id=msg_id)

    def close(self):
        if self.timer:
            self.timer.cancel()
        stop_reading(self.reader, self.client)


# Floods -----------------------------------------------------------------------------------

@dataclass(frozen=True)
class Flood:
    """A cell's code for each kernel, and what it sends: `count` numbered displays or stdout
    lines (None: until interrupted or ended, with the number sent so far in the variable `n`);
    `width` the bytes of a line; `extra` more fields of its execute_request; `past_cap`: it sends
    messages past the gateway's 64 MiB frame limit, which must be told, not relayed."""
    code: str
    kind: str  # "displays", "lines" or "none"
    count: int = None
    width: int = 0
    extra: dict = field(default_factory=dict)
    past_cap: bool = False


def luau_displays(size, count=None):
    # Each display carries its number at its end, where a reader that passes over the middle of
    # a large message still sees it.
    head = f'n = 0 local s = string.rep("x", {size}) '
    shown = 'display({["text/plain"] = s .. "#" .. (n + 1)}) n = n + 1'
    loop = f"while true do {shown} end" if count is None else \
        f"for i = 1, {count} do {shown} end"
    return Flood(head + loop, "displays", count)


def python_lines(width, count=None):
    line = f"    n += 1\n    print('y' * {width}, n, flush=True)\n"
    loop = "while True:\n" if count is None else f"for _ in range({count}):\n"
    return Flood("n = 0\n" + loop + line, "lines", count, width)


PAST_CAP = Flood("print('y' * 70_000_000)", "none", count=0, past_cap=True,
                 extra={"user_expressions": {"big": "'y' * 70_000_000"}})


# The table --------------------------------------------------------------------------------

@dataclass(frozen=True)
class Row:
    """`mid`: the bytes the first client has read when the flood is taken to be well under way,
    when the row asks for replies (`asks`: the first client, which must read at a pace, sends a
    kernel_info_request and an interrupt_request) or ends the kernel (`end`: "delete" or
    "restart")."""
    kernel: str  # "luau" or "ipykernel"
    clients: tuple
    flood: Flood
    bound: bool = False
    asks: bool = False
    end: str = None
    mid: int = 0


ROWS = [
    # Past the stopped client's lag bound (64 MiB) by as much again: the relay waits for it, cuts
    # it after 10 s, and the fast ones get the rest. Two fast ones: the others, not one.
    pytest.param(Row("luau", (FAST,) * 2 + (STOPPED,), luau_displays(1_000_000, 150)),
                 id="luau-2fast-1stopped-1MBx150"),
    # Slow for long enough that the kernel could outrun the gateway's backlog and its patience.
    pytest.param(Row("luau", (paced(500_000, 15),), luau_displays(1_000_000, 350)),
                 id="luau-alone-500KBps-1MBx350"),
    pytest.param(Row("luau", (paced(200_000, 20),) * 2, luau_displays(1_000_000), asks=True,
                     mid=300_000),
                 id="luau-2x200KBps-asks-1MB"),
    # Past 10 s, so that the byte-a-second client is cut off mid-flood.
    pytest.param(Row("ipykernel", (FAST, TRICKLE), python_lines(1000, 30_000)),
                 id="ipykernel-fast-1Bps-1KBx30000"),
    pytest.param(Row("ipykernel", (paced(200_000, 20), FAST), python_lines(1000), asks=True,
                     mid=300_000),
                 id="ipykernel-200KBps-fast-asks-1KB"),
    pytest.param(Row("luau", (FAST, leaving(60 << 20)), luau_displays(40_000_000, 6),
                     bound=True),
                 id="luau-bound-fast-leaving-40MBx6"),
    pytest.param(Row("ipykernel", (FAST, STOPPED), PAST_CAP), id="ipykernel-fast-stopped-70MB"),
    # Ended while the relay waits for the stopped client, about 64 MiB behind the other.
    pytest.param(Row("luau", (FAST, STOPPED), luau_displays(1_000_000), bound=True, end="delete",
                     mid=60 << 20),
                 id="luau-bound-stopped-delete-1MB"),
    pytest.param(Row("luau", (FAST, STOPPED), luau_displays(1_000_000), bound=True,
                     end="restart", mid=60 << 20),
                 id="luau-bound-stopped-restart-1MB"),
    # An ipykernel's flood is read as it comes and dropped past the gateway's bound (256 MiB)
    # while the stopped client holds the relay: these stay under it (200 MB; 130 MB as counted),
    # so that the kernel is ended with a backlog waiting and nothing was dropped before.
    pytest.param(Row("ipykernel", (FAST, STOPPED), python_lines(100_000, 2_000), bound=True,
                     end="restart", mid=60 << 20),
                 id="ipykernel-bound-stopped-restart-100KB"),
    pytest.param(Row("ipykernel", (FAST, TRICKLE, STOPPED), python_lines(1000, 100_000),
                     end="delete", mid=5 << 20),
                 id="ipykernel-1Bps-stopped-delete-1KB"),
]


# The driver -------------------------------------------------------------------------------

def write_notebook(root, name=NOTEBOOK):
    cells = [{"id": cid, "cell_type": "code", "execution_count": None, "metadata": {},
              "outputs": [], "source": ""} for cid in ("c1", "c2")]
    (root / name).write_text(json.dumps({"cells": cells, "metadata": {}, "nbformat": 4,
                                             "nbformat_minor": 5}))


class Run:
    """One row run: what the driver measured, and the promises found broken."""

    def __init__(self, row):
        self.row = row
        self.broken = []
        self.measured = {}

    def check(self, holds, promise, what):
        if not holds:
            self.broken.append(f"{promise}: {what}")
        return holds


def run_row(row, tmp_path):
    run = Run(row)
    # Freed memory held back by the sanitizer would count as the gateway's.
    g = Gateway(tmp_path, env=dict(os.environ, ASAN_OPTIONS=":".join(
        filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))))
    listeners = []
    try:
        body = {"name": "luau"} if row.kernel == "luau" else {}
        if row.bound:
            write_notebook(g.root)
            body["path"] = NOTEBOOK
        kernel = g.create(body)
        # The same kind of kernel, which no client ever attaches to: the step that ends the
        # kernel is measured on it too.
        beside = None
        if row.end:
            if row.bound:
                write_notebook(g.root, "beside.ipynb")
            beside = g.create(dict(body, path="beside.ipynb") if row.bound else body)
        flood_id = uuid.uuid4().hex
        listeners = [Listener(g, kernel["id"], f"c{i}", b, Heard(flood_id, row.flood.width))
                     for i, b in enumerate(row.clients)]
        _, idle_rss = peak_rss_mib(g.srv.proc.pid)
        for c in listeners:
            c.start()
        first = listeners[0]
        first.execute(row.flood.code, cell="c1" if row.bound else None, msg_id=flood_id,
                      **row.flood.extra)
        if row.asks or row.end:
            assert first.heard.wait(lambda: first.reader.total >= row.mid, FLOOD_WAIT), \
                "the flood did not come"
        if row.end:
            held_back(first, row.mid)
        if row.asks:
            ask(run, first, listeners, g.conn_file_of(kernel["pid"]))
        if row.end:
            end(run, g, kernel, beside, row.end)
        else:
            began = time.monotonic()
            await_flood(run, listeners, flood_id)
            replied(run, first, flood_id)
            run.measured["flood_s"] = round(time.monotonic() - began, 1)
        if row.end != "delete":
            later(run, listeners, row)
        peak, _ = peak_rss_mib(g.srv.proc.pid)
        run.measured["rss_growth_mib"] = peak - idle_rss
        run.check(peak - idle_rss < MEMORY_MIB[row.bound], 5,
                  f"peak RSS grew by {peak - idle_rss} MiB (bound {MEMORY_MIB[row.bound]})")
        lost = [line for line in g.stderr().splitlines() if LOSS in line]
        run.check(not lost, 1, f"the gateway dropped output: {lost}")
        if row.flood.past_cap or lost:
            for c in listeners:
                if c.remaining:
                    run.check(c.heard.notices, 2, f"{c.name} ({c.behaviour.name}) got no notice")
    finally:
        for c in listeners:
            c.close()
        g.srv.stop()
    return run


def made_at(msg, default):
    """When the kernel made message `msg`, by its header's date, on the clock of time.monotonic;
    `default` when it gives none that reads."""
    try:
        made = datetime.fromisoformat(msg["header"]["date"]).timestamp()
    except (KeyError, TypeError, ValueError):
        return default
    return made - (time.time() - time.monotonic())


class Direct:
    """A client of the kernel's own control channel, beside the gateway's: how long the kernel,
    on this machine as loaded now, takes to answer a request that the gateway has no part in."""

    def __init__(self, conn_file):
        self.kc = BlockingKernelClient(connection_file=conn_file)
        self.kc.load_connection_file()
        self.kc.start_channels(shell=False, iopub=False, stdin=False, hb=False, control=True)
        self.ask()  # connected: what is measured next is the answer alone

    def ask(self):
        """Sends a kernel_info_request: when it was sent, and the reply with when it came."""
        msg = self.kc.session.msg("kernel_info_request", {})
        sent = time.monotonic()
        self.kc.control_channel.send(msg)
        while True:
            reply = self.kc.get_control_msg(timeout=LATER_WAIT)
            if reply["parent_header"].get("msg_id") == msg["header"]["msg_id"]:
                return sent, time.monotonic(), reply

    def close(self):
        self.kc.stop_channels()


def ask(run, asker, listeners, conn_file):
    """Promise 3: the paced first client asks for kernel_info and an interrupt mid-flood, and the
    kernel is asked for kernel_info directly at the same moment. The kernel answers an interrupt
    at once: its reply's whole way is held against the direct reply's. It publishes "busy" before
    it replies to kernel_info, behind what it sent before, and answers once the cell is stopped:
    that reply is timed from when the kernel made it (its header's date), and held against the
    direct reply's time from its making."""
    direct = Direct(conn_file)
    try:
        sent = time.monotonic()
        info = asker.send("kernel_info_request", {})
        interrupt = asker.send("interrupt_request", {}, channel="control")
        asked, answered, reply = direct.ask()
    finally:
        direct.close()
    beside = {"interrupt": round(answered - asked, 2),
              "kernel_info": round(answered - max(asked, made_at(reply, asked)), 2)}
    run.measured["direct_reply_s"] = beside["interrupt"]
    run.measured["direct_reply_relayed_s"] = beside["kernel_info"]
    h = asker.heard
    h.wait(lambda: info in h.replies and interrupt in h.replies, LATER_WAIT)
    for name, msg_id in (("kernel_info", info), ("interrupt", interrupt)):
        came = h.replies.get(msg_id)
        if not run.check(came, 3, f"no {name}_reply within {LATER_WAIT} s"):
            continue
        whole = round(came[0] - sent, 2)
        relayed = round(came[0] - max(sent, made_at(came[1], sent)), 2)
        run.measured[f"{name}_reply_s"] = whole
        run.measured[f"{name}_reply_relayed_s"] = relayed
        took = whole if name == "interrupt" else relayed
        run.check(took - beside[name] <= REPLY_LIMIT, 3,
                  f"{name}_reply took {took} s, the kernel's direct reply {beside[name]} s "
                  f"(limit {REPLY_LIMIT} s more)")
    for c in listeners:
        c.hurry()  # the replies are in (or late): the rest is drained quickly


def held_back(c, more):
    """Returns once client `c` has heard nothing for a second (the relay waits for a client that
    holds it back), or `more` bytes more (it does not)."""
    h, until = c.heard, c.reader.total + more
    deadline = time.monotonic() + FLOOD_WAIT
    while time.monotonic() < deadline:
        if h.wait(lambda: c.reader.total >= until or time.monotonic() - h.now >= 1, 0.1):
            return


def end(run, g, kernel, beside, how):
    """Promise 4: the kernel is deleted or restarted mid-flood, and answers at once: held against
    the same step on the kernel beside it, taken just before (one after the other, so that
    neither waits for the other in the gateway)."""
    expected = 204 if how == "delete" else 200

    def step(k):
        url = f"{g.url}/api/kernels/{k['id']}"
        began = time.monotonic()
        if how == "delete":
            r = requests.delete(url, timeout=FLOOD_WAIT)
        else:
            r = requests.post(url + "/restart", timeout=FLOOD_WAIT)
        return r, round(time.monotonic() - began, 2)

    r0, alone = step(beside)
    r, took = step(kernel)
    run.measured[f"{how}_s"] = took
    run.measured[f"{how}_beside_s"] = alone
    for answer in (r0, r):
        run.check(answer.status_code == expected, 4,
                  f"{how} answered {answer.status_code}: {answer.text[:200]}")
    run.check(took - alone <= END_LIMIT, 4, f"{how} took {took} s, of a kernel no client "
              f"attached to {alone} s (limit {END_LIMIT} s more)")
    if how == "delete":
        eventually(lambda: process_gone(kernel["pid"]), FLOOD_WAIT, "the kernel to end")


def await_flood(run, listeners, flood_id):
    """Promise 1: each client that reads gets the idle of the flood, and every output before
    it."""
    for c in listeners:
        if not c.behaviour.progresses:
            continue
        h = c.heard
        came = h.wait_taking(lambda: flood_id in h.idle or c.reader.closed, FLOOD_WAIT)
        who = f"{c.name} ({c.behaviour.name})"
        if run.check(came and flood_id in h.idle, 1, f"{who} got no idle for the flood "
                     f"(closed: {h.close}, read {c.reader.total})") and run.row.flood.count:
            complete(run, c, run.row.flood.count)


def replied(run, asker, flood_id):
    """Promise 1 for the cell's reply, and 2 for a reply past the frame limit: an error reply of
    its kind in its place."""
    h = asker.heard
    h.wait(lambda: flood_id in h.replies or asker.reader.closed, LATER_WAIT)
    reply = h.replies.get(flood_id)
    if not run.check(reply, 1, f"{asker.name} got no execute_reply for the flood"):
        return
    kind, status = reply[1]["header"]["msg_type"], reply[1]["content"].get("status")
    if run.row.flood.past_cap:
        run.check((kind, status) == ("execute_reply", "error"), 2,
                  f"the reply past the frame limit came as {kind} {status}")


def later(run, listeners, row):
    """Promise 2: the kernel's channels work after the flood (or the restart): a later cell's
    output reaches every remaining client. For a flood that ran until interrupted, the cell
    tells how much it sent, and promise 1 is checked against that."""
    remaining = [c for c in listeners if c.remaining]
    if not run.check(remaining, 1, "no client that reads is left"):
        return
    restarted = row.end == "restart"
    endless = row.flood.count is None and not restarted
    code = "print(n)" if endless else "print('later')" if row.kernel == "ipykernel" else \
        'print("later")'
    msg_id = remaining[0].execute(code, cell="c2" if row.bound else None)
    for c in remaining:
        h = c.heard
        came = h.wait(lambda: msg_id in h.idle, LATER_WAIT)
        run.check(came, 2, f"{c.name} ({c.behaviour.name}) did not hear the later cell's idle "
                  f"(closed: {h.close}); its text: {h.text.get(msg_id)!r}")
        if not came:
            continue
        text = h.text.get(msg_id, "")
        if not endless:
            run.check(text == "later\n", 2, f"{c.name} heard {text!r} from the later cell")
            continue
        sent = int(text) if text.strip().isdigit() else None
        run.check(sent is not None, 2, f"{c.name} heard {text!r} for the number sent")
        if sent is not None:
            complete(run, c, sent, slack=1)


def complete(run, c, sent, slack=0):
    """Promise 1: client `c` heard the flood's outputs 1..k in order, none missing, k being the
    number the cell sent (give or take `slack`: an interrupt may stop it between sending and
    counting)."""
    h, who, flood = c.heard, f"{c.name} ({c.behaviour.name})", c.heard.flood
    if run.row.flood.kind == "displays":
        got = h.displays.get(flood, [])
        run.check(got == list(range(1, len(got) + 1)) and abs(len(got) - sent) <= slack, 1,
                  f"{who} heard displays {gaps(got)} of the {sent} sent")
    elif run.row.flood.kind == "lines":
        run.check(h.bad_line is None and not h.large_streams and abs(h.lines - sent) <= slack,
                  1, f"{who} heard {h.lines} lines of the {sent} sent; the first wrong: "
                  f"{h.bad_line}; {h.large_streams} past the reader's bound")


def gaps(indices):
    """How many, and the first few gaps in the numbering."""
    found, expect = [], 1
    for i in indices:
        if i != expect:
            found.append((expect, i))
        expect = (i or expect) + 1
    return f"{len(indices)} (first gaps, as (expected, got): {found[:5]})"


@pytest.mark.parametrize("row", ROWS)
def test_relay_keeps_its_promises(row, tmp_path):
    run = run_row(row, tmp_path)
    print(f"measured: {run.measured}")
    assert not run.broken, "\n".join(run.broken + [f"measured: {run.measured}"])


# Schedules --------------------------------------------------------------------------------
#
# The same promises, held over clients whose pace changes as a schedule says (see
# relay_schedules): each row's clients read fast, at a pace or not at all phase by phase, join,
# leave, answer input() and send requests, over slow phases longer than the longest limit on the
# path. One function, check_schedule, holds every row to the same invariants; bench/relay_soak.py
# runs the same rows over fresh seeds.

# A client holds the others back when the relay waits for it: once it is its lag bound (64 MiB)
# behind the fastest. Seen from outside, by the bytes each client has read, a client counts as
# holding back from half that on (what the sockets hold besides is well under the other half).
LAG_BOUND = 64 << 20
HOLD_LAG = LAG_BOUND // 2
# A fast client waits for the relay only while its socket holds less than this unread: with more,
# its own reader is behind (a loaded machine starves it), and what it reads says nothing of the
# relay. A few frames of output, read between two looks.
UNREAD_WAITING = 4 << 20


def waiting_lag(size):
    """How far a fast client has read ahead of a slower one, at least, while the relay waits for
    the slower one, when the cell's outputs are `size` bytes: the lag bound, less what the fast
    one may leave unread and the frame the slow one may have read in part, and room for the
    frames' own bytes. Less than that, the two go apart at the cell's own pace, a loaded
    machine's, and the relay is not waiting."""
    return max(HOLD_LAG, LAG_BOUND - UNREAD_WAITING - min(size, FRAME_CAP) - (2 << 20))


# A fast client may be held back HOLD_CUT in all by each slower client, with room for a loaded
# 2-core machine. What is counted are the seconds in which the relay did wait (lagging_spans with
# `held`): not those in which the fast client's own reader or the cell was starved. The room holds
# because the files that use it are floods (cmake/Tolvar.cmake) and run beside no other flood on
# a small machine: five of them at once starved a relay's readers for tens of seconds.
HELD_MARGIN = 10
# How much earlier than its rule allows a cut may be seen: the relay's clock is not the test's.
CUT_MARGIN = 2
# A client joining this close before another client heard the cell's idle may have missed it.
JOIN_MARGIN = 5
# The built-in kernel's own growth: its publisher's bound for the gateway (32 MiB), the copies of
# the outputs on their way, and room for the sanitizer's allocator. Past its byte bounds a queue
# still takes one output, so a large one is held as a few copies at each step: the cell's strings
# and their garbage not yet collected, the next output's JSON waiting for the cell's output budget,
# the one being encoded, and the one the publisher writes. That is a fixed number of outputs,
# however many the cell makes and however slowly they are read (a soak measured up to ten).
KERNEL_MIB = 128
KERNEL_COPIES = 12
# Past this the watcher kills the kernel rather than the machine.
KERNEL_KILL_MIB = 3072
ANSWER = "Zed"


class ScheduleHeard(Heard):
    """What one scheduled client heard, as Heard, and besides: the numbers of every output of
    the cell in order (displays or lines, joiners starting anywhere), the notices that stand in
    for outputs past the frame cap, other text by line, and input requests (answered at once
    through `on_input`)."""

    LINE = re.compile(r"^y+ (\d+)$")
    LARGE_LINE = re.compile(rb' (\d+)\\n')
    STAND_INS = ("not sent: one message holds", "[tolvar] KERNEL MESSAGE DROPPED")

    def __init__(self, flood, on_input):
        super().__init__(flood, 0)
        self.splitter = FrameSplitter(self.on_frame, whole=16 << 20)
        self.on_input = on_input
        self.numbers = []
        self.stand_ins = defaultdict(int)

    def on_frame(self, opcode, length, payload, head, tail):
        if payload is None and opcode < 0x8:
            kind = self.LARGE_TYPE.search(head)
            if kind and kind.group(1) == b"stream":
                index = self.LARGE_LINE.findall(tail)
                self.flood_output(int(index[-1]) if index else None)
                return
            if kind and kind.group(1) == b"display_data":
                index = self.LARGE_INDEX.findall(tail)
                self.flood_output(int(index[-1]) if index else None)
                return
        super().on_frame(opcode, length, payload, head, tail)

    def flood_output(self, number):
        self.numbers.append(number)

    def on_message(self, m):
        kind = m["header"]["msg_type"]
        parent = m["parent_header"].get("msg_id")
        content = m["content"]
        if kind == "input_request":
            self.on_input(m)
        elif kind == "display_data" and parent == self.flood:
            index = self.DISPLAY_INDEX.search(content["data"].get("text/plain", ""))
            self.flood_output(int(index.group(1)) if index else None)
        elif kind == "stream" and content["name"] == "stderr" and \
                any(s in content["text"] for s in self.STAND_INS):
            self.stand_ins[parent] += sum(content["text"].count(s) for s in self.STAND_INS)
            super().on_message(m)
        else:
            super().on_message(m)

    def on_flood_text(self, text):
        *whole, self.partial = (self.partial + text).split("\n")
        for line in whole:
            number = self.LINE.match(line)
            if number:
                self.flood_output(int(number.group(1)))
            else:
                self.text[self.flood] += line + "\n"


class Scheduled:
    """A client run by its Plan: a raw socket read on a thread of its own at the pace of the
    current phase, its requests sent when due."""

    def __init__(self, index, plan, flood):
        self.index, self.plan = index, plan
        self.name = f"c{index}"
        self.session = f"sched-c{index}-{uuid.uuid4().hex[:12]}"
        self.heard = ScheduleHeard(flood, self.answer)
        self.lock = threading.Lock()
        self.client = self.reader = None
        self.joined = self.cut = self.left = None  # seconds after the cell was sent
        self.pending = list(plan.requests)
        self.sent = []  # (msg_id, kind, seconds)
        self.input = None  # (seconds asked, seconds answered)
        self.t0 = None

    def connect(self, gw, kid, t0):
        paced = any(p.rate is not None for p in self.plan.phases)
        opts = [(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)] if paced else BIG_RECEIVE_BUFFER
        self.client = Client(gw, kid, self.session, sockopt=opts)
        self.key = (gw.srv.port, self.client.ws.sock.getsockname()[1])
        self.t0 = t0
        self.joined = max(0.0, time.monotonic() - t0)
        self.reader = PacedReader(self.client.ws.sock, self.heard.feed, self.plan.pace_at(
            self.joined))
        self.reader.start()

    @property
    def connected(self):
        return self.client is not None and self.cut is None and self.left is None

    def ended_by_gateway(self, t, states):
        """Notes a cut at `t` once the gateway's side of the connection is no longer open
        (`states`: tcp_states of the gateway), or the reader found it ended; whether it was."""
        if self.connected and (self.reader.closed or states.get(self.key, "") != "01"):
            self.cut = t
        return self.cut is not None

    def tick(self, t):
        """Follows the plan at `t` seconds: pace, leaving, requests."""
        if not self.connected:
            return
        if self.plan.leave is not None and t >= self.plan.leave:
            self.close()
            self.left = t
            return
        rate = self.plan.pace_at(t)
        if rate != self.reader.rate:
            self.reader.set_rate(rate)
        while self.pending and self.pending[0][0] <= t:
            _, kind = self.pending.pop(0)
            self.request(kind, t)

    def request(self, kind, t):
        """Sends a request of `kind`; None when the gateway had cut the client already (seen
        on the next look)."""
        if kind == "interrupt":
            msg_id = self.send("interrupt_request", {}, channel="control")
        elif kind == "complete":
            msg_id = self.send("complete_request", {"code": "pri", "cursor_pos": 3})
        else:
            msg_id = self.send("kernel_info_request", {})
        if msg_id is not None:
            self.sent.append((msg_id, kind, t))
        return msg_id

    def send(self, msg_type, content, channel="shell", parent=None, **kw):
        """The msg_id sent; None when the connection has ended."""
        with self.lock:
            try:
                return self.client.send(msg_type, content, channel=channel, parent=parent, **kw)
            except (OSError, websocket.WebSocketException):
                return None

    def answer(self, m):
        """Answers input() at once: on the reader's thread, as a user would on seeing it."""
        asked = time.monotonic() - self.t0
        if self.send("input_reply", {"value": ANSWER}, channel="stdin",
                     parent=m["header"]) is None:
            return  # cut meanwhile
        self.input = (asked, time.monotonic() - self.t0)

    def hurry(self):
        if self.connected:
            self.reader.set_rate(None)

    def close(self):
        if self.client is None:
            return
        stop_reading(self.reader, self.client)


def schedule_cell(s, flood_id):
    """The cell of schedule `s`: numbered outputs (the number at each one's end, where a reader
    that passes over a large message still sees it), counted in `n`, then input() if asked."""
    if s.kernel == "luau":
        return luau_displays(s.size, s.count).code
    code = (f"n = 0\ns = 'y' * {s.size}\nfor _ in range({s.count}):\n"
            f"    n += 1\n    print(s, n, flush=True)\n")
    if s.stdin:
        code += "name = input('name? ')\nprint('got', name, flush=True)\n"
    return code


class RssWatch(threading.Thread):
    """Samples a process's resident size; kills it past `kill_mib` (the machine first)."""

    def __init__(self, pid, kill_mib):
        super().__init__(daemon=True)
        self.pid, self.kill_mib = pid, kill_mib
        self.peak = 0
        self.killed = False
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.25):
            kib = status_kib(self.pid, "VmRSS")
            if kib is None:
                return
            self.peak = max(self.peak, kib >> 10)
            if self.peak > self.kill_mib:
                self.killed = True
                os.kill(self.pid, 9)
                return


class ScheduleRun:
    """What one schedule's run saw, for check_schedule."""

    def __init__(self, schedule):
        self.schedule = schedule
        self.clients = []
        self.flood_id = uuid.uuid4().hex
        self.later_id = None
        self.sent = None  # what the cell sent, by its own count
        self.interrupts_sent = False
        self.stderr = ""
        self.gateway_growth = self.kernel_growth = None
        self.kernel_killed = False
        self.fallback_interrupt = False
        self.notes = []
        # (seconds, {client index: bytes read}, {client index: bytes unread in its socket}) of
        # the clients connected
        self.samples = []

    def look(self, g, t):
        """Notes the clients the gateway has cut by `t` seconds, and what each has read."""
        states = tcp_states(g.srv.proc.pid)
        for c in self.clients:
            c.ended_by_gateway(t, states)
        connected = [c for c in self.clients if c.connected]
        self.samples.append((t, {c.index: c.reader.total for c in connected},
                             {c.index: unread(c.client.ws) for c in connected}))


def unread(ws):
    """The bytes waiting in the socket of `ws` for its reader; 0 once it is closed."""
    try:
        return struct.unpack("i", fcntl.ioctl(ws.sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]
    except (AttributeError, OSError, ValueError):
        return 0


def run_schedule(schedule, base, flood_wait=FLOOD_WAIT):
    """Runs `schedule` on a gateway of its own under the folder `base`; returns its
    ScheduleRun."""
    run = ScheduleRun(schedule)
    s = schedule
    g = Gateway(base, env=dict(os.environ, ASAN_OPTIONS=":".join(
        filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))))
    clients = run.clients = [Scheduled(i, p, run.flood_id) for i, p in enumerate(s.plans)]
    watch = None
    try:
        body = {"name": "luau"} if s.kernel == "luau" else {}
        if s.bound:
            write_notebook(g.root)
            body["path"] = NOTEBOOK
        kernel = g.create(body)
        _, gateway_idle = peak_rss_mib(g.srv.proc.pid)
        if s.kernel == "luau":
            kernel_idle = status_kib(kernel["pid"], "VmRSS") >> 10
            watch = RssWatch(kernel["pid"], kernel_idle + KERNEL_KILL_MIB)
            watch.start()
        t0 = time.monotonic()
        for c in clients:
            if c.plan.join == 0:
                c.connect(g, kernel["id"], t0)
        t0 = time.monotonic()
        for c in clients:
            c.t0 = t0
        first = clients[0]
        first.send("execute_request", {
            "code": schedule_cell(s, run.flood_id), "silent": False, "store_history": True,
            "user_expressions": {}, "allow_stdin": s.stdin}, msg_id=run.flood_id,
            metadata={"cellId": "c1"} if s.bound else None)
        events_end = max([p.slow_until() for p in s.plans] +
                         [p.leave or 0 for p in s.plans] +
                         [t for p in s.plans for t, _ in p.requests])
        deadline = t0 + events_end + flood_wait

        def flood_over():
            return all(run.flood_id in c.heard.idle or missed_flood(c, clients)
                       for c in clients if c.connected)

        while time.monotonic() < deadline:
            t = time.monotonic() - t0
            for c in clients:
                if c.client is None and t >= c.plan.join and \
                        (c.plan.leave is None or t < c.plan.leave):
                    c.connect(g, kernel["id"], t0)
            run.look(g, t)
            for c in clients:
                c.tick(t)
            if stuck_on_input(run, t):
                # The client asked for input() was cut before it answered: nobody else can.
                others = [c for c in clients if c.connected]
                if others:
                    others[0].request("interrupt", t)
                    run.fallback_interrupt = True
            if t >= events_end and flood_over():
                break
            time.sleep(0.1)
        run.notes.append(f"flood over at {time.monotonic() - t0:.1f} s")
        # The rest goes as fast as the clients can take it: replies, then a later cell.
        for c in clients:
            c.hurry()
        settle(run, g, lambda c: all(m in c.heard.replies for m, _, _ in c.sent), LATER_WAIT,
               t0)
        staying = [c for c in clients if c.connected]
        if staying:
            # Both kernels print the count of the outputs the cell sent, interrupted or not.
            run.later_id = staying[0].send("execute_request", {
                "code": "print(n)", "silent": False, "store_history": True, "user_expressions": {},
                "allow_stdin": False}, metadata={"cellId": "c2"} if s.bound else None)
            settle(run, g, lambda c: run.later_id in c.heard.idle, LATER_WAIT, t0)
            text = staying[0].heard.text.get(run.later_id, "").strip()
            run.sent = int(text) if text.isdigit() else None
        peak, _ = peak_rss_mib(g.srv.proc.pid)
        run.gateway_growth = peak - gateway_idle
        if watch:
            watch.done.set()
            watch.join()
            run.kernel_growth = watch.peak - kernel_idle
            run.kernel_killed = watch.killed
    finally:
        if watch:
            watch.done.set()
        for c in clients:
            c.close()
        g.srv.stop()
        run.stderr = g.stderr()
    return run


def stuck_on_input(run, t):
    first = run.clients[0]
    return (run.schedule.stdin and not run.fallback_interrupt and first.cut is not None
            and first.input is None and any(c.connected for c in run.clients))


def settle(run, g, done, timeout, t0):
    """Waits until `done` holds for every client still connected, looking meanwhile."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        run.look(g, time.monotonic() - t0)
        if all(done(c) for c in run.clients if c.connected):
            return
        time.sleep(0.1)


def owed_until(c):
    """Seconds after the cell when client `c` had all of it (its idle); None: not yet."""
    came = c.heard.idle.get(c.heard.flood)
    return None if came is None else came - c.t0


def lagging(run, behind, ahead, until=float("inf"), held=False):
    """Seconds before `until` in which client `behind` had read HOLD_LAG less than client
    `ahead` (counted from when both were there: a client that joins owes nothing before) while
    `ahead` was still owed some of the cell: the relay may have waited for `behind`. With `held`,
    only the seconds in which `ahead` also took little more than `behind` (over the last second),
    had read nearly all its socket held and was `waiting_lag` ahead: the relay did wait, and
    neither the time a cut client takes to be seen closed, nor the time `ahead`'s own reader falls
    behind, nor a slow cell's pace is counted."""
    return sum(t - last for last, t in lagging_spans(run, behind, ahead, until, held))


def lagging_spans(run, behind, ahead, until=float("inf"), held=False):
    """The spans between samples, as (from, to), that `lagging` counts."""
    spans, last, base, window = [], None, None, 0
    bound = waiting_lag(run.schedule.size) if held else HOLD_LAG
    done = owed_until(ahead)
    samples = run.samples
    for i, (t, read, queued) in enumerate(samples):
        if t >= until or (done is not None and t >= done):
            break
        while samples[window][0] < t - 1:
            window += 1
        if behind.index in read and ahead.index in read:
            if base is None:
                base = read[ahead.index] - read[behind.index]
            lag = read[ahead.index] - read[behind.index] - base
            if last is not None and lag >= bound and (not held or (
                    queued[ahead.index] < UNREAD_WAITING and waited(
                        samples[window - 1][1] if window else None, read, behind, ahead))):
                spans.append((last, t))
        last = t
    return spans


def waited(before, now, behind, ahead):
    """Whether, from the sample `before` (a second or so earlier) to `now`, client `ahead` took
    no more than about twice what `behind` took: it went at `behind`'s pace."""
    if not before or behind.index not in before or ahead.index not in before:
        return True
    took_ahead = now[ahead.index] - before[ahead.index]
    took_behind = now[behind.index] - before[behind.index]
    return took_ahead <= 2 * took_behind + (1 << 20)


def check_schedule(run):
    """Every invariant of the relay over one schedule's run; the list of those broken."""
    s, broken = run.schedule, []
    clients = run.clients
    log = run.stderr.splitlines()

    def fail(what):
        broken.append(what)

    # A client is cut only by the rule, and its end is logged.
    for c in clients:
        if c.cut is None:
            continue
        who = f"{c.name} ({c.plan})"
        gone = [b for b, secs in c.plan.stops() if secs >= GONE_CUT and
                c.cut >= b + GONE_CUT - CUT_MARGIN]
        held = max([lagging(run, c, o, c.cut) for o in clients if o is not c] + [0])
        if not gone and held < HOLD_CUT - CUT_MARGIN:
            fail(f"{who} was cut at {c.cut:.1f} s (close {c.heard.close}, read "
                 f"{c.reader.total:,} B), neither stopped {GONE_CUT} s nor holding others back "
                 f"for {HOLD_CUT} s ({held:.1f} s {HOLD_LAG >> 20} MiB behind one)")
        if not any(c.session in line and "cut" in line for line in log):
            fail(f"{who} was cut at {c.cut:.1f} s with no reason on the gateway's log")
    staying = [c for c in clients if c.connected]
    # Every client not cut gets every output in order, every idle and every reply.
    sent, slack = run.sent, 1 if any(k == "interrupt" for c in clients for _, k, _ in c.sent) \
        or run.fallback_interrupt else 0
    if staying and sent is None:
        fail(f"the later cell told no count (heard "
             f"{staying[0].heard.text.get(run.later_id)!r}): the channels stopped working")
    for c in staying:
        h, who = c.heard, f"{c.name} ({c.plan})"
        owed = run.flood_id in h.idle or not missed_flood(c, clients)
        if run.flood_id not in h.idle and owed:
            fail(f"{who} got no idle for the cell (read {c.reader.total:,} B)")
        if run.later_id not in h.idle:
            fail(f"{who} got no idle for the later cell")
        if sent is not None and owed:
            if s.past_cap:
                got = h.stand_ins.get(run.flood_id, 0)
                if abs(got - sent) > slack or h.numbers:
                    fail(f"{who} got {got} notices for the {sent} outputs past the frame cap, "
                         f"and {len(h.numbers)} outputs")
            else:
                complete_from(fail, c, sent, slack, joined_late=c.plan.join > 0)
        # An interrupt may find the cell in input(), which it then ends before the answer comes.
        interrupted = any(kind == "interrupt" for o in clients for _, kind, _ in o.sent)
        if s.stdin and c.index == 0 and c.input and not interrupted and f"got {ANSWER}" not in \
                h.text.get(run.flood_id, ""):
            fail(f"{who} answered input() but did not hear the cell print the answer")
        for o in clients:
            for msg_id, kind, at in o.sent:
                if o is c and msg_id not in h.replies:
                    fail(f"{who} got no reply to its {kind} sent at {at:.1f} s")
                if kind != "interrupt" and c.joined <= at and msg_id not in h.idle:
                    fail(f"{who} got no idle for {o.name}'s {kind} sent at {at:.1f} s")
    # A fast client is held back by slower ones at most HOLD_CUT each, in all. A second in which
    # it waited counts once, however many were behind it then: while one stopped client holds it,
    # another reading slowly falls behind it too, though the relay waits only for the first.
    for c in staying:
        if any(p.pace != "fast" for p in c.plan.phases):
            continue  # only a client that reads as fast as it can throughout is held back
        others = [o for o in clients if o is not c]
        held = sum(t - last for last, t in
                   set().union(*(lagging_spans(run, o, c, held=True) for o in others)))
        limit = HOLD_CUT * len(others) + HELD_MARGIN
        if held > limit:
            fail(f"{c.name} ({c.plan}) was held back {held:.1f} s in all by slower clients "
                 f"(limit {limit} s for {len(others)})")
    # Memory within the README's bounds.
    bound = MEMORY_MIB[s.bound]
    if run.gateway_growth is not None and run.gateway_growth >= bound:
        fail(f"the gateway's peak RSS grew by {run.gateway_growth} MiB (bound {bound})")
    if run.kernel_growth is not None:
        limit = KERNEL_MIB + KERNEL_COPIES * (s.size >> 20)
        if run.kernel_killed or run.kernel_growth > limit:
            fail(f"the Luau kernel's RSS grew by {run.kernel_growth} MiB (bound {limit})"
                 + (", and was killed" if run.kernel_killed else ""))
    # The gateway drops nothing while a client is there to take it.
    lost = [line for line in log if LOSS in line]
    if lost and staying:
        fail(f"the gateway dropped output: {lost[:3]}")
    return broken


def missed_flood(c, clients):
    """Whether client `c` joined too late to be owed the cell's idle: another client had it
    already, or within JOIN_MARGIN of its joining (it may have been on its way)."""
    came = [o.heard.idle[o.heard.flood] for o in clients if o.heard.flood in o.heard.idle]
    return c.plan.join > 0 and bool(came) and c.t0 + c.joined > min(came) - JOIN_MARGIN


def complete_from(fail, c, sent, slack, joined_late):
    """Client `c` heard the cell's outputs in order and none missing: 1..sent, or from where it
    joined on."""
    got, who = c.heard.numbers, f"{c.name} ({c.plan})"
    start = got[0] if got and joined_late and got[0] is not None else 1
    expect = list(range(start, start + len(got)))
    last = got[-1] if got else start - 1
    if got != expect or last is None or abs(last - sent) > slack:
        fail(f"{who} heard outputs {gaps_from(got, start)} of the {sent} sent")


def gaps_from(indices, start):
    found, expect = [], start
    for i in indices:
        if i != expect:
            found.append((expect, i))
        expect = (i or expect) + 1
    return f"{start}..{indices[-1] if indices else None}, {len(indices)} in all (first gaps " \
        f"as (expected, got): {found[:5]})"


def replay(schedule):
    """How to run one schedule again."""
    return f"bench/relay_soak.py --seed {schedule.seed}"
