"""Shared fixtures: start the real executable on a loopback port of its own with a temporary
root."""
import atexit
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

from procfs import holders, holdings, listening_ports

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("TOLVAR_BIN") or os.path.join(HERE, "..", "..", "build", "test", "tolvar")


def _sanitized():
    # The build folder the executable was made in says whether it carries the sanitizers.
    cache = os.path.join(os.path.dirname(os.path.abspath(BIN)), "CMakeCache.txt")
    try:
        with open(cache) as f:
            return "TOLVAR_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


# Whether the executable under test is the sanitizer build, in which every step of the gateway and
# of its native kernel takes several times as long: on a loaded two-core machine, a delete of a
# native kernel that answers in 0.15 s without them took up to 5 s.
SANITIZED = _sanitized()
# By how much a time limit on a step of the gateway's own is stretched for that build.
SLOWDOWN = 3 if SANITIZED else 1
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


def bound_port(proc, timeout=60.0, log=None):
    """The port the gateway `proc` listens on, read from its own listening socket once it has
    one: a port no other process can hold, so start it with --port 0. Fails with its standard
    error (`proc`'s pipe, or the file `log`) if it ends first."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            ports = listening_ports(proc.pid)
        except PermissionError:
            if proc.poll() is not None:
                ports = set()  # ended: told below
            else:
                pytest.skip("the descriptors of a gateway running as another user cannot be "
                            "read here (no CAP_SYS_PTRACE): its port is unknown")
        if len(ports) == 1:
            return ports.pop()
        assert len(ports) < 2, f"the gateway listens on several ports: {ports}"
        if proc.poll() is not None:
            if log is not None:
                with open(log, "rb") as f:
                    err = f.read()
            else:
                err = proc.stderr.read() if proc.stderr else b""
            raise GatewayExited(proc.returncode, err.decode(errors="replace"))
        if time.monotonic() > deadline:
            raise AssertionError("the gateway did not start listening")
        time.sleep(0.02)


class GatewayExited(RuntimeError):
    def __init__(self, code, stderr):
        super().__init__(f"tolvar exited early with {code}: {stderr}")
        self.stderr = stderr


_reachable = {}


def executable_for_others():
    """A copy of the executable that every user can run: the checkout may lie in a folder that
    only its owner can enter (a home of mode 700, a folder from mktemp -d). Skips the test when
    the temporary folder itself is closed to others."""
    if "bin" not in _reachable:
        folder = tempfile.mkdtemp(prefix="tolvar-bin-")
        atexit.register(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, "tolvar")
        try:
            os.link(BIN, copy)  # the sanitizer build is large: a copy only across file systems
        except OSError:
            shutil.copy(BIN, copy)
        os.chmod(copy, 0o755)
        _reachable["bin"] = copy
    copy = _reachable["bin"]
    parent = os.path.dirname(copy)
    while True:
        if not os.stat(parent).st_mode & 0o001:
            pytest.skip(f"other users cannot enter {parent}, where the gateway's copy lies")
        if parent == "/":
            return copy
        parent = os.path.dirname(parent)


# Every gateway started in this process, in order, with the file its standard error goes to
# (its kernels' too, which they inherit): a failing test's report ends with their tails.
_started = []
# The last bytes of each log a failing test's report shows.
TAIL_BYTES = 6000


class Server:
    def __init__(self, root, args=(), env=None, connect_host="127.0.0.1", log=None, user=None,
                 group=None, cwd=None, env_as_is=False):
        """A gateway on a port of its own (--port 0, unless `args` name another), serving `root`.
        connect_host: where the listener is reached (an IPv6 literal for --host ::1); log: a
        file that receives standard error as it is written (else it is read at stop); user and
        group: whom the gateway runs as (root's tests of permission failures), from a copy of
        the executable that user can reach; cwd: the gateway's working directory (default the
        root); env_as_is: `env` without the tests' `python` and `nimbrel`."""
        self.root = root
        self.log = open(log, "wb") if log else None
        self.log_path = str(log) if log else None
        program = executable_for_others() if user is not None else BIN
        self.proc = subprocess.Popen(
            [program, "--port", "0", "--root", str(root), *args],
            stdout=subprocess.PIPE, stderr=self.log or subprocess.PIPE,
            env=env if env_as_is else gateway_env(env), cwd=str(cwd or root), user=user,
            group=group, extra_groups=[] if user is not None else None)
        _started.append(self)
        try:
            self.port = bound_port(self.proc, log=log)
        except BaseException:
            self.proc.kill()
            self.proc.wait()
            if self.log:
                self.log.close()
            raise
        netloc = f"[{connect_host}]" if ":" in connect_host else connect_host
        self.url = f"http://{netloc}:{self.port}"

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends `sig` and waits for the end: its status, standard output and error. A gateway
        still running `timeout` seconds later is killed, and the failure says what it held."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            if self.proc.poll() is None:
                what = "had not ended; it held"
                held = "\n".join(holdings(self.proc.pid)) + threads_of(self.proc.pid)
            else:
                # It ended, and what it started keeps its standard output open.
                what = f"had ended ({self.proc.returncode}), but its standard output was open"
                pipe = f"pipe:[{os.fstat(self.proc.stdout.fileno()).st_ino}]"
                held = "\n".join(f"held by {pid}: {cmd}" for pid, cmd in holders(pipe)
                                 if pid != os.getpid())
            self.proc.kill()
            try:
                _, err = self.proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:  # its standard error held open too
                self.proc.wait()
                err = b""
            if self.log:
                self.log.close()
            raise AssertionError(
                f"the gateway {what} {timeout} s after signal {int(sig)}:\n"
                f"{held}\nits standard error ends:\n"
                f"{_tail(self) if self.log_path else (err or b'')[-TAIL_BYTES:].decode()}")
        if self.log:
            self.log.close()
        return (self.proc.returncode, out.decode(errors="replace"),
                (err or b"").decode(errors="replace"))


