"""Reading what a WebSocket server sends without decoding it, for many clients at once: the
fan-out tests and bench/channels_vs_jupyter_server.py. Server frames are neither masked nor
fragmented, so clients sent the same frames receive the same bytes."""
import hashlib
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
