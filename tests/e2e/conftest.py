"""Shared fixtures: start the real executable on a free loopback port with a temporary root."""
import atexit
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("TOLVAR_BIN") or os.path.join(HERE, "..", "..", "build", "test", "tolvar")
# The kernels' IPython profile (history database, startup files) lives with this run, not in the
# home of whoever runs the tests, where parallel runs would share one history database.
IPYTHONDIR = tempfile.mkdtemp(prefix="tolvar-ipython-")
atexit.register(shutil.rmtree, IPYTHONDIR, ignore_errors=True)


def gateway_env(env=None):
    """The environment a test gateway runs in: a `python` that is Debian's /usr/bin/python3 first
    on PATH and the `nimbrel` module importable, so the default kernel command ("python", "-m",
    "nimbrel", ...) starts Debian's ipykernel."""
    env = dict(os.environ if env is None else env)
    env["PATH"] = os.path.join(HERE, "bin") + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    pylib = os.path.join(HERE, "pylib")
    env["PYTHONPATH"] = pylib + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env.setdefault("IPYTHONDIR", IPYTHONDIR)
    return env


def eventually(check, timeout=30.0, what="condition"):
    """Polls `check` (events of other processes) until it is true, or fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=30.0, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"tolvar exited early with {proc.returncode}: "
                               f"{proc.stderr.read().decode(errors='replace') if proc.stderr else ''}")
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("tolvar did not start listening")


class Server:
    def __init__(self, root, args=(), env=None, connect_host="127.0.0.1", log=None, user=None,
                 group=None, cwd=None, env_as_is=False):
        """connect_host: where the listener is reached (an IPv6 literal for --host ::1); log: a
        file that receives standard error as it is written (else it is read at stop); user and
        group: whom the gateway runs as (root's tests of permission failures); cwd: the
        gateway's working directory (default the root); env_as_is: `env` without the tests'
        `python` and `nimbrel`."""
        self.root = root
        self.port = free_port()
        netloc = f"[{connect_host}]" if ":" in connect_host else connect_host
        self.url = f"http://{netloc}:{self.port}"
        self.log = open(log, "wb") if log else None
        self.proc = subprocess.Popen(
            [BIN, "--port", str(self.port), "--root", str(root), *args],
            stdout=subprocess.PIPE, stderr=self.log or subprocess.PIPE,
            env=env if env_as_is else gateway_env(env), cwd=str(cwd or root), user=user,
            group=group, extra_groups=[] if user else None)
        try:
            wait_listening(self.port, self.proc, host=connect_host)
        except RuntimeError:
            self.proc.kill()
            raise

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=timeout)
        if self.log:
            self.log.close()
        return (self.proc.returncode, out.decode(errors="replace"),
                (err or b"").decode(errors="replace"))


@pytest.fixture
def server_factory(tmp_path):
    started = []

    def make(args=(), root=None, env=None, connect_host="127.0.0.1", log=None, cwd=None,
             env_as_is=False):
        srv = Server(root or tmp_path, args, env, connect_host, log, cwd=cwd, env_as_is=env_as_is)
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
