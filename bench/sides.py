"""What the side-by-side benchmarks share: the gateway and Debian's jupyter-server started alike
(each in a temporary folder of its own, in front of the same kernel command), a WebSocket client
of the kernel channels, the order of the sides in each round, and figures that a side which did
not finish by its deadline leaves "incomplete" instead of ending the run."""
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

import requests
import websocket

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
# The tests' way of finding the port a gateway started on port 0 listens on, and of reading
# /proc about processes that may end meanwhile.
from conftest import bound_port  # noqa: E402
from procfs import (children, command_line, cpu_ticks, listening_ports,  # noqa: E402
                    status_kib)

DEFAULT_TOLVAR = os.path.join(HERE, "..", "build", "release", "tolvar")
IPYKERNEL = ["/usr/bin/python3", "-m", "ipykernel_launcher", "-f", "{connection_file}"]
TIMEOUT = 120

# What a side that stalls, or drops a connection, raises in the middle of a measurement: the
# figure is then incomplete, and the run goes on.
STALLED = (OSError, requests.RequestException, websocket.WebSocketException)
INCOMPLETE = "incomplete"


def in_turn(items, n):
    """The order of round `n`: rotated by one every round, so that each side goes first in turn
    (two sides alternate)."""
    items = list(items)
    k = n % len(items) if items else 0
    return items[k:] + items[:k]


def interleaved_medians(rounds, sides):
    """Runs each of `sides` (callables that give a time) once a round, the one going first
    changing from round to round; the median time of each, in their order."""
    times = [[] for _ in sides]
    for n in range(rounds):
        for i in in_turn(range(len(sides)), n):
            times[i].append(sides[i]())
    return [statistics.median(t) for t in times]


class NativeKernel:
    """`tolvar native-kernel` started in `folder` on a connection file of its own, with a client
    that runs its cells; a context manager that shuts it down."""

    def __init__(self, binary, folder):
        from jupyter_client import BlockingKernelClient
        from jupyter_client.connect import write_connection_file
        conn = os.path.join(folder, "kernel.json")
        write_connection_file(conn, ip="127.0.0.1", key=uuid.uuid4().hex.encode())
        self.proc = subprocess.Popen([binary, "native-kernel", "-f", conn], cwd=folder)
        self.kc = BlockingKernelClient(connection_file=conn)
        self.kc.load_connection_file()
        self.kc.start_channels()

    def __enter__(self):
        try:
            self.kc.wait_for_ready(timeout=60)
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def cell(self, code):
        """Runs `code`, which must succeed; its result's text/plain, None without one."""
        out = []
        reply = self.kc.execute_interactive(code, output_hook=out.append, timeout=600)
        assert reply["content"]["status"] == "ok", reply["content"]
        data = [m["content"]["data"] for m in out if m["msg_type"] == "execute_result"]
        return data[0]["text/plain"] if data else None

    def close(self):
        self.kc.shutdown()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.kc.stop_channels()


def take_turns(sides, rounds, prefix, run, show, failed=None):
    """Runs `run(name, make, folder)` for each (name, make) of `sides` in each round, the side
    that goes first changing from round to round, in a temporary folder removed at the end; a
    run that stalls or fails to start gives {"error": ...} and what `failed` adds in place of its
    figures. Each run's figures go to `show(name, round, figures)` as they come; returns every
    side's, in rounds: {name: [figures]}."""
    runs = {name: [] for name, _ in sides}
    tmp = tempfile.mkdtemp(prefix=prefix)
    try:
        for n in range(rounds):
            for name, make in in_turn(sides, n):
                try:
                    f = run(name, make, tmp)
                except (*STALLED, TimeoutError, RuntimeError) as e:
                    f = {"error": repr(e), **(failed or {})}
                runs[name].append(f)
                show(name, n, f)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return runs


def attempt(what, fn, *args, **kw):
    """fn(*args, **kw), or None when its side stalled past a time-out or dropped the connection;
    says so on standard output."""
    try:
        return fn(*args, **kw)
    except STALLED as e:
        print(f"{what}: {INCOMPLETE} ({e!r})", flush=True)
        return None


def median(values):
    """The median, or None when a run is missing (incomplete) or none was made."""
    values = list(values)
    if not values or any(v is None for v in values):
        return None
    return statistics.median(values)


