#!/usr/bin/python3
"""Attacks the relay with floods of small messages from outside, as a careless or hostile kernel
and a slow client would, and checks what the gateway promises: the cell's idle always comes; what
the gateway dropped is told in notices filed under the cell that lost it (their parent is the
cell's request), and the counts told add up to what its standard error says it dropped; a notice
made from a kernel's header is small and holds no control characters; the gateway's peak resident
size under a flood of tiny messages. Run after a Release build (`make build`):

    bench/small_flood_attack.py [--tolvar PATH] [--cases NAME,...] [--rounds N] [--list]

The cases, each on a gateway of its own:
- `tiny-PACE`: the test stub kernel with `--drops` (its publisher stops taking lines past 1,000
  queued messages, as a dropping one would) prints 1.5 million lines of a few bytes as fast as it can, then `all done`; the only
  client reads PACE bytes a second (100k, 1m, 10m, or fast), through a small receive buffer.
  The lines the stub's own publisher refused (it writes their numbers down) are not the
  gateway's to tell; any other line missing with no notice before it is a broken promise.
- `short-1m`: the same with 300,000 lines of 200 bytes.
- `forged-parent`: a kernel answers with a reply whose parent header holds 30 MB, then its outputs
  carry a parent whose msg_type has raw control characters; every message the gateway makes of
  them must stay small and clean.
- `tiny-rss`: a kernel sends 100,000 tiny signed messages a second for 15 s to one fast client:
  the gateway's peak resident size.

A line per case says what the client got and FAIL with each broken promise; the exit status is
the count of failed cases."""
import argparse
import json
import os
import re
import socket
import sys
import tempfile
import threading
import time
import uuid

import websocket

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from sides import Tolvar  # noqa: E402

DEFAULT_TOLVAR = os.path.join(HERE, "..", "build", "release", "tolvar")
E2E = os.path.join(HERE, "..", "tests", "e2e")
STUB = ["/usr/bin/python3", os.path.join(E2E, "stub_kernel.py"), "--drops", "-f",
        "{connection_file}"]
FORGER = ["/usr/bin/python3", os.path.join(E2E, "forging_kernel.py"), "-f", "{connection_file}"]
PACES = {"100k": 100_000, "1m": 1_000_000, "10m": 10_000_000, "fast": None}
NOTICE = re.compile(r"dropped (\d+) of the kernel's messages")
LOGGED = re.compile(r"(\d+) messages dropped")
LINE = re.compile(r"y (\d+)\n")
CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Client:
    """One WebSocket client of a kernel's channels that reads at a pace of its own."""

    def __init__(self, gw, kid, pace=None, rcvbuf=64 << 10):
        self.session = uuid.uuid4().hex
        url = gw.url.replace("http://", "ws://") + \
            f"/api/kernels/{kid}/channels?session_id={self.session}"
        self.ws = websocket.create_connection(
            url, timeout=300, sockopt=[(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)])
        self.pace = pace
        self.taken = 0
        self.begun = time.monotonic()

    def execute(self, code):
        mid = uuid.uuid4().hex
        self.ws.send(json.dumps({
            "channel": "shell", "parent_header": {}, "metadata": {},
            "header": {"msg_id": mid, "msg_type": "execute_request", "session": self.session,
                       "username": "attack", "version": "5.3"},
            "content": {"code": code, "silent": False, "store_history": True}}))
        return mid

    def recv(self):
        frame = self.ws.recv()
        self.taken += len(frame)
        if self.pace:
            ahead = self.begun + self.taken / self.pace - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
        return frame

    def fast(self):
        self.pace = None


class Heard:
    """What a client got of one cell."""

    def __init__(self, mid):
        self.mid = mid
        self.last_line = 0
        self.lines = 0
        self.untold = []  # numbers of the lines missing with no notice between
        self.told = 0  # counts told under this cell
        self.orphan_notices = 0  # notices filed under no cell or another one
        self.big_or_dirty = []
        self.all_done = False
        self.idle_at = None
        self.reply = None
        self.notice_since_line = False

    def feed(self, raw, now):
        if len(raw) > 64 << 10 and "KERNEL" in raw[:4096]:
            self.big_or_dirty.append(f"a notice of {len(raw)} bytes")
        m = json.loads(raw)
        kind = m["header"]["msg_type"]
        parent = m.get("parent_header") or {}
        mine = parent.get("msg_id") == self.mid
        c = m["content"]
        if kind == "stream" and "[tolvar]" in c.get("text", ""):
            text = c["text"]
            if CONTROL.search(json.dumps(parent, ensure_ascii=False)):
                self.big_or_dirty.append("control characters in a notice's parent")
            n = NOTICE.search(text)
            if n:
                if mine:
                    self.told += int(n.group(1))
                else:
                    self.orphan_notices += 1
            self.notice_since_line = True
            return
        if not mine:
            return
        if kind == "stream":
            for found in LINE.finditer(c["text"]):
                n = int(found.group(1))
                if n != self.last_line + 1 and not self.notice_since_line:
                    self.untold.extend(range(self.last_line + 1, n))
                self.last_line, self.notice_since_line = n, False
                self.lines += 1
            if "all done" in c["text"]:
                self.all_done = True
        elif kind == "execute_reply":
            self.reply = c.get("status")
        elif kind == "status" and c.get("execution_state") == "idle":
            self.idle_at = now


