"""Shared fixtures: start the real executable on a free loopback port with a temporary root."""
import os
import signal
import socket
import subprocess
import time

import pytest

BIN = os.environ.get("TOLVAR_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "test", "tolvar")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=30.0, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"tolvar exited early with {proc.returncode}: "
                               f"{proc.stderr.read().decode(errors='replace')}")
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("tolvar did not start listening")


class Server:
    def __init__(self, root, args=(), env=None, connect_host="127.0.0.1"):
        """connect_host: where the listener is reached (an IPv6 literal for --host ::1)."""
        self.root = root
        self.port = free_port()
        netloc = f"[{connect_host}]" if ":" in connect_host else connect_host
        self.url = f"http://{netloc}:{self.port}"
        self.proc = subprocess.Popen(
            [BIN, "--port", str(self.port), "--root", str(root), *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=str(root))
        wait_listening(self.port, self.proc, host=connect_host)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


@pytest.fixture
def server_factory(tmp_path):
    started = []

    def make(args=(), root=None, env=None, connect_host="127.0.0.1"):
        srv = Server(root or tmp_path, args, env, connect_host)
        started.append(srv)
        return srv

    yield make
    for srv in started:
        if srv.proc.poll() is None:
            srv.proc.kill()
            srv.proc.wait()


@pytest.fixture
def server(server_factory):
    return server_factory()


def run_tolvar(args, cwd=None, env=None, timeout=30):
    """Runs the executable to completion (for command-line misuse cases)."""
    p = subprocess.run([BIN, *args], capture_output=True, cwd=cwd, env=env, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