def threads_of(pid):
    """The stacks of every thread of process `pid`, from gdb where the system has it (nothing
    otherwise): where a gateway that did not end waits."""
    gdb = shutil.which("gdb")
    if not gdb:
        return ""
    try:
        run = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                             capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"\n(gdb: {e})"
    lines = run.stdout.decode(errors="replace").splitlines()
    return "\n" + "\n".join(line[:240] for line in lines if line.startswith(("Thread", "#")))


def _tail(srv):
    """The last TAIL_BYTES of what `srv` wrote to standard error so far, when it went to a file
    (a pipe is left to whoever reads it at stop)."""
    if srv.log_path is None:
        return None
    try:
        with open(srv.log_path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(0, size - TAIL_BYTES))
            text = f.read().decode(errors="replace")
    except OSError as e:
        return f"(unreadable: {e})"
    return text if size <= TAIL_BYTES else f"[... {size - TAIL_BYTES} bytes before]\n{text}"


# The first of `_started` that a test started itself.
_first_server = pytest.StashKey[int]()


def pytest_runtest_setup(item):
    item.stash[_first_server] = len(_started)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failing test's report ends with the tail of the standard error of every gateway it
    started or that still runs (a module's), and so of their kernels: what stalled can be read
    from the log of a run whose temporary folders are gone."""
    outcome = yield
    rep = outcome.get_result()
    if not rep.failed:
        return
    first = item.stash.get(_first_server, len(_started))
    for i, srv in enumerate(_started):
        if i < first and srv.proc.poll() is not None:
            continue
        tail = _tail(srv)
        if tail is not None:
            state = "running" if srv.proc.poll() is None else f"exited {srv.proc.returncode}"
            rep.sections.append(
                (f"standard error of gateway pid {srv.proc.pid} ({state}) and its kernels",
                 tail or "(empty)"))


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


class Abandoned:
    """A POST of a JSON body sent whole over a connection of its own, whose client then goes
    away: `hang_up("FIN")` shuts the client's sending side (as a client that closes its socket
    does) and returns what the gateway answers, `hang_up("RST")` resets the connection.

    Processes held (`held`, or `hold` later) are stopped until the client has gone, so that what
    they would do meanwhile cannot overtake the hang-up: the gateway's own, to have it read a
    request whose client has already gone; a kernel's, to keep it from becoming ready first."""

    def __init__(self, port, path, body, held=()):
        self.held = []
        self.hold(held)
        try:
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
            data = json.dumps(body).encode()
            self.sock.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              b"application/json\r\nContent-Length: %d\r\n\r\n%s"
                              % (path.encode(), len(data), data))
        except BaseException:
            self.let_go()
            raise

    def hold(self, pids):
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
            self.held.append(pid)

    def let_go(self):
        for pid in self.held:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.held = []

    def hang_up(self, how):
        try:
            if how == "RST":
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.sock.close()
                return None
            self.sock.shutdown(socket.SHUT_WR)
        finally:
            self.let_go()
        return self.read_answer(self.sock)

    @staticmethod
    def read_answer(sock):
        """All the gateway sends until it closes, then closes `sock`."""
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
        sock.close()
        return answer
