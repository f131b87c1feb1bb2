"""The kernel channels WebSocket with browser-like clients (Python `websocket`) on Debian's
ipykernel, started as the default `nimbrel` kernel: reply routing by session id, broadcasts to
every client, fan-out to many clients, slow readers, takeover, restarts and deletion.

One gateway serves the module; each test ends the kernels it starts."""
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import uuid

import pytest
import requests
import websocket

from procfs import process_gone, status_kib
from raw_ws import BIG_RECEIVE_BUFFER, FrameSplitter, RawReader, close_of, frames_of, read_all
from test_kernels import STUB_ARGV, Gateway, eventually

TIMEOUT = 120


@pytest.fixture(scope="module")
def gw(tmp_path_factory):
    g = Gateway(tmp_path_factory.mktemp("channels"))
    yield g
    g.srv.stop()


@pytest.fixture
def kernel(gw):
    kid = gw.create({})["id"]
    yield kid
    if gw.get(f"/api/kernels/{kid}").status_code == 200:
        gw.delete(kid)


def channels_url(gw, kid, session=None):
    url = gw.url.replace("http://", "ws://") + f"/api/kernels/{kid}/channels"
    return url + (f"?session_id={session}" if session else "")


class Client:
    """One WebSocket client; its requests carry its session id as header "session"."""

    def __init__(self, gw, kid, session=None, **kw):
        self.session = session or uuid.uuid4().hex
        self.ws = websocket.create_connection(channels_url(gw, kid, session), timeout=TIMEOUT,
                                              **kw)

    def send(self, msg_type, content, channel="shell", parent=None, metadata=None, msg_id=None):
        msg_id = msg_id or uuid.uuid4().hex
        self.ws.send(json.dumps({
            "header": {"msg_id": msg_id, "msg_type": msg_type, "session": self.session,
                       "username": "test", "version": "5.3", "date": "2024-01-01T00:00:00Z"},
            "parent_header": parent or {}, "metadata": metadata or {}, "content": content,
            "channel": channel}))
        return msg_id

    def execute(self, code, **content):
        return self.send("execute_request", {"code": code, "silent": False,
                                             "store_history": True, "user_expressions": {},
                                             "allow_stdin": False, **content})

    def recv(self):
        frame = self.ws.recv()
        assert isinstance(frame, str), frame
        return json.loads(frame)

    def until(self, done):
        """Messages up to and including the first for which `done` holds."""
        got = []
        while True:
            got.append(self.recv())
            if done(got[-1]):
                return got

    def settle(self, msg_id):
        """Reads until both the reply and the idle status of request `msg_id` came (they come on
        two channels, in either order); returns every message read meanwhile."""
        got, replied, idle = [], False, False
        while not (replied and idle):
            m = self.recv()
            got.append(m)
            if m["parent_header"].get("msg_id") == msg_id:
                replied = replied or m["header"]["msg_type"] == "execute_reply"
                idle = idle or is_status(m, "idle")
        return got

    def run(self, code, **content):
        """Executes and settles the request; its msg_id and every message read meanwhile."""
        msg_id = self.execute(code, **content)
        return msg_id, self.settle(msg_id)

    def close(self):
        self.ws.close()


def close_code(client):
    """The status code of the close frame that ends the connection (after any data frames)."""
    while True:
        opcode, frame = client.ws.recv_data_frame(True)
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            return int.from_bytes(frame.data[:2], "big")


def is_status(m, state):
    return m["header"]["msg_type"] == "status" and m["content"]["execution_state"] == state


def of_request(msgs, msg_id):
    return [m for m in msgs if m["parent_header"].get("msg_id") == msg_id]


def iopub_summary(msgs):
    out = []
    for m in msgs:
        if m["channel"] != "iopub":
            continue
        t = m["header"]["msg_type"]
        out.append((t, m["content"].get("execution_state") or m["content"].get("text")))
    return out


def connections(gw, kid):
    return gw.model(kid)["connections"]


