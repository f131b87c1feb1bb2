"""Terminals end to end: the REST routes and the terminal WebSocket with a browser-like client
(Python `websocket`), against real shells on pseudo-terminals."""
import json
import os
import re
import signal
import ssl
import stat
import threading
import time
import urllib.parse
from collections import Counter

import pytest
import requests
import websocket

from conftest import Abandoned
from procfs import await_processes, descriptors, process_gone, processes_with, read

LIMIT = 30  # seconds: generous for a loaded two-core machine under the sanitizers


def rc_dirs(tmp):
    """The start-up directories in `tmp` (the gateway's lock file lies beside them)."""
    return [n for n in os.listdir(tmp) if n.startswith("tolvar-rc-")]


@pytest.fixture
def tmpdir_env(tmp_path):
    """The gateway's environment: its own temporary directory (where start-up directories go), a
    HOME of its own (the shells read no user's files) and bash as the default shell."""
    tmp = tmp_path / "tmp"
    home = tmp_path / "home"
    tmp.mkdir()
    home.mkdir()
    env = dict(os.environ, TMPDIR=str(tmp), HOME=str(home), SHELL="/bin/bash", PS1="$ ")
    env.pop("PROMPT_COMMAND", None)
    return env, tmp


@pytest.fixture
def gw(server_factory, tmp_path, tmpdir_env):
    root = tmp_path / "root"
    root.mkdir()
    env, _ = tmpdir_env
    return server_factory(root=root, env=env)


def create(gw, body=None, status=201):
    r = requests.post(gw.url + "/api/terminals", data=json.dumps(body or {}), timeout=LIMIT)
    assert r.status_code == status, r.text
    return r.json()


def sh(script, **more):
    return dict(argv=["/bin/sh", "-c", script], **more)


def model(gw, name):
    r = requests.get(gw.url + "/api/terminals/" + name, timeout=LIMIT)
    assert r.status_code == 200, r.text
    return r.json()


def delete(gw, name):
    t0 = time.monotonic()
    r = requests.delete(gw.url + "/api/terminals/" + name, timeout=LIMIT)
    return r, time.monotonic() - t0


def attach(gw, name):
    ws = websocket.create_connection(
        gw.url.replace("http://", "ws://") + "/api/terminals/" + name + "/channel", timeout=LIMIT)
    assert next_frame(ws) == ("text", {"type": "setup", "name": name})
    return ws


def next_frame(ws):
    op, data = ws.recv_data()
    if op == websocket.ABNF.OPCODE_TEXT:
        return "text", json.loads(data)
    assert op == websocket.ABNF.OPCODE_BINARY, op
    return "binary", data


def read_until(ws, done):
    """Frames until done(output so far, last frame) holds; the output and the control messages."""
    out, controls = b"", []
    while True:
        kind, data = next_frame(ws)
        if kind == "binary":
            out += data
        else:
            controls.append(data)
        if done(out, (kind, data)):
            return out, controls


def until_eof(ws):
    out, controls = read_until(ws, lambda out, f: f[0] == "text" and f[1]["type"] == "eof")
    return out, controls


def still_open(ws):
    """The connection is open and nothing but the pong came first: no close frame, no more
    output."""
    ws.ping(b"open?")
    op, frame = ws.recv_data_frame(control_frame=True)
    return op == websocket.ABNF.OPCODE_PONG and frame.data == b"open?"


def answers_ping(ws):
    """The connection is open and its frames are still read: a ping is answered, whatever
    output comes before the pong."""
    ws.ping(b"there?")
    while True:
        op, frame = ws.recv_data_frame(control_frame=True)
        if op == websocket.ABNF.OPCODE_PONG:
            return frame.data == b"there?"
        if op not in (websocket.ABNF.OPCODE_BINARY, websocket.ABNF.OPCODE_TEXT):
            return False


