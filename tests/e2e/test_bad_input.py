"""Client mistakes across the routes: each is a 4xx whose message says what the system found
wrong, and the gateway serves on. 500 stays for the gateway's own failures."""
import json
import os
import re

import pytest
import requests

from conftest import Server
from test_kernels import STUB_ARGV, gateway_fixture
from test_mcp import Session

gw = gateway_fixture("bad-input")

LIMIT = 60

# (method, path, query, body, status, a piece of the message). Paths under the served root,
# which the fixture below fills: a folder "d" (with a file "d/f"), a file "plain".
CASES = [
    # A directory where the file would go; a file where a folder would go fails the path rules.
    ("PUT", "/api/contents/d", None, {"content": "x"}, 409, "Is a directory"),
    ("PUT", "/api/contents/plain/x.txt", None, {"content": "x"}, 400, "Not a directory"),
    ("POST", "/api/contents/d", None, {"copy_from": "plain"}, 409, "Is a directory"),
    ("POST", "/api/contents/d", {"overwrite": "false"}, {"copy_from": "plain"}, 409,
     "destination exists"),
    # Out of the root, an empty command, a NUL the system refuses to pass on.
    ("POST", "/api/terminals", None, {"path": "../elsewhere"}, 403,
     "path escapes the served root"),
    ("POST", "/api/terminals", None, {"cwd": "d/../../x"}, 403, "path escapes the served root"),
    ("POST", "/api/terminals", None, {"argv": []}, 400, "argv must not be empty"),
    ("POST", "/api/terminals", None, {"argv": ["sh", "a\0b"]}, 400, "nul byte"),
    ("POST", "/api/terminals", None, {"cwd": "a\0b"}, 400, "Invalid argument"),
    ("POST", "/api/kernels", None, {"argv": []}, 400, "kernel command is empty"),
    ("POST", "/api/kernels", None, {"cwd": "../elsewhere"}, 403, "path escapes the served root"),
    ("POST", "/api/kernels", None, {"argv": ["python", "a\0b"]}, 400, "nul byte"),
    ("GET", "/api/cells/nb.ipynb", {"ref": "a\0b"}, None, 400, "git failed: nul byte"),
    ("POST", "/api/exec", None, {"cmds": ["git --version"], "args": ["a\0b"]}, 400,
     "spawn failed: nul byte"),
    ("GET", "/api/search", {"up": "\0"}, None, 400, "Invalid argument"),
]


@pytest.fixture(scope="module")
def tree(gw):
    (gw.root / "d").mkdir()
    (gw.root / "d/f").write_text("in d")
    (gw.root / "plain").write_text("plain")
    (gw.root / "nb.ipynb").write_text(json.dumps({"cells": [], "metadata": {}, "nbformat": 4,
                                                  "nbformat_minor": 5}))
    return gw


@pytest.mark.parametrize("method,path,query,body,status,says", CASES,
                         ids=[f"{c[0]} {c[1]} {c[3] or c[2]}" for c in CASES])
def test_client_mistakes_are_4xx_with_their_cause(tree, method, path, query, body, status, says):
    r = requests.request(method, tree.url + path, params=query,
                         data=None if body is None else json.dumps(body), timeout=LIMIT)
    assert r.status_code == status, r.text
    assert says in r.json()["message"], r.text
    # Nothing was changed, and the gateway still serves.
    assert (tree.root / "d/f").read_text() == "in d"
    assert (tree.root / "plain").read_text() == "plain"
    assert not (tree.root / "elsewhere").exists()
    assert requests.get(tree.url + "/api/contents/d", timeout=LIMIT).status_code == 200
    # No terminal or kernel was left behind by a refused creation.
    assert requests.get(tree.url + "/api/terminals", timeout=LIMIT).json() == []
    assert requests.get(tree.url + "/api/kernels", timeout=LIMIT).json() == []


