"""The contents routes on plain files and directories: listing, reading, writing, copying, moving
and deleting under the served root, with their refusals.

One gateway serves the module; each test works in a folder of its own."""
import contextlib
import os
import pathlib
import shutil
import tempfile
import uuid

import pytest
import requests

from conftest import Server
from test_kernels import gateway_fixture

gw = gateway_fixture("contents")


def api(gw, method, path, body=None, **params):
    return requests.request(method, f"{gw.url}/api/contents{path}", json=body,
                            params=params or None, timeout=60)


@pytest.fixture
def folder(gw):
    """A fresh folder under the served root: its name and its path."""
    name = "t" + uuid.uuid4().hex[:8]
    path = gw.root / name
    path.mkdir()
    return name, path


def message(r):
    return r.json()["message"]


def test_the_root_lists_its_entries_by_name_as_bytes(tmp_path):
    root = tmp_path / "served"
    root.mkdir()
    for name in ["b", "a.txt", "B"]:
        (root / name).write_text("x")
    (root / "a").mkdir()
    os.symlink("nowhere", root / "dangling")
    srv = Server(root)
    try:
        r = requests.get(f"{srv.url}/api/contents", timeout=60)
        assert r.status_code == 200, r.text
        model = r.json()
        assert model["path"] == "" and model["type"] == "directory" and model["size"] is None
        assert model["name"] == "served" and "format" not in model
        assert [e["name"] for e in model["content"]] == ["B", "a", "a.txt", "b"]
        assert all("content" not in e and "format" not in e for e in model["content"])
        assert [e["path"] for e in model["content"]] == ["B", "a", "a.txt", "b"]
        assert model["content"][1]["type"] == "directory" and model["content"][1]["size"] is None
        # The root and a field list: the same listing.
        again = requests.get(f"{srv.url}/api/contents", params={"fields": "content"}, timeout=60)
        assert again.json()["content"] == model["content"]
    finally:
        srv.stop()


def test_reading_files(gw, folder):
    name, path = folder
    (path / "bin").write_bytes(b"\xff\xfe")
    (path / "empty").write_bytes(b"")
    (path / "t.txt").write_text("h\u00e9")
    (path / "sub").mkdir()
    cases = [
        ("bin", "content", ("//4=", "base64")),
        ("empty", "content", ("", "text")),
        ("t.txt", "name,content", ("h\u00e9", "text")),
        ("t.txt", None, None),
        ("t.txt", "Content", None),
        ("t.txt", " content", None),
        ("t.txt", "", None),
    ]
    for rel, fields, want in cases:
        r = api(gw, "GET", f"/{name}/{rel}", **({"fields": fields} if fields is not None else {}))
        assert r.status_code == 200, (rel, fields, r.text)
        m = r.json()
        got = (m["content"], m["format"]) if "content" in m else None
        assert got == want, (rel, fields)
        assert "format" in m if want else "format" not in m
    t = api(gw, "GET", f"/{name}/t.txt").json()
    assert t["type"] == "file" and t["size"] == 3 and t["path"] == f"{name}/t.txt"
    assert t["writable"] is True and t["mtime"] > 0
    assert api(gw, "GET", f"/{name}/sub", fields="content").json()["content"] == []
    for rel, status, text in [
        (f"{name}/missing", 404, "no such file"),
        (f"{name}/sub/", 400, "use a canonical root-relative path"),
        (f"{name}/%2E%2E/x", 400, "path escapes the served root"),
    ]:
        r = requests.get(f"{gw.url}/api/contents/{rel}", timeout=60)
        assert (r.status_code, message(r)) == (status, text), rel


