"""The edges of a kernel process's life: a start whose ports were taken, kernels that end with the
gateway however it ends (kill -9, a second signal, sudo between them), connection files left by
a killed gateway, a shutdown that ends every kernel side by side, and creations whose clients went away.

Each test runs gateways of its own with a TMPDIR of its own: other gateways on this machine and
their connection files are never touched."""
import os
import signal
import subprocess
import sys
import time

import pytest
import requests

from conftest import HERE, Abandoned, Server, eventually
from procfs import command_line, process_gone, process_ids
from test_kernels import IPYKERNEL, STUB, Gateway

PYTHON = sys.executable


def stub(*options):
    return {"argv": [PYTHON, STUB, "-f", "{connection_file}", *map(str, options)]}


def kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def all_gone(pids):
    return all(process_gone(pid) for pid in pids)


def test_a_kernel_whose_ports_were_taken_starts_again_with_fresh_ones(tmp_path):
    marker = tmp_path / "squatted"
    g = Gateway(tmp_path)
    squatters = []

    def second_try(model):
        squatter, port = map(int, marker.read_text().split())
        squatters.append(squatter)
        conn = g.conn_file_of(model["pid"])
        # The second try: its own ports, a new connection file, the first one gone.
        assert f'"shell_port":{port},' not in open(conn).read()
        assert [str(p) for p in g.conn_files()] == [conn]
        assert g.model(model["id"])["execution_state"] == "alive"

    try:
        model = g.create(stub("--squat-first", marker))
        second_try(model)
        assert "Address already in use" in g.stderr()
        # A restart whose ports are taken the same way.
        marker.unlink()
        r = g.post(f"/api/kernels/{model['id']}/restart")
        assert r.status_code == 200, r.text
        second_try(r.json())
        g.delete(model["id"])
        assert g.conn_files() == []
    finally:
        for pid in squatters:
            kill_quietly(pid)
        g.srv.stop()


def test_kill_9_ends_the_kernels_and_the_next_start_removes_their_files(tmp_path):
    g = Gateway(tmp_path / "killed")
    shared_tmp = g.tmp
    env = dict(os.environ, TMPDIR=str(shared_tmp))
    (tmp_path / "live").mkdir()
    live = Server(tmp_path / "live", env=env)
    try:
        pids = [g.create({"name": "luau"})["pid"], g.create({"argv": IPYKERNEL})["pid"]]
        killed_files = g.conn_files()
        assert len(killed_files) == 2
        r = requests.post(live.url + "/api/kernels", json={"name": "luau"}, timeout=120)
        assert r.status_code == 201, r.text
        live_files = sorted(set(g.conn_files()) - set(killed_files))
        assert len(live_files) == 1

        g.srv.proc.kill()
        g.srv.proc.wait()
        eventually(lambda: all_gone(pids), what="the killed gateway's kernels to end")
        assert g.conn_files() == sorted(killed_files + live_files)

        # The next gateway removes what the killed one left, and nothing of the live one.
        (tmp_path / "next").mkdir()
        nxt = Server(tmp_path / "next", env=env)
        try:
            assert g.conn_files() == live_files
        finally:
            nxt.stop()
    finally:
        live.stop()
    assert g.conn_files() == []


def test_a_kernel_started_through_sudo_ends_with_the_gateway(tmp_path):
    # A stand-in for sudo that loses the parent-death signal as the set-user-ID sudo does, and
    # runs the kernel as a child of its own, passing signals on.
    fake_sudo = tmp_path / "fake-sudo"
    child_file = tmp_path / "kernel-pid"
    fake_sudo.write_text(f"""#!{PYTHON}
import ctypes, os, signal, sys
ctypes.CDLL(None).prctl(1, 0)  # PR_SET_PDEATHSIG: none
pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
for sig in (signal.SIGTERM, signal.SIGINT):
    signal.signal(sig, lambda s, f: os.kill(pid, s))
with open({str(child_file)!r} + ".tmp", "w") as f:
    f.write(str(pid))
os.rename({str(child_file)!r} + ".tmp", {str(child_file)!r})
while True:
    try:
        os.waitpid(pid, 0)
        break
    except InterruptedError:
        pass
""")
    fake_sudo.chmod(0o755)
    g = Gateway(tmp_path, env=dict(os.environ, QUENDAL_SUDO=str(fake_sudo)))
    kernel = None
    try:
        sudo_pid = g.create({"name": "luau", "username": "nobody"})["pid"]
        kernel = int(eventually(lambda: child_file.exists() and child_file.read_text()))
        assert not process_gone(kernel)
        g.srv.proc.kill()
        g.srv.proc.wait()
        eventually(lambda: all_gone([kernel, sudo_pid]), what="the kernel behind sudo to end")
    finally:
        if kernel:
            kill_quietly(kernel)
        if g.srv.proc.poll() is None:
            g.srv.stop()


