"""Kernels through the REST routes, with Debian's ipykernel (as the default `nimbrel` kernel and
through an explicit argv) and the pyzmq stub kernel of stub_kernel.py, which greets iopub
subscribers and can stop answering heartbeats (SIGUSR1).

One gateway serves the module; each test ends the kernels it starts. Connection files go to the
gateway's own TMPDIR, so the tests see exactly the files it writes."""
import os
import re
import signal
import stat
import time

import pytest
import requests

from conftest import HERE, Server, eventually
from procfs import process_gone

STUB = os.path.join(HERE, "stub_kernel.py")
IPYKERNEL = ["/usr/bin/python3", "-m", "ipykernel_launcher", "-f", "{connection_file}"]
STUB_ARGV = ["/usr/bin/python3", STUB, "-f", "{connection_file}"]
MODEL_KEYS = ["id", "name", "language", "execution_state", "connections", "pid",
              "last_heartbeat", "path"]


class Gateway:
    def __init__(self, base, env=None):
        self.root = base / "root"
        self.tmp = base / "tmp"
        (self.root / "nb").mkdir(parents=True)
        self.tmp.mkdir()
        self.log = base / "stderr.log"
        env = dict(os.environ if env is None else env, TMPDIR=str(self.tmp))
        self.srv = Server(self.root, env=env, log=self.log)
        self.url = self.srv.url

    def post(self, path, body=None, **kw):
        return requests.post(self.url + path, json=body, timeout=120, **kw)

    def get(self, path, **kw):
        return requests.get(self.url + path, timeout=60, **kw)

    def create(self, body, status=201):
        r = self.post("/api/kernels", body)
        assert r.status_code == status, r.text
        model = r.json()
        assert list(model) == MODEL_KEYS
        return model

    def delete(self, kid):
        r = requests.delete(f"{self.url}/api/kernels/{kid}", timeout=60)
        assert r.status_code == 204, r.text
        assert r.content == b""

    def model(self, kid):
        r = self.get(f"/api/kernels/{kid}")
        assert r.status_code == 200, r.text
        return r.json()

    def conn_files(self):
        return sorted(p for p in self.tmp.iterdir() if p.name.startswith("tolvar-kernel-"))

    def conn_file_of(self, pid):
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().decode().split("\0")
        files = [a for a in args if a.startswith(str(self.tmp))]
        assert len(files) == 1, args
        return files[0]

    def stderr(self):
        return self.log.read_text(errors="replace")


def gateway_fixture(name):
    """A fixture of one Gateway for a whole module, stopped after its last test."""
    @pytest.fixture(scope="module")
    def gateway(tmp_path_factory):
        g = Gateway(tmp_path_factory.mktemp(name))
        yield g
        g.srv.stop()
    return gateway


gw = gateway_fixture("kernels")


def test_default_kernel_lives_in_the_table_until_deleted(gw):
    model = gw.create({})
    kid, pid = model["id"], model["pid"]
    assert re.fullmatch(r"[0-9a-f]{32}", kid)
    assert model["name"] == "" and model["path"] is None and model["connections"] == 0
    assert model["execution_state"] == "alive" and model["language"] == "python"
    assert model["last_heartbeat"] is None or isinstance(model["last_heartbeat"], float)

    # The kernel runs the default command through the fixture's `python` and `nimbrel`.
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        args = f.read().decode().split("\0")
    assert args[1:4] == ["-m", "nimbrel", "-f"]
    conn = gw.conn_file_of(pid)
    assert stat.S_IMODE(os.stat(conn).st_mode) == 0o600
    assert [m["id"] for m in gw.get("/api/kernels").json()] == [kid]
    assert gw.model(kid)["id"] == kid
    eventually(lambda: gw.model(kid)["last_heartbeat"] is not None, what="a first heartbeat")

    r = gw.post(f"/api/kernels/{kid}/interrupt")
    assert (r.status_code, r.content) == (204, b"")
    assert gw.model(kid)["execution_state"] == "alive"

    gw.delete(kid)
    assert process_gone(pid)
    assert not os.path.exists(conn)
    r = requests.delete(f"{gw.url}/api/kernels/{kid}", timeout=60)
    assert (r.status_code, r.json()) == (404, {"message": "no such kernel"})
    assert gw.get("/api/kernels").json() == []