def cell(value, fmt, width=16):
    """A figure, or "incomplete" in its place."""
    return f"{INCOMPLETE:>{width}}" if value is None else f"{value:>{width}{fmt}}"


def ratio(ours, peer, fmt=".3f", width=16):
    """ours / peer, blank when either is incomplete."""
    if ours is None or peer is None or not peer:
        return f"{'-':>{width}}"
    return f"{ours / peer:>{width}{fmt}}"


def rss_kib(pid):
    """The resident size (KiB) and its anonymous part, the memory the process made itself: the
    rest is mapped code and data of the executable and its shared libraries."""
    return status_kib(pid, "VmRSS"), status_kib(pid, "RssAnon")


def cpu_seconds(pid):
    """User and system time the process has used so far; it must still run."""
    ticks = cpu_ticks(pid)
    if ticks is None:
        raise RuntimeError(f"process {pid} ended while its time was measured")
    return ticks / os.sysconf("SC_CLK_TCK")


def connection_file_of(pid):
    args = command_line(pid)
    return args[args.index("-f") + 1]


class Tolvar:
    name = "tolvar"

    def __init__(self, binary, tmp, stderr=None, argv=IPYKERNEL):
        self.argv = argv
        root = os.path.join(tmp, "root")
        os.makedirs(root)
        # A home of its own, as jupyter-server gets: its kernel must not share IPython's history
        # database and profile with every other kernel of the machine.
        env = dict(os.environ, TMPDIR=tmp, HOME=tmp)
        self.proc = subprocess.Popen([binary, "--port", "0", "--root", root],
                                     env=env, stdout=subprocess.DEVNULL, stderr=stderr)
        self.port = bound_port(self.proc, log=stderr.name if stderr else None)
        self.url = f"http://127.0.0.1:{self.port}"
        self.headers = {}

    def create_kernel(self, body=None):
        """A kernel (its `argv`, ipykernel unless said, unless `body` says otherwise): its id and
        connection file."""
        r = requests.post(self.url + "/api/kernels", json=body or {"argv": self.argv},
                          timeout=TIMEOUT)
        r.raise_for_status()
        model = r.json()
        return model["id"], connection_file_of(model["pid"])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class JupyterServer:
    """Debian's jupyter-server with one kernel spec of its own, "bench", whose command is `argv`
    (ipykernel by default: the command the gateway's kernels run). Its iopub rate limit is off
    unless `limit_rate`: it would otherwise drop the floods the benchmarks send."""
    name = "jupyter-server"

    def __init__(self, tmp, argv=IPYKERNEL, language="python", limit_rate=False):
        token = uuid.uuid4().hex
        self.headers = {"Authorization": f"token {token}"}
        root = os.path.join(tmp, "root")
        os.makedirs(root)
        spec = os.path.join(tmp, "data", "kernels", "bench")
        os.makedirs(spec)
        with open(os.path.join(spec, "kernel.json"), "w") as f:
            json.dump({"argv": argv, "display_name": "bench", "language": language}, f)
        env = dict(os.environ, JUPYTER_DATA_DIR=os.path.join(tmp, "data"),
                   JUPYTER_PATH=os.path.join(tmp, "data"),
                   JUPYTER_CONFIG_DIR=os.path.join(tmp, "config"),
                   JUPYTER_RUNTIME_DIR=os.path.join(tmp, "runtime"), HOME=tmp)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", "jupyter_server", "--no-browser", "--port=0",
             "--ip=127.0.0.1", f"--ServerApp.token={token}", f"--ServerApp.root_dir={root}",
             f"--ServerApp.limit_rate={limit_rate}", "--ServerApp.port_retries=0",
             "--allow-root"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = self.listening()
        self.url = f"http://127.0.0.1:{self.port}"

    def listening(self):
        """The one port it listens on, once it does (its kernels' ports are theirs)."""
        deadline = time.monotonic() + 60
        while not (ports := listening_ports(self.proc.pid)):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("jupyter-server did not start listening")
            time.sleep(0.05)
        assert len(ports) == 1, ports
        return ports.pop()

    def kernel_pid(self, kid):
        """The kernel process: the child whose connection file is named after the kernel (the
        model names no pid)."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            for child in children(self.proc.pid):
                if any(kid in a for a in command_line(child)):
                    return child
            time.sleep(0.05)
        raise TimeoutError(f"no process for kernel {kid}")

    def create_kernel(self, body=None):
        """Its "bench" kernel; of `body`, only a notebook's "path" counts (its kernel's cwd)."""
        path = {"path": body["path"]} if body and "path" in body else {}
        r = requests.post(self.url + "/api/kernels", json={"name": "bench", **path},
                          headers=self.headers, timeout=TIMEOUT)
        r.raise_for_status()
        kid = r.json()["id"]
        return kid, connection_file_of(self.kernel_pid(kid))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            self.proc.send_signal(signal.SIGINT)  # it asks for confirmation after the first
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def notebook_of_one_cell(path, cell_id):
    """Writes a notebook whose only cell is an empty code cell `cell_id`: the one a kernel bound
    to it captures its outputs into."""
    with open(path, "w") as f:
        json.dump({"cells": [{"cell_type": "code", "id": cell_id, "metadata": {},
                              "execution_count": None, "outputs": [], "source": ""}],
                   "metadata": {}, "nbformat": 4, "nbformat_minor": 5}, f)


def message(session, msg_type, content, channel="shell", metadata=None, msg_id=None):
    """A client's request as the JSON text of a channels WebSocket frame."""
    return json.dumps({
        "header": {"msg_id": msg_id or uuid.uuid4().hex, "msg_type": msg_type,
                   "session": session, "username": "bench", "version": "5.3", "date": ""},
        "parent_header": {}, "metadata": metadata or {}, "content": content,
        "channel": channel})


