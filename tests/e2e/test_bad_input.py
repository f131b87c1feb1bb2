"""Client mistakes across the routes: each is a 4xx whose message says what the system found
wrong, and the gateway serves on. 500 stays for the gateway's own failures."""
import json

import pytest
import requests

from test_kernels import gateway_fixture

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