def test_a_client_gets_its_iopub_in_order_and_its_reply_alone(gw, kernel):
    a = Client(gw, kernel, "S")
    b = Client(gw, kernel, "T")
    anonymous = Client(gw, kernel)  # an id it does not know: broadcasts only
    assert connections(gw, kernel) == 3

    msg_id, got = a.run("print(6*7)")
    mine = of_request(got, msg_id)
    assert iopub_summary(mine) == [("execute_queued", None), ("status", "busy"),
                                   ("execute_input", None), ("stream", "42\n"),
                                   ("status", "idle")]
    # The reply goes ahead of the output still queued for its client: it may come first.
    queued = next(m for m in mine if m["header"]["msg_type"] == "execute_queued")
    assert queued["parent_header"]["session"] == "S" and queued["content"] == {}
    replies = [m for m in mine if m["channel"] == "shell"]
    assert [m["header"]["msg_type"] for m in replies] == ["execute_reply"]
    assert replies[0]["content"]["status"] == "ok"

    # The others hear the same broadcasts. The shell replies are routed in order, so a reply of
    # S wrongly sent to T would reach T before T's own reply.
    for other in (b, anonymous):
        seen = other.until(lambda m: m["parent_header"].get("msg_id") == msg_id and
                           is_status(m, "idle"))
        assert iopub_summary(of_request(seen, msg_id)) == iopub_summary(mine)
    own_id, own = b.run("1+1")
    assert [m["header"]["msg_type"] for m in own if m["channel"] == "shell"] == ["execute_reply"]
    assert of_request(own, msg_id) == []
    result = [m for m in of_request(own, own_id) if m["header"]["msg_type"] == "execute_result"]
    assert result[0]["content"]["data"]["text/plain"] == "2"
    for c in (a, b, anonymous):
        c.close()
    eventually(lambda: connections(gw, kernel) == 0, what="the clients to be detached")


def test_input_requests_find_their_client_and_its_reply_its_parent(gw, kernel):
    c = Client(gw, kernel, "S")
    msg_id = c.execute("input('? ')", allow_stdin=True)
    asked = c.until(lambda m: m["header"]["msg_type"] == "input_request")[-1]
    assert asked["channel"] == "stdin" and asked["parent_header"]["msg_id"] == msg_id
    # Sent without a parent: the gateway answers the input request it came for.
    c.send("input_reply", {"value": "typed"}, channel="stdin")
    got = c.until(lambda m: m["parent_header"].get("msg_id") == msg_id and
                  m["header"]["msg_type"] == "execute_result")
    assert got[-1]["content"]["data"]["text/plain"] == "'typed'"
    c.close()


def test_frames_that_cannot_go_are_dropped_and_the_connection_stays(gw, kernel):
    c = Client(gw, kernel, "S")
    c.ws.send_binary(b"abc")
    c.send("cell_ops", {"ops": []}, channel="cells")
    c.ws.send("{not json")
    c.ws.send("[" * 100000)  # deeper than the JSON reader goes
    c.send("kernel_info_request", {}, channel="iopub")
    # A frame over the size limit (64 MiB) ends its own connection as too big, at its header.
    big = Client(gw, kernel, "big")
    big.ws.sock.sendall(b"\x82\xff" + (64 * 1024 * 1024 + 1).to_bytes(8, "big") + b"mask")
    opcode, frame = big.ws.recv_data_frame(True)
    assert opcode == websocket.ABNF.OPCODE_CLOSE and frame.data[:2] == (1009).to_bytes(2, "big")
    c.run("1")  # answered: the connection is still there
    log = gw.stderr()
    assert "dropped frame from S: binary frame too short\n" in log
    assert "dropped frame from S: cell ops are REST-only; use POST /api/cells\n" in log
    assert "dropped frame from S: no such channel iopub\n" in log
    assert "dropped frame from S: key must be a string at line 1 column 2\n" in log
    assert "dropped frame from S: recursion limit exceeded" in log
    c.close()
    eventually(lambda: connections(gw, kernel) == 0, what="the clients to be detached")

    headers = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
               "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
    r = requests.get(f"{gw.url}/api/kernels/nope/channels", headers=headers, timeout=60)
    assert (r.status_code, r.json()) == (404, {"message": "no such kernel"})
    r = requests.get(f"{gw.url}/api/kernels/nope/channels", timeout=60)
    assert r.status_code == 400
    r = requests.get(f"{gw.url}/api/kernels/{kernel}/channels?session_id=a&session_id=b",
                     headers=headers, timeout=60)
    assert r.status_code == 400 and r.json()["message"].startswith("invalid query: ")


def execute_and_leave(gw, kid, code):
    """Sends `code` from a client that leaves at once; returns the request's msg_id."""
    driver = Client(gw, kid, "driver")
    msg_id = driver.execute(code)
    driver.close()
    return msg_id


