"""Cell-operation batches over POST /api/cells/{path} and POST /api/kernels/{kid}/cells: on
notebooks no kernel holds (read, edited and written at once) and on held ones (edited in memory,
told to every WebSocket client of the kernel as one `cell_ops` message, saved shortly after),
with Debian's ipykernel as the kernel."""
import base64
import json
import os
import re
import shutil
import tempfile
import warnings
import zlib

import nbformat

import pytest
import requests

from conftest import Server
from test_kernels import gateway_fixture
from test_notebooks import bound, code, connect, markdown, notebook, on_disk, write_nb

gw = gateway_fixture("cells")

OP_NAMES = ["meta", "add", "update", "merge", "toggle", "delete", "attach", "detach"]
PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n fake").decode()


def post_ops(gw, rel, *ops):
    return requests.post(f"{gw.url}/api/cells/{rel}", json={"ops": list(ops)}, timeout=120)


def post_kernel_ops(gw, kid, *ops):
    return requests.post(f"{gw.url}/api/kernels/{kid}/cells", json={"ops": list(ops)},
                         timeout=120)


def refused(r, status, message):
    assert (r.status_code, r.json()) == (status, {"message": message}), r.text


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def cell_ops(client):
    """The next `cell_ops` message the client receives."""
    m = client.until(lambda m: m["header"]["msg_type"] == "cell_ops")[-1]
    assert m["channel"] == "cells" and m["parent_header"] == {}
    return m


def pdf_with(pages_entry, stream=b""):
    doc = b"%PDF-1.7\n" + stream + b"\n2 0 obj\n<< " + pages_entry + b" >>\nendobj\n%%EOF\n"
    return base64.b64encode(doc).decode()


def object_stream(data):
    return (b"5 0 obj\n<< /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode >>\nstream\n" + data +
            b"\nendstream\nendobj\n")


def zeros_then(text, gib=1):
    """A zlib stream that inflates to `gib` GiB of zeros followed by `text`."""
    z = zlib.compressobj(1)
    chunk = bytes(1 << 20)
    parts = [z.compress(chunk) for _ in range(1024 * gib)]
    parts.append(z.compress(text))
    parts.append(z.flush())
    return b"".join(parts)


