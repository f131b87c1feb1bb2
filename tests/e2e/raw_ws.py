"""Reading what a WebSocket server sends without decoding it: for many clients at once (the
fan-out tests and bench/channels_vs_jupyter_server.py), or by frame headers alone (the display
floods of bench/). Server frames are neither masked nor fragmented, so clients sent the same
frames receive the same bytes."""
import hashlib
import json
import os
import re
import selectors
import socket
import threading
import time

# An idle status, as the gateway writes it and as jupyter-server does (a space after colons).
IDLE = re.compile(rb'"execution_state": ?"idle"')

# A receive buffer that holds a whole flood, as a socket option for clients meant to keep up:
# they must not be the slow ones that the gateway cuts off at their own queues when a loaded
# machine leaves their readers behind. SO_RCVBUFFORCE, since root may pass rmem_max; else
# SO_RCVBUF within it.
BIG_RECEIVE_BUFFER = [(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 64 << 20)] \
    if os.geteuid() == 0 else [(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)]


class RawReader:
    """The receiving side of a client's connection (its `sock`, made non-blocking): counts and
    hashes the bytes until it holds the idle status of the request `msg_id` (bytes), or the
    connection ends. `keep` keeps every byte for frames_of."""

    def __init__(self, sock, keep=False):
        self.sock = sock
        self.sock.setblocking(False)
        self.total = 0
        self.digest = hashlib.sha1()
        self.kept = [] if keep else None
        self.tail = b""
        self.done = False
        self.closed = False
        self.msg_id = None

    def feed(self, buf):
        """Reads what is there into `buf` (a bytearray of the reading thread): receiving into
        a buffer made once keeps a reader of many connections ahead of the gateway."""
        try:
            n = self.sock.recv_into(buf)
        except BlockingIOError:
            return
        except ConnectionError:
            n = 0
        if not n:
            self.closed = True
            return
        chunk = bytes(memoryview(buf)[:n])
        self.total += n
        self.digest.update(chunk)
        if self.kept is not None:
            self.kept.append(chunk)
        # The idle status names its request in its parent header, a few hundred bytes before.
        window = self.tail + chunk
        for idle in IDLE.finditer(window):
            if window.find(self.msg_id, max(0, idle.start() - 1500), idle.start()) >= 0:
                self.done = True
                break
        self.tail = window[-2000:]


def read_all(readers, timeout, threads=4):
    """Serves every reader until each has its idle or its connection ended; raises TimeoutError
    when some reader has neither after `timeout` seconds. The readers are shared out among a few
    threads (receiving and hashing let go of the interpreter lock), so that reading a hundred
    connections is not slower than the kernel writing them."""
    deadline = time.monotonic() + timeout
    groups = [readers[i::threads] for i in range(threads)]
    failures = []

    def serve(group):
        sel = selectors.DefaultSelector()
        buf = bytearray(1 << 20)
        for r in group:
            sel.register(r.sock, selectors.EVENT_READ, r)
        pending = len(group)
        try:
            while pending:
                if time.monotonic() >= deadline:
                    failures.append("timed out reading")
                    return
                for key, _ in sel.select(timeout=1):
                    r = key.data
                    r.feed(buf)
                    if r.done or r.closed:
                        sel.unregister(r.sock)
                        pending -= 1
        finally:
            sel.close()

    workers = [threading.Thread(target=serve, args=(g,)) for g in groups if g]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    if failures:
        raise TimeoutError(failures[0])


def _split(data):
    """The (opcode, payload) of each frame in `data`, and where the last one ends."""
    frames, pos, n = [], 0, len(data)
    while n - pos >= 2:
        length, head = data[pos + 1] & 0x7F, 2
        if length == 126:
            length, head = int.from_bytes(data[pos + 2:pos + 4], "big"), 4
        elif length == 127:
            length, head = int.from_bytes(data[pos + 2:pos + 10], "big"), 10
        frames.append((data[pos] & 0x0F, data[pos + head:pos + head + length]))
        pos += head + length
    return frames, pos


