"""Drives velkin's toy kernel: a keyed connection file, the process with its standard error,
signed pyzmq clients and raw ZMTP sockets."""
import contextlib
import json
import os
import queue
import signal
import socket
import struct
import subprocess
import threading
import time
import uuid

import pytest
import zmq
from jupyter_client import BlockingKernelClient
from jupyter_client.connect import write_connection_file
from jupyter_client.session import Session

from procfs import listening_ports

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 30  # generous: a loaded 2-core machine runs the sanitizer build


def toy_path():
    build = os.environ.get("TOLVAR_BUILD_DIR") or os.path.join(HERE, "..", "..", "build", "test")
    return os.path.join(build, "velkin", "velkin-toy-kernel")


class Kernel:
    """One kernel process on a fresh connection file: the toy kernel, or the command `argv`
    followed by "-f" and the file, started in `cwd`."""

    def __init__(self, tmp_path, env=None, conn_text=None, argv=None, cwd=None):
        self.argv = argv or [toy_path()]
        self.cwd = cwd
        if not os.path.exists(self.argv[0]):
            pytest.skip(f"kernel not built at {self.argv[0]}")
        self.key = uuid.uuid4().hex.encode()
        self.file = str(tmp_path / f"kernel-{uuid.uuid4().hex}.json")
        self.env = dict(os.environ)
        self.env.update(env or {})
        self.session = Session(key=self.key)
        self.ctx = zmq.Context()
        if conn_text is not None:
            with open(self.file, "w") as f:
                f.write(conn_text)
            self.cfg = None
            self._start()
            return
        # jupyter_client picks free ports by binding and releasing them, so another process may
        # take one before the kernel binds it: then start again on fresh ports.
        for _ in range(5):
            _, self.cfg = write_connection_file(self.file, ip="127.0.0.1", key=self.key)
            self._start()
            if self._listening_or_exited(self.cfg["stdin_port"]):  # bound last
                return
            self.proc.wait()
            self.all_lines()
            assert any("Address already in use" in line for line in self.stderr), self.stderr
        pytest.fail("no free ports for the kernel")

    def _start(self):
        self.proc = subprocess.Popen([*self.argv, "-f", self.file], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env, cwd=self.cwd)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _listening_or_exited(self, port):
        """Waits until the kernel listens on `port` (True) or has ended (False), without
        connecting: a connection the kernel cannot greet is reported on its standard error."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if port in listening_ports(self.proc.pid):
                return True
            time.sleep(0.02)
        raise AssertionError(f"the kernel did not listen on {port}: {self.stderr}")

    def _read_stderr(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            self.stderr.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_line(self, prefix, timeout=TIMEOUT):
        """The next standard-error line starting with `prefix`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            assert left > 0, f"no line starting {prefix!r}; got {self.stderr}"
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            assert line is not None, f"stderr closed before {prefix!r}; got {self.stderr}"
            if line.startswith(prefix):
                return line

    def all_lines(self, timeout=TIMEOUT):
        """Every standard-error line, once the process has closed standard error."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if line is None:
                self.lines.put(None)
                return list(self.stderr)

    def addr(self, channel):
        return f"tcp://127.0.0.1:{self.cfg[channel + '_port']}"

    def port(self, channel):
        return self.cfg[channel + "_port"]

    def dealer(self, channel, identity=None):
        s = self.ctx.socket(zmq.DEALER)
        s.setsockopt(zmq.LINGER, 0)
        s.setsockopt(zmq.IDENTITY, identity or uuid.uuid4().hex.encode())
        s.connect(self.addr(channel))
        return s

    def subscriber(self, topic=b"", wait=True, hwm=None, rcvbuf=None):
        """A SUB on iopub; with `wait`, returns once the kernel's welcome has arrived."""
        s = self.ctx.socket(zmq.SUB)
        s.setsockopt(zmq.LINGER, 0)
        if hwm is not None:
            s.setsockopt(zmq.RCVHWM, hwm)
        if rcvbuf is not None:
            s.setsockopt(zmq.RCVBUF, rcvbuf)
        s.setsockopt(zmq.SUBSCRIBE, topic)
        s.connect(self.addr("iopub"))
        if wait:
            while True:
                msg = self.recv(s)
                if msg["msg_type"] == "iopub_welcome":
                    break
        return s

    def send(self, sock, msg_type, content=None, metadata=None, header=None):
        msg = self.session.msg(msg_type, content or {}, metadata=metadata)
        if header:
            msg["header"].update(header)
        self.session.send(sock, msg)
        return msg

    def recv_frames(self, sock, timeout=TIMEOUT):
        assert sock.poll(timeout * 1000), \
            f"nothing received in time; kernel exit {self.proc.poll()}, stderr {self.stderr}"
        return sock.recv_multipart()

    def decode(self, frames):
        """The message of signed frames. Every subscriber gets the same signatures, so the
        client-side replay check does not apply."""
        self.session.digest_history.clear()
        _, rest = self.session.feed_identities(frames)
        return self.session.deserialize(rest)

    def recv(self, sock, timeout=TIMEOUT):
        return self.decode(self.recv_frames(sock, timeout))

    def request(self, sock, msg_type, content=None, **kw):
        sent = self.send(sock, msg_type, content, **kw)
        reply = self.recv(sock)
        assert reply["parent_header"]["msg_id"] == sent["header"]["msg_id"]
        return reply

    def iopub_until_idle(self, sub, parent, timeout=TIMEOUT):
        """Iopub messages of `parent` from busy to idle, both included; each must come within
        `timeout` seconds of the one before."""
        out = []
        while True:
            msg = self.recv(sub, timeout)
            if msg["parent_header"].get("msg_id") != parent["header"]["msg_id"]:
                continue
            out.append(msg)
            if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
                return out

    def execute(self, shell, sub, code, timeout=TIMEOUT, **content):
        """Runs a cell: (iopub messages from busy to idle, the execute_reply)."""
        req = self.send(shell, "execute_request", dict(code=code, **content))
        msgs = self.iopub_until_idle(sub, req, timeout)
        reply = self.recv(shell, timeout)
        assert reply["msg_type"] == "execute_reply"
        return msgs, reply

    def wait(self, timeout=TIMEOUT):
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.ctx.destroy(linger=0)