def poll(check, limit=LIMIT):
    """For what no event announces (a process ending elsewhere)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.02)
    return check()


def unique(tag):
    """A sleep duration no other test uses, so its process can be found."""
    return str(3000 + (hash((tag, os.getpid(), time.monotonic())) % 100000) / 1000)


def test_a_fresh_shell_sets_its_size_runs_and_ends(gw):
    m = create(gw)
    assert m["name"] == "1" and m["path"] is None and m["alive"] is True
    assert isinstance(m["last_activity"], float)
    assert list(m) == ["name", "path", "alive", "last_activity"]
    ws = attach(gw, "1")
    ws.send(json.dumps({"type": "set_size", "rows": 40, "cols": 120}))
    ws.send_binary(b"stty size; exit 3\r")
    out, controls = until_eof(ws)
    assert b"40 120" in out
    assert controls[-1] == {"type": "eof", "code": 3}
    assert still_open(ws)
    ws.close()
    assert model(gw, "1")["alive"] is False


def test_names_folders_and_listing(gw):
    root = gw.root
    assert requests.get(gw.url + "/api/terminals", timeout=LIMIT).json() == []
    assert create(gw)["name"] == "1"
    assert create(gw)["name"] == "2"
    assert delete(gw, "1")[0].status_code == 204
    assert create(gw)["name"] == "1"

    first = create(gw, sh("echo first; exec sleep 300", name="work"))
    again = create(gw, sh("echo second; exec sleep 300", name="work"))
    assert first["name"] == again["name"] == "work"
    ws = attach(gw, "work")
    out, _ = read_until(ws, lambda out, f: b"first" in out)
    assert b"second" not in out
    assert still_open(ws)
    ws.close()

    (root / "a" / "b").mkdir(parents=True)
    bound = create(gw, sh("pwd; exec sleep 300", path="a/b"))
    assert bound["path"] == "a/b" and bound["name"] == "3"
    assert create(gw, {"path": "a/b", "name": "other"})["name"] == "3"
    ws = attach(gw, "3")
    out, _ = read_until(ws, lambda out, f: b"\r\n" in out)
    assert out == str(root / "a" / "b").encode() + b"\r\n"
    ws.close()
    listed = requests.get(gw.url + "/api/terminals", params={"path": "a/b"}, timeout=LIMIT).json()
    assert [m["name"] for m in listed] == ["3"]
    for other in ("a/b/", "/a/b", ""):
        r = requests.get(gw.url + "/api/terminals", params={"path": other}, timeout=LIMIT)
        assert r.json() == [], other
    names = sorted(m["name"] for m in requests.get(gw.url + "/api/terminals", timeout=LIMIT).json())
    assert names == ["1", "2", "3", "work"]


@pytest.mark.parametrize("body,status,message", [
    ({"argv": []}, 400, "terminal failed to start: argv must not be empty"),
    ({"argv": ["no-such-program-anywhere"]}, 404,
     'terminal failed to start: program "no-such-program-anywhere": '
     "No such file or directory (os error 2)"),
    ({"argv": ["/bin/true"], "cwd": "a/../b"}, 403,
     "terminal failed to start: path escapes the served root"),
    ({"argv": ["/bin/true", "a\u0000b"]}, 400,
     "terminal failed to start: nul byte found in provided data"),
    ({"rows": 70000}, 400, "invalid body: "),
    ([], 400, "struct TermCreateBody"),
    ({"argv": "bash"}, 400, "invalid body: "),
])
def test_refused_and_failed_creations(gw, tmpdir_env, body, status, message):
    _, tmp = tmpdir_env
    # A creation that fails once under way leaves no start-up file behind.
    under_way = isinstance(body, dict) and isinstance(body.get("argv"), list)
    if under_way:
        body = dict(body, rc="secret\n", name="x")
    r = requests.post(gw.url + "/api/terminals", data=json.dumps(body), timeout=LIMIT)
    assert r.status_code == status
    if under_way:
        assert r.json() == {"message": message}
    else:
        assert message in r.json()["message"]
    assert requests.get(gw.url + "/api/terminals", timeout=LIMIT).json() == []
    assert rc_dirs(tmp) == []


# The most bytes a name may take percent-encoded: /api/terminals/NAME/channel fits a request.
NAME_ROOM = 16384 - len("/api/terminals//channel")


@pytest.mark.parametrize("name,fits", [
    ("a" * NAME_ROOM, True),
    ("a" * (NAME_ROOM + 1), False),
    ("\u00e9" * (NAME_ROOM // 6), True),  # two bytes, six once percent-encoded
    ("\u00e9" * (NAME_ROOM // 6 + 1), False),
    ("x" * 70_000, False),
], ids=["ascii at the bound", "ascii over it", "encoded at the bound", "encoded over it",
        "70,000"])
def test_every_terminal_made_can_be_addressed(gw, name, fits):
    r = requests.post(gw.url + "/api/terminals", json=sh("exec sleep 300", name=name),
                      timeout=LIMIT)
    if not fits:
        assert r.status_code == 400, r.text
        assert r.json()["message"].startswith(
            f"terminal failed to start: terminal name of {len(name.encode())} bytes cannot be "
            "addressed")
        assert requests.get(gw.url + "/api/terminals", timeout=LIMIT).json() == []
        return
    assert r.status_code == 201, r.text
    quoted = urllib.parse.quote(name, safe="")
    assert model(gw, quoted)["name"] == name
    ws = websocket.create_connection(
        gw.url.replace("http://", "ws://") + "/api/terminals/" + quoted + "/channel",
        timeout=LIMIT)
    assert next_frame(ws) == ("text", {"type": "setup", "name": name})
    ws.close()
    assert delete(gw, quoted)[0].status_code == 204
    assert requests.get(gw.url + "/api/terminals", timeout=LIMIT).json() == []


def test_a_creation_whose_client_went_away_starts_nothing(gw):
    marker = unique("abandoned")
    body = {"argv": ["sleep", marker], "name": "left"}
    Abandoned(gw.port, "/api/terminals", body, held=[gw.proc.pid]).hang_up("RST")
    answer = Abandoned(gw.port, "/api/terminals", body, held=[gw.proc.pid]).hang_up("FIN")
    assert answer.startswith(b"HTTP/1.1 400 ")
    assert answer.endswith(b'{"message":"terminal creation abandoned: the client went away"}')
    assert requests.get(gw.url + "/api/terminals", timeout=LIMIT).json() == []
    assert processes_with(["sleep", marker]) == []
    # A client that stays gets its terminal.
    assert create(gw, body)["name"] == "left"
    assert poll(lambda: processes_with(["sleep", marker]))


def test_unknown_names(gw):
    for method in ("get", "delete"):
        r = requests.request(method, gw.url + "/api/terminals/nope", timeout=LIMIT)
        assert (r.status_code, r.json()) == (404, {"message": "no such terminal"})
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        websocket.create_connection(
            gw.url.replace("http://", "ws://") + "/api/terminals/nope/channel", timeout=LIMIT)
    assert refused.value.status_code == 404


def test_environment_and_start_up_file(gw, tmpdir_env):
    _, tmp = tmpdir_env
    create(gw, {"name": "e", "argv": ["/usr/bin/env"], "env": {}})
    ws = attach(gw, "e")
    out, controls = until_eof(ws)
    assert out == b"" and controls[-1] == {"type": "eof", "code": 0}
    ws.close()

    rc = "echo \"rcfile=${BASH_SOURCE[0]}\"\n# a secret, kept byte for byte\t\n"
    create(gw, {"name": "rc", "argv": ["bash", "--rcfile", "{rcfile}", "-i"], "rc": rc,
                "appendenv": {"RCDIR": "{rcdir}"}})
    (rcdir,) = rc_dirs(tmp)
    # Named after the gateway (its tag, that of its lock file), so the next one can tell whose.
    tag = re.fullmatch("tolvar-rc-([0-9a-f]{32})-[0-9a-f]{32}", rcdir).group(1)
    assert (tmp / f"tolvar-gateway-{tag}.lock").exists()
    rcdir = tmp / rcdir
    rcfile = rcdir / ".zshrc"
    assert rcfile.read_text() == rc
    assert stat.S_IMODE(os.stat(rcdir).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(rcfile).st_mode) == 0o600
    (bash,) = [p for p in processes_with(["bash", "--rcfile", str(rcfile), "-i"])]
    ws = attach(gw, "rc")
    ws.send_binary(b"echo \"dir=$RCDIR\"\r")
    out, _ = read_until(ws, lambda out, f: f"dir={rcdir}\r\n".encode() in out)
    assert f"rcfile={rcfile}\r\n".encode() in out
    r, _ = delete(gw, "rc")
    assert r.status_code == 204 and r.content == b""
    assert not rcdir.exists()
    assert process_gone(bash)
    out, controls = until_eof(ws)
    assert still_open(ws)
    ws.close()


def test_an_ended_child_replays_its_output_and_exit_code(gw):
    create(gw, sh("printf abc; exit 3", name="three"))
    create(gw, sh("printf x; kill -KILL $$", name="killed"))
    for name, out, code in (("three", b"abc", 3), ("killed", b"x", -9)):
        assert poll(lambda: model(gw, name)["alive"] is False)
        # Still there for whoever names it, with nothing started again.
        assert create(gw, sh("exec sleep 300", name=name))["alive"] is False
        ws = attach(gw, name)
        assert until_eof(ws) == (out, [{"type": "eof", "code": code}])
        assert still_open(ws)
        ws.send_binary(b"nobody reads this\r")
        ws.send(json.dumps({"type": "set_size", "rows": 1, "cols": 1}))
        assert still_open(ws)
        ws.close()
        r, _ = delete(gw, name)
        assert r.status_code == 204


def test_a_late_client_replays_the_last_megabyte_in_one_frame(gw):
    create(gw, sh("head -c 2999990 /dev/zero | tr '\\0' x; printf END-MARKER; exec sleep 300",
                  name="big"))
    follower = attach(gw, "big")
    read_until(follower, lambda out, f: out.endswith(b"END-MARKER"))
    late = attach(gw, "big")
    frame = late.recv_frame()
    assert frame.opcode == websocket.ABNF.OPCODE_BINARY and frame.fin == 1
    assert len(frame.data) == 1_000_000
    assert frame.data == b"x" * 999_990 + b"END-MARKER"
    assert still_open(late)
    late.close()
    follower.close()


def test_an_idle_client_is_told_what_it_missed(gw):
    payload = 50_000_000
    create(gw, sh(f"stty -echo; printf R; read x; head -c {payload - 3} /dev/zero | tr '\\0' y; "
                  "printf END; exec sleep 300", name="flood"))
    idle = attach(gw, "flood")
    assert next_frame(idle) == ("binary", b"R")
    watcher = attach(gw, "flood")
    idle.send_binary(b"\n")
    read_until(watcher, lambda out, f: out.endswith(b"END"))
    watcher.close()
    received, missed = 0, 0
    tail = b""
    while not tail.endswith(b"END"):
        kind, data = next_frame(idle)
        if kind == "text":
            assert data["type"] == "gap" and data["bytes"] > 0
            missed += data["bytes"]
        else:
            received += len(data)
            tail = (tail + data)[-3:]
    assert missed > 0
    assert received + missed == payload
    idle.close()


def test_a_stream_read_as_it_comes_arrives_whole_and_in_order(gw):
    # Numbered lines written faster than one frame goes out: the output is gathered into frames
    # from the ring while the child writes, and none may be lost, doubled or reordered (it all
    # fits in the ring, so no gap is allowed either).
    lines = 120_000
    create(gw, sh(f"stty -echo; printf R; read x; seq 1 {lines}", name="stream"))
    ws = attach(gw, "stream")
    assert next_frame(ws) == ("binary", b"R")
    ws.send_binary(b"\n")
    out, controls = until_eof(ws)
    want = b"".join(b"%d\r\n" % i for i in range(1, lines + 1))
    assert len(want) < 1_000_000
    assert out == want
    assert controls == [{"type": "eof", "code": 0}]
    ws.close()


def test_window_sizes_and_the_activity_of_empty_input(gw):
    create(gw, sh("stty -echo; printf R; while read x; do stty size; done", name="size"))
    ws = attach(gw, "size")
    # Input sent before echo is off would come back as a bare line end.
    read_until(ws, lambda out, f: out.endswith(b"R"))

    def size_after(message):
        ws.send(message)
        ws.send_binary(b"\n")
        out, _ = read_until(ws, lambda out, f: out.endswith(b"\r\n"))
        return out.decode().strip()

    assert size_after(json.dumps({"type": "set_size", "rows": 40, "cols": 120})) == "40 120"
    for ignored in ('{"type":"set_size","rows":"40","cols":100}',
                    '{"type":"set_size","rows":40.5,"cols":100}',
                    '{"type":"set_size","rows":-1,"cols":100}',
                    '{"type":"set_size","rows":30}',
                    '{"type":"resize","rows":30,"cols":100}',
                    'not json at all'):
        assert size_after(ignored) == "40 120", ignored
    assert size_after(json.dumps({"type": "set_size", "rows": 65536, "cols": 100})) == "0 100"
    ws.close()

    create(gw, sh("exec sleep 300", name="quiet"))
    before = model(gw, "quiet")["last_activity"]
    ws = attach(gw, "quiet")
    ws.send_binary(b"")
    assert still_open(ws)  # the pong comes after the empty frame was written
    assert model(gw, "quiet")["last_activity"] > before
    ws.close()


def test_the_last_line_always_precedes_eof(gw):
    for i in range(20):
        name = f"line{i}"
        create(gw, sh("sleep 0.05; printf 'last line\\n'", name=name))
        ws = attach(gw, name)
        out, controls = until_eof(ws)
        assert out == b"last line\r\n", i
        assert controls == [{"type": "eof", "code": 0}]
        ws.close()


def test_two_clients_share_a_terminal_and_reconnect(gw):
    create(gw, sh("while read x; do echo \"got $x\"; done", name="shared"))
    a, b = attach(gw, "shared"), attach(gw, "shared")
    a.send_binary(b"from-a\r")
    b.send_binary(b"from-b\r")
    for ws in (a, b):
        out, _ = read_until(ws, lambda out, f: b"got from-a" in out and b"got from-b" in out)
    a.close()
    b.close()
    assert model(gw, "shared")["alive"] is True
    c = attach(gw, "shared")
    out, _ = read_until(c, lambda out, f: b"got from-b" in out and b"got from-a" in out)
    c.close()


# Notes each signal of the ladder as it comes, and never ends on one. Signals pending together
# are taken lowest number first whatever their order, so those that came while the logger had
# not yet run are noted on one line, their order unknown.
SIGNAL_LOGGER = """
import signal, sys
names = {signal.SIGHUP: "HUP", signal.SIGCONT: "CONT", signal.SIGINT: "INT", signal.SIGTERM: "TERM"}
signal.pthread_sigmask(signal.SIG_BLOCK, names)
print("ready", flush=True)
with open(sys.argv[1], "a") as log:
    while True:
        got = [signal.sigwaitinfo(names).si_signo]
        for sig in signal.sigpending() & set(names):
            got.append(signal.sigwaitinfo({sig}).si_signo)
        log.write(" ".join(names[sig] for sig in got) + "\\n")
        log.flush()