# Starting a process from what the request names: a kernel, a terminal, a command chain. What the
# system refuses of it is the client's mistake, answered with the system's own text and not
# logged. (route, body, status, a piece of the message); "{root}" is the served root, which
# `programs` fills with a folder, a file without the run bit, a file that is no program, a
# dangling link and a link to itself.
BIG = "x" * (1 << 20)
MISSING = "No such file or directory (os error 2)"
DENIED = "Permission denied (os error 13)"
PROGRAMS = [
    ({"argv": ["/no/such/program"]}, 404, f'program "/no/such/program": {MISSING}'),
    ({"argv": ["no-such-program-anywhere"]}, 404, f'program "no-such-program-anywhere": {MISSING}'),
    ({"argv": ["{root}/d"]}, 403, DENIED),
    ({"argv": ["{root}/plain"]}, 403, DENIED),
    ({"argv": ["{root}/junk"]}, 400, "Exec format error (os error 8)"),
    ({"argv": [""]}, 400, "argv[0] must not be empty"),
    ({"argv": ["/bin/true"], "cwd": "missing"}, 404, f'working directory "missing": {MISSING}'),
    ({"argv": ["/bin/true"], "cwd": "plain"}, 400, "Not a directory (os error 20)"),
    ({"argv": ["/bin/true"], "cwd": "dangling"}, 404, MISSING),
    ({"argv": ["/bin/true"], "cwd": "loop"}, 400, "Too many levels of symbolic links (os error 40)"),
    ({"argv": ["/bin/true"], "username": "no-such-user-of-tolvar"}, 400,
     'no such user "no-such-user-of-tolvar"'),
    ({"argv": ["/bin/true"], "username": ""}, 400, "username must not be empty"),
    ({"argv": ["/bin/true", BIG]}, 413, "Argument list too long (os error 7)"),
    ({"argv": ["/bin/true"], "env": {"BIG": BIG}}, 413, "Argument list too long (os error 7)"),
    # The name is shown by its start only.
    ({"argv": ["/" + BIG]}, 400, "File name too long (os error 36)"),
]
STARTS = [(route, body, status, says) for route in ("/api/kernels", "/api/terminals")
          for body, status, says in PROGRAMS] + [
    ("/api/terminals", {"argv": ["/bin/true"], "path": "missing"}, 404,
     f'working directory "missing": {MISSING}'),
    ("/api/kernels", {"path": "missing/nb.ipynb", "argv": ["/bin/true"]}, 404,
     f'working directory "missing": {MISSING}'),
    ("/api/terminals", {"name": ""}, 400, 'terminal name "" cannot be addressed'),
    ("/api/terminals", {"name": "a/b"}, 400, 'terminal name "a/b" cannot be addressed'),
    ("/api/terminals", {"name": ".."}, 400, 'terminal name ".." cannot be addressed'),
    ("/api/exec", {"cmds": ["git --version"], "args": [BIG]}, 413,
     "spawn failed: arguments and environment too large: Argument list too long (os error 7)"),
    ("/api/exec", {"cmds": ["git --version"], "username": ""}, 400, "username must not be empty"),
    ("/api/exec", {"cmds": ["git --version"], "username": "no-such-user-of-tolvar"}, 400,
     'no such user "no-such-user-of-tolvar"'),
]


def shown(value):
    """The test id of a body: a megabyte shown by its start."""
    if isinstance(value, str):
        return value if len(value) < 60 else value[:8] + "...(1 MiB)"
    if isinstance(value, list):
        return [shown(v) for v in value]
    if isinstance(value, dict):
        return {k: shown(v) for k, v in value.items()}
    return value


@pytest.fixture(scope="module")
def programs(tree):
    (tree.root / "junk").write_bytes(b"\x7fELF but not really")
    (tree.root / "junk").chmod(0o755)
    (tree.root / "dangling").symlink_to("nowhere")
    (tree.root / "loop").symlink_to("loop")
    return tree


def with_root(value, root):
    if isinstance(value, str):
        return value.replace("{root}", str(root))
    if isinstance(value, list):
        return [with_root(v, root) for v in value]
    if isinstance(value, dict):
        return {k: with_root(v, root) for k, v in value.items()}
    return value


@pytest.mark.parametrize("route,body,status,says", STARTS,
                         ids=[f"{c[0]} {json.dumps(shown(c[1]))}" for c in STARTS])
def test_a_start_refused_by_what_the_request_names_is_4xx(programs, route, body, status, says):
    logged = programs.stderr()
    r = requests.post(programs.url + route, data=json.dumps(with_root(body, programs.root)),
                      timeout=LIMIT)
    assert r.status_code == status, r.text[:1000]
    assert says in r.json()["message"], r.text[:1000]
    # A megabyte named in the request is not echoed back whole.
    assert len(r.content) < 1000
    # A client's mistake is not the gateway's failure: nothing logged, nothing left, still serving.
    assert programs.stderr() == logged
    assert requests.get(programs.url + "/api/terminals", timeout=LIMIT).json() == []
    assert requests.get(programs.url + "/api/kernels", timeout=LIMIT).json() == []
    # Nothing but the gateway's own lock, which tells later gateways whether it runs.
    assert [p.name for p in programs.tmp.iterdir() if not p.name.startswith("tolvar-gateway-")] == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root enters and searches any folder")
