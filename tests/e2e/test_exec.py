"""POST /api/exec against the running server: the allow-list and the refused shell syntax, the
working folder, arguments, exit codes, the time limit and the process group it ends, the output
cap, running as another user, and the limit of eight chains at once."""
import json
import os
import random
import socket
import subprocess
import threading

import pytest
import requests

from conftest import Abandoned, eventually
from procfs import process_gone
from test_notebooks import connect, run_cell

WIDE = "git,printf,sh,sleep,kill,true,cat,id"
# The chains' sleeps ("sleep {S}", "sleep {S}1", ...) have lengths of this run's own, so that
# another run of these tests on the machine is not mistaken for this one.
S = str(random.randrange(10**6, 10**7))
RESULT_KEYS = ["stdout", "stderr", "returncode"]


def running(command):
    """Live (not zombie) processes whose command line holds `command` as a whole word."""
    out = subprocess.run(["pgrep", "-f", "--", f"{command}( |$)"], capture_output=True,
                         text=True).stdout
    return [int(pid) for pid in out.split() if not process_gone(int(pid))]


def post(srv, body, timeout=120):
    data = body if isinstance(body, (bytes, str)) else json.dumps(body)
    return requests.post(srv.url + "/api/exec", data=data, timeout=timeout)


def ok(srv, body):
    r = post(srv, body)
    assert r.status_code == 200, r.text
    assert r.headers["content-type"] == "application/json"
    return r.json()