"""


def test_delete_runs_the_ladder_on_the_process_group(gw, tmp_path):
    create(gw, {"name": "bash"})
    ws = attach(gw, "bash")
    ws.send_binary(b"echo ready\r")
    read_until(ws, lambda out, f: b"ready\r\n" in out)
    r, took = delete(gw, "bash")
    assert r.status_code == 204
    # It ended on the hangup: the ladder stopped after the first pause, not after all four.
    assert 0.1 <= took < 0.4, took
    out, controls = until_eof(ws)
    assert still_open(ws)
    ws.close()
    assert requests.get(gw.url + "/api/terminals/bash", timeout=LIMIT).status_code == 404
    assert create(gw, {"name": "bash"})["name"] == "bash"

    log = tmp_path / "signals"
    create(gw, {"argv": ["/usr/bin/python3", "-c", SIGNAL_LOGGER, str(log)], "name": "stubborn"})
    ws = attach(gw, "stubborn")
    read_until(ws, lambda out, f: b"ready" in out)
    r, took = delete(gw, "stubborn")
    assert r.status_code == 204 and took >= 0.5, took
    ladder = ["HUP", "CONT", "INT", "TERM"]
    seen = 0
    for line in log.read_text().splitlines():  # in the ladder's order, but within each line
        group = line.split()
        assert sorted(group) == sorted(ladder[seen:seen + len(group)]), log.read_text()
        seen += len(group)
    assert seen == len(ladder), log.read_text()
    out, controls = until_eof(ws)
    assert controls[-1] == {"type": "eof", "code": -9}
    ws.close()

    # A foreground job of the child's group goes with it.
    nap = unique("fg")
    create(gw, sh(f"sleep {nap}; true", name="fg"))
    (job,) = await_processes(["sleep", nap], timeout=LIMIT)
    assert delete(gw, "fg")[0].status_code == 204
    assert process_gone(job)


def gateway_threads(gw):
    pid = gw.proc.pid
    names = [read(f"/proc/{pid}/task/{task}/comm") for task in os.listdir(f"/proc/{pid}/task")]
    return sorted(name.strip() for name in names if name is not None)


def gateway_files(gw):
    return sorted(t for t in descriptors(gw.proc.pid).values() if not t.startswith("socket:"))


def left(before, now):
    """What `now` holds beyond `before`, counting repeats."""
    return sorted((Counter(now) - Counter(before)).elements())


def test_a_job_that_ignores_the_hangup_lives_on_without_the_session(gw):
    requests.get(gw.url + "/api/terminals", timeout=LIMIT)
    # What earlier tests left may still be going (a thread waiting for a process to end, a
    # child's pipes) and go meanwhile: what matters is that nothing is left that was not there.
    threads, files = gateway_threads(gw), gateway_files(gw)
    nap = unique("bg")
    # A job in a group of its own, as an interactive shell makes them, that ignores SIGHUP.
    create(gw, sh(f"set -m; trap '' HUP; sleep {nap} & echo started; exit 0", name="bg"))
    ws = attach(gw, "bg")
    read_until(ws, lambda out, f: b"started" in out)
    # The shell may print before its job has started `sleep`.
    (job,) = await_processes(["sleep", nap], timeout=LIMIT)
    try:
        assert model(gw, "bg")["alive"] is True  # the job holds the terminal
        assert delete(gw, "bg")[0].status_code == 204
        out, controls = until_eof(ws)
        assert controls[-1] == {"type": "eof", "code": 0}
        assert still_open(ws)
        ws.close()
        assert not process_gone(job)
        # Said in full: pytest cuts a list it shows, and what stayed is what tells why.
        assert poll(lambda: not left(threads, gateway_threads(gw))), \
            f"threads left: {left(threads, gateway_threads(gw))}, before {threads}"
        assert poll(lambda: not left(files, gateway_files(gw))), \
            f"files left: {left(files, gateway_files(gw))}, before {files}"
    finally:
        os.kill(job, signal.SIGKILL)


def test_a_paste_into_a_child_that_reads_nothing_holds_nothing_else(gw):
    create(gw, sh("exec sleep 300", name="stuck"))
    paster = attach(gw, "stuck")
    paster.send_binary(b"p" * 1_000_000)
    t0 = time.monotonic()
    create(gw, sh("while read x; do echo \"echo $x\"; done", name="free"))
    assert len(requests.get(gw.url + "/api/terminals", timeout=LIMIT).json()) == 2
    ws = attach(gw, "free")
    ws.send_binary(b"hello\r")
    read_until(ws, lambda out, f: b"echo hello" in out)
    ws.close()
    # Other work went on at once (not after some time-out of the paste).
    assert time.monotonic() - t0 < 10
    # The tty echoes what fits its input buffer; the rest waits for the child.
    assert answers_ping(paster)
    paster.close()
    assert delete(gw, "stuck")[0].status_code == 204


def test_sigterm_ends_every_terminal(server_factory, tmp_path, tmpdir_env):
    env, tmp = tmpdir_env
    root = tmp_path / "root"
    root.mkdir()
    srv = server_factory(root=root, env=env)
    naps = [unique(f"term{i}") for i in range(2)]
    create(srv, sh(f"sleep {naps[0]}; true", rc="x"))
    create(srv, sh(f"trap '' HUP INT TERM; sleep {naps[1]}; true", rc="y"))
    pids = [pid for n in naps for pid in await_processes(["sleep", n], timeout=LIMIT)]
    assert len(pids) == 2
    assert len(rc_dirs(tmp)) == 2
    code, _, _ = srv.stop()
    assert code == 0
    assert all(process_gone(p) for p in pids)
    # The gateway's lock file goes too once nothing of it is left.
    assert os.listdir(tmp) == []


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
def test_the_terminal_websocket_over_tls(server_factory, tmp_path, tmpdir_env):
    env, _ = tmpdir_env
    root = tmp_path / "root"
    root.mkdir()
    srv = server_factory(["--tls"], root=root, env=env)
    r = requests.post(f"https://127.0.0.1:{srv.port}/api/terminals", verify=False, timeout=LIMIT,
                      data=json.dumps(sh("read x; echo \"got $x\"; exit 7", name="t")))
    assert r.status_code == 201
    # The origin a browser sends; this client would send "http://..." even over wss, another
    # origin, which a token-less gateway refuses.
    ws = websocket.create_connection(f"wss://127.0.0.1:{srv.port}/api/terminals/t/channel",
                                     sslopt={"cert_reqs": ssl.CERT_NONE}, timeout=LIMIT,
                                     origin=f"https://127.0.0.1:{srv.port}")
    assert next_frame(ws) == ("text", {"type": "setup", "name": "t"})
    ws.send_binary(b"hi\r")
    out, controls = until_eof(ws)
    assert b"got hi\r\n" in out and controls[-1] == {"type": "eof", "code": 7}
    assert still_open(ws)
    ws.close()
