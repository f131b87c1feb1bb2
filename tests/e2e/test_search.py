"""GET /api/search against the running server: the name walk, the content and notebook
searches, the ancestor walk, the deadline and the refusals."""
import json
import os

import pytest
import requests

from test_contents import unprivileged


def nb(source):
    return json.dumps({"cells": [{"cell_type": "code", "id": "c1", "metadata": {}, "outputs": [],
                                  "source": [source]}],
                       "metadata": {}, "nbformat": 4, "nbformat_minor": 5})


TREE = {
    "a.py": "print('hello')\n",
    "sub/b.py": "hello\nhello again\nHello\n",
    "sub/c.txt": "nothing here\n",
    "sub/deep/d.py": "x = 1\n",
    ".hidden/h.py": "hello\n",
    ".gitignore": "*.log\n",
    "skip.log": "hello\n",
    "nb.ipynb": nb("needle = 1"),
    "sub/other.ipynb": nb("haystack"),
    "README": "top\n",
    "a/README": "middle\n",
}
ALL = ["README", "a.py", "a/README", "nb.ipynb", "sub/b.py", "sub/c.txt", "sub/deep/d.py",
       "sub/other.ipynb", "sub/x"]


@pytest.fixture
def srv(server_factory, tmp_path):
    root = tmp_path / "root"
    for rel, text in TREE.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    (root / "a/b").mkdir()
    (root / "x").mkdir()
    (root / "sub/x").write_bytes(b"\xff\xfe\x00a")
    return server_factory(root=root)


def search(srv, params):
    return requests.get(srv.url + "/api/search", params=params, timeout=90)


def paths(srv, params):
    r = search(srv, params)
    assert r.status_code == 200, r.text
    assert r.headers["content-type"] == "application/json"
    body = r.json()
    assert list(body) == ["paths", "complete"]
    assert body["complete"] is True
    return sorted(body["paths"])


@pytest.mark.parametrize("params,expected", [
    ({}, ALL),
    ({"path": "/"}, ALL),
    ({"path": "/sub/"}, ["sub/b.py", "sub/c.txt", "sub/deep/d.py", "sub/other.ipynb", "sub/x"]),
    ({"ext": ".py,,py"}, ["a.py", "sub/b.py", "sub/deep/d.py"]),
    ({"glob": "*.txt"}, ["sub/c.txt"]),
    ({"skip_dir": "deep", "path": "sub"}, ["sub/b.py", "sub/c.txt", "sub/other.ipynb", "sub/x"]),
    ({"depth": "1", "path": "sub", "dirs": "true"},
     ["sub/b.py", "sub/c.txt", "sub/deep", "sub/other.ipynb", "sub/x"]),
    ({"path_re": r"d\.py$"}, ["sub/deep/d.py"]),
    ({"notebooks": "true", "path": "sub/deep"}, ["sub/deep/d.py"]),
    ({"q": "", "up": "", "unknown": "1"}, ALL),
])
def test_name_walk(srv, params, expected):
    assert paths(srv, params) == expected


@pytest.mark.parametrize("params,expected", [
    ({"q": "hello"}, ["a.py", "sub/b.py"]),
    ({"q": "Hello"}, ["sub/b.py"]),
    ({"q": "HELLO", "case": "insensitive"}, ["a.py", "sub/b.py"]),
    ({"q": "hello", "path": "sub"}, ["sub/b.py"]),
    ({"q": "needle", "notebooks": "true", "ext": "py"}, ["nb.ipynb"]),
    ({"q": r"\w", "notebooks": "true", "path": "sub"}, ["sub/other.ipynb"]),
])
def test_content_and_notebook_search(srv, params, expected):
    assert paths(srv, params) == expected


def test_one_path_per_file_and_exact_body(srv):
    r = search(srv, {"q": "hello", "path": "sub"})
    assert r.text == '{"paths":["sub/b.py"],"complete":true}'


@pytest.mark.parametrize("params", [
    {"timeout_ms": "0"}, {"q": "hello", "timeout_ms": "0"},
    {"q": "needle", "notebooks": "true", "timeout_ms": "0"},
])
def test_zero_deadline(srv, params):
    r = search(srv, params)
    assert r.status_code == 200
    assert r.text == '{"paths":[],"complete":false}'


def test_deadline_above_the_cap_is_accepted(srv):
    assert paths(srv, {"timeout_ms": "999999"}) == ALL


