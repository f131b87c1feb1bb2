"""pellum's ZMTP sockets against libzmq (pyzmq) and a hand-written peer, through pellum_driver."""
import os
import queue
import socket
import struct
import subprocess
import threading

import pytest
import zmq

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 20


def driver_path():
    if os.environ.get("PELLUM_DRIVER"):
        return os.environ["PELLUM_DRIVER"]
    build = os.environ.get("TOLVAR_BUILD_DIR") or os.path.join(HERE, "..", "..", "build", "test")
    return os.path.join(build, "pellum", "pellum_driver")


class Driver:
    """One pellum_driver process; its output lines arrive on a queue."""

    def __init__(self, *args):
        path = driver_path()
        if not os.path.exists(path):
            pytest.skip(f"pellum_driver not built at {path}")
        self.proc = subprocess.Popen([path, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout=TIMEOUT):
        got = self.lines.get(timeout=timeout)
        assert got is not None, "driver ended: " + self.proc.stderr.read()
        return got

    def send(self, *frames):
        words = [f.hex() if f else "-" for f in frames]
        self.proc.stdin.write(" ".join(words) + "\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def frames_of(line):
    kind, *words = line.split(" ")
    assert kind == "msg", line
    return [b"" if w == "-" else bytes.fromhex(w) for w in words]


@pytest.fixture
def ctx():
    c = zmq.Context()
    yield c
    c.destroy(linger=0)


@pytest.fixture
def drivers():
    started = []

    def make(*args):
        d = Driver(*args)
        started.append(d)
        return d

    yield make
    for d in started:
        d.close()


def bound(ctx, kind):
    s = ctx.socket(kind)
    s.setsockopt(zmq.LINGER, 0)
    s.setsockopt(zmq.RCVTIMEO, TIMEOUT * 1000)
    port = s.bind_to_random_port("tcp://127.0.0.1")
    return s, port


def test_dealer_with_identity_and_router_both_ways(ctx, drivers):
    router, port = bound(ctx, zmq.ROUTER)
    dealer = drivers("dealer", f"tcp://127.0.0.1:{port}", "--identity", "alice")
    assert dealer.line() == "ready"

    dealer.send(b"hello", b"", b"x" * 1000)
    assert router.recv_multipart() == [b"alice", b"hello", b"", b"x" * 1000]

    router.send_multipart([b"alice", b"back", b"y" * 300])
    assert frames_of(dealer.line()) == [b"back", b"y" * 300]

    for i in range(20):
        router.send_multipart([b"alice", str(i).encode()])
    for i in range(20):
        assert frames_of(dealer.line()) == [str(i).encode()]


def test_sub_receives_after_subscription_reaches_xpub(ctx, drivers):
    xpub, port = bound(ctx, zmq.XPUB)
    sub = drivers("sub", f"127.0.0.1:{port}", "--subscribe", "news")
    assert sub.line() == "ready"
    # The subscription is visible on an XPUB, so publishing can wait for it instead of guessing.
    assert xpub.recv() == b"\x01news"
    xpub.send_multipart([b"other", b"dropped"])
    xpub.send_multipart([b"news", b"kept"])
    assert frames_of(sub.line()) == [b"news", b"kept"]


def test_sub_receives_from_pub(ctx, drivers):
    pub, port = bound(ctx, zmq.PUB)
    sub = drivers("sub", f"127.0.0.1:{port}", "--subscribe", "")
    assert sub.line() == "ready"
    # A PUB does not say when the subscription has arrived: publish until the first one lands.
    for _ in range(TIMEOUT * 10):
        pub.send_multipart([b"t", b"payload"])
        try:
            line = sub.line(timeout=0.1)
            break
        except queue.Empty:
            continue
    else:
        pytest.fail("nothing published reached the SUB")
    assert frames_of(line) == [b"t", b"payload"]


def test_pyzmq_dealer_reaches_peer_with_properties(ctx, drivers):
    peer = drivers("peer", "ROUTER")
    kind, port = peer.line().split(" ")
    assert kind == "listening"
    dealer = ctx.socket(zmq.DEALER)
    dealer.setsockopt(zmq.LINGER, 0)
    dealer.setsockopt(zmq.RCVTIMEO, TIMEOUT * 1000)
    dealer.setsockopt(zmq.IDENTITY, b"zed")
    dealer.connect(f"tcp://127.0.0.1:{port}")
    props = dict(p.split("=") for p in peer.line().split(" ")[1:])
    assert bytes.fromhex(props["Socket-Type"]) == b"DEALER"
    assert bytes.fromhex(props["Identity"]) == b"zed"

    dealer.send_multipart([b"req", b"", b"body"])
    assert frames_of(peer.line()) == [b"req", b"", b"body"]
    peer.send(b"rep", b"ok")
    assert dealer.recv_multipart() == [b"rep", b"ok"]


def test_incompatible_pyzmq_socket_is_refused(ctx, drivers):
    pub, port = bound(ctx, zmq.PUB)
    dealer = drivers("dealer", f"127.0.0.1:{port}")
    assert dealer.line() == "error protocol error: peer socket type PUB is incompatible with DEALER"


# A hand-written ROUTER: libzmq gives no way to put a PING between the frames of a message.
def raw_frame(flags, body):
    if len(body) < 256:
        return bytes([flags, len(body)]) + body
    return bytes([flags | 0x02]) + struct.pack(">Q", len(body)) + body


def raw_command(name, data):
    return raw_frame(0x04, bytes([len(name)]) + name + data)


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        assert chunk, "peer closed"
        out += chunk
    return out


def read_raw_frame(conn):
    flags, size = read_exact(conn, 2)
    if flags & 0x02:
        size = struct.unpack(">Q", bytes([size]) + read_exact(conn, 7))[0]
    return flags, read_exact(conn, size)


def test_ping_between_frames_gets_its_pong(drivers):
    with socket.socket() as lsn:
        lsn.bind(("127.0.0.1", 0))
        lsn.listen(1)
        lsn.settimeout(TIMEOUT)
        dealer = drivers("dealer", f"127.0.0.1:{lsn.getsockname()[1]}")
        conn, _ = lsn.accept()
        with conn:
            conn.settimeout(TIMEOUT)
            greeting = b"\xff" + b"\0" * 8 + b"\x7f\x03\x01" + b"NULL" + b"\0" * 16 + b"\x01" + b"\0" * 31
            conn.sendall(greeting)
            assert read_exact(conn, 64)[:12] == b"\xff" + b"\0" * 8 + b"\x7f\x03\x01"
            flags, ready = read_raw_frame(conn)
            assert (flags, ready[:6]) == (0x04, b"\x05READY")
            conn.sendall(raw_command(b"READY", b"\x0bSocket-Type" + struct.pack(">I", 6) + b"ROUTER"))
            assert dealer.line() == "ready"

            conn.sendall(raw_frame(0x01, b"first") + raw_command(b"PING", b"\x00\x0a" + b"ctx"))
            assert read_raw_frame(conn) == (0x04, b"\x04PONGctx")
            conn.sendall(raw_frame(0x00, b"second"))
            assert frames_of(dealer.line()) == [b"first", b"second"]
