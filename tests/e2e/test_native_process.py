"""Child processes of Luau cells (`os.execute`, `io.popen`) through jupyter_client against
`tolvar native-kernel`, the conformance suite, a kernel manager's interrupt and shutdown, and a
"luau" kernel made through the gateway."""
import json
import os
import signal
import subprocess
import time

import pytest
import requests
from jupyter_client import BlockingKernelClient

from conftest import BIN, HERE, Server, eventually
from procfs import await_processes, process_gone, written
from velkin_harness import TIMEOUT, RawPeer, command, kernel_factory  # noqa: F401 (a fixture)

INTERRUPTED = "runtime error: execution interrupted"


def marker(name):
    """A command-line marker unique to this test run."""
    return f"{name}_{os.getpid()}_{time.monotonic_ns()}"


def pids_with(mark):
    """Processes whose command line holds `mark` (the bracket keeps pgrep from matching its own
    shell)."""
    p = subprocess.run(["pgrep", "-f", f"[{mark[0]}]{mark[1:]}"], capture_output=True, text=True)
    return p.stdout.split()


def gone(mark):
    """Every process holding `mark` ends soon (a killed grandchild is reaped by init)."""
    eventually(lambda: not pids_with(mark), timeout=TIMEOUT, what=f"{mark} to end")


def held_up(pid, still=3.0):
    """Returns once process `pid`, writing into a pipe without end, has had more than the pipe
    holds taken from it and then nothing for `still` seconds: its reader has stopped for good (a
    reader that merely waits for a processor takes more within a moment)."""
    deadline = time.monotonic() + 4 * TIMEOUT
    last, since = None, time.monotonic()
    while True:
        now, count = time.monotonic(), written(pid)
        assert count is not None, f"{pid} ended while writing"
        if count != last:
            last, since = count, now
        elif count > 1 << 16 and now - since >= still:
            return
        assert now < deadline, f"{pid} still writes ({count} bytes)"
        time.sleep(0.1)


@pytest.fixture
def luau(kernel_factory, tmp_path):  # noqa: F811
    return kernel_factory(argv=[os.path.abspath(BIN), "native-kernel"], cwd=str(tmp_path))


@pytest.fixture
def kc(luau):
    client = BlockingKernelClient(connection_file=luau.file)
    client.load_connection_file()
    client.start_channels()
    client.wait_for_ready(timeout=TIMEOUT)
    yield client
    client.stop_channels()


class Ran:
    """What one cell showed: its stream events, its result's text and its error."""

    def __init__(self, kc, code, stop_input=False):
        self.streams, self.result, self.error = [], None, None
        self.reply = kc.execute_interactive(code, output_hook=self.hook, timeout=TIMEOUT,
                                            stop_on_error=stop_input)["content"]

    def hook(self, msg):
        kind, content = msg["msg_type"], msg["content"]
        if kind == "stream":
            self.streams.append((content["name"], content["text"]))
        elif kind == "execute_result":
            self.result = content["data"]["text/plain"]
        elif kind == "error":
            self.error = (content["ename"], content["evalue"])

    def text(self, name):
        return "".join(t for n, t in self.streams if n == name)


EXECUTE = [
    ('os.execute("printf hello | tr a-z A-Z")', {"stdout": "HELLO"}, "true\texit\t0"),
    ("os.execute()", {}, "true"),
    ('os.execute("exit 2")', {}, "nil\texit\t2"),
    ('os.execute("kill -9 $$")', {}, "nil\tsignal\t9"),
    ('os.execute("kill -TERM $$")', {}, "nil\tsignal\t15"),
    ('os.execute("a\\0b")', {}, "nil\tnul byte found in provided data\t5"),
    ('os.execute("echo err >&2; echo out")', {"stderr": "err\n", "stdout": "out\n"},
     "true\texit\t0"),
    ("os.execute([[printf '\\377']])", {"stdout": "\ufffd"}, "true\texit\t0"),
]


def test_os_execute_results_and_streams(kc):
    for code, streams, result in EXECUTE:
        ran = Ran(kc, code)
        assert ran.error is None, (code, ran.error)
        assert ran.result == result, code
        assert {n: ran.text(n) for n in ("stdout", "stderr") if ran.text(n)} == streams, code


def test_output_streams_as_it_comes_and_keeps_split_characters(kc):
    ran = Ran(kc, "os.execute([[printf 'a\\303'; sleep 1; printf '\\251b']])")
    assert ran.streams == [("stdout", "a"), ("stdout", "éb")]