@pytest.mark.parametrize("route,body", [
    ("/api/kernels", {"argv": ["/bin/true"], "cwd": "locked"}),
    ("/api/terminals", {"argv": ["/bin/true"], "cwd": "locked"}),
    ("/api/kernels", {"argv": ["{root}/locked/program"]}),
    ("/api/terminals", {"argv": ["{root}/locked/program"]}),
])
def test_a_folder_that_cannot_be_entered_is_403(programs, route, body):
    locked = programs.root / "locked"
    locked.mkdir(exist_ok=True)
    (locked / "program").write_text("#!/bin/sh\n")
    (locked / "program").chmod(0o755)
    locked.chmod(0)
    try:
        r = requests.post(programs.url + route, json=with_root(body, programs.root),
                          timeout=LIMIT)
    finally:
        locked.chmod(0o755)
    assert (r.status_code, DENIED in r.json()["message"]) == (403, True), r.text


def test_the_agent_endpoint_names_the_folder_its_kernel_cannot_start_in(programs):
    for language in ("py", "lua"):
        s = Session(programs, tolvar={"cwd": "missing"})
        assert s.error(language, code="1") == f'working directory "missing": {MISSING}'
        s.delete()
    assert requests.get(programs.url + "/api/kernels", timeout=LIMIT).json() == []


def test_a_restart_in_a_folder_removed_meanwhile_is_404(programs):
    (programs.root / "gone").mkdir()
    r = requests.post(programs.url + "/api/kernels", json={"argv": STUB_ARGV, "cwd": "gone"},
                      timeout=LIMIT)
    assert r.status_code == 201, r.text
    kid = r.json()["id"]
    (programs.root / "gone").rmdir()
    r = requests.post(f"{programs.url}/api/kernels/{kid}/restart", timeout=LIMIT)
    assert r.status_code == 404, r.text
    assert r.json()["message"] == (
        f'restart failed, kernel is dead: respawn failed: working directory "gone": {MISSING}')
    assert requests.get(f"{programs.url}/api/kernels/{kid}",
                        timeout=LIMIT).json()["execution_state"] == "dead"
    assert requests.delete(f"{programs.url}/api/kernels/{kid}", timeout=LIMIT).status_code == 204


def test_the_gateways_own_start_failures_are_500_and_logged(tmp_path):
    """The programs and folders the gateway chooses itself: the chain's shell, the default
    shell of a terminal, and the folder of the kernels' connection files."""
    (tmp_path / "root").mkdir()
    env = dict(os.environ, PATH=str(tmp_path / "nothing"), SHELL="/no/such/shell",
               TMPDIR=str(tmp_path / "no-temp"))
    srv = Server(tmp_path / "root", args=["--exec-allow", "git"], env=env,
                 log=tmp_path / "stderr.log")
    try:
        answers = {route: requests.post(srv.url + route, json=body, timeout=LIMIT)
                   for route, body in [("/api/exec", {"cmds": ["git status"]}),
                                       ("/api/terminals", {}), ("/api/kernels", {})]}
        assert {route: (r.status_code, r.json()["message"]) for route, r in answers.items()} == {
            "/api/exec": (500, f'spawn failed: program "bash": {MISSING}'),
            "/api/terminals": (500, f'terminal failed to start: program "/no/such/shell": {MISSING}'),
            "/api/kernels": (500, f"kernel failed to start: {MISSING}"),
        }
        assert requests.get(srv.url + "/api/kernels", timeout=LIMIT).json() == []
    finally:
        _, _, _ = srv.stop()
    log = (tmp_path / "stderr.log").read_text()
    assert f'command chain: spawn failed: program "bash": {MISSING}\n' in log
    assert f'terminal failed to start: program "/no/such/shell": {MISSING}\n' in log
    assert re.search(f"kernel [0-9a-f]{{32}} failed to start: {re.escape(MISSING)}\n", log), log