def test_a_second_signal_during_shutdown_still_ends_every_kernel_and_file(tmp_path):
    peers = tmp_path / "peers"
    peers.mkdir()
    child_file = tmp_path / "child"
    g = Gateway(tmp_path)
    pids = []
    try:
        pids.append(g.create(stub("--ignore-term", peers, "--child", child_file))["pid"])
        pids.append(g.create(stub("--ignore-term", peers))["pid"])
        pids.append(g.create({"name": "luau"})["pid"])
        pids.append(g.create({"argv": IPYKERNEL})["pid"])
        pids.append(int(child_file.read_text()))  # in its kernel's process group
        assert len(g.conn_files()) == 4

        g.srv.proc.send_signal(signal.SIGTERM)
        # The shutdown has reached the kernels, which ignore it: the second signal comes now.
        eventually(lambda: len(list(peers.glob("*.log"))) == 2, what="the kernels' SIGTERM")
        g.srv.proc.send_signal(signal.SIGTERM)
        assert g.srv.proc.wait(timeout=60) != 0
        assert g.conn_files() == []
        eventually(lambda: all_gone(pids), what="every kernel and its group to end")
    finally:
        for pid in pids:
            kill_quietly(pid)
        if g.srv.proc.poll() is None:
            g.srv.stop(signal.SIGKILL)


def test_kernels_that_ignore_sigterm_are_shut_down_side_by_side(tmp_path):
    peers = tmp_path / "peers"
    peers.mkdir()
    g = Gateway(tmp_path)
    pids = []
    try:
        for _ in range(5):
            pids.append(g.create(stub("--ignore-term", peers))["pid"])
        began = time.monotonic()
        code, _, _ = g.srv.stop(signal.SIGTERM, timeout=120)
        print(f"five kernels ignoring SIGTERM shut down in {time.monotonic() - began:.1f} s")
        assert code == 0
        # Each had its SIGTERM while all five still ran: none waited for another's grace period.
        logs = sorted(p.read_text() for p in peers.glob("*.log"))
        assert logs == ["alive 5\n"] * 5
        assert all_gone(pids)
        assert g.conn_files() == []
    finally:
        for pid in pids:
            kill_quietly(pid)


def test_temporary_files_of_interrupted_saves_are_neither_listed_nor_found(server_factory,
                                                                          tmp_path):
    # What a save killed between its write and its rename leaves: kept, as it may hold the newest
    # text, but no file of the user's.
    (tmp_path / "nb.ipynb").write_text("{}")
    (tmp_path / "sub").mkdir()
    leftovers = ["nb.tmp-0123456789abcdef0123456789abcdef", "sub/a.tmp-" + "f" * 32]
    for rel in leftovers:
        (tmp_path / rel).write_text("needle")
    (tmp_path / "sub/a.txt").write_text("needle")
    (tmp_path / "sub/a.tmp-1234").write_text("needle")  # not of that form: a file like others
    srv = server_factory()
    names = [e["name"] for e in requests.get(srv.url + "/api/contents", timeout=60)
             .json()["content"]]
    assert sorted(names) == ["nb.ipynb", "sub"]
    names = [e["name"] for e in requests.get(srv.url + "/api/contents/sub", timeout=60)
             .json()["content"]]
    assert sorted(names) == ["a.tmp-1234", "a.txt"]
    for params in ({}, {"q": "needle"}):
        r = requests.get(srv.url + "/api/search", params=params, timeout=90)
        assert r.status_code == 200, r.text
        assert not set(leftovers) & set(r.json()["paths"]), params
        assert "sub/a.tmp-1234" in r.json()["paths"]
    assert all((tmp_path / rel).exists() for rel in leftovers)


def kernel_pids(g):
    """The processes started with one of `g`'s connection files."""
    prefix = str(g.tmp / "tolvar-kernel-")
    return [pid for pid in process_ids() if any(a.startswith(prefix) for a in command_line(pid))]


ABANDONED_ANSWER = b'{"message":"kernel creation abandoned: the client went away"}'


@pytest.mark.parametrize("how", ["FIN", "RST"])
@pytest.mark.parametrize("kind,body", [
    ("never ready", stub("--delay", 600)),
    ("ipykernel", {"argv": IPYKERNEL}),
])
def test_a_creation_whose_client_leaves_while_it_starts_is_ended(tmp_path, kind, body, how):
    g = Gateway(tmp_path)
    try:
        request = Abandoned(g.srv.port, "/api/kernels", body)
        pids = eventually(lambda: kernel_pids(g), 120, "the kernel to start")
        request.hold(pids)  # not ready before its client has gone
        answer = request.hang_up(how)
        if how == "FIN":
            assert answer.startswith(b"HTTP/1.1 400 ") and answer.endswith(ABANDONED_ANSWER)
        eventually(lambda: all_gone(pids) and g.conn_files() == [], 60,
                   "the abandoned kernel to end")
        assert g.get("/api/kernels").json() == []
        # The gateway goes on creating kernels for clients that stay.
        g.delete(g.create(body if kind == "ipykernel" else {"name": "luau"})["id"])
    finally:
        g.srv.stop()


@pytest.mark.parametrize("body", [{"name": "luau"}, {"argv": IPYKERNEL}, {}],
                         ids=["luau", "ipykernel", "default"])
def test_a_creation_whose_client_left_before_it_was_read_is_not_acted_on(tmp_path, body):
    g = Gateway(tmp_path)
    try:
        Abandoned(g.srv.port, "/api/kernels", body, held=[g.srv.proc.pid]).hang_up("RST")
        # A client that shuts its sending side hears that nothing was done.
        answer = Abandoned(g.srv.port, "/api/kernels", body, held=[g.srv.proc.pid]).hang_up("FIN")
        assert answer.startswith(b"HTTP/1.1 400 ") and answer.endswith(ABANDONED_ANSWER)
        assert kernel_pids(g) == [] and g.conn_files() == []
        assert g.get("/api/kernels").json() == []
    finally:
        g.srv.stop()