@pytest.fixture
def srv(server_factory, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    return server_factory(root=root)


@pytest.fixture
def wide(server_factory, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    return server_factory(args=["--exec-allow", WIDE], root=root)


@pytest.mark.parametrize("body", [{"cmds": ["git --version"]},
                                  [["git --version"], [], None, None, None]])
def test_a_chain_answers_its_streams_and_exit_code(srv, body):
    got = ok(srv, body)
    assert list(got) == RESULT_KEYS
    assert got["stdout"].startswith("git version ") and got["stdout"].endswith("\n")
    assert got["stderr"] == "" and got["returncode"] == 0


@pytest.mark.parametrize("cmds,message", [
    (["git status", "ls"], "ls is not on the exec allowlist"),
    (["/usr/bin/git status"], "/usr/bin/git is not on the exec allowlist"),
    ([" "], " is not on the exec allowlist"),
    (["git status; ls"], 'shell syntax ";" is not allowed in exec commands'),
    (["git log | sh"], 'shell syntax "|" is not allowed in exec commands'),
    (["git $(id)"], 'shell syntax "$(" is not allowed in exec commands'),
    (["git `id`"], 'shell syntax "`" is not allowed in exec commands'),
    (["git status > x"], 'shell syntax ">" is not allowed in exec commands'),
    (["git log &"], 'shell syntax "&" is not allowed in exec commands'),
    (["git status\nls > x"], "character U+000A is not allowed in exec commands"),
    (["git ${HOME}"], 'shell syntax "${" is not allowed in exec commands'),
    (['git log "'], 'shell syntax "\\"" is not allowed in exec commands'),
    (["git log \\"], 'shell syntax "\\\\" is not allowed in exec commands'),
    (["git log #", "git status > x"], 'shell syntax "#" is not allowed in exec commands'),
    # $'...' lets a backslash escape its quote: what follows is outside any quotes.
    (["git $'\\'' ; touch x '"], 'shell syntax ";" is not allowed in exec commands'),
    (['git "$\\\n(touch x)"'], 'shell syntax "$(" is not allowed in exec commands'),
])
def test_refused_chains_run_nothing(srv, cmds, message):
    r = post(srv, {"cmds": cmds})
    assert (r.status_code, r.json()) == (403, {"message": message})
    assert not (srv.root / "x").exists()


def test_leading_blanks_before_the_first_word_pass(srv):
    assert ok(srv, {"cmds": ["  git --version", "\tgit --version"]})["returncode"] == 0


# What bash reads as part of a word though a reader of the text may see a break or nothing:
# the controls and every Unicode White_Space character but space and tab.
REFUSED = (["\u0000", "\u0001", "\b", "\n", "\v", "\f", "\r", "\u001b", "\u001f", "\u007f",
            "\u0080", "\u0085", "\u009f", "\u00a0", "\u1680", "\u2028", "\u2029", "\u202f",
            "\u205f", "\u3000"] + [chr(c) for c in range(0x2000, 0x200b)])


def refused_message(ch):
    return {"message": f"character U+{ord(ch):04X} is not allowed in exec commands"}


@pytest.mark.parametrize("ch", REFUSED, ids=lambda ch: f"U+{ord(ch):04X}")
def test_a_folder_named_like_an_allowed_word_runs_nothing(srv, ch):
    # Exec itself can make a folder "git<ch>x"; bash reads "git<ch>x/../../bin/sh" as one word,
    # a path to a shell, and the quoted ";" then passes the syntax scan.
    folder = "git" + ch + "x"
    if ch != "\u0000":
        made = ok(srv, {"cmds": ['git init -q "$1"'], "args": [folder]})
        assert made["returncode"] == 0, made
        assert (srv.root / folder).is_dir()
    up = "../" * (len(srv.root.parts) + 1)
    smuggled = f"{folder}/{up}bin/sh -c 'touch pwned; id'"
    for cmds in ([smuggled], ["git --version", smuggled], [ch + "git --version"],
                 ["git" + ch + " --version"], ["git --version " + ch], ["git log a" + ch + "b"]):
        r = post(srv, {"cmds": cmds})
        assert (r.status_code, r.json()) == (403, refused_message(ch)), cmds
    assert not (srv.root / "pwned").exists()


def test_first_words_are_cut_where_bash_cuts_them(server_factory, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    # Quoted forms on the list still do not pass: no quoting may change the word that runs.
    srv = server_factory(root=root, args=["--exec-allow", "git,\"git\",'git',g\\it,printf"])
    for cmds in (["git --version"], ["git\t--version"], [" \t git  --version"]):
        assert ok(srv, {"cmds": cmds})["returncode"] == 0, cmds
    for cmd, message in [
        ("\uff47it --version", "\uff47it is not on the exec allowlist"),
        ('"git" --version', 'shell syntax "\\"" is not allowed in exec commands'),
        ("'git' --version", "shell syntax \"'\" is not allowed in exec commands"),
        ("g\\it --version", 'shell syntax "\\\\" is not allowed in exec commands'),
        ("git\\ --version", "git\\ is not on the exec allowlist"),
        ("$'git' --version", "$'git' is not on the exec allowlist"),
    ]:
        r = post(srv, {"cmds": [cmd]})
        assert (r.status_code, r.json()) == (403, {"message": message}), cmd
    # Quoted, any of them is only text, and as an argument it arrives as it was sent.
    quoted = "printf '%s|' '" + "".join(c for c in REFUSED if c != "\u0000") + "'"
    got = ok(srv, {"cmds": [quoted]})
    assert got["stdout"] == "".join(c for c in REFUSED if c != "\u0000") + "|"
    args = ["a" + c + "b" for c in REFUSED if c != "\u0000"] + [" ", "\t"]
    got = ok(srv, {"cmds": ['printf "%s|" "$@"'], "args": args})
    assert got["stdout"] == "".join(a + "|" for a in args)


@pytest.mark.parametrize("cmds,args,stdout", [
    (['printf "%s|" "$1" "$2"'], ["a b", "c"], "a b|c|"),
    (["printf '%s' \"a; b (c) | d\""], [], "a; b (c) | d"),
    (['printf %s "$1"'], ["$(touch p)"], "$(touch p)"),
    (['printf "%s," "$@"', "printf 'x*'"], ["`touch p`", "a&b"], "`touch p`,a&b,x*"),
])
def test_args_travel_as_values(wide, cmds, args, stdout):
    got = ok(wide, {"cmds": cmds, "args": args})
    assert (got["stdout"], got["returncode"]) == (stdout, 0)
    assert not (wide.root / "p").exists()


@pytest.mark.parametrize("body,status,message", [
    ({"cmds": []}, 400, "cmds must not be empty"),
    ({"cmds": ["git status"], "cwd": "a/../b"}, 400, "path escapes the served root"),
    ({"cmds": ["git status"], "cwd": "file.txt"}, 400, "cwd is not a directory"),
    ({"cmds": ["git status"], "cwd": "missing"}, 400, "cwd is not a directory"),
    # A NUL byte would cut the name or the argument short on its way to the system.
    ({"cmds": ["git status"], "cwd": ".\u0000x"}, 400, "Invalid argument (os error 22)"),
    ({"cmds": ["git status"], "args": ["a\u0000b"]}, 400,
     "spawn failed: nul byte found in provided data"),
    ({"cmds": "git status"}, 400, None),
])
def test_malformed_requests(srv, body, status, message):
    (srv.root / "file.txt").write_text("x")
    r = post(srv, body)
    assert r.status_code == status
    if message is None:
        assert r.json()["message"].startswith("invalid body: ")
    else:
        assert r.json() == {"message": message}


def test_an_empty_body_lacks_cmds(srv):
    r = post(srv, b"")
    assert r.status_code == 400
    assert r.json()["message"].startswith("invalid body: ")


def test_the_chain_runs_in_its_folder(wide):
    (wide.root / "sub" / "deeper").mkdir(parents=True)
    assert ok(wide, {"cmds": ["sh -c pwd"]})["stdout"] == f"{wide.root}\n"
    got = ok(wide, {"cmds": ["sh -c pwd"], "cwd": "/sub//deeper/"})
    assert got["stdout"] == f"{wide.root}/sub/deeper\n"


@pytest.mark.parametrize("cmds,want", [
    (["sh -c 'exit 3'", "printf never"], {"stdout": "", "stderr": "", "returncode": 3}),
    (["kill -TERM $$"], {"stdout": "", "stderr": "", "returncode": -15}),
    (["printf '\\377ok'"], {"stdout": "\ufffdok", "stderr": "", "returncode": 0}),
    (["sh -c 'printf out; printf err >&2'"], {"stdout": "out", "stderr": "err", "returncode": 0}),
    (["sh -c 'nosuch-command-here'"], {"stdout": "", "returncode": 127}),
])
def test_exit_codes_and_streams(wide, cmds, want):
    got = ok(wide, {"cmds": cmds})
    assert list(got) == RESULT_KEYS
    assert {k: got[k] for k in want} == want


def test_a_shell_that_cannot_start_is_a_spawn_failure(server_factory, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    srv = server_factory(root=root, env=dict(os.environ, PATH=str(tmp_path / "nothing")))
    r = post(srv, {"cmds": ["git status"]})
    assert (r.status_code, r.json()) == (
        500, {"message": 'spawn failed: program "bash": No such file or directory (os error 2)'})


def test_a_timed_out_chain_is_killed_with_its_process_group(wide):
    got = ok(wide, {"cmds": ["printf early", f"sleep {S}", "true"], "timeout": 1})
    assert got == {"stdout": "", "stderr": "", "returncode": None, "timedout": True}
    assert list(got) == RESULT_KEYS + ["timedout"]
    eventually(lambda: not running(f"sleep {S}"), what=f"sleep {S} to be gone")
    # What the shell started in the background goes with it.
    got = ok(wide, {"cmds": [f"sh -c 'sleep {S}1 & wait'"], "timeout": 0.5})
    assert got["timedout"] is True
    eventually(lambda: not running(f"sleep {S}1"), what=f"sleep {S}1 to be gone")


def test_a_background_process_holding_the_pipes_keeps_the_chain_waiting(wide):
    got = ok(wide, {"cmds": [f"sh -c 'sleep {S}2 &'"], "timeout": 1})
    assert got["timedout"] is True
    eventually(lambda: not running(f"sleep {S}2"), what=f"sleep {S}2 to be gone")


def test_a_chain_past_the_output_cap_keeps_its_first_64_mib(wide):
    with open(wide.root / "big.txt", "wb") as f:
        f.write(b"a" * 70_000_000)
    r = post(wide, {"cmds": ["cat big.txt"]})
    assert r.status_code == 200
    got = r.json()
    assert list(got) == RESULT_KEYS + ["truncated"]
    assert len(got["stdout"]) == 67_108_864
    assert (got["stderr"], got["returncode"], got["truncated"]) == ("", 0, True)


def fake_sudo(tmp_path):
    """A stand-in for sudo that notes the user and the signals it gets, passes SIGTERM on to
    nothing, and runs the rest of its command line as it is."""
    script = tmp_path / "fake-sudo"
    script.write_text(f"""#!/bin/sh
echo "$1" > {tmp_path}/asked
shift
trap 'echo TERM >> {tmp_path}/signals' TERM
"$@" &
while ! wait; do :; done
""")
    script.chmod(0o755)
    return script


def test_a_chain_for_another_user_runs_under_the_sudo_prefix(server_factory, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    env = dict(os.environ, QUENDAL_SUDO=str(fake_sudo(tmp_path)))
    srv = server_factory(args=["--exec-allow", WIDE], root=root, env=env)
    got = ok(srv, {"cmds": ["printf '%s' \"$1\""], "args": ["x y"], "username": "someone"})
    assert (got["stdout"], got["returncode"]) == ("x y", 0)
    assert (tmp_path / "asked").read_text() == "someone\n"
    # The time limit asks with SIGTERM first; what ignores it is killed 1 s later.
    # (The limit leaves the stand-in time to set its trap however loaded the machine.)
    got = ok(srv, {"cmds": [f"sh -c 'trap \"\" TERM; sleep {S}3'"], "timeout": 2,
                   "username": "someone"})
    assert got["timedout"] is True
    assert (tmp_path / "signals").read_text() == "TERM\n"
    eventually(lambda: not running(f"sleep {S}3"), what=f"sleep {S}3 to be gone")


root_only = pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists("/usr/bin/sudo"),
                               reason="runs a chain as the user nobody through sudo: needs root")


@root_only
def test_as_root_a_chain_runs_as_the_user_named(wide):
    got = ok(wide, {"cmds": ["id -un"], "username": "nobody"})
    assert (got["stdout"], got["returncode"]) == ("nobody\n", 0)


@root_only
def test_as_root_a_timed_out_chain_of_another_user_leaves_nothing(wide):
    got = ok(wide, {"cmds": [f"sh -c 'sleep {S}4 & sleep {S}5'"], "timeout": 1,
                    "username": "nobody"})
    assert got == {"stdout": "", "stderr": "", "returncode": None, "timedout": True}
    eventually(lambda: not running(f"sleep {S}[45]"), what="the chain's sleeps to be gone")


def test_a_request_whose_client_left_before_it_was_read_runs_nothing(wide):
    body = {"cmds": ["sh -c 'touch ran'"]}
    Abandoned(wide.port, "/api/exec", body, held=[wide.proc.pid]).hang_up("RST")
    answer = Abandoned(wide.port, "/api/exec", body, held=[wide.proc.pid]).hang_up("FIN")
    assert answer.startswith(b"HTTP/1.1 500 ") and answer.endswith(b"the client went away\"}")
    assert not (wide.root / "ran").exists()
    assert ok(wide, body)["returncode"] == 0 and (wide.root / "ran").exists()


def test_an_abandoned_request_ends_its_chain(wide):
    # HTTP/1.1: the client closes its connection.
    with socket.create_connection(("127.0.0.1", wide.port), timeout=60) as s:
        body = json.dumps({"cmds": [f"sleep {S}6"], "timeout": 600}).encode()
        s.sendall(b"POST /api/exec HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s"
                  % (len(body), body))
        eventually(lambda: running(f"sleep {S}6"), what="the chain to start")
    eventually(lambda: not running(f"sleep {S}6"), what=f"sleep {S}6 to be gone")
    # HTTP/2: the client gives up on its stream.
    p = subprocess.Popen(["curl", "-s", "--http2-prior-knowledge", "-X", "POST", "-d",
                          json.dumps({"cmds": [f"sleep {S}7"], "timeout": 600}),
                          wide.url + "/api/exec"])
    try:
        eventually(lambda: running(f"sleep {S}7"), what="the chain to start")
    finally:
        p.kill()
        p.wait()
    eventually(lambda: not running(f"sleep {S}7"), what=f"sleep {S}7 to be gone")


class Gates:
    """Chains that note their start in started.N and run until the test creates release.N."""

    def __init__(self, srv):
        self.srv = srv
        self.answers = {}
        self.threads = []

    def body(self, n):
        return {"cmds": [f"sh -c 'touch started.{n}; while [ ! -e release.{n} ]; "
                         f"do sleep 0.02; done'"]}

    def started(self, n):
        return (self.srv.root / f"started.{n}").exists()

    def release(self, n):
        (self.srv.root / f"release.{n}").touch()

    def send(self, n):
        def run():
            self.answers[n] = post(self.srv, self.body(n), timeout=300)
        t = threading.Thread(target=run)
        t.start()
        self.threads.append(t)

    def send_queued(self, n, shut=False):
        """Sends over a raw connection and returns once the server has read the body (an
        `Expect: 100-continue` handshake): the request is then on its way to the queue. With
        `shut`, the client then shuts its sending side and reads what the server makes of it."""
        s = socket.create_connection(("127.0.0.1", self.srv.port), timeout=120)
        body = json.dumps(self.body(n)).encode()
        s.sendall(b"POST /api/exec HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body))
        assert s.recv(4096).startswith(b"HTTP/1.1 100 Continue")
        s.sendall(body)
        if shut:
            s.shutdown(socket.SHUT_WR)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
            s.close()
            return answer
        return s

    def release_all(self):
        for n in range(10):
            self.release(n)

    def finish(self, numbers):
        for n in numbers:
            self.release(n)
        for t in self.threads:
            t.join(timeout=300)
        return self.answers


@pytest.fixture
def gates(wide):
    g = Gates(wide)
    yield g
    g.release_all()  # a failed test leaves no chain waiting


def test_eight_chains_run_at_once_and_the_rest_wait_for_one_to_end(gates):
    # Which waiter goes first is the queue's arrival order (a unit test shows it): two clients
    # racing to the queue from outside cannot be ordered.
    g = gates
    for n in range(8):
        g.send(n)
    eventually(lambda: all(g.started(n) for n in range(8)), 60, "eight chains to start")
    ninth = g.send_queued(8)
    tenth = g.send_queued(9)
    assert not g.started(8) and not g.started(9)
    g.release(0)
    first = eventually(lambda: [n for n in (8, 9) if g.started(n)],
                       what="a waiter to start once one has ended")
    assert len(first) == 1
    g.release(1)
    eventually(lambda: g.started(8) and g.started(9), what="the other waiter to start")
    answers = g.finish(range(2, 10))
    assert all(answers[n].json()["returncode"] == 0 for n in range(8))
    for s in (ninth, tenth):
        s.settimeout(120)
        assert s.recv(4096).startswith(b"HTTP/1.1 200 OK")
        s.close()


def test_a_waiter_whose_client_hangs_up_takes_no_permit(gates):
    g = gates
    for n in range(8):
        g.send(n)
    eventually(lambda: all(g.started(n) for n in range(8)), 60, "eight chains to start")
    # The ninth leaves the queue: the server sees its client go and answers into the void.
    answer = g.send_queued(8, shut=True)
    assert answer.startswith(b"HTTP/1.1 500 ")
    tenth = g.send_queued(9)
    g.release(0)
    eventually(lambda: g.started(9), what="the tenth to take the freed permit")
    g.finish(range(1, 10))
    tenth.settimeout(120)
    assert tenth.recv(4096).startswith(b"HTTP/1.1 200 OK")
    tenth.close()
    assert not g.started(8)


def test_a_request_pipelined_behind_a_running_chain_is_no_hangup(gates):
    g = gates
    s = socket.create_connection(("127.0.0.1", g.srv.port), timeout=120)
    body = json.dumps(g.body(0)).encode()
    s.sendall(b"POST /api/exec HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s"
              % (len(body), body))
    eventually(lambda: g.started(0), what="the chain to start")
    s.sendall(b"GET /help/api/exec HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    g.release(0)
    answers = b""
    while answers.count(b"HTTP/1.1 ") < 2 or not answers.endswith(b"run.\n"):
        chunk = s.recv(65536)
        assert chunk, answers
        answers += chunk
    s.close()
    first, second = answers.split(b"HTTP/1.1 ")[1:]
    assert first.startswith(b"200 OK") and b'"returncode":0' in first
    assert second.startswith(b"200 OK") and second.endswith(b"the command does not run.\n")


def notebook():
    return {"cells": [{"cell_type": "code", "execution_count": None, "id": "c1", "metadata": {},
                       "outputs": [], "source": ["print('printed-before-cat')"]}],
            "metadata": {}, "nbformat": 4, "nbformat_minor": 5}


def bound_client(srv, path):
    """A client of a new kernel bound to `path`."""
    r = requests.post(srv.url + "/api/kernels", json={"path": path}, timeout=120)
    assert r.status_code == 201, r.text
    return connect(srv, r.json()["id"])


def run_c1(client):
    """Runs cell c1 and returns once the kernel is idle again: its output is held in memory, and
    reaches the disk only when saved."""
    try:
        run_cell(client, "print('printed-before-cat')", "c1")
    finally:
        client.close()


def test_held_notebooks_under_the_folder_reach_disk_before_the_chain_runs(wide):
    (wide.root / "n.ipynb").write_text(json.dumps(notebook()))
    run_c1(bound_client(wide, "n.ipynb"))
    got = ok(wide, {"cmds": ["cat n.ipynb"]})
    assert "printed-before-cat" in got["stdout"]


# The chain's folder named directly, and through a link: the held notebooks saved are those
# where the chain really runs.
@pytest.mark.parametrize("cwd", ["sub", "via"])
def test_a_failed_save_answers_500_and_runs_nothing(wide, cwd):
    (wide.root / "sub").mkdir()
    (wide.root / "via").symlink_to("sub")
    (wide.root / "sub" / "n.ipynb").write_text(json.dumps(notebook()))
    client = bound_client(wide, "sub/n.ipynb")
    # The path is a folder before the output comes, so no save of it can succeed afterwards.
    (wide.root / "sub" / "n.ipynb").unlink()
    (wide.root / "sub" / "n.ipynb").mkdir()
    run_c1(client)
    r = post(wide, {"cmds": ["sh -c 'touch ran'"], "cwd": cwd})
    assert r.status_code == 500, r.text
    assert r.json()["message"].startswith("save sub/n.ipynb: ")
    assert not (wide.root / "sub" / "ran").exists()