def test_a_hundred_clients_all_receive_all_three_thousand_streams(gw, kernel):
    # Three times what ipykernel's publisher queues (1,000 messages) before it drops: the gateway
    # reads as fast as the kernel prints, however many clients it writes to.
    lines = 3000
    clients = [Client(gw, kernel, f"c{i}") for i in range(100)]
    assert connections(gw, kernel) == 100
    readers = [RawReader(c.ws.sock, keep=(i == 0)) for i, c in enumerate(clients)]
    msg_id = execute_and_leave(
        gw, kernel, f"for i in range({lines}):\n    print(i, flush=True)")
    for r in readers:
        r.msg_id = msg_id.encode()
    read_all(readers, TIMEOUT * 3)
    assert all(r.done for r in readers), [r.total for r in readers if not r.done]

    # The first client's frames, decoded: every line, in order, between the announcement and
    # the idle status of the request.
    msgs = [json.loads(f) for f in frames_of(b"".join(readers[0].kept))]
    mine = of_request(msgs, msg_id)
    assert mine[0]["header"]["msg_type"] == "execute_queued" and is_status(mine[-1], "idle")
    text = "".join(m["content"]["text"] for m in mine if m["header"]["msg_type"] == "stream")
    assert text == "".join(f"{i}\n" for i in range(lines))
    streams = sum(1 for m in mine if m["header"]["msg_type"] == "stream")
    assert streams >= lines * 0.9  # flushed lines come one by one, give or take a merge
    # Everyone received exactly the same frames.
    assert {(r.total, r.digest.hexdigest()) for r in readers} == \
        {(readers[0].total, readers[0].digest.hexdigest())}
    for c in clients:
        c.close()


def peak_rss_mib(pid):
    peak, now = status_kib(pid, "VmHWM"), status_kib(pid, "VmRSS")
    assert peak is not None and now is not None, f"process {pid} has ended"
    return peak // 1024, now // 1024


def luau_displays(count, size):
    return f'for i = 1, {count} do display({{["text/plain"] = string.rep("x", {size})}}) end'


def test_fast_clients_get_every_large_display_and_memory_stays_bounded(tmp_path):
    """Four clients, threads of one process with default buffers, each reading as it gets the
    processor while a Luau cell displays 250 values of 2 MB: the kernel goes at their pace, none
    is cut off, each gets every byte, and the gateway holds no more than its bounds (a kernel's
    unrelayed output, what its clients hold) however the loops are shared out."""
    # 500 MB: past all the gateway may hold (256 MiB unrelayed, 64 MiB for the clients) by half as
    # much again, so that the kernel waits on the clients' pace for the second half of the cell.
    # Four clients on loops of their own pass the same bounds as twenty: the clients share each
    # frame, and what they hold is counted once.
    count, clients_n = 250, 4
    # Freed memory held back by the sanitizer would count as the gateway's.
    g = Gateway(tmp_path, env=dict(os.environ, ASAN_OPTIONS=":".join(
        filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))))
    try:
        kid = g.create({"name": "luau"})["id"]
        clients = [Client(g, kid, f"c{i}") for i in range(clients_n)]
        _, idle_rss = peak_rss_mib(g.srv.proc.pid)
        msg_id = execute_and_leave(g, kid, luau_displays(count, 2_000_000))
        got = [None] * len(clients)

        def read(i):
            sock = clients[i].ws.sock
            sock.settimeout(TIMEOUT)
            buf = bytearray(4 << 20)
            total, tail, done = 0, b"", False
            while not done:
                n = sock.recv_into(buf)
                if not n:
                    break  # cut off: a close frame, then the end
                total += n
                # The idle status of the request is the last thing it sends.
                tail = (tail + bytes(memoryview(buf)[max(0, n - 4096):n]))[-6000:]
                idle = tail.rfind(b'"execution_state":"idle"')
                done = idle >= 0 and tail.find(msg_id.encode(), max(0, idle - 1500)) >= 0
            got[i] = (total, done)

        readers = [threading.Thread(target=read, args=(i,)) for i in range(len(clients))]
        for r in readers:
            r.start()
        for r in readers:
            r.join()
        totals = {total for total, _ in got}
        assert all(done for _, done in got) and len(totals) == 1, [
            (i, total, done) for i, (total, done) in enumerate(got) if not done or total != max(totals)]
        assert totals.pop() > count * 2_000_000
        peak, _ = peak_rss_mib(g.srv.proc.pid)
        # What the README states: 256 MiB of a kernel's output not yet relayed (in the blocks it
        # was read into, up to twice that), and 64 MiB held for a client (the clients share their
        # frames). A writer that fell behind used to let its queue grow with the flood.
        assert peak - idle_rss < 768, (idle_rss, peak)
        assert connections(g, kid) == len(clients)
        for c in clients:
            c.close()
        g.delete(kid)
    finally:
        g.srv.stop()


