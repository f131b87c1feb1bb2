"""When the gateway lets a WebSocket client of a kernel go: a client is cut for holding others
back, not for being slow. A client alone is never cut for reading slowly, however slowly, nor after
it answers `input()`, and it gets every request's idle status; a client beside a faster one is cut
once it has held that one back for 10 s in all, with a 1008 close frame and a line on standard
error that says why. A restart is heard by each client between the old kernel's output and the new
one's. Each test runs its own gateway and lasts a slow phase longer than the cut it
must not meet, so the file runs beside the others."""
import os
import re
import signal
import socket
import time
import uuid

import pytest

from conftest import eventually
from raw_ws import FrameSplitter, PacedReader
from relay_schedules import PUBLISHER_PATIENCE
from test_channels import Client, peak_rss_mib
from test_kernels import STUB, Gateway
from test_relay import HELD_MARGIN, LOSS, MEMORY_MIB, Heard, Listener, luau_displays, unread
from test_relay import Behaviour, waiting_lag

# How long what should come is waited for, on a loaded two-core machine.
WAIT = 240
CUT_LINE = re.compile(r"kernel \S+: client (\S+) cut off: (.*)")


class HeardInput(Heard):
    """What one client heard, with its input requests, and the small stdout streams of every
    request (the flood's large lines are passed over by size)."""

    def __init__(self):
        super().__init__(flood=None, line_width=0)
        self.splitter = FrameSplitter(self.on_frame, whole=64 << 20)  # every message read
        self.input_requests = []
        self.flood_lines = 0  # lines ended in the large streams, which are not kept

    def on_message(self, m):
        kind, content = m["header"]["msg_type"], m["content"]
        if kind == "input_request":
            self.input_requests.append(m)
        elif kind == "stream" and content["name"] == "stdout" and len(content["text"]) > 1000:
            self.flood_lines += content["text"].count("\n")
            return
        super().on_message(m)

    def printed_lines(self, parent):
        return self.flood_lines + self.text[parent].count("\n")


def paced(rate, receive_buffer=64 << 10):
    return Behaviour(f"{rate // 1000}KB/s", rate=rate, receive_buffer=receive_buffer)


def cut_lines(g):
    return [m.groups() for m in map(CUT_LINE.search, g.stderr().splitlines()) if m]


@pytest.fixture
def gateway(tmp_path):
    g = Gateway(tmp_path)
    listeners = []
    yield g, listeners
    for c in listeners:
        c.close()
    g.srv.stop()


class WideWindowListener(Listener):
    """A Listener whose socket has a receive buffer of 4 MiB (8 MiB as the system counts it): read
    at a pace, its window reopens only once most of that is read, so that its acknowledgements
    stand still for many seconds at a time while it reads all along."""

    def __init__(self, gw, kid, name, behaviour, heard):
        self.name, self.behaviour, self.heard = name, behaviour, heard
        force = getattr(socket, "SO_RCVBUFFORCE", 33) if os.geteuid() == 0 else socket.SO_RCVBUF
        self.client = Client(gw, kid, name, sockopt=[(socket.SOL_SOCKET, force, 4 << 20)])
        self.reader = PacedReader(self.client.ws.sock, heard.feed, behaviour.rate)
        self.timer = None


def listen(g, listeners, kid, behaviour, heard=None, kind=Listener):
    c = kind(g, kid, f"c{len(listeners)}-{uuid.uuid4().hex[:8]}", behaviour,
             heard or Heard(None, 0))
    listeners.append(c)
    c.start()
    return c