@pytest.mark.parametrize("params,message", [
    ({"case": "upper"}, "invalid query: Failed to deserialize query string: case: unknown "
                        "variant `upper`, expected `sensitive` or `insensitive`"),
    ({"path": "../x"}, "path escapes the served root"),
    ({"path": "a.py"}, "path is not a directory"),
    ({"path": "nope", "q": "x"}, "path is not a directory"),
    ({"up": "a/b"}, "up must be a bare name"),
    ({"up": ".."}, "up must be a bare name"),
    ({"q": "a\nb"}, 'the literal "\\n" is not allowed in a regex'),
])
def test_refusals(srv, params, message):
    r = search(srv, params)
    assert r.status_code == 400, r.text
    assert r.headers["content-type"] == "application/json"
    assert r.json() == {"message": message}


@pytest.mark.parametrize("params", [{"q": "("}, {"glob": "a[b"}, {"q": "(", "notebooks": "true"}])
def test_malformed_pattern_or_glob(srv, params):
    r = search(srv, params)
    assert r.status_code == 400, r.text
    assert list(r.json()) == ["message"] and r.json()["message"]


def test_ancestor_walk(srv):
    r = search(srv, {"up": "README", "path": "a/b"})
    assert r.status_code == 200
    assert r.text == '{"paths":["a/README","README"],"complete":true}'
    # The directory need not exist; the search filters and the deadline play no part.
    r = search(srv, {"up": "README", "path": "/a/b/none/", "q": "x", "timeout_ms": "0"})
    assert r.json() == {"paths": ["a/README", "README"], "complete": True}


def test_ancestor_walk_bodies(srv):
    r = search(srv, {"up": "x", "path": "sub/deep", "fields": "content"})
    assert r.status_code == 200
    assert r.json() == {
        "paths": ["sub/x", "x"], "complete": True,
        "files": [{"path": "sub/x", "content": "//4AYQ==", "format": "base64"}, {"path": "x"}],
    }
    r = search(srv, {"up": "README", "path": "a", "fields": "content"})
    assert r.json()["files"] == [
        {"path": "a/README", "content": "middle\n", "format": "text"},
        {"path": "README", "content": "top\n", "format": "text"},
    ]


def test_links_out_of_the_root_lead_nowhere(server_factory, tmp_path):
    root, outside = tmp_path / "root", tmp_path / "outside"
    (outside / "deep").mkdir(parents=True)
    (outside / "deep" / "passwd").write_text("secret\n")
    root.mkdir()
    (root / "a.txt").write_text("hello\n")
    (root / "slash").symlink_to("/")
    (root / "out").symlink_to(outside)
    (root / "gone").symlink_to(tmp_path / "missing")
    srv = server_factory(root=root)
    escapes = {"message": "path escapes the served root"}
    for params in [{"path": "slash/etc"}, {"path": "slash/etc", "up": "passwd"},
                   {"path": "out/deep", "q": "secret"}, {"path": "gone/deep", "q": "secret"},
                   {"path": "out/deep", "up": "passwd", "fields": "content"},
                   {"path": "gone/deep", "up": "passwd", "fields": "content"}]:
        r = search(srv, params)
        assert (r.status_code, r.json()) == (400, escapes), params
    assert search(srv, {"up": "passwd", "fields": "content"}).json() == {
        "paths": [], "complete": True, "files": []}
    assert search(srv, {"q": "secret"}).json() == {"paths": [], "complete": True}
    assert paths(srv, {"dirs": "true"}) == ["a.txt", "gone", "out", "slash"]


def test_what_the_gateway_cannot_read_never_makes_a_complete_answer():
    def tree(root):
        for rel in ["open/a.txt", "locked/b.txt", "locked/inner/c.txt"]:
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write("needle\n")
        with open(os.path.join(root, "open/n.ipynb"), "w") as f:
            f.write(nb("needle"))

    with unprivileged(tree, "locked", 0o000) as srv:
        # A folder below is passed over, and the answer says it is not whole.
        for params, found in [({"q": "needle"}, ["open/a.txt", "open/n.ipynb"]),
                              ({"q": "needle", "notebooks": "true"}, ["open/n.ipynb"])]:
            r = search(srv, params)
            assert r.status_code == 200, r.text
            assert (sorted(r.json()["paths"]), r.json()["complete"]) == (found, False), params
        # The folder searched cannot be read: an error, whatever the mode.
        for params in [{"path": "locked", "q": "needle"},
                       {"path": "locked", "q": "needle", "notebooks": "true"},
                       {"path": "locked"}]:
            r = search(srv, params)
            assert r.status_code == 400, (params, r.text)
            assert r.json()["message"].endswith("Permission denied (os error 13)"), params