def running(k, shell, sub, code, **content):
    """Sends a cell that writes a line first and returns once that line is out: the cell runs,
    and the language has counted it."""
    req = k.send(shell, "execute_request", dict(code="out go\n" + code, **content))
    while True:
        msg = k.recv(sub)
        if msg["parent_header"].get("msg_id") == req["header"]["msg_id"] and \
                msg["msg_type"] == "stream":
            return req


@contextlib.contextmanager
def ready_client(k):
    """A jupyter_client BlockingKernelClient on the kernel, once it is ready."""
    kc = BlockingKernelClient(connection_file=k.file)
    kc.load_connection_file()
    kc.start_channels()
    try:
        kc.wait_for_ready(timeout=10)
        yield kc
    finally:
        kc.stop_channels()


@pytest.fixture
def kernel_factory(tmp_path):
    started = []

    def make(**kw):
        k = Kernel(tmp_path, **kw)
        started.append(k)
        return k

    yield make
    for k in started:
        k.close()


@pytest.fixture
def kernel(kernel_factory):
    return kernel_factory()


# Raw ZMTP, for what libzmq will not send on purpose.

def greeting():
    return b"\xff" + b"\x00" * 8 + b"\x7f" + bytes([3, 1]) + b"NULL" + b"\x00" * 16 + b"\x00" + \
        b"\x00" * 31


def command(name, body=b""):
    data = bytes([len(name)]) + name + body
    assert len(data) < 256
    return bytes([0x04, len(data)]) + data


def ready(socket_type):
    prop = bytes([len(b"Socket-Type")]) + b"Socket-Type" + struct.pack(">I", len(socket_type)) + \
        socket_type
    return command(b"READY", prop)


def data_frames(frames):
    out = b""
    for i, f in enumerate(frames):
        more = 0x01 if i + 1 < len(frames) else 0
        if len(f) < 256:
            out += bytes([more, len(f)]) + f
        else:
            out += bytes([more | 0x02]) + struct.pack(">Q", len(f)) + f
    return out


class RawPeer:
    """A hand-written ZMTP 3.1 client over a plain TCP socket."""

    def __init__(self, port, socket_type=b"DEALER", handshake=True, rcvbuf=None):
        self.sock = socket.socket()
        self.sock.settimeout(TIMEOUT)
        if rcvbuf is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""
        if handshake:
            self.sock.sendall(greeting())
            self.read_exact(64)
            self.sock.sendall(ready(socket_type))
            flags, body = self.read_frame()
            assert flags & 0x04 and body.startswith(b"\x05READY"), body

    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self):
        flags = self.read_exact(1)[0]
        if flags & 0x02:
            size = struct.unpack(">Q", self.read_exact(8))[0]
        else:
            size = self.read_exact(1)[0]
        return flags, self.read_exact(size)

    def read_message(self):
        frames = []
        while True:
            flags, body = self.read_frame()
            if flags & 0x04:
                return ("command", body)
            frames.append(body)
            if not flags & 0x01:
                return ("message", frames)

    def send(self, raw):
        self.sock.sendall(raw)

    def closed(self):
        """True once the kernel closed the connection."""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True

    def close(self):
        self.sock.close()