def test_batches_on_a_notebook_no_kernel_holds(gw):
    path = gw.root / "unbound" / "u.ipynb"
    write_nb(path, notebook())
    rel = "unbound/u.ipynb"

    r = post_ops(gw, rel, {"op": "add", "cell": {}})
    assert r.status_code == 200 and r.headers["content-type"] == "application/json", r.text
    (fresh,) = r.json()["added_ids"]
    assert re.fullmatch(r"[0-9a-f]{8}", fresh) and list(r.json()) == ["added_ids"]
    nb = json.loads(path.read_text())
    assert nb["cells"] == [{"id": fresh, "cell_type": "code", "source": "", "metadata": {},
                            "outputs": [], "execution_count": None}]
    # Written in the one stored form: keys sorted, one blank of indent, a final line feed.
    assert path.read_text() == json.dumps(nb, sort_keys=True, indent=1) + "\n"

    # The ops before a failing one stay, and reach the disk.
    r = post_ops(gw, rel, {"op": "add", "cell": {"id": "k1"}}, {"op": "toggle", "id": "k1", "key": []})
    refused(r, 400, "toggle needs a non-empty key")
    assert [c["id"] for c in json.loads(path.read_text())["cells"]] == [fresh, "k1"]

    cases = [
        ({"op": "frob"}, "invalid frob op: unknown variant `frob`, expected one of " +
         ", ".join(f"`{n}`" for n in OP_NAMES)),
        ({}, "invalid  op: missing field `op`"),
        ({"op": "meta", "metadata": {"attachments": None}},
         "use cell attachment ops, not notebook metadata"),
        ({"op": "toggle", "id": "k1", "key": ["a", "b"]}, "key path segment a is not an object"),
        ({"op": "update", "id": ""}, "invalid update op: `id` may not be empty"),
        ({"op": "merge", "id": "", "metadata": {}}, "invalid merge op: `id` may not be empty"),
        ({"op": "update", "id": "k1", "op2": 1}, "invalid update op: unknown field `op2`, "
         "expected one of `id`, `cell_type`, `source`, `metadata`, `outputs`, `execution_count`, "
         "`attachments`"),
    ]
    post_ops(gw, rel, {"op": "update", "id": "k1", "metadata": {"a": "text"}})
    for op, message in cases:
        before = os.stat(path).st_mtime_ns
        refused(post_ops(gw, rel, op), 400, message)
        assert os.stat(path).st_mtime_ns == before, op

    # A batch without changes leaves the file alone.
    before = (os.stat(path).st_mtime_ns, path.read_bytes())
    r = post_ops(gw, rel, {"op": "delete", "id": "nobody"}, {"op": "toggle", "id": "x", "key": []})
    assert (r.status_code, r.json()) == (200, {"added_ids": []})
    assert (os.stat(path).st_mtime_ns, path.read_bytes()) == before

    refused(post_ops(gw, "unbound/missing.ipynb", {"op": "add", "cell": {}}), 404,
            "No such file or directory (os error 2)")
    (gw.root / "unbound" / "bad.ipynb").write_text('{"cells":{}}')
    refused(post_ops(gw, "unbound/bad.ipynb", {"op": "add", "cell": {}}), 409,
            "cannot parse as a notebook")
    refused(post_ops(gw, "unbound//u.ipynb"), 400, "use a canonical root-relative path")
    refused(requests.post(f"{gw.url}/api/cells/{rel}", json={}, timeout=60), 400,
            "invalid body: missing field `ops` at line 1 column 2")