PIPES = [
    ("p = io.popen([[printf 'x\\ny\\n']]) return p:read(), p:read(), p:read()", "x\ty\tnil"),
    ("p = io.popen([[printf 'x\\ny\\n']]) return p:read('L')", "x\n"),
    ("p = io.popen([[printf 'x\\ny\\n']]) return p:read('a'), p:read('a')", "x\ny\n\t"),
    ("p = io.popen('echo 0x1F 2.5e3') return p:read('n', 'n')", "31\t2500"),
    ("p = io.popen('printf abc') return p:read('n'), p:read('a')", "nil\tabc"),
    (f"p = io.popen('printf {'9' * 201}') return p:read('n')", "nil"),
    (f"p = io.popen('printf {'9' * 200}') return p:read('n') > 1e199", "true"),
    ("p = io.popen('echo x') return p:write('y')", "nil\tBad file descriptor (os error 9)\t9"),
    ("p = io.popen('cat', 'w') return p:read()", "nil\tBad file descriptor (os error 9)\t9"),
    ("p = io.popen('echo x') return p:seek()", "nil\tIllegal seek (os error 29)\t29"),
]

PIPE_ERRORS = [
    ("io.popen('echo x', 'R')", "runtime error: popen mode must be 'r' or 'w'"),
    ("io.popen('echo x'):read('ll')", "runtime error: invalid read format: ll"),
    ("io.popen('echo x'):read(-1)",
     "runtime error: read expects a nonnegative byte count or a format: l, L, a, n"),
]


def test_pipes_read_formats_and_errors(kc):
    for code, result in PIPES:
        ran = Ran(kc, code)
        assert (ran.error, ran.result) == (None, result), code
    for code, evalue in PIPE_ERRORS:
        ran = Ran(kc, code)
        assert ran.error[0] == "LuaError" and ran.error[1].startswith(evalue), (code, ran.error)


def test_pipes_live_across_cells(kc):
    assert Ran(kc, 'p = io.popen("cat", "w") return p:write("hi\\n") == p').result == "true"
    closed = Ran(kc, "return p:close()")
    assert (closed.result, closed.text("stdout")) == ("true\texit\t0", "hi\n")
    assert Ran(kc, "return io.type(p)").result == "closed file"
    again = Ran(kc, "return p:close()")
    assert again.error[0] == "LuaError"
    assert again.error[1].startswith("runtime error: attempt to use a closed file\n")
    lines = Ran(kc, "p = io.popen([[printf '1\\n2\\n3\\n']]) "
                    "for l in p:lines() do print(l) end return io.type(p)")
    assert (lines.text("stdout"), lines.result) == ("1\n2\n3\n", "file")


def interrupt_after(kc, code, started):
    """Runs `code`, interrupts it once its output shows `started`: the cell's error."""
    msg_id = kc.execute(code)
    while True:
        msg = kc.get_iopub_msg(timeout=TIMEOUT)
        if (msg["parent_header"].get("msg_id") == msg_id and msg["msg_type"] == "stream"
                and started in msg["content"]["text"]):
            break
    kc.control_channel.send(kc.session.msg("interrupt_request", {}))
    assert kc.get_control_msg(timeout=TIMEOUT)["content"] == {"status": "ok"}
    reply = kc.get_shell_msg(timeout=TIMEOUT)
    assert reply["parent_header"]["msg_id"] == msg_id
    return reply["content"]


def test_interrupt_kills_the_command_and_closes_kept_pipes(kc):
    waited, kept = marker("MARK1"), marker("KEPT")
    assert Ran(kc, f'kept = io.popen("sleep 300 # {kept}")').error is None
    reply = interrupt_after(kc, f'os.execute("echo go; sleep 100 # {waited}")', "go")
    assert (reply["status"], reply["ename"], reply["evalue"]) == (
        "error", "KeyboardInterrupt", INTERRUPTED)
    gone(waited)
    gone(kept)
    assert Ran(kc, "return io.type(kept)").result == "closed file"
    assert Ran(kc, "1 + 1").result == "2"


def test_background_children_do_not_hold_the_cell(kc):
    sleeper, writer = marker("LIVES"), marker("WRITES")
    try:
        started = Ran(kc, f'os.execute("(sleep 30; : {sleeper}) & echo started")')
        assert (started.result, started.text("stdout")) == ("true\texit\t0", "started\n")
        assert pids_with(sleeper)
        assert Ran(kc, f'os.execute("yes {writer} &")').result == "true\texit\t0"
    finally:
        for mark in (sleeper, writer):
            subprocess.run(["pkill", "-f", f"[{mark[0]}]{mark[1:]}"])


@pytest.mark.parametrize("how", ["control", "shell", "sigterm"])
def test_shutdown_stops_children_of_kept_pipes(kc, luau, how):
    kept = marker("MARK2")
    assert Ran(kc, f'p = io.popen("sleep 300 # {kept}")').error is None
    assert pids_with(kept)
    if how == "sigterm":
        luau.proc.send_signal(signal.SIGTERM)
    else:
        channel, answer = ((kc.control_channel, kc.get_control_msg) if how == "control" else
                           (kc.shell_channel, kc.get_shell_msg))
        channel.send(kc.session.msg("shutdown_request", {"restart": False}))
        assert answer(timeout=TIMEOUT)["content"]["status"] == "ok"
    assert luau.wait() == 0
    gone(kept)