# At 1 MB a display, websocket-client's own UTF-8 check of text frames (in Python, about 2-4 MB/s)
# makes 2,000 of them take minutes. 50 MB of 100 KB or 1 MB displays pass the 32 MiB the relay
# lets its fastest client hold before it waits for it, by the client's socket buffers and more.
@pytest.mark.parametrize("size, count", [(10_000, 2000), (100_000, 500), (1_000_000, 50)])
def test_a_sole_client_reading_plainly_gets_every_display(gw, size, count):
    """The one client of a Luau kernel, written the plain way (`recv_data` in a loop, default
    buffers): nobody else reads the kernel, so it is waited for, never cut off, however large the
    displays and however its reads fall between the gateway's writes."""
    kid = gw.create({"name": "luau"})["id"]
    try:
        c = Client(gw, kid)
        msg_id = c.execute(luau_displays(count, size)).encode()
        displays = 0
        while True:
            opcode, data = c.ws.recv_data()
            assert opcode == websocket.ABNF.OPCODE_TEXT, (opcode, data[:200], displays)
            head = data[:1024]  # the header and the parent header come first
            if msg_id not in head:
                continue
            if b'"msg_type":"display_data"' in head:
                displays += 1
            elif b'"msg_type":"status"' in head and b'"execution_state":"idle"' in data:
                break
        assert displays == count
        c.close()
    finally:
        gw.delete(kid)


@pytest.mark.parametrize("end", ["delete", "restart"])
def test_ending_a_flooding_kernel_reports_no_lost_output(tmp_path, end):
    """A kernel deleted or restarted in the middle of a flood that twenty clients read more slowly
    than it sends: what it had sent and nobody will relay any more is let go, not reported as
    lost."""
    g = Gateway(tmp_path)
    try:
        kid = g.create({"name": "luau"})["id"]
        clients = [Client(g, kid, f"c{i}") for i in range(20)]
        execute_and_leave(g, kid, luau_displays(100_000, 1_000_000))
        stop = threading.Event()

        def read(c):
            buf = bytearray(4 << 20)
            try:
                while not stop.is_set() and c.ws.sock.recv_into(buf):
                    pass
            except OSError:
                pass

        readers = [threading.Thread(target=read, args=(c,), daemon=True) for c in clients]
        for r in readers:
            r.start()
        # Well into the flood: the relay is behind the kernel, and its backlog full.
        time.sleep(3)
        pid = g.model(kid)["pid"]
        if end == "delete":
            g.delete(kid)
        else:
            r = g.post(f"/api/kernels/{kid}/restart")
            assert r.status_code == 200, r.text
        eventually(lambda: process_gone(pid), what="the flooding kernel to end")
        # Nothing to await: a loss line came after the reader's patience for room (5 s).
        time.sleep(6)
        assert "KERNEL OUTPUT LOST" not in g.stderr(), g.stderr()
        stop.set()
        for c in clients:
            try:
                c.ws.sock.shutdown(socket.SHUT_RDWR)  # wakes its reader
            except OSError:
                pass  # the gateway has closed it already
        for r in readers:
            r.join()
        for c in clients:
            c.ws.sock.close()
    finally:
        g.srv.stop()


class FrameReader:
    """A client's socket read frame by frame: the longest data frame, and the payloads of the
    short ones, up to `short` bytes (a long payload is passed over, so that reading keeps up with
    a flood). Reading ends at a data frame longer than `bound`."""

    def __init__(self, sock, bound, short=1 << 20):
        self.sock = sock
        self.bound = bound
        self.sock.settimeout(TIMEOUT)
        self.buf = bytearray(4 << 20)
        self.splitter = FrameSplitter(self.on_frame, whole=short)
        self.longest = 0
        self.short = []  # decoded short data frames
        self.closed = False

    def until(self, done):
        """Reads until `done(message)` holds for a short frame (true), or the connection ends or
        a frame passes the bound (false)."""
        while True:
            while self.short:
                if done(self.short.pop(0)):
                    return True
            if self.closed or self.longest > self.bound:
                return False
            n = self.sock.recv_into(self.buf)
            if not n:
                self.closed = True
                continue
            self.splitter.feed(memoryview(self.buf)[:n])

    def on_frame(self, opcode, length, payload, head, tail):
        if opcode < 0x8:
            self.longest = max(self.longest, length)
            if payload is not None:
                self.short.append(json.loads(payload))
        elif opcode == 0x8:
            self.closed = True