def execute_content(code):
    return {"code": code, "silent": False, "store_history": True, "user_expressions": {},
            "allow_stdin": False}


class Client:
    """A WebSocket client whose requests carry its own session id; `timeout` bounds every wait
    (a stalled side raises a WebSocketTimeoutException)."""

    def __init__(self, gateway, kid, timeout=TIMEOUT, **kw):
        self.session = uuid.uuid4().hex
        url = gateway.url.replace("http://", "ws://") + \
            f"/api/kernels/{kid}/channels?session_id={self.session}"
        self.ws = websocket.create_connection(url, timeout=timeout, header=gateway.headers, **kw)

    def send(self, msg_type, content, channel="shell", metadata=None, msg_id=None):
        msg_id = msg_id or uuid.uuid4().hex
        self.ws.send(message(self.session, msg_type, content, channel, metadata, msg_id))
        return msg_id

    def execute(self, code, msg_id=None, metadata=None):
        return self.send("execute_request", execute_content(code), metadata=metadata,
                         msg_id=msg_id)

    def recv(self):
        return json.loads(self.ws.recv())

    def ready(self):
        """Until a kernel_info_request is answered: the connection then carries everything."""
        msg_id = self.send("kernel_info_request", {})
        while True:
            m = self.recv()
            if m["parent_header"].get("msg_id") == msg_id and m["channel"] == "shell":
                return

    def drain(self, quiet=0.05):
        """Reads what is pending until the connection has been quiet for `quiet` seconds (the
        client library reads exactly one frame at a time, so the socket tells the truth). Control
        frames count as frames: jupyter-server pings, and a ping must not wait for data."""
        while select.select([self.ws.sock], [], [], quiet)[0]:
            self.ws.recv_data_frame(True)

    def round_trip(self):
        start = time.perf_counter()
        msg_id = self.execute("pass")
        replied = idle = False
        while not (replied and idle):
            m = self.recv()
            if m["parent_header"].get("msg_id") != msg_id:
                continue
            t = m["header"]["msg_type"]
            replied = replied or t == "execute_reply"
            idle = idle or (t == "status" and m["content"]["execution_state"] == "idle")
        return time.perf_counter() - start

    def print_rate(self, n):
        start = time.perf_counter()
        msg_id = self.execute(f"for i in range({n}):\n    print(i, flush=True)")
        streams = 0
        while True:
            m = self.recv()
            if m["parent_header"].get("msg_id") != msg_id:
                continue
            t = m["header"]["msg_type"]
            if t == "stream":
                streams += 1
            elif t == "status" and m["content"]["execution_state"] == "idle":
                return streams / (time.perf_counter() - start), streams

    def close(self):
        try:
            self.ws.close()
        except STALLED:
            pass  # a connection the server already ended