def test_argv_kernel_bound_to_a_notebook_is_found_again_by_its_path(gw):
    model = gw.create({"argv": IPYKERNEL, "path": "nb/a.ipynb"})
    kid, pid = model["id"], model["pid"]
    assert model["path"] == "nb/a.ipynb"
    assert os.readlink(f"/proc/{pid}/cwd") == str((gw.root / "nb").resolve())
    with open(f"/proc/{pid}/environ", "rb") as f:
        env = dict(e.split("=", 1) for e in f.read().decode().split("\0") if "=" in e)
    assert env["TOLVAR_KERNEL_PATH"] == "nb/a.ipynb"
    assert env["TOLVAR_KERNEL_ID"] == kid
    assert env["TOLVAR_URL"] == gw.url
    assert env["JPY_PARENT_PID"] == str(gw.srv.proc.pid)
    assert "TOLVAR_LAUNCHER" not in env  # REST creations name no launcher

    # Get-or-create: the same path answers the running kernel, whatever else the body says.
    again = gw.create({"path": "nb/a.ipynb", "name": "luau", "argv": ["x"]}, status=200)
    assert again["id"] == kid
    listed = gw.get("/api/kernels", params={"path": "nb/a.ipynb"}).json()
    assert [m["id"] for m in listed] == [kid]
    for other in ("", "nb//a.ipynb", "nb/b.ipynb"):
        assert gw.get("/api/kernels", params={"path": other}).json() == [], other

    # Paths relative to the notebook resolve in its folder; root-qualified ones from the root.
    root = str(gw.root.resolve())
    r = gw.get(f"/api/kernels/{kid}/realpath", params={"path": "x.txt"})
    assert (r.status_code, r.json()) == (200, root + "/nb/x.txt")
    for query, answer in (("/", root), ("//nb/x.txt", root + "/nb/x.txt"),
                          ("/nb/../nb/y", root + "/nb/y")):
        r = gw.get(f"/api/kernels/{kid}/realpath", params={"path": query})
        assert (r.status_code, r.json()) == (200, answer), query
        assert r.headers["content-type"] == "application/json"
    r = gw.get(f"/api/kernels/{kid}/realpath", params={"path": "/../x"})
    assert (r.status_code, r.json()) == (400, {"message": "path escapes the served root"})
    gw.delete(kid)
    assert process_gone(pid)


def test_restart_in_place_and_after_the_process_died(gw):
    model = gw.create({"argv": STUB_ARGV})
    kid, first = model["id"], model["pid"]
    assert model["language"] == "stub"  # ready through the welcome of its iopub
    old_file = gw.conn_file_of(first)

    r = gw.post(f"/api/kernels/{kid}/restart")
    assert r.status_code == 200, r.text
    restarted = r.json()
    assert (restarted["id"], restarted["execution_state"]) == (kid, "alive")
    second = restarted["pid"]
    assert second != first and process_gone(first)
    assert not os.path.exists(old_file) and os.path.exists(gw.conn_file_of(second))

    os.kill(second, signal.SIGKILL)
    eventually(lambda: gw.model(kid)["execution_state"] == "dead", timeout=10,
               what="the kernel to be dead")
    r = gw.post(f"/api/kernels/{kid}/restart")
    assert r.status_code == 200, r.text
    assert r.json()["execution_state"] == "alive"
    gw.delete(kid)


def test_a_failed_respawn_leaves_the_kernel_listed_dead(gw, tmp_path):
    script = tmp_path / "vanishing_kernel.py"
    script.write_text(open(STUB).read())
    model = gw.create({"argv": ["/usr/bin/python3", str(script), "-f", "{connection_file}"]})
    script.unlink()
    r = gw.post(f"/api/kernels/{model['id']}/restart")
    assert (r.status_code, r.json()) == (500, {"message": (
        "restart failed, kernel is dead: kernel not ready after respawn: kernel exited before it "
        "was ready (exit status: 2)")})
    assert gw.model(model["id"])["execution_state"] == "dead"
    gw.delete(model["id"])
    assert gw.conn_files() == []


