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


class FrameSplitter:
    """Splits what a server sends into frames as it comes, calling `on_frame(opcode, length,
    payload, head, tail)` for each: a frame of up to `whole` bytes with its payload, a longer one
    with only its first `head` and last `tail` bytes (payload None). The gateway writes a
    message's header and parent first, and its content last, so the two ends say what a large
    message is, and passing over the middle keeps a reader ahead of a flood of them."""

    def __init__(self, on_frame, whole=256 << 10, head=2048, tail=256):
        self.on_frame = on_frame
        self.whole, self.head, self.tail = whole, head, tail
        self.pending = bytearray()
        self.large = None  # the large frame being passed over: [opcode, length, left, head, tail]

    def feed(self, data):
        """Takes the next bytes (`data` may be a view of a buffer reused after the call)."""
        data = memoryview(data)
        while data:
            if self.large is not None:
                data = self._pass_over(data)
                continue
            self.pending += data
            data = self._split()

    def _split(self):
        """Hands on the whole frames in `pending`; returns what follows the header of a large
        frame (to pass over), else an empty view."""
        buf, pos = self.pending, 0
        rest = memoryview(b"")
        while len(buf) - pos >= 2:
            opcode, length, head = buf[pos] & 0x0F, buf[pos + 1] & 0x7F, 2
            if length >= 126:
                head = 4 if length == 126 else 10
                if len(buf) - pos < head:
                    break
                length = int.from_bytes(buf[pos + 2:pos + head], "big")
            if length > self.whole:
                self.large = [opcode, length, length, bytearray(), b""]
                rest = memoryview(bytes(buf[pos + head:]))
                pos = len(buf)
                break
            if len(buf) - pos < head + length:
                break
            self.on_frame(opcode, length, bytes(buf[pos + head:pos + head + length]), None, None)
            pos += head + length
        del buf[:pos]
        return rest

    def _pass_over(self, data):
        large = self.large
        take = min(large[2], len(data))
        part = data[:take]
        if len(large[3]) < self.head:
            large[3] += part[:self.head - len(large[3])]
        large[4] = (large[4] + bytes(part[-self.tail:]))[-self.tail:]
        large[2] -= take
        if not large[2]:
            self.large = None
            self.on_frame(large[0], large[1], None, bytes(large[3]), large[4])
        return data[take:]


# Frames up to this size are read whole; of larger ones only the first PEEK bytes.
SMALL = 64 << 10
PEEK = 1024
DISPLAY = re.compile(rb'"msg_type": ?"display_data"')
REPLY = re.compile(rb'"msg_type": ?"[a-z_]+_reply"')


class Frames:
    """What one connection receives, taken apart by frame headers: of a large data frame only the
    start is looked at, where both servers write the message's header (a display, or another
    message such as the gateway's cell_ops of a bound notebook, which may be larger still), and
    the rest is skipped. The replies to the requests put into `replies` (msg_id: None) get the
    time they arrived in their place."""

    def __init__(self, msg_id):
        self.msg_id = msg_id.encode()
        self.replies = {}
        self.total = 0  # bytes received
        self.displays = 0
        self.idle = False
        self.close = None  # (code, reason)
        self.pings = []
        self.splitter = FrameSplitter(self.frame, whole=SMALL, head=PEEK)

    def feed(self, view):
        self.total += len(view)
        self.splitter.feed(view)

    def frame(self, op, length, payload, head, tail):
        if payload is None:
            self.displays += bool(DISPLAY.search(head))
        elif op == 0x8:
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


class PacedReader(threading.Thread):
    """Reads a client's socket on a thread of its own, handing each read to `feed(view, now)`:
    as fast as it can when `rate` is None, else at `rate` bytes a second (1: a byte a second; 0:
    not at all, until `set_rate` says otherwise), the reads themselves kept small so that the
    gateway sees the pace and not a full receive buffer. With `leave_after`, the client goes away
    (closes its socket) once it has read that many bytes. `stop` ends the thread; `closed` tells
    that the connection ended."""

    def __init__(self, sock, feed, rate=None, leave_after=None):
        super().__init__(daemon=True)
        self.sock, self.feed = sock, feed
        self.rate = rate
        self.leave_after = leave_after
        self.total = 0
        self.closed = False
        self.left = False
        self._stopping = threading.Event()
        # The pace is changed from other threads while this one reads it: under the lock.
        self._pace_lock = threading.Lock()
        self._since = (time.monotonic(), 0)  # when the current pace began, and the total then

    def set_rate(self, rate):
        with self._pace_lock:
            self.rate = rate
            self._since = (time.monotonic(), self.total)

    def stop(self):
        self._stopping.set()

    def _allowed(self, size):
        """How much the pace allows now (0: wait)."""
        allowed, wait = self._allowance(size)
        if wait:
            self._stopping.wait(wait)
        return allowed

    def _allowance(self, size):
        """How much the pace allows now, and how long to wait first when that is nothing."""
        with self._pace_lock:
            rate = self.rate
            if rate is None:
                return size, 0
            if not rate:
                return 0, 0.05
            began, read = self._since
            allowed = int(rate * (time.monotonic() - began)) - (self.total - read)
            if allowed <= 0:
                return 0, min(0.05, (1 - allowed) / rate)
            # No burst after a pause: the pace starts again from here.
            limit = max(1, int(rate * 0.05))
            if allowed > limit:
                self._since = (time.monotonic() - limit / rate, self.total)
            return min(allowed, limit, size), 0

    def run(self):
        buf = bytearray(4 << 20)
        self.sock.settimeout(0.2)
        try:
            while not self._stopping.is_set():
                want = self._allowed(len(buf))
                if not want:
                    continue
                try:
                    n = self.sock.recv_into(buf, want)
                except socket.timeout:
                    continue
                if not n:
                    self.closed = True
                    return
                self.total += n
                self.feed(memoryview(buf)[:n], time.monotonic())
                if self.leave_after is not None and self.total >= self.leave_after:
                    self.left = True
                    self.sock.close()
                    return
        except OSError:
            self.closed = True