def test_a_sole_client_that_answers_input_during_a_flood_gets_the_rest_and_the_idle(gateway):
    # ipykernel prints 800 lines of 100 KB, then asks for a name. The only client reads 200 KB/s:
    # it gets the input request ahead of the flood, answers, and, reading on at that pace for
    # longer than the cut that met it about 40 s after its answer, is not cut; once it reads fast,
    # every line, the answer's output, the reply and the idle come. 80 MB: more than it reads at
    # that pace until then, what its socket and the relay's queue hold for it (8 MiB, 32 MiB)
    # besides, so that frames wait for it all along; fewer lines than ipykernel's publisher queues
    # (1,000), so that none is dropped before the gateway reads it.
    g, listeners = gateway
    kid = g.create({})["id"]
    c = listen(g, listeners, kid, paced(200_000), HeardInput(), WideWindowListener)
    h = c.heard
    # Within what the gateway holds for a kernel (256 MiB): every line comes.
    code = ("n = 0\n"
            "for _ in range(800):\n    n += 1\n    print('y' * 100000, n, flush=True)\n"
            "name = input('name? ')\nprint('got', name, n)\n")
    flood = c.execute(code, allow_stdin=True)
    assert h.wait(lambda: h.input_requests or h.close, WAIT), "no input request"
    assert h.input_requests, f"cut before the input request: {h.close}"
    asked = h.input_requests[0]
    c.client.send("input_reply", {"value": "Zed"}, channel="stdin", parent=asked["header"])
    answered = time.monotonic()
    assert not h.wait(lambda: h.close or c.reader.closed, 60), \
        f"the only client was cut after it answered: {h.close} {cut_lines(g)}"
    c.reader.set_rate(None)
    assert h.wait(lambda: flood in h.idle or h.close or c.reader.closed, WAIT), \
        f"no idle {time.monotonic() - answered:.0f} s after the answer"
    assert flood in h.idle, f"cut: {h.close} {cut_lines(g)}"
    said = re.search(r"got Zed (\d+)", h.text[flood])
    assert said, h.text[flood][-200:]
    # Every line printed, and the answer's.
    printed = h.printed_lines(flood)
    assert printed == int(said.group(1)) + 1 and not h.notices, (printed, h.notices)
    assert h.replies[flood][1]["content"]["status"] == "ok"
    assert h.close is None and not cut_lines(g)


class HeardLosses(HeardInput):
    """What one client heard, as HeardInput, with the flood's numbered lines and the gateway's
    loss notices in the order they came: ("line", n) and ("lost", count). A line may come in
    pieces, of which the gateway may have dropped some: a line is known by its number."""

    LOST = re.compile(r"the gateway dropped (\d+) of the kernel's messages here")
    NUMBERED = re.compile(r"^y* (\d+)$")

    def __init__(self, flood):
        super().__init__()
        self.flood = flood
        self.order = []
        self.partial = ""

    def on_message(self, m):
        kind, content = m["header"]["msg_type"], m["content"]
        parent = m["parent_header"].get("msg_id")
        if kind == "stream" and content["name"] == "stdout" and parent == self.flood:
            *whole, self.partial = (self.partial + content["text"]).split("\n")
            for line in whole:
                number = self.NUMBERED.match(line)
                if number:
                    self.order.append(("line", int(number.group(1))))
                else:
                    self.text[parent] += line + "\n"
            return
        if kind == "stream" and content["text"].startswith("[tolvar] KERNEL OUTPUT LOST"):
            told = self.LOST.search(content["text"])
            self.order.append(("lost", int(told.group(1)) if told else None))
        super().on_message(m)

    def untold_gaps(self, last, refused=frozenset()):
        """The gaps in the numbering from 1 to `last` with no loss notice in them, as (the first,
        the last) of the lines missing there that the kernel's publisher did not refuse (lines out
        of order as (expected, heard)); and the lines heard."""
        untold, expect, told, lines = [], 1, False, 0
        for kind, n in self.order + [("end", last + 1)]:
            if kind == "lost":
                told = True
                continue
            lines += kind == "line"
            if n < expect:
                untold.append((expect, n))
            elif n > expect and not told:
                missing = [k for k in range(expect, n) if k not in refused]
                if missing:
                    untold.append((missing[0], missing[-1]))
            expect, told = max(expect, n + 1), False
        return untold, lines


def heard_near(order, line):
    """What was heard around line `line`, and the counts told in all: what a failure shows."""
    at = next((i for i, (kind, n) in enumerate(order) if kind == "line" and n >= line), len(order))
    told = sum(n or 0 for kind, n in order if kind == "lost")
    return f"{told} told in all; heard around line {line}: {order[max(0, at - 4):at + 8]}"


# Lines of 100 KB: past what the gateway holds for a kernel (256 MiB) and a client (32 MiB), and
# past what ipykernel's publisher queues before it drops (1000 messages), with a margin.
FLOOD_LINES = 5000


# A kernel whose publisher drops as ipykernel's does, sending at a pace a kernel's Python loop
# keeps: ipykernel's own queue may hold far more before it drops than its publisher's, which
# hides what the gateway did at its bound. It refuses where ipykernel's would drop and writes the
# numbers of the lines it lost so down: a gateway left without the processor for a while on a
# loaded machine loses lines inside the kernel, which no gateway can tell, and those are told
# apart from the gateway's own losses. It sends FLOOD_LINES lines whatever it refused, so that the
# gateway meets its bound at any pace, and gives up once none went out for a minute: a gateway
# that stopped reading the kernel (rather than drop and tell) fails there.
DROPPING_STUB = ["/usr/bin/python3", STUB, "-f", "{connection_file}", "--drops"]
STUB_RATE = 50_000_000