def test_a_link_out_of_the_root_tells_nothing_of_what_is_there(gw, folder):
    """Whatever the system says of a link's target outside (not there, no folder), reading it,
    writing beneath it and fetching it under /files/ answer alike."""
    name, path = folder
    with tempfile.TemporaryDirectory() as outside:
        (pathlib.Path(outside) / "file").write_text("secret")
        targets = {"passwd_below": "/etc/passwd/x", "nowhere": "/nonexistent_zz/x",
                   "dir": outside, "file": f"{outside}/file", "below_file": f"{outside}/file/x"}
        for link, target in targets.items():
            os.symlink(target, path / link)
        escapes = (400, "path escapes the served root")
        for link in targets:
            for method, rel, body in [("GET", link, None), ("GET", f"{link}/x", None),
                                      ("PUT", f"{link}/new.txt", {"content": "x"}),
                                      ("PUT", f"{link}/d", {"type": "directory"})]:
                r = api(gw, method, f"/{name}/{rel}", body)
                assert (r.status_code, message(r)) == escapes, (method, rel, targets[link])
            for rel in [link, f"{link}/x"]:
                r = requests.get(f"{gw.url}/files/{name}/{rel}", timeout=60)
                assert (r.status_code, r.content) == (404, b""), rel
        assert os.listdir(outside) == ["file"]


def test_writing_files(gw, folder):
    name, path = folder
    target = f"/{name}/d/e/f.txt"
    r = api(gw, "PUT", target, {"content": "hi"})
    assert r.status_code == 201, r.text
    assert r.json()["size"] == 2 and r.json()["path"] == target[1:] and "content" not in r.json()
    assert (path / "d/e/f.txt").read_text() == "hi"
    assert api(gw, "PUT", target, {"content": "hey"}).status_code == 200
    r = api(gw, "PUT", target, {"content": "no"}, overwrite="false")
    assert (r.status_code, message(r)) == (409, "destination exists")
    assert (path / "d/e/f.txt").read_text() == "hey"
    r = api(gw, "PUT", target, {"content": "new"}, overwrite="false", unique="true")
    assert r.status_code == 201 and r.json()["path"] == f"{name}/d/e/f_1.txt"
    r = api(gw, "PUT", target, {"content": "new"}, unique="true")
    assert r.status_code == 201 and r.json()["path"] == f"{name}/d/e/f_2.txt"
    r = api(gw, "PUT", f"/{name}/b.bin", {"content": "//4=", "format": "base64"})
    assert r.status_code == 201 and (path / "b.bin").read_bytes() == b"\xff\xfe"
    for bad in ["//4", "//4=\n", "//5="]:
        r = api(gw, "PUT", f"/{name}/c.bin", {"content": bad, "format": "base64"})
        assert (r.status_code, message(r)) == (400, "invalid base64 content"), bad
    assert not (path / "c.bin").exists()
    r = api(gw, "PUT", f"/{name}/c.bin", {"format": "hex"})
    assert r.status_code == 400 and message(r).startswith("invalid body: ")
    r = api(gw, "PUT", f"/{name}/q.txt", {}, overwrite="yes")
    assert r.status_code == 400 and message(r).startswith("invalid query: ")
    assert api(gw, "PUT", f"/{name}/empty", None).json()["size"] == 0


def test_unique_names(gw, folder):
    name, path = folder
    for existing in ["notes.txt", "archive.tar.gz", ".bashrc", "Makefile"]:
        (path / existing).write_text("x")
    os.symlink("nowhere", path / "notes_1.txt")
    for rel, want in [("notes.txt", "notes_2.txt"), ("archive.tar.gz", "archive.tar_1.gz"),
                      (".bashrc", ".bashrc_1"), ("Makefile", "Makefile_1"),
                      ("fresh.txt", "fresh.txt")]:
        r = api(gw, "PUT", f"/{name}/{rel}", {"content": "y"}, unique="true")
        assert r.status_code == 201 and r.json()["name"] == want, rel
    # The dangling link was passed over, not written through.
    assert os.readlink(path / "notes_1.txt") == "nowhere" and not (path / "nowhere").exists()