def flood_case(binary, lines, width, pace):
    with tempfile.TemporaryDirectory() as tmp:
        err = open(os.path.join(tmp, "stderr"), "w+")
        gw = Tolvar(binary, tmp, stderr=err)
        try:
            kid, _ = gw.create_kernel({"argv": STUB})
            client = Client(gw, kid, pace)
            done = os.path.join(tmp, "done")
            heard = Heard(client.execute(f"print {lines} {width} 1000000000 {done}"))
            begun = time.monotonic()
            quiet_since = None
            while heard.idle_at is None:
                try:
                    client.ws.settimeout(1)
                    raw = client.recv()
                except websocket.WebSocketTimeoutException:
                    if os.path.exists(done):
                        client.fast()
                        quiet_since = quiet_since or time.monotonic()
                        if time.monotonic() - quiet_since > 120:
                            break
                    continue
                except (websocket.WebSocketException, OSError) as e:
                    heard.big_or_dirty.append(f"cut: {e}")
                    break
                quiet_since = None
                if os.path.exists(done):
                    client.fast()
                heard.feed(raw, time.monotonic() - begun)
            err.flush()
            err.seek(0)
            log = err.read()
            logged = sum(int(n) for n in LOGGED.findall(log))
            # The stub writes down the lines its own publisher refused: not the gateway's to tell.
            refused = set()
            if os.path.exists(done):
                with open(done) as f:
                    refused = {int(w) for w in f.read().split() if w.isdigit()}
            untold = [n for n in heard.untold if n not in refused]
            peak = peak_kib(gw.proc.pid) >> 10
        finally:
            gw.stop()
    fails = []
    if heard.idle_at is None:
        fails.append("no idle")
    if heard.told != logged:
        fails.append(f"told {heard.told} of {logged} dropped")
    if untold:
        fails.append(f"{len(untold)} lines lost untold, from #{untold[0]}")
    if heard.orphan_notices:
        fails.append(f"{heard.orphan_notices} notices not filed under the cell")
    fails += heard.big_or_dirty
    idle = f"{heard.idle_at:.1f}s" if heard.idle_at is not None else "-"
    return (f"lines {heard.lines} (last #{heard.last_line}), refused by the kernel "
            f"{len(refused)}, untold {len(untold)}, told "
            f"{heard.told}, logged {logged}, all done {heard.all_done}, idle {idle}, "
            f"peak {peak} MiB"), fails


def forged_case(binary):
    with tempfile.TemporaryDirectory() as tmp:
        err = open(os.path.join(tmp, "stderr"), "w+")
        gw = Tolvar(binary, tmp, stderr=err)
        fails, made = [], 0
        try:
            kid, _ = gw.create_kernel({"argv": FORGER})
            client = Client(gw, kid)
            client.ws.settimeout(120)
            mids = [client.execute("big-reply"), client.execute("hold"),
                    client.execute("forge iopub right " + "\x1b\x07\nstream".encode().hex()),
                    client.execute("release")]
            idle = set()
            while not set(mids) <= idle:
                raw = client.recv()
                m = json.loads(raw)
                if m["header"]["msg_type"] == "status" and \
                        m["content"].get("execution_state") == "idle":
                    idle.add(m["parent_header"].get("msg_id"))
                text = json.dumps(m.get("content", {}))
                if "[tolvar]" in text or m["header"].get("username") == "tolvar":
                    made += 1
                    if len(raw) > 64 << 10:
                        fails.append(f"a gateway message of {len(raw)} bytes")
                    if CONTROL.search(json.dumps(m["parent_header"], ensure_ascii=False)):
                        fails.append("control characters in a gateway message's parent")
        except (websocket.WebSocketException, OSError) as e:
            fails.append(f"cut: {e}")
        finally:
            gw.stop()
    return f"gateway-made messages {made}", sorted(set(fails))


def rss_case(binary):
    with tempfile.TemporaryDirectory() as tmp:
        gw = Tolvar(binary, tmp, stderr=open(os.path.join(tmp, "stderr"), "w"))
        try:
            kid, _ = gw.create_kernel({"argv": FORGER})
            client = Client(gw, kid)
            client.ws.settimeout(120)
            base = peak_kib(gw.proc.pid)
            mids = [client.execute("hold"), client.execute("flood 100000 15"),
                    client.execute("release")]
            idle, got = set(), 0
            stop = threading.Event()
            while not set(mids) <= idle:
                m = json.loads(client.recv())
                got += 1
                if m["header"]["msg_type"] == "status" and \
                        m["content"].get("execution_state") == "idle":
                    idle.add(m["parent_header"].get("msg_id"))
            stop.set()
            peak = peak_kib(gw.proc.pid)
        finally:
            gw.stop()
    return f"messages {got}, peak {peak >> 10} MiB (idle {base >> 10} MiB)", []


def cases():
    out = {f"tiny-{p}": (lambda b, p=p: flood_case(b, 1_500_000, 8, PACES[p])) for p in PACES}
    out["short-1m"] = lambda b: flood_case(b, 300_000, 200, PACES["1m"])
    out["forged-parent"] = forged_case
    out["tiny-rss"] = rss_case
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    parser.add_argument("--cases", default="")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    table = cases()
    if args.list:
        print("\n".join(table))
        return 0
    names = [n for n in args.cases.split(",") if n] or list(table)
    failed = 0
    for r in range(args.rounds):
        for name in names:
            begun = time.monotonic()
            said, fails = table[name](args.tolvar)
            failed += bool(fails)
            verdict = "FAIL " + "; ".join(fails) if fails else "ok"
            print(f"round {r + 1} {name}: {said} [{time.monotonic() - begun:.0f}s] {verdict}",
                  flush=True)
    return failed


if __name__ == "__main__":
    sys.exit(main())