# Lines the kernel's publisher refuses while the gateway is kept from the processor.
STARVED_LINES = 100


def starve(pid, done):
    """Stops the gateway `pid` from the moment the dropping stub's flood begins until its
    publisher has refused STARVED_LINES lines: a gateway that gets no processor for that long, as
    on a machine loaded far past its processors."""
    part = done.parent / (done.name + ".part")

    def refused():
        try:
            return len(part.read_text().split())
        except FileNotFoundError:
            return 0

    eventually(lambda: part.exists() or done.exists(), WAIT, "the flood's start")
    os.kill(pid, signal.SIGSTOP)
    try:
        eventually(lambda: refused() >= STARVED_LINES, WAIT, "the kernel's refusals")
    finally:
        os.kill(pid, signal.SIGCONT)


@pytest.mark.parametrize("kernel,after", [("ipykernel", "print"), ("ipykernel", "input"),
                                          ("dropping-stub", "print"),
                                          ("dropping-stub", "print-starved")])
def test_a_sole_slow_client_of_a_kernel_that_drops_hears_the_end_of_a_flood(tmp_path, kernel,
                                                                              after):
    # ipykernel's publisher drops, unheard, what its subscriber does not take past 1000 queued
    # messages: the gateway reads it as it sends. The only client reads 200 KB/s while the cell
    # prints 500 MB, then answers input() or prints a last line; once the cell is over it reads
    # fast. What the gateway could not hold was dropped there, told where it was, and the short
    # output after the flood, the reply and the idle come. Starved: the gateway gets no processor
    # for a while during the flood, and the kernel loses lines the gateway never saw; the rest
    # holds.
    g = Gateway(tmp_path, env=dict(os.environ, ASAN_OPTIONS=":".join(
        filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))))
    listeners = []
    try:
        kid = g.create({"argv": DROPPING_STUB} if kernel == "dropping-stub" else {})["id"]
        _, idle_rss = peak_rss_mib(g.srv.proc.pid)
        flood = uuid.uuid4().hex
        c = listen(g, listeners, kid, paced(200_000), HeardLosses(flood))
        h = c.heard
        done = tmp_path / "cell-done"
        end = "name = input('name? ')\nprint('got', name, flush=True)\n" if after == "input" \
            else "print('all done', flush=True)\n"
        code = (f"s = 'y' * 100000\nfor n in range(1, {FLOOD_LINES + 1}):\n"
                f"    print(s, n, flush=True)\n{end}open({str(done)!r}, 'w').close()\n")
        if kernel == "dropping-stub":
            code = f"print {FLOOD_LINES} 100000 {STUB_RATE} {done}"
        c.execute(code, msg_id=flood, allow_stdin=after == "input")
        if after == "print-starved":
            starve(g.srv.proc.pid, done)
        if after == "input":
            assert h.wait(lambda: h.input_requests or h.close, WAIT), "no input request"
            assert h.input_requests, f"cut before the input request: {h.close}"
            c.client.send("input_reply", {"value": "Zed"}, channel="stdin",
                          parent=h.input_requests[0]["header"])
        deadline = time.monotonic() + WAIT
        while not done.exists() and time.monotonic() < deadline and h.close is None:
            time.sleep(0.5)
        assert done.exists(), f"the cell did not end (closed: {h.close})"
        c.reader.set_rate(None)
        assert h.wait_taking(lambda: flood in h.idle or h.close or c.reader.closed, 30), \
            f"no idle: {len(h.order)} lines and notices, the last {h.order[-3:]}"
        assert flood in h.idle, f"cut: {h.close} {cut_lines(g)}"
        said = "got Zed\n" if after == "input" else "all done\n"
        assert h.text[flood] == said, h.text[flood][-200:]
        assert h.replies[flood][1]["content"]["status"] == "ok"
        # What the kernel's publisher refused (written into the file the cell makes at its end).
        noted = done.read_text()
        refused = {int(n) for n in noted.split() if n.isdigit()}
        assert "gave up" not in noted, \
            "the kernel's publisher took nothing for a minute: the gateway stopped reading it"
        untold, lines = h.untold_gaps(FLOOD_LINES + len(refused), refused)
        assert not untold, (untold[:5], f"{len(refused)} refused in the kernel",
                            f"{lines} lines heard", heard_near(h.order, untold[0][0]))
        assert after != "print-starved" or len(refused) >= STARVED_LINES, len(refused)
        # What the gateway dropped it counted.
        counts = [n for kind, n in h.order if kind == "lost"]
        assert None not in counts, counts[:5]
        if kernel == "dropping-stub":
            # The stub sends every line it was asked for, so the flood passes the gateway's bound;
            # a line to a message, every line that went out and was not heard was told, once.
            # ipykernel holds in its own process what it has not sent yet: on a slow machine it
            # sends no faster than the gateway relays, and nothing need be dropped.
            assert counts and lines < FLOOD_LINES, (lines, counts[:5])
            assert sum(counts) == FLOOD_LINES - lines, (sum(counts), FLOOD_LINES, lines)
        if counts:
            assert any(LOSS in line for line in g.stderr().splitlines())
        assert h.close is None and not cut_lines(g)
        peak, _ = peak_rss_mib(g.srv.proc.pid)
        assert peak - idle_rss < MEMORY_MIB[False], f"the gateway grew by {peak - idle_rss} MiB"
    finally:
        for c in listeners:
            c.close()
        g.srv.stop()