def test_a_bound_kernels_flood_past_the_notebook_limit_sends_no_frame_past_a_clients_bound(
        tmp_path):
    """A Luau cell of a kernel bound to a notebook displays more than a notebook may hold (its
    text at most 256 MiB) to clients reading as fast as they can. Saving drops outputs, and the
    clients hear which cell to read again in a short `cell_ops` message, not the whole cell: no
    frame is longer than a client's queue holds, none is cut off, and the gateway's memory stays
    within its bounds (the held notebook besides those of an unbound kernel)."""
    g = Gateway(tmp_path, env=dict(os.environ, ASAN_OPTIONS=":".join(
        filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))))
    try:
        (g.root / "flood.ipynb").write_text(json.dumps({
            "cells": [{"id": "c1", "cell_type": "code", "execution_count": None, "metadata": {},
                       "outputs": [], "source": ""}],
            "metadata": {}, "nbformat": 4, "nbformat_minor": 5}))
        kid = g.create({"name": "luau", "path": "flood.ipynb"})["id"]
        clients = [Client(g, kid, f"c{i}", sockopt=BIG_RECEIVE_BUFFER) for i in range(4)]
        _, idle_rss = peak_rss_mib(g.srv.proc.pid)
        # 20 displays of 15 MB: past the limit with few messages.
        msg_id = clients[0].send("execute_request", {
            "code": 'for i = 1, 20 do display({["text/plain"] = string.rep("x", 15000000)}) end',
            "silent": False, "store_history": True, "user_expressions": {},
            "allow_stdin": False}, metadata={"cellId": "c1"})
        # No frame longer than a client's queue holds before its relay waits (32 MiB).
        readers = [FrameReader(c.ws.sock, 32 << 20) for c in clients]
        cell_ops = [[] for _ in readers]

        def heard(i, m):
            """Keeps a cell_ops message's content; whether it was one."""
            if m["header"]["msg_type"] != "cell_ops":
                return False
            cell_ops[i].append(m["content"])
            return True

        idle = [False] * len(readers)

        def read_until_idle(i):
            def done(m):
                heard(i, m)
                return m["parent_header"].get("msg_id") == msg_id and is_status(m, "idle")
            idle[i] = readers[i].until(done)

        threads = [threading.Thread(target=read_until_idle, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert all(idle), [(i, r.longest, r.closed) for i, r in enumerate(readers) if not idle[i]]
        # A read of the file saves the notebook first, dropping what it cannot hold if no save
        # has yet.
        r = g.get("/api/contents/flood.ipynb?content=0")
        assert r.status_code == 200, r.text
        for i, reader in enumerate(readers):
            if not cell_ops[i]:
                assert reader.until(lambda m: heard(i, m)), (i, reader.longest, reader.closed)
            assert {"path": "flood.ipynb", "ops": [{"op": "reload", "id": "c1"}]} in \
                cell_ops[i], cell_ops[i]
        assert connections(g, kid) == len(clients)
        peak, _ = peak_rss_mib(g.srv.proc.pid)
        # The unbound kernel's bounds (see the test above), and the notebook of 256 MiB.
        assert peak - idle_rss < 1024, (idle_rss, peak)
        # The cell reads back through the cells routes, its dropped outputs told apart.
        cells = g.get(f"/api/kernels/{kid}/cells?fields=id")
        assert cells.status_code == 200 and cells.json()["cells"] == [{"id": "c1"}]
        saved = json.loads((g.root / "flood.ipynb").read_text())
        kinds = [o.get("ename") for o in saved["cells"][0]["outputs"]]
        assert len(kinds) == 20 and 0 < kinds.count("OutputDropped") < 20, kinds
        for c in clients:
            c.close()
        g.delete(kid)
    finally:
        g.srv.stop()


def test_a_cell_printing_100_mb_at_once_reaches_its_client_whole(gw):
    """A Luau cell prints 100 MB (half as much again as a frame may hold) in blocks of 500 lines,
    far faster than its client reads. What waited for the relay goes out in stream messages of a
    few MiB, never in one a peer refuses (they used to grow with the wait, past 64 MiB, and the
    kernel's channel died): the client gets all 100,000 lines, the idle status, and then the next
    cell's output."""
    kid = gw.create({"name": "luau"})["id"]
    try:
        c = Client(gw, kid)
        msg_id = c.execute('local line = string.rep("x", 1023) local t = {} '
                           'for i = 1, 500 do t[i] = line end '
                           'local block = table.concat(t, "\\n") '
                           'for i = 1, 200 do print(block) end')
        # Stream messages hold 4 MiB of text: no frame comes near 16 MiB.
        reader = FrameReader(c.ws.sock, 16 << 20, short=16 << 20)
        newlines = size = 0

        def done(m):
            nonlocal newlines, size
            if m["parent_header"].get("msg_id") != msg_id:
                return False
            if m["header"]["msg_type"] == "stream":
                text = m["content"]["text"]
                newlines += text.count("\n")
                size += len(text)
            return is_status(m, "idle")

        assert reader.until(done), (reader.longest, reader.closed, newlines)
        assert (newlines, size) == (100_000, 100_000 * 1024)

        after = c.execute('print("after")')
        texts = []

        def after_done(m):
            if m["parent_header"].get("msg_id") == after and m["header"]["msg_type"] == "stream":
                texts.append(m["content"]["text"])
            return m["parent_header"].get("msg_id") == after and is_status(m, "idle")

        assert reader.until(after_done), (reader.longest, reader.closed)
        assert "".join(texts) == "after\n"
        c.close()
    finally:
        gw.delete(kid)


def test_an_output_too_deep_to_read_is_told_to_clients_and_logged(gw, kernel):
    """A display nested deeper than the gateway's reader takes: the clients get a notice in its
    place, on the request's own output, and the gateway's log says so."""
    c = Client(gw, kernel, "deep")
    logged = gw.stderr().count("KERNEL MESSAGE DROPPED")  # the gateway is the module's
    msg_id, got = c.run("from IPython.display import display\n"
                        "v = []\n"
                        "for _ in range(600): v = [v]\n"
                        "display({'application/json': v}, raw=True)\n"
                        "print('after')")
    mine = of_request(got, msg_id)
    notices = [m for m in mine if m["header"]["msg_type"] == "stream"
               and "KERNEL MESSAGE DROPPED" in m["content"]["text"]]
    assert len(notices) == 1, iopub_summary(mine)
    text = notices[0]["content"]["text"]
    assert notices[0]["content"]["name"] == "stderr"
    assert "display_data" in text and "recursion limit exceeded" in text, text
    assert any(m["header"]["msg_type"] == "stream" and m["content"]["text"] == "after\n"
               for m in mine)
    eventually(lambda: gw.stderr().count("KERNEL MESSAGE DROPPED") > logged, what="the log line")
    assert gw.stderr().count("KERNEL MESSAGE DROPPED") == logged + 1
    c.close()


def test_an_output_past_the_frame_limit_is_told_and_the_kernel_goes_on(gw, kernel):
    """An output larger than a frame may be (64 MiB) is read past instead of ending the kernel's
    iopub: its clients get a notice in its place and the cell's idle status, the gateway's log
    says so, and the next cell's output arrives."""
    c = Client(gw, kernel, "oversized")
    logged = gw.stderr().count("KERNEL MESSAGE DROPPED")  # the gateway is the module's
    # Returns once the reply and the idle status have come.
    msg_id, got = c.run("print('y' * 70_000_000)")
    mine = of_request(got, msg_id)
    streams = [m for m in mine if m["header"]["msg_type"] == "stream"]
    assert len(streams) == 1, iopub_summary(mine)
    assert streams[0]["content"]["name"] == "stderr"
    text = streams[0]["content"]["text"]
    assert text.startswith("[tolvar] KERNEL MESSAGE DROPPED"), text
    assert "stream message on iopub" in text and "past the 64 MiB limit" in text, text
    eventually(lambda: gw.stderr().count("KERNEL MESSAGE DROPPED") > logged, what="the log line")
    assert gw.stderr().count("KERNEL MESSAGE DROPPED") == logged + 1

    msg_id, got = c.run("print('hi')")
    assert [m["content"]["text"] for m in of_request(got, msg_id)
            if m["header"]["msg_type"] == "stream"] == ["hi\n"]
    c.close()


def test_a_client_that_stops_reading_is_dropped_while_the_others_carry_on(gw, kernel):
    # A tiny receive buffer, so that what it does not read piles up in the gateway.
    slow = Client(gw, kernel, "slow", sockopt=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)])
    fast = Client(gw, kernel, "fast")
    # About 80 MB: past the lag bound of 64 MiB, so that the relay waits for the slow client while
    # the fast one has room, and cuts it once it has held that one back for 10 s.
    lines = 16000
    reader = RawReader(fast.ws.sock)
    msg_id = execute_and_leave(
        gw, kernel, f"for i in range({lines}):\n    print('x' * 5000, i, flush=True)")
    reader.msg_id = msg_id.encode()
    read_all([reader], TIMEOUT)
    assert reader.done and reader.total > lines * 5000
    eventually(lambda: connections(gw, kernel) == 1, what="the slow client to be dropped")

    # The slow client gets what was already on its way, then the end of the connection.
    slow_reader = RawReader(slow.ws.sock)
    slow_reader.msg_id = msg_id.encode()
    read_all([slow_reader], TIMEOUT)
    assert slow_reader.closed and not slow_reader.done
    assert slow_reader.total < reader.total
    fast.close()


