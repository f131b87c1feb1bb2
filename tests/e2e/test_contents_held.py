"""Notebooks held for a kernel under the contents routes and the kernel's own PATCH and realpath:
deletions refused while bound, writes and outside edits reaching the kernel's clients as
differences, moves that carry the binding along (also when a folder above the notebook moves).

The kernels are the pyzmq stub; each test works in a folder of its own."""
import json
import os
import time
import uuid

import pytest
import requests

from test_channels import Client
from test_kernels import STUB_ARGV, eventually, gateway_fixture

gw = gateway_fixture("contents_held")


def notebook(*cells):
    return {"cells": list(cells), "metadata": {}, "nbformat": 4, "nbformat_minor": 5}


def code(cell_id, source=""):
    return {"cell_type": "code", "execution_count": None, "id": cell_id, "metadata": {},
            "outputs": [], "source": source}


def stored_form(nb):
    return json.dumps(nb, sort_keys=True, indent=1, ensure_ascii=False) + "\n"


def contents(gw, method, rel, body=None, **params):
    return requests.request(method, f"{gw.url}/api/contents/{rel}", json=body,
                            params=params or None, timeout=60)


def next_cell_ops(client):
    """The next `cell_ops` message the client receives; other messages are passed over."""
    while True:
        m = client.recv()
        if m["header"]["msg_type"] == "cell_ops":
            assert m["channel"] == "cells"
            return m["content"]


@pytest.fixture
def folder(gw):
    name = "t" + uuid.uuid4().hex[:8]
    (gw.root / name).mkdir()
    return name


@pytest.fixture
def held(gw, folder):
    """A notebook of cells a, b at {folder}/h2.ipynb, a stub kernel bound to it and a client."""
    rel = f"{folder}/h2.ipynb"
    (gw.root / rel).write_text(json.dumps(notebook(code("a", "1"), code("b", "2"))))
    kid = gw.create({"argv": STUB_ARGV, "path": rel})["id"]
    client = Client(gw, kid)
    client.kid, client.rel = kid, rel
    try:
        yield client
    finally:
        client.close()
        r = requests.delete(f"{gw.url}/api/kernels/{kid}", timeout=60)
        assert r.status_code in (204, 404)


def test_a_held_notebook_cannot_be_deleted_until_its_kernel_is_gone(gw, held):
    r = contents(gw, "DELETE", held.rel)
    assert (r.status_code, r.json()["message"]) == (
        409, "path is bound to a kernel: shut the kernel down first")
    assert (gw.root / held.rel).exists()
    gw.delete(held.kid)
    assert contents(gw, "DELETE", held.rel).status_code == 204


def test_writes_through_the_watcher(gw, held):
    path = gw.root / held.rel
    before = path.read_text()
    r = contents(gw, "PUT", held.rel, {"content": "not json"})
    assert (r.status_code, r.json()["message"]) == (409, "cannot parse as a notebook")
    r = contents(gw, "PUT", held.rel, {"content": "{}"}, overwrite="false")
    assert (r.status_code, r.json()["message"]) == (409, "destination exists")
    assert path.read_text() == before

    new = notebook(code("a", "1"), code("c", "3"))
    r = contents(gw, "PUT", held.rel, {"content": json.dumps(new)})
    assert r.status_code == 200, r.text
    # Saved before the answer, in the stored form, and the answer describes that file.
    assert path.read_text() == stored_form(new)
    assert r.json()["size"] == len(stored_form(new).encode())
    ops = next_cell_ops(held)
    assert ops["path"] == held.rel
    assert [o["op"] for o in ops["ops"]] == ["delete", "add"]
    assert ops["ops"][0] == {"op": "delete", "id": "b"}
    added = ops["ops"][1]
    assert added["after"] == "a" and "before" not in added
    assert {k: v for k, v in added["cell"].items() if k != "tokens"} == code("c", "3")