def test_a_sole_client_reading_10_kb_a_second_is_not_cut(gateway):
    # Luau displays of 1 MB, one client reading 10 KB each second: its receive window reopens only
    # every dozen seconds or so, so its acknowledgements stand still that long though it reads all
    # the time. It holds nobody back and takes bytes: it is never cut, and once it reads fast it
    # gets every display and the idle.
    g, listeners = gateway
    kid = g.create({"name": "luau"})["id"]
    c = listen(g, listeners, kid, paced(10_000))
    h = c.heard
    count = 20
    flood = c.execute(luau_displays(1_000_000, count).code)
    began = time.monotonic()
    # Past the 33-40 s at which it was cut, with room to spare.
    assert not h.wait(lambda: h.close or c.reader.closed, 75), \
        f"cut after {time.monotonic() - began:.0f} s: {h.close} {cut_lines(g)}"
    assert c.reader.total > 500_000, c.reader.total  # it read all along
    c.reader.set_rate(None)
    assert h.wait(lambda: flood in h.idle or h.close or c.reader.closed, WAIT)
    assert h.displays[flood] == list(range(1, count + 1))
    assert h.close is None and not cut_lines(g)


def test_a_sole_client_reading_3_kb_a_second_keeps_a_built_in_kernel_from_letting_go(gateway):
    # Luau displays of 1 MB without end, one client reading under 3 KB/s: its socket's window
    # reopens only every half minute or so, and the gateway's own socket to the kernel frees room
    # only once about all it holds is read. The kernel's publisher, which lets go of a subscriber
    # that takes nothing for 120 s, still sees the gateway take bytes all along: past twice that,
    # the displays come without a gap and nothing was let go, and after an interrupt the idle.
    g, listeners = gateway
    kid = g.create({"name": "luau"})["id"]
    c = listen(g, listeners, kid, paced(2_800))
    h = c.heard
    flood = c.execute(luau_displays(1_000_000).code)
    began = time.monotonic()
    assert not h.wait(lambda: h.close or c.reader.closed, 2 * PUBLISHER_PATIENCE + 20), \
        f"cut after {time.monotonic() - began:.0f} s: {h.close} {cut_lines(g)}"
    assert c.reader.total > 500_000, c.reader.total  # it read all along
    interrupted = c.send("interrupt_request", {}, channel="control")
    c.reader.set_rate(None)
    assert h.wait_taking(lambda: flood in h.idle or h.close or c.reader.closed, 30), \
        f"no idle after the interrupt: {len(h.displays[flood])} displays, {h.notices}"
    assert interrupted in h.replies
    shown = h.displays[flood]
    assert shown and shown == list(range(1, len(shown) + 1)), shown[:3] + shown[-3:]
    log = g.stderr()
    assert "let go" not in log and LOSS not in log and not h.notices, \
        [line for line in log.splitlines() if "let go" in line or LOSS in line]
    assert h.close is None and not cut_lines(g)