def test_a_restart_the_watcher_refuses_changes_nothing(gw):
    (gw.root / "sub").mkdir()
    model = gw.create({"argv": STUB_ARGV, "path": "sub/a.ipynb"})
    # The notebook's folder becomes an alias: binding the path again is refused.
    (gw.root / "sub").rename(gw.root / "real")
    (gw.root / "sub").symlink_to("real")
    try:
        r = gw.post(f"/api/kernels/{model['id']}/restart")
        assert (r.status_code, r.json()) == (
            409, {"message": "path aliases are not supported; use the canonical path"})
        after = gw.model(model["id"])
        assert (after["execution_state"], after["pid"]) == ("alive", model["pid"])
    finally:
        (gw.root / "sub").unlink()
        (gw.root / "real").rename(gw.root / "sub")
    gw.delete(model["id"])


def test_a_kernel_that_stops_answering_heartbeats_is_reported_once(gw):
    model = gw.create({"argv": STUB_ARGV})
    kid, pid = model["id"], model["pid"]
    lost = f"kernel {kid}: unresponsive, 3 heartbeats missed"
    back = f"kernel {kid}: responsive again"

    os.kill(pid, signal.SIGUSR1)  # the stub stops answering
    eventually(lambda: lost in gw.stderr(), what="the unresponsive line")
    assert gw.model(kid)["execution_state"] == "unresponsive"
    time.sleep(2.5)  # two more missed cycles, which must not repeat the line
    os.kill(pid, signal.SIGUSR1)
    eventually(lambda: back in gw.stderr(), what="the responsive line")
    assert gw.model(kid)["execution_state"] == "alive"
    assert gw.stderr().count(lost) == 1 and gw.stderr().count(back) == 1
    gw.delete(kid)


FAILURES = [
    ("POST", "/api/kernels", {"path": "a/./b.ipynb"}, 400, "use a canonical root-relative path"),
    ("POST", "/api/kernels", {"path": "../x.ipynb"}, 400, "path escapes the served root"),
    ("POST", "/api/kernels", {"name": "luau", "argv": ["x"]}, 400,
     "name=luau cannot be combined with argv"),
    ("POST", "/api/kernels", {"argv": ["/no/such/kernel"]}, 404,
     'kernel failed to start: program "/no/such/kernel": No such file or directory (os error 2)'),
    ("POST", "/api/kernels", {"argv": ["/bin/false"]}, 500,
     "kernel failed to start: kernel exited before it was ready (exit status: 1)"),
    ("POST", "/api/kernels", {"cwd": "../up"}, 403,
     "kernel failed to start: path escapes the served root"),
    ("POST", "/api/kernels", {"argv": []}, 400, "kernel failed to start: kernel command is empty"),
    ("POST", "/api/kernels", {"argv": "python"}, 400,
     "invalid body: invalid type: string \"python\", expected a sequence at line 1 column 17"),
    ("GET", "/api/kernels?path=a&path=b", None, 400,
     "invalid query: Failed to deserialize query string: duplicate field `path`"),
    ("PATCH", "/api/kernels/nope", {}, 400, "invalid body: missing field `path` at line 1 column 2"),
] + [(method, path, body, 404, "no such kernel") for method, path, body in [
    ("GET", "/api/kernels/nope", None),
    ("PATCH", "/api/kernels/nope", {"path": "x.ipynb"}),
    ("DELETE", "/api/kernels/nope", None),
    ("GET", "/api/kernels/nope/realpath?path=/", None),
    ("POST", "/api/kernels/nope/interrupt", None),
    ("POST", "/api/kernels/nope/restart", None),
]]