def test_conformance_suite_passes(tmp_path):
    env = dict(os.environ, LUAU_KERNEL=os.path.abspath(BIN), LUAU_SCRATCH=str(tmp_path))
    p = subprocess.run(["/usr/bin/python3", "-m", "unittest", "-v", "luau_conformance"],
                       cwd=HERE, env=env, capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, p.stderr
    passed = {line.split(" (")[0] for line in p.stderr.splitlines() if line.endswith(" ... ok")}
    assert {"test_kernel_info", "test_execute_stdout", "test_completion", "test_is_complete",
            "test_error", "test_execute_result", "test_display_data", "test_inspect"} <= passed, \
        p.stderr


def test_kernel_manager_interrupts_and_shuts_down(tmp_path, monkeypatch):
    import toy_conformance
    monkeypatch.setattr(os, "environ", dict(os.environ))
    toy_conformance.install_kernelspec("luau-test", [os.path.abspath(BIN), "native-kernel"],
                                       "luau", str(tmp_path))
    km, client = toy_conformance.start_kernel("luau-test", startup_timeout=TIMEOUT)
    try:
        msg_id = client.execute("while true do end")
        while True:  # running once its input is out
            msg = client.get_iopub_msg(timeout=TIMEOUT)
            if (msg["parent_header"].get("msg_id") == msg_id
                    and msg["msg_type"] == "execute_input"):
                break
        km.interrupt_kernel()
        reply = client.get_shell_msg(timeout=TIMEOUT)
        assert reply["content"]["ename"] == "KeyboardInterrupt"
        pid = km.provisioner.process.pid
    finally:
        client.stop_channels()
        km.shutdown_kernel()
    eventually(lambda: process_gone(pid), timeout=5, what="the kernel process to end")


@pytest.mark.parametrize("how", ["delete", "sigterm", "sigterm while busy"])
def test_a_luau_kernel_made_through_the_gateway_runs_commands(tmp_path, how):
    """What its cells start ends with the kernel, deleted or sent SIGTERM, idle or while a cell
    waits in a command: the command of a kept pipe, what a finished command left in the
    background, and the command the cell waits in."""
    root, tmp = tmp_path / "root", tmp_path / "tmp"
    root.mkdir()
    tmp.mkdir()
    # One message queued for each of the kernel's subscribers: a stalled one holds its cells up
    # after a few megabytes.
    env = dict(os.environ, TMPDIR=str(tmp), VELKIN_IOPUB_QMAX="1")
    srv = Server(root, env=env, log=tmp_path / "stderr.log")
    try:
        r = requests.post(srv.url + "/api/kernels", json={"name": "luau", "path": "nb.ipynb"},
                          timeout=120)
        assert r.status_code == 201, r.text
        model = r.json()
        assert (model["name"], model["language"], model["path"]) == ("luau", "luau", "nb.ipynb")
        # A second client on the kernel's own sockets, next to the gateway's.
        conn = [p for p in tmp.iterdir() if p.name.startswith("tolvar-kernel-")]
        assert len(conn) == 1
        client = BlockingKernelClient(connection_file=str(conn[0]))
        client.load_connection_file()
        client.start_channels()
        try:
            client.wait_for_ready(timeout=TIMEOUT)
            ran = Ran(client, 'os.execute("echo $TOLVAR_KERNEL_ID")')
            assert (ran.result, ran.text("stdout")) == ("true\texit\t0", model["id"] + "\n")
            kept, left = marker("GATEWAY"), marker("LEFT")
            assert Ran(client, f'p = io.popen("sleep 300 # {kept}")').error is None
            assert Ran(client, f'os.execute("(sleep 300; : {left}) &")').result == "true\texit\t0"
            assert pids_with(kept) and pids_with(left)
            stalled, busy = None, None
            if how == "sigterm while busy":
                # The cell's worker waits to hand on its command's output, which a subscriber
                # that reads none of it holds up (one message queued for it, at most): an
                # interrupt cannot reach the worker there, and nothing of the cell is torn down
                # but what the kernel ends as it goes. The command's shell, left behind, would
                # go on to a sleep that outlives every wait here.
                stalled = RawPeer(json.loads(conn[0].read_text())["iopub_port"], b"SUB",
                                  rcvbuf=128 << 10)
                stalled.send(command(b"SUBSCRIBE"))
                assert stalled.read_message()[0] == "message"  # welcomed, then it reads no more
                busy = marker("BUSY")
                client.execute(f'os.execute("yes {busy}; sleep 600; : {busy}")')
                held_up(await_processes(["yes", busy])[0])
            if how.startswith("sigterm"):
                os.kill(model["pid"], signal.SIGTERM)
                eventually(lambda: process_gone(model["pid"]), timeout=TIMEOUT,
                           what="the kernel to end")
                if busy:
                    gone(busy)
                gone(kept)
                gone(left)
        finally:
            client.stop_channels()
            if stalled:
                stalled.close()
        assert requests.delete(f"{srv.url}/api/kernels/{model['id']}",
                               timeout=60).status_code == 204
        gone(kept)
        gone(left)
    finally:
        srv.stop()