def frames_of(data, partial=False):
    """The payloads of the server's data frames in `data` (control frames, such as the pings of
    jupyter-server, are left out). With `partial`, a frame cut short at the end (a read stopped
    midway) is left out too; without, it is an error."""
    frames, end = _split(data)
    assert partial or end == len(data), "a frame was cut short"
    if end > len(data):
        frames.pop()
    return [payload for opcode, payload in frames if opcode < 0x8]


def close_of(data):
    """The status code and reason of the server's close frame in `data`; None without one."""
    for opcode, body in _split(data)[0]:
        if opcode == 0x8:
            return int.from_bytes(body[:2], "big"), body[2:].decode()
    return None


# Frames up to this size are read whole; of larger ones only the first PEEK bytes.
SMALL = 64 << 10
PEEK = 1024
DISPLAY = re.compile(rb'"msg_type": ?"display_data"')
REPLY = re.compile(rb'"msg_type": ?"[a-z_]+_reply"')


class Frames:
    """What one connection receives, taken apart by frame headers: of a large data frame only the
    start is looked at, where both servers write the message's header (a display, or another
    message such as the gateway's cell_ops of a bound notebook, which may be larger still), and
    the rest is skipped. Server frames are neither masked nor fragmented. The replies to the
    requests put into `replies` (msg_id: None) get the time they arrived in their place."""

    def __init__(self, msg_id):
        self.msg_id = msg_id.encode()
        self.replies = {}
        self.total = 0  # bytes received
        self.displays = 0
        self.idle = False
        self.close = None  # (code, reason)
        self.pings = []
        self.skip = 0  # bytes of a large payload still to come
        self.peek = None  # the start of a large payload, until it is told apart
        self.reset()

    def reset(self):
        self.head = bytearray()
        self.need = 2  # bytes `head` must hold for the next step
        self.stage = 0  # 0: the first two bytes; 1: the extended length; 2: a small payload
        self.hlen = 2

    def feed(self, view):
        n = len(view)
        self.total += n
        pos = 0
        while pos < n:
            if self.skip:
                k = min(self.skip, n - pos)
                if self.peek is not None:
                    self.peek += view[pos:pos + min(k, PEEK - len(self.peek))]
                    if len(self.peek) == PEEK or k == self.skip:
                        self.displays += bool(DISPLAY.search(self.peek))
                        self.peek = None
                self.skip -= k
                pos += k
                continue
            k = min(self.need - len(self.head), n - pos)
            self.head += view[pos:pos + k]
            pos += k
            if len(self.head) == self.need:
                self.step()

    def step(self):
        h = self.head
        if self.stage == 0:
            l7 = h[1] & 0x7F
            self.hlen = 2 if l7 < 126 else 4 if l7 == 126 else 10
            if self.hlen > 2:
                self.need, self.stage = self.hlen, 1
                return
        if self.stage <= 1:
            l7 = h[1] & 0x7F
            length = l7 if l7 < 126 else int.from_bytes(h[2:self.hlen], "big")
            if h[0] & 0x0F < 0x8 and length > SMALL:
                self.peek = bytearray()
                self.skip = length
                self.reset()
                return
            self.need, self.stage = self.hlen + length, 2
            if length:
                return
        self.small(h[0] & 0x0F, bytes(h[self.hlen:]))
        self.reset()

    def small(self, op, payload):
        if op == 0x8:
            code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
            self.close = (code, payload[2:].decode(errors="replace"))
        elif op == 0x9:
            self.pings.append(payload)
        elif op < 0x8:
            if DISPLAY.search(payload):
                self.displays += 1
            elif IDLE.search(payload) and self.msg_id in payload:
                self.idle = True
            elif self.replies and REPLY.search(payload):
                parent = json.loads(payload)["parent_header"].get("msg_id")
                if parent in self.replies and self.replies[parent] is None:
                    self.replies[parent] = time.monotonic()


def pong(payload):
    """A client's pong: masked, with a zero key, so the payload goes as it is."""
    return bytes([0x8A, 0x80 | len(payload), 0, 0, 0, 0]) + payload