def test_refusals_answer_exactly_and_leave_nothing_behind(gw):
    before = gw.conn_files()
    for method, path, body, status, message in FAILURES:
        r = requests.request(method, gw.url + path, json=body, timeout=120)
        assert (r.status_code, r.json()) == (status, {"message": message}), (method, path, body)
        assert r.headers["content-type"] == "application/json"
    r = gw.post("/api/kernels", data="{", headers={"content-type": "application/json"})
    assert r.status_code == 400 and r.json()["message"].startswith("invalid body: EOF")
    assert gw.conn_files() == before
    assert gw.get("/api/kernels").json() == []


# What a failed start of the default kernel command adds: what ran, and how to run another.
DEFAULT_ADVICE = (
    "; the command was the default one, python -m nimbrel -f {connection_file}, which needs a "
    "python with the module nimbrel: give \"argv\" to start another kernel (POST /api/kernels, "
    "then use_kernel over MCP), e.g. [\"python3\", \"-m\", \"ipykernel_launcher\", \"-f\", "
    "\"{connection_file}\"], or \"name\": \"luau\" for the built-in Luau kernel")
# A `python` without the module nimbrel, and no `python` at all.
NO_NIMBREL = {"PATH": os.path.join(HERE, "bin")}
NO_PYTHON = {"PATH": "/nonexistent"}


@pytest.mark.parametrize("body, reason, advised", [
    ({"env": NO_NIMBREL}, "kernel exited before it was ready (exit status: 1)", True),
    ({"name": "python3", "env": NO_NIMBREL}, "kernel exited before it was ready (exit status: 1)",
     True),
    ({"argv": None, "env": NO_PYTHON}, 'program "python": No such file or directory (os error 2)',
     True),
    # A command of the request's own is the request's to mend.
    ({"argv": ["python", "-m", "nimbrel", "-f", "{connection_file}"], "env": NO_NIMBREL},
     "kernel exited before it was ready (exit status: 1)", False),
    ({"argv": ["/no/such/kernel"]},
     'program "/no/such/kernel": No such file or directory (os error 2)', False),
    # Not the command's failure: nothing about the command.
    ({"cwd": "../up"}, "path escapes the served root", False),
], ids=["no-module", "name-python3", "no-python", "own-argv", "own-missing", "cwd"])
def test_a_failed_default_kernel_says_what_ran_and_what_to_do(gw, body, reason, advised):
    r = gw.post("/api/kernels", body)
    assert r.status_code >= 400, r.text
    want = "kernel failed to start: " + reason + (DEFAULT_ADVICE if advised else "")
    assert r.json() == {"message": want}
    assert gw.get("/api/kernels").json() == []


def test_sigterm_shuts_every_kernel_down(tmp_path):
    g = Gateway(tmp_path)
    try:
        pids = [g.create({})["pid"], g.create({"argv": STUB_ARGV})["pid"]]
        assert len(g.conn_files()) == 2
    finally:
        code, _, _ = g.srv.stop(signal.SIGTERM, timeout=60)
    assert code == 0
    assert all(process_gone(pid) for pid in pids)
    assert g.conn_files() == []


def test_a_kernel_for_another_user_gets_the_connection_file_it_can_read(tmp_path):
    # A stand-in for sudo that notes the user it was asked for and runs the rest as it is.
    fake_sudo = tmp_path / "fake-sudo"
    asked = tmp_path / "asked"
    fake_sudo.write_text(f'#!/bin/sh\necho "$1" > {asked}\nshift\nexec "$@"\n')
    fake_sudo.chmod(0o755)
    g = Gateway(tmp_path, env=dict(os.environ, QUENDAL_SUDO=str(fake_sudo)))
    try:
        model = g.create({"argv": STUB_ARGV, "username": "nobody"})
        assert asked.read_text() == "nobody\n"
        conn = g.conn_file_of(model["pid"])
        st = os.stat(conn)
        if os.geteuid() == 0:
            # Handed to that user, still readable by nobody else: it holds the key.
            assert stat.S_IMODE(st.st_mode) == 0o600
            assert st.st_uid == __import__("pwd").getpwnam("nobody").pw_uid
        else:
            assert stat.S_IMODE(st.st_mode) == 0o644
        g.delete(model["id"])
        assert g.conn_files() == []
    finally:
        g.srv.stop()