def test_a_dangling_link_takes_its_name(gw, folder):
    """Without overwriting, a link pointing nowhere (or out of the root) is in the way; a unique
    name passes over it; nothing is ever written through it."""
    name, path = folder
    os.symlink("target.txt", path / "dl")
    os.symlink("/nonexistent/out", path / "out")
    (path / "src.txt").write_text("copied")
    for link in ["dl", "out"]:
        for method, body in [("PUT", {"content": "x"}), ("PUT", {"type": "directory"}),
                             ("POST", {"copy_from": f"{name}/src.txt"})]:
            r = api(gw, method, f"/{name}/{link}", body, overwrite="false")
            assert (r.status_code, message(r)) == (409, "destination exists"), (link, method, body)
        r = api(gw, "PUT", f"/{name}/{link}", {"content": "u"}, unique="true", overwrite="false")
        assert (r.status_code, r.json()["name"]) == (201, f"{link}_1"), r.text
    assert (path / "dl_1").read_text() == "u"
    assert not (path / "target.txt").exists() and os.readlink(path / "dl") == "target.txt"
    assert os.readlink(path / "out") == "/nonexistent/out"


def test_directories(gw, folder):
    name, path = folder
    d = {"type": "directory"}
    r = api(gw, "PUT", f"/{name}/x/y", d)
    assert (r.status_code, message(r)) == (404, "no such directory")
    r = api(gw, "PUT", f"/{name}/x/y", d, parents="true")
    assert r.status_code == 201 and r.json()["type"] == "directory" and (path / "x/y").is_dir()
    assert api(gw, "PUT", f"/{name}/x/y", d).status_code == 200
    assert api(gw, "PUT", f"/{name}/x/y", d, parents="true").status_code == 200
    r = api(gw, "PUT", f"/{name}/x/y", d, overwrite="false")
    assert (r.status_code, message(r)) == (409, "destination exists")
    (path / "f").write_text("keep")
    for q in [{}, {"parents": "true"}, {"overwrite": "false"}]:
        r = api(gw, "PUT", f"/{name}/f", d, **q)
        assert (r.status_code, message(r)) == (409, "destination exists"), q
    assert (path / "f").read_text() == "keep"
    r = api(gw, "PUT", f"/{name}/plain", {"type": "file", "content": "z"})
    assert r.status_code == 201 and (path / "plain").read_text() == "z"


def test_copying(gw, folder):
    name, path = folder
    (path / "src.txt").write_text("body")
    (path / "dir").mkdir()
    r = api(gw, "POST", f"/{name}/out/copy.txt", {"copy_from": f"{name}/src.txt"})
    assert r.status_code == 201 and (path / "out/copy.txt").read_text() == "body"
    r = api(gw, "POST", f"/{name}/src.txt", {"copy_from": f"{name}/src.txt"})
    assert r.status_code == 200 and (path / "src.txt").read_text() == "body"
    r = api(gw, "POST", f"/{name}/src.txt", {"copy_from": f"{name}/src.txt"}, unique="true")
    assert r.status_code == 201 and r.json()["name"] == "src_1.txt"
    r = api(gw, "POST", f"/{name}/x.txt", None)
    assert r.status_code == 400 and "copy_from" in message(r)
    for source, status, text in [(f"{name}/dir", 404, "no such file"),
                                 (f"{name}/missing", 404, "no such file"),
                                 ("../x", 400, "path escapes the served root")]:
        r = api(gw, "POST", f"/{name}/x.txt", {"copy_from": source})
        assert (r.status_code, message(r)) == (status, text), source
    r = api(gw, "POST", f"/{name}/src.txt", {"copy_from": f"{name}/out/copy.txt"},
            overwrite="false")
    assert (r.status_code, message(r)) == (409, "destination exists")