def test_a_second_connection_with_the_same_session_takes_over(gw, kernel):
    first = Client(gw, kernel, "S")
    second = Client(gw, kernel, "S")
    assert close_code(first) == 1001
    assert connections(gw, kernel) == 1
    msg_id, got = second.run("2+3")
    assert [m["header"]["msg_type"] for m in of_request(got, msg_id)
            if m["channel"] == "shell"] == ["execute_reply"]
    first.close()
    second.close()


def test_clients_stay_through_a_restart_and_are_answered_after_it(gw, kernel):
    c = Client(gw, kernel, "S")
    c.run("x = 1")
    restarted = {}
    restart = threading.Thread(target=lambda: restarted.update(
        r=gw.post(f"/api/kernels/{kernel}/restart")))
    restart.start()
    statuses = c.until(lambda m: is_status(m, "restarting"))
    assert statuses[-1]["parent_header"] == {}
    # A request sent while the kernel restarts waits for the new process.
    msg_id = c.send("kernel_info_request", {})
    restart.join()
    assert restarted["r"].status_code == 200, restarted["r"].text
    got = c.until(lambda m: m["parent_header"].get("msg_id") == msg_id and
                  m["header"]["msg_type"] == "kernel_info_reply")
    assert any(is_status(m, "starting") and m["parent_header"] == {} for m in got)
    msg_id, got = c.run("'x' in globals()")
    result = [m for m in of_request(got, msg_id) if m["header"]["msg_type"] == "execute_result"]
    assert result[0]["content"]["data"]["text/plain"] == "False"  # a new process
    assert connections(gw, kernel) == 1
    c.close()