def test_outside_edits_arrive_as_differences(gw, held):
    path = gw.root / held.rel
    cells = json.loads(path.read_text())["cells"]
    # A touch changes the time, not the notebook: nothing is announced.
    os.utime(path, (time.time() + 5, time.time() + 5))
    time.sleep(1.0)  # the loop's quiet period; what is checked is that nothing came
    path.write_text(json.dumps(notebook(cells[1], cells[0])))
    ops = next_cell_ops(held)
    assert ops["path"] == held.rel
    assert [o["op"] for o in ops["ops"]] == ["delete", "add"]
    assert ops["ops"][0] == {"op": "delete", "id": "a"}
    assert ops["ops"][1]["after"] == "b" and ops["ops"][1]["cell"]["id"] == "a"
    assert ops["ops"][1]["cell"]["source"] == "1"


def test_moves_carry_the_binding(gw, held, folder):
    new_rel = f"{folder}/d/h3.ipynb"
    r = contents(gw, "PATCH", held.rel, {"path": new_rel})
    assert r.status_code == 200 and r.json()["path"] == new_rel, r.text
    assert next_cell_ops(held) == {"path": new_rel, "ops": [{"op": "rename", "to": new_rel}]}
    assert gw.model(held.kid)["path"] == new_rel
    r = gw.get(f"/api/kernels/{held.kid}/cells")
    assert r.status_code == 200 and r.json()["path"] == new_rel, r.text
    r = contents(gw, "DELETE", held.rel)
    assert r.status_code == 404
    assert contents(gw, "DELETE", new_rel).status_code == 409

    # The folder above it moves: so does the binding, and a save goes to the new place.
    r = contents(gw, "PATCH", f"{folder}/d", {"path": f"{folder}/e"})
    assert r.status_code == 200, r.text
    moved = f"{folder}/e/h3.ipynb"
    assert next_cell_ops(held) == {"path": moved, "ops": [{"op": "rename", "to": moved}]}
    assert gw.model(held.kid)["path"] == moved
    new = notebook(code("z", "9"))
    assert contents(gw, "PUT", moved, {"content": json.dumps(new)}).status_code == 200
    assert json.loads((gw.root / moved).read_text())["cells"][0]["id"] == "z"
    assert not (gw.root / folder / "d").exists()
    assert contents(gw, "DELETE", moved).status_code == 409


def test_kernel_patch_and_realpath(gw, held, folder):
    kid = held.kid
    r = requests.patch(f"{gw.url}/api/kernels/{kid}", json={"path": held.rel}, timeout=60)
    assert (r.status_code, r.json()["message"]) == (409, "destination exists")
    new_rel = f"{folder}/new/dir/b.ipynb"
    r = requests.patch(f"{gw.url}/api/kernels/{kid}", json={"path": new_rel}, timeout=60)
    assert r.status_code == 200, r.text
    assert (r.json()["id"], r.json()["path"]) == (kid, new_rel)
    assert (gw.root / new_rel).exists() and not (gw.root / held.rel).exists()
    assert next_cell_ops(held) == {"path": new_rel, "ops": [{"op": "rename", "to": new_rel}]}

    root = str(gw.root.resolve())
    for query, status, answer in [
        ("", 200, f"{root}/{folder}/new/dir"),
        ("/", 200, root),
        ("///x/y", 200, f"{root}/x/y"),
        ("../../../..", 400, {"message": "path escapes the served root"}),
    ]:
        r = requests.get(f"{gw.url}/api/kernels/{kid}/realpath", params={"path": query},
                         timeout=60)
        assert (r.status_code, r.json()) == (status, answer), query

    unbound = gw.create({"argv": STUB_ARGV})["id"]
    try:
        r = requests.patch(f"{gw.url}/api/kernels/{unbound}", json={"path": "x.ipynb"},
                           timeout=60)
        assert (r.status_code, r.json()["message"]) == (409, "kernel has no notebook binding")
        r = requests.get(f"{gw.url}/api/kernels/{unbound}/realpath", params={"path": "x"},
                         timeout=60)
        assert (r.status_code, r.json()["message"]) == (409, "kernel has no notebook binding")
        r = requests.get(f"{gw.url}/api/kernels/{unbound}/realpath", params={"path": "/x"},
                         timeout=60)
        assert (r.status_code, r.json()) == (200, f"{root}/x")
    finally:
        gw.delete(unbound)