def valid(text):
    """Whether nbformat takes the text as a notebook valid as it stands (its repairs refused)."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        nbformat.validate(nbformat.reads(text, as_version=nbformat.NO_CONVERT))
    return True


def test_notebooks_given_cell_ids_are_saved_as_a_version_that_has_them(gw):
    old = {"cells": [{"cell_type": "markdown", "metadata": {}, "source": "# t"},
                     {"cell_type": "code", "execution_count": None, "metadata": {}, "outputs": [],
                      "source": "1"}],
           "metadata": {}, "nbformat": 4, "nbformat_minor": 4}
    assert valid(json.dumps(old))

    # A cell added to a notebook no kernel holds.
    path = gw.root / "versions" / "added.ipynb"
    write_nb(path, old)
    r = post_ops(gw, "versions/added.ipynb", {"op": "add", "cell": {"source": "2"}})
    assert r.status_code == 200, r.text
    nb = json.loads(path.read_text())
    assert nb["nbformat_minor"] == 5 and all(c.get("id") for c in nb["cells"]), nb
    assert valid(path.read_text())
    # A batch that gives no cell an id leaves an older notebook as it was.
    write_nb(path, old)
    assert post_ops(gw, "versions/added.ipynb",
                    {"op": "meta", "metadata": {"k": 1}}).status_code == 200
    assert json.loads(path.read_text())["nbformat_minor"] == 4
    assert valid(path.read_text())

    # Binding a kernel gives every cell an id.
    path = gw.root / "versions" / "bound.ipynb"
    write_nb(path, old)
    kid = gw.create({"name": "luau", "path": "versions/bound.ipynb"})["id"]
    try:
        nb = on_disk(path, lambda nb: all(c.get("id") for c in nb["cells"]), "the ids saved")
        assert nb["nbformat_minor"] == 5
        assert valid(path.read_text())
    finally:
        gw.delete(kid)


def test_the_cells_filter_reads_line_ends_as_the_search_does(gw):
    rel = "crlf/n.ipynb"
    write_nb(gw.root / rel, notebook(code("w", "alpha two\r\nbeta\r\n"), code("o", "two\n")))
    for q, ids in [("two$", ["w", "o"]), ("^beta$", ["w"]), ("two\nbeta", ["w"]),
                   ("two\r", [])]:
        r = gw.get("/api/cells/" + rel, params={"q": q, "fields": "id"})
        assert r.status_code == 200, r.text
        assert [c["id"] for c in r.json()["cells"]] == ids, q
        if "\n" not in q:
            found = gw.get("/api/search", params={"q": q, "notebooks": "true", "path": "crlf"})
            assert found.status_code == 200, found.text
            assert (rel in found.text) == bool(ids), (q, found.text)


def test_attachments_of_a_code_cell_that_holds_its_own(gw):
    path = gw.root / "own" / "a.ipynb"
    write_nb(path, notebook(code("c1", attachments={"p.png": {"image/png": PNG}})))
    r = post_ops(gw, "own/a.ipynb",
                 {"op": "attach", "id": "c1", "attid": "q.png", "data": {"image/png": PNG}})
    assert r.status_code == 200, r.text
    nb = json.loads(path.read_text())
    assert set(nb["cells"][0]["attachments"]) == {"p.png", "q.png"}
    assert "attachments" not in nb["metadata"]
    r = post_ops(gw, "own/a.ipynb", {"op": "detach", "id": "c1", "attid": "p.png"},
                 {"op": "detach", "id": "c1", "attid": "q.png"})
    assert r.status_code == 200, r.text
    nb = json.loads(path.read_text())
    assert "attachments" not in nb["cells"][0] and "attachments" not in nb["metadata"]


def test_a_notebook_in_a_folder_the_gateway_cannot_write():
    base = tempfile.mkdtemp(prefix="tolvar-cells-")
    try:
        os.chmod(base, 0o755)
        folder = os.path.join(base, "ro")
        os.mkdir(folder)
        path = os.path.join(folder, "u.ipynb")
        with open(path, "w") as f:
            json.dump(notebook(), f)
        os.chmod(path, 0o644)
        os.chmod(folder, 0o555)
        # Root writes anywhere: the gateway then runs as nobody.
        user = {"user": "nobody", "group": "nogroup"} if os.geteuid() == 0 else {}
        srv = Server(base, **user)
        try:
            r = requests.post(f"{srv.url}/api/cells/ro/u.ipynb",
                              json={"ops": [{"op": "add", "cell": {}}]}, timeout=60)
            refused(r, 500, "Permission denied (os error 13)")
            with open(path) as f:
                assert json.load(f) == notebook()
        finally:
            srv.stop()
    finally:
        os.chmod(os.path.join(base, "ro"), 0o755)
        shutil.rmtree(base)


def test_batches_on_a_held_notebook_reach_every_client(gw):
    with bound(gw, "held/h.ipynb", code("c1")) as (path, first):
        second = connect(gw, first.kid)
        try:
            r = post_kernel_ops(gw, first.kid, {"op": "add", "cell": {
                "id": "m1", "cell_type": "markdown", "source": "hello world",
                "attachments": {"a.png": {"image/png": PNG}}}})
            assert (r.status_code, r.json()) == (200, {"added_ids": ["m1"]}), r.text
            want = ('{"path":"held/h.ipynb","ops":[{"op":"add","cell":{"id":"m1",'
                    '"cell_type":"markdown","source":"hello world","tokens":{"source":2,'
                    '"attachments":1200},"metadata":{}}},{"op":"attach","id":"m1","attid":"a.png"}]}')
            for c in (first, second):
                assert compact(cell_ops(c)["content"]) == want
            nb = on_disk(path, lambda nb: any(c["id"] == "m1" for c in nb["cells"]), "m1 saved")
            assert nb["cells"][1]["attachments"] == {"a.png": {"image/png": PNG}}

            # Escape codes count in a stream's text, not in a traceback's lines.
            coloured = "\u001b[31mhello\u001b[0m"
            r = post_ops(gw, "held/h.ipynb", {"op": "add", "after": "c1", "cell": {
                "id": "o1", "outputs": [
                    {"output_type": "stream", "name": "stdout", "text": coloured},
                    {"output_type": "error", "ename": "E", "evalue": "v", "traceback": [coloured]}]}})
            assert r.status_code == 200, r.text
            for c in (first, second):
                (event,) = cell_ops(c)["content"]["ops"]
                assert event["after"] == "c1" and event["cell"]["tokens"] == {"source": 0, "outputs": 7}

            # A PDF attachment costs 2663 a page; one whose page count lies past 1 GiB of
            # inflated zeros costs nothing, and the gateway serves on.
            three = pdf_with(b"/Type /Pages /Kids [] /Count 3")
            bomb = pdf_with(b"/Type /Catalog", object_stream(zeros_then(b"/Type /Pages /Count 5")))
            r = post_ops(gw, "held/h.ipynb",
                         {"op": "add", "cell": {"id": "p1", "cell_type": "raw",
                                                "attachments": {"doc.pdf": {"application/pdf": three}}}},
                         {"op": "add", "cell": {"id": "p2", "cell_type": "raw",
                                                "attachments": {"doc.pdf": {"application/pdf": bomb}}}})
            assert r.status_code == 200, r.text
            events = cell_ops(first)["content"]["ops"]
            assert [e["cell"]["tokens"] for e in events if e["op"] == "add"] == [
                {"source": 0, "attachments": 7989}, {"source": 0, "attachments": 0}]
            assert all("attachments" not in e.get("cell", {}) for e in events)
            cell_ops(second)
            assert gw.get("/api/kernels").status_code == 200

            # Once saved, an empty batch and one without changes neither announce nor save.
            on_disk(path, lambda nb: any(c["id"] == "p2" for c in nb["cells"]), "p2 saved")
            before = path.stat().st_mtime_ns
            assert post_ops(gw, "held/h.ipynb").json() == {"added_ids": []}
            assert post_ops(gw, "held/h.ipynb", {"op": "delete", "id": "gone"}).status_code == 200
            # A search saves held notebooks that changed: this one did not.
            assert gw.get("/api/search", params={"q": "zzz", "path": "held"}).status_code == 200
            assert path.stat().st_mtime_ns == before

            # A delete, then a bad op: 400, and the delete is told and saved.
            r = post_ops(gw, "held/h.ipynb", {"op": "delete", "id": "o1"}, {"op": "frob"})
            assert r.status_code == 400
            for c in (first, second):
                assert cell_ops(c)["content"]["ops"] == [{"op": "delete", "id": "o1"}]
            on_disk(path, lambda nb: all(c["id"] != "o1" for c in nb["cells"]), "o1 deleted")
        finally:
            second.close()


def test_kernel_batches_need_a_parsed_binding(gw):
    (gw.root / "broken").mkdir()
    (gw.root / "broken" / "b.ipynb").write_text("not a notebook")
    kid = gw.create({"path": "broken/b.ipynb"})["id"]
    try:
        refused(post_kernel_ops(gw, kid, 5), 409, "cannot parse as a notebook")
        refused(post_ops(gw, "broken/b.ipynb", {"op": "add", "cell": {}}), 409,
                "cannot parse as a notebook")
    finally:
        gw.delete(kid)
    kid = gw.create({})["id"]
    try:
        refused(post_kernel_ops(gw, kid, {"op": "add", "cell": {}}), 409,
                "kernel has no notebook binding")
    finally:
        gw.delete(kid)
    refused(post_kernel_ops(gw, "nope", {"op": "add", "cell": {}}), 404, "no such kernel")


def test_the_op_schema_is_published(server):
    doc = requests.get(f"{server.url}/openapi.json", timeout=60).json()
    schemas = doc["components"]["schemas"]
    op = schemas["Op"]
    assert op["description"] == ("One edit. Parsing validates its shape; application also reads "
                                 "the raw JSON to\ndistinguish omitted fields from explicit nulls.")
    assert [v["properties"]["op"] for v in op["oneOf"]] == [
        {"type": "string", "const": n} for n in OP_NAMES]
    for v in op["oneOf"]:
        assert v["type"] == "object" and v["additionalProperties"] is False
        assert v["required"][0] == "op" and list(v["properties"])[0] == "op"
    add = op["oneOf"][1]
    assert add["required"] == ["op", "cell"]
    assert add["properties"]["cell"]["$ref"].endswith("/Cell")
    assert schemas["Cell"]["additionalProperties"] is False
    assert schemas["OpsBody"]["properties"]["ops"]["items"]["$ref"].endswith("/Op")
    assert schemas["Applied"]["required"] == ["added_ids"]


def nested(depth):
    """An object nested `depth` deep: {"a": {"a": ... {}}}."""
    return json.loads('{"a":' * (depth - 1) + "{}" + "}" * (depth - 1))


TOO_DEEP = "the notebook would nest deeper than 512 levels, the most it can be read back with"


def test_no_batch_breaks_the_gateway_or_leaves_a_notebook_it_cannot_read(gw):
    """Each refusal leaves the notebook as it was, readable, and the gateway serving; held or
    not. Keys of 100,000 segments used to end the process, and deep results to make every
    later read 409."""
    def toggle(n, value=True):
        return {"op": "toggle", "id": "c1", "key": ["k"] * n, "value": value}

    cases = [
        ([toggle(100_000)], "toggle key too long (100000 segments, at most 64)"),
        ([toggle(600)], "toggle key too long (600 segments, at most 64)"),
        ([toggle(20_000)], "toggle key too long (20000 segments, at most 64)"),
        ([toggle(60, nested(460))], TOO_DEEP),
        ([{"op": "attach", "id": "c1", "attid": "p", "data": nested(509)}], TOO_DEEP),
        ([{"op": "merge", "id": "c1", "metadata": {"m": 1}}, toggle(3, nested(508))], TOO_DEEP),
    ]
    (gw.root / "plain").mkdir(exist_ok=True)
    plain = gw.root / "plain" / "n.ipynb"
    write_nb(plain, notebook(code("c1")))
    with bound(gw, "held/d.ipynb", code("c1")) as (held_path, client):
        for rel, path in (("plain/n.ipynb", plain), ("held/d.ipynb", held_path)):
            before = post_ops(gw, rel)  # an empty batch: the held notebook saved as it is
            assert before.status_code == 200
            for ops, message in cases:
                refused(post_ops(gw, rel, *ops), 400, message)
                r = gw.get(f"/api/cells/{rel}")
                assert r.status_code == 200 and [c["id"] for c in r.json()["cells"]] == ["c1"]
                assert r.json()["cells"][0]["metadata"] == {}
            # Just within the limits, and read back from the file.
            r = post_ops(gw, rel, toggle(3, nested(506)),
                         {"op": "attach", "id": "c1", "attid": "p", "data": nested(508)})
            assert r.status_code == 200, r.text
            on_disk(path, lambda nb: "k" in nb["cells"][0]["metadata"], f"{rel} saved")
            assert gw.get(f"/api/cells/{rel}").status_code == 200
        assert gw.get(f"/api/kernels/{client.kid}/cells").status_code == 200

    # A patch nested past the reader's limit never reaches the batch; many merges are fine.
    r = requests.post(f"{gw.url}/api/cells/plain/n.ipynb", timeout=120,
                      data='{"ops":[{"op":"merge","id":"c1","metadata":' + '{"a":' * 100_000)
    assert r.status_code == 400 and "recursion limit exceeded" in r.json()["message"], r.text
    merges = [{"op": "merge", "id": "c1", "metadata": {"m": {"n": i}}} for i in range(100_000)]
    assert post_ops(gw, "plain/n.ipynb", *merges).status_code == 200
    assert json.loads(plain.read_text())["cells"][0]["metadata"]["m"] == {"n": 99_999}
    assert gw.get("/api/kernels").status_code == 200