def test_a_client_that_holds_a_fast_one_back_is_cut_after_10_s_in_all(gateway):
    # Luau displays of 1 MB, a fast client and one reading 200 KB/s: the relay waits for the slow
    # one at the lag bound, and its gap dips below the bound each time it takes a frame. It is cut
    # with 1008 once it has held the fast one back 10 s in all, and says why on standard error; the
    # fast one gets every display and the idle long before the slow one could have read them, and
    # waits for the slow one about 10 s in all.
    g, listeners = gateway
    kid = g.create({"name": "luau"})["id"]
    fast = listen(g, listeners, kid, Behaviour("fast"))
    slow = listen(g, listeners, kid, paced(200_000))
    # 150 MB: past the lag bound (64 MiB) by as much again, so the fast one goes on after the cut;
    # 750 s at the slow one's pace.
    count, size = 150, 1_000_000
    flood = fast.execute(luau_displays(size, count).code)
    h = fast.heard
    # The seconds in which the fast one took almost nothing and had nothing unread while the slow
    # one was there and as far behind as the relay lets it fall: it waited. As in the schedules'
    # checker, a slow cell's own pace (the two not that far apart yet) is not counted: how long the
    # flood takes besides is the machine's.
    waited, last, taken = 0.0, time.monotonic(), 0
    deadline = last + WAIT
    while not h.wait(lambda: flood in h.idle, 0.5) and time.monotonic() < deadline:
        now, total = time.monotonic(), fast.reader.total
        if total - taken < (64 << 10) and unread(fast.client.ws) == 0 and \
                total - slow.reader.total >= waiting_lag(size) and \
                slow.heard.close is None and not slow.reader.closed:
            waited += now - last
        last, taken = now, total
    assert flood in h.idle, f"{len(h.displays[flood])} displays"
    assert h.displays[flood] == list(range(1, count + 1))
    assert slow.heard.wait(lambda: slow.heard.close, WAIT)
    assert slow.heard.close[0] == 1008
    cuts = cut_lines(g)
    assert [s for s, _ in cuts] == [slow.client.session], cuts
    assert "held the kernel's other clients back for 10 s" in cuts[0][1]
    # Held back 10 s in all, with room for a loaded machine; it used to be held back for minutes.
    assert waited < 10 + HELD_MARGIN, f"the fast client waited {waited:.1f} s for the slow one"


class HeardOrder(Heard):
    """What one client heard, in order and kept small: each status with its place, and the first
    and last place of each request's other messages (the flood's lines are not kept)."""

    def __init__(self):
        super().__init__(flood=None, line_width=0)
        self.count = 0
        self.statuses = []  # (place, state, parent)
        self.first, self.last = {}, {}

    def on_message(self, m):
        kind, parent = m["header"]["msg_type"], m["parent_header"].get("msg_id")
        self.count += 1
        if kind == "status":
            self.statuses.append((self.count, m["content"]["execution_state"], parent))
        else:
            self.first.setdefault(parent, self.count)
            self.last[parent] = self.count
        if kind != "stream" or m["content"]["name"] != "stdout":
            super().on_message(m)


def test_each_client_hears_a_restart_after_the_old_kernel_and_before_the_new(gateway):
    # A built-in kernel prints 3,000,000 short lines to a fast client and one reading 200 KB/s; the
    # kernel restarts half way, and the fast one runs a cell on the new kernel. Each hears
    # "restarting", then "starting", then the new kernel's statuses and output, and nothing of
    # the flood after "restarting"; what of it still waited for the slow one is told as lost,
    # ahead of "restarting". The new kernel's reply used to overtake both statuses, and the old
    # kernel's output to follow "restarting".
    g, listeners = gateway
    kid = g.create({"name": "luau"})["id"]
    fast = listen(g, listeners, kid, Behaviour("fast"), HeardOrder())
    slow = listen(g, listeners, kid, paced(200_000), HeardOrder())
    flood = fast.execute("for i=1,3000000 do print(i, string.rep('x',50)) end")
    # Far more than the slow one can have read meanwhile: output waits for it at the restart.
    assert fast.heard.wait(lambda: fast.heard.last.get(flood, 0) > 20_000, WAIT)
    r = g.post(f"/api/kernels/{kid}/restart")
    assert r.status_code == 200, r.text
    after = fast.execute("return 1+1")
    slow.hurry()
    for c in (fast, slow):
        h = c.heard
        assert h.wait(lambda: after in h.idle or h.close, WAIT), f"{c.name}: no idle after restart"
        with h.cond:
            made = [(place, s) for place, s, parent in h.statuses
                    if parent is None and s in ("restarting", "starting")]
            assert [s for _, s in made] == ["restarting", "starting"], (c.name, made)
            restarting, starting = made[0][0], made[1][0]
            assert h.last[flood] < restarting, (c.name, h.last[flood], restarting)
            assert starting < h.first[after], (c.name, starting, h.first[after])
            assert all(place > starting for place, _, parent in h.statuses if parent == after)
    # The reply went to the one that asked, after both statuses.
    assert fast.heard.replies[after][1]["content"]["status"] == "ok"
    assert any("the kernel restarted" in n for n in slow.heard.notices), slow.heard.notices
    assert fast.heard.close is None and slow.heard.close is None