def test_moving(gw, folder):
    name, path = folder
    (path / "d/e").mkdir(parents=True)
    (path / "d/e/in.txt").write_text("i")
    (path / "a.txt").write_text("a")
    (path / "other.txt").write_text("o")
    os.symlink("nowhere", path / "dangling")

    def move(src, dst):
        return api(gw, "PATCH", f"/{name}/{src}", {"path": f"{name}/{dst}"})

    r = move("d", "d/e/x")
    assert (r.status_code, message(r)) == (400, "cannot move a directory into itself")
    r = move("d", "de")
    assert r.status_code == 200 and r.json()["path"] == f"{name}/de"
    assert (path / "de/e/in.txt").read_text() == "i" and not (path / "d").exists()
    r = move("a.txt", "b/c.txt")
    assert r.status_code == 200 and r.json()["path"] == f"{name}/b/c.txt"
    assert (path / "b/c.txt").read_text() == "a"
    for src, dst in [("b/c.txt", "other.txt"), ("other.txt", "other.txt"),
                     ("other.txt", "dangling")]:
        r = move(src, dst)
        assert (r.status_code, message(r)) == (409, "destination exists"), (src, dst)
    assert (path / "other.txt").read_text() == "o" and os.readlink(path / "dangling") == "nowhere"
    r = move("missing", "m2")
    assert (r.status_code, message(r)) == (404, "no such file")
    r = api(gw, "PATCH", f"/{name}/other.txt", None)
    assert r.status_code == 400 and "path" in message(r)
    r = move("other.txt", "../../out")
    assert (r.status_code, message(r)) == (400, "path escapes the served root")


def test_deleting(gw, folder):
    name, path = folder
    (path / "empty").mkdir()
    (path / "full").mkdir()
    (path / "full/f").write_text("x")
    (path / "file").write_text("x")
    assert api(gw, "DELETE", f"/{name}/empty").status_code == 204
    assert api(gw, "DELETE", f"/{name}/file").status_code == 204
    assert not (path / "empty").exists() and not (path / "file").exists()
    r = api(gw, "DELETE", f"/{name}/full")
    assert (r.status_code, message(r)) == (400, "directory not empty")
    r = api(gw, "DELETE", f"/{name}/missing")
    assert (r.status_code, message(r)) == (404, "No such file or directory (os error 2)")


@contextlib.contextmanager
def unprivileged(make_tree, locked, mode):
    """A gateway that the mode bits bind, over a tree `make_tree(root)` builds in a fresh folder,
    with `locked` (a path under the root) set to `mode` once built. Root passes every mode bit,
    so as root the tree is handed to nobody and the gateway runs as nobody."""
    base = tempfile.mkdtemp(prefix="tolvar-unprivileged-")
    root = os.path.join(base, "root")
    try:
        os.chmod(base, 0o755)
        os.makedirs(root)
        make_tree(root)
        user = {}
        if os.geteuid() == 0:
            for folder, dirs, files in os.walk(root):
                for p in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                    os.chown(p, 65534, 65534)
            user = {"user": 65534, "group": 65534}
        os.chmod(os.path.join(root, locked), mode)
        srv = Server(root, **user)
        try:
            yield srv
        finally:
            srv.stop()
    finally:
        os.chmod(os.path.join(root, locked), 0o755)
        shutil.rmtree(base)


def test_deleting_in_a_read_only_folder_says_why():
    def tree(root):
        os.makedirs(os.path.join(root, "ro/sub"))
        open(os.path.join(root, "ro/f"), "w").close()

    with unprivileged(tree, "ro", 0o555) as srv:
        for rel in ["ro/f", "ro/sub"]:
            r = requests.delete(f"{srv.url}/api/contents/{rel}", timeout=60)
            assert (r.status_code, message(r)) == (404, "Permission denied (os error 13)"), rel


def test_a_folder_the_gateway_cannot_open_is_no_such_file():
    def tree(root):
        os.makedirs(os.path.join(root, "noread/inner"))
        open(os.path.join(root, "noread/f"), "w").close()

    with unprivileged(tree, "noread", 0o311) as srv:  # searchable, not readable
        r = requests.get(f"{srv.url}/api/contents/noread", timeout=60)
        assert (r.status_code, message(r)) == (404, "no such file")
        # What lies inside can still be reached by name, and the root lists the folder.
        r = requests.get(f"{srv.url}/api/contents/noread/inner", timeout=60)
        assert (r.status_code, r.json()["content"]) == (200, [])
        r = requests.get(f"{srv.url}/api/contents", timeout=60)
        assert [e["name"] for e in r.json()["content"]] == ["noread"]