def test_every_message_the_gateway_makes_carries_the_session_of_the_kernel(gw, kernel):
    """A client library takes the kernel's session from every message it hears and stops
    handling those of an earlier one: `execute_queued` and the statuses the gateway makes up carry
    the session of the kernel's own messages, the new kernel's after a restart."""
    a = Client(gw, kernel, "A")
    watcher = Client(gw, kernel, "W")
    first, _ = a.run("x = 1")
    assert gw.post(f"/api/kernels/{kernel}/restart").status_code == 200
    second, _ = a.run("x = 2")
    heard = watcher.until(lambda m: m["parent_header"].get("msg_id") == second and
                          is_status(m, "idle"))
    iopub = [m for m in heard if m["channel"] == "iopub"]
    cut = next(i for i, m in enumerate(iopub) if is_status(m, "restarting"))
    before, after = iopub[:cut + 1], iopub[cut + 1:]
    made = {"execute_queued", "status"}
    assert {m["header"]["msg_type"] for m in before} >= made
    assert {m["header"]["msg_type"] for m in after} >= made
    assert any(is_status(m, "starting") and m["parent_header"] == {} for m in after)
    old, new = ({m["header"]["session"] for m in part} for part in (before, after))
    assert len(old) == 1 and len(new) == 1 and old != new, (old, new)
    for m in heard:
        if m["channel"] != "iopub":
            continue
        assert m["header"]["session"] in old | new
    a.close()
    watcher.close()


NODE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node")


def need_node_tool(package):
    missing = (shutil.which("node") is None and "node is not installed") or (
        not os.path.exists(os.path.join(NODE_DIR, "node_modules", package, "package.json")) and
        f"{package} is not installed (scripts/install-deps does it)")
    if missing:
        if os.environ.get("CI"):
            pytest.fail(missing)
        pytest.skip(missing)


def test_two_jupyterlab_clients_hear_all_of_each_others_output(gw):
    """JupyterLab's own client library on two connections to one Luau kernel, each running a
    200-line cell five times at once: each hears every line of both."""
    need_node_tool("@jupyterlab/services")
    kid = gw.create({"name": "luau"})["id"]
    try:
        p = subprocess.run(["node", os.path.join(NODE_DIR, "lab_two_clients.mjs"), gw.url, kid,
                            "for i = 1, 200 do print(i) end", "5"],
                           capture_output=True, text=True, timeout=TIMEOUT)
        assert p.returncode == 0, p.stderr
        seen = json.loads(p.stdout.strip().splitlines()[-1])
        assert seen == {"heard": [[1000, 1000], [1000, 1000]], "errors": []}, p.stderr
    finally:
        gw.delete(kid)


def test_deleting_the_kernel_ends_every_connection(gw):
    kid = gw.create({})["id"]
    clients = [Client(gw, kid, f"c{i}") for i in range(3)]
    gw.delete(kid)
    for c in clients:
        assert close_code(c) == 1001  # going away


def stub_kernel(gw):
    model = gw.create({"argv": STUB_ARGV})
    return model["id"], model["pid"]


def test_a_stopped_kernel_with_a_blocked_sender_is_deleted(gw):
    kid, pid = stub_kernel(gw)
    c = Client(gw, kid, "stuck")
    os.kill(pid, signal.SIGSTOP)
    try:
        # Frames the stopped kernel never reads: they fill its socket, then the channel's queue,
        # and the gateway's reader of this client waits for room there; then this sender waits.
        sent = [0]
        big = "x" * (256 * 1024)

        def flood():
            try:
                for _ in range(400):
                    c.send("execute_request", {"code": big})
                    sent[0] += 1
            except (OSError, websocket.WebSocketException):
                pass
        sender = threading.Thread(target=flood, daemon=True)
        sender.start()
        # The sender stalls once every buffer on the way is full: no progress for a second.
        last = [-1, time.monotonic()]

        def stalled():
            if sent[0] != last[0]:
                last[:] = [sent[0], time.monotonic()]
            return not sender.is_alive() or time.monotonic() - last[1] > 1.0
        eventually(stalled, timeout=TIMEOUT, what="the sender to stall")
        assert sender.is_alive() and sent[0] < 400, sent[0]
        # The bound is the kernel's grace period and a second, the time-out leaves room for a
        # loaded machine; before, the delete waited as long as the kernel stayed stopped.
        r = requests.delete(f"{gw.url}/api/kernels/{kid}", timeout=20)
        assert r.status_code == 204, r.text
        eventually(lambda: process_gone(pid), what="the stopped kernel's process to end")
        assert requests.get(f"{gw.url}/api/kernels/{kid}", timeout=60).status_code == 404
    finally:
        if not process_gone(pid):
            os.kill(pid, signal.SIGKILL)
    c.ws.sock.close()


def test_a_connection_the_gateway_ends_gets_a_close_frame_that_says_why(gw):
    kid, _ = stub_kernel(gw)
    # A client that reads nothing for a while, with a tiny receive buffer: the flood puts it the
    # lag bound (64,000 frames) behind the other, which it then holds back until it is cut off,
    # and it reads the close frame after what was already on its way.
    slow = Client(gw, kid, "slow", sockopt=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)])
    fast = Client(gw, kid, "fast", sockopt=BIG_RECEIVE_BUFFER)
    reader = RawReader(fast.ws.sock)
    msg_id = execute_and_leave(gw, kid, "flood 100000")
    reader.msg_id = msg_id.encode()
    fast_reads = threading.Thread(target=read_all, args=([reader], TIMEOUT))
    fast_reads.start()
    # The close frame waits a while for room in the slow client's socket, however long the fast
    # one takes to read the rest: the slow one reads as soon as it is cut off.
    eventually(lambda: connections(gw, kid) == 1, TIMEOUT, "the slow client to be dropped")
    slow_reader = RawReader(slow.ws.sock, keep=True)
    slow_reader.msg_id = msg_id.encode()
    read_all([slow_reader], TIMEOUT)
    fast_reads.join()
    assert reader.done
    assert slow_reader.closed and not slow_reader.done
    code, reason = close_of(b"".join(slow_reader.kept))
    assert code == 1008 and reason

    fast.ws.sock.close()
    gw.delete(kid)


@pytest.mark.parametrize("body", [{"name": "luau"}, {}], ids=["luau", "ipykernel"])
def test_a_request_to_a_dead_kernel_is_answered_at_once(gw, body):
    """After kill -9 each request, on shell or control, gets at once an error reply of its kind
    that says why and the status dead, and nothing of it is announced. After a restart the kernel
    serves as before: the client that stayed connected is answered without reconnecting, and so
    is one that connects afterwards."""
    kid = gw.create(body)["id"]
    c = Client(gw, kid, "stayed")
    try:
        os.kill(gw.model(kid)["pid"], signal.SIGKILL)
        eventually(lambda: gw.model(kid)["execution_state"] == "dead", timeout=TIMEOUT)
        execute = {"code": "print(1)", "silent": False, "store_history": True,
                   "user_expressions": {}, "allow_stdin": False}
        for channel, msg_type, content in [("shell", "execute_request", execute),
                                           ("control", "kernel_info_request", {})]:
            msg_id = c.send(msg_type, content, channel=channel)
            got = c.until(lambda m: m["parent_header"].get("msg_id") == msg_id
                          and m["header"]["msg_type"] == "status")
            mine = of_request(got, msg_id)
            kinds = [m["header"]["msg_type"] for m in mine]
            assert "execute_queued" not in kinds, kinds
            [reply] = [m for m in mine if m["header"]["msg_type"] == msg_type[:-8] + "_reply"]
            assert reply["channel"] == channel
            assert reply["content"]["status"] == "error"
            assert reply["content"]["evalue"].startswith(f"{msg_type} not sent: the kernel"), reply
            assert mine[-1]["content"]["execution_state"] == "dead"
        r = gw.post(f"/api/kernels/{kid}/restart")
        assert r.status_code == 200, r.text
        assert r.json()["execution_state"] == "alive"
        later = Client(gw, kid, "later")
        try:
            for client in (c, later):
                msg_id, got = client.run("print(6*7)")
                mine = of_request(got, msg_id)
                [reply] = [m for m in mine if m["header"]["msg_type"] == "execute_reply"]
                assert reply["content"]["status"] == "ok", reply
                assert "".join(m["content"]["text"] for m in mine
                               if m["header"]["msg_type"] == "stream") == "42\n"
                msg_id = client.send("kernel_info_request", {}, channel="control")
                reply = client.until(lambda m: m["parent_header"].get("msg_id") == msg_id
                                     and m["header"]["msg_type"] == "kernel_info_reply")[-1]
                assert (reply["channel"], reply["content"]["status"]) == ("control", "ok")
        finally:
            later.close()
    finally:
        c.close()
        gw.delete(kid)
