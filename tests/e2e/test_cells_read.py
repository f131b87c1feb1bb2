"""The cells read routes and the attachment route through HTTP, with Debian's ipykernel (the
default `nimbrel` kernel) for bound notebooks: selections by path and by kernel, reads at a git
revision, and cell attachments served as their bytes.

The selection's cases are tabled in the unit tests; here each route's road runs once end to
end. One gateway serves the module; each test works in a folder of its own."""
import base64
import subprocess

import requests

from test_kernels import gateway_fixture
from test_notebooks import bound, code, markdown, notebook, on_disk, write_nb

gw = gateway_fixture("cells")

PNG = b"\x89PNG\r\n\x1a\n\x00\x00fake"


def b64(data):
    return base64.b64encode(data).decode()


def get(gw, path, **params):
    return requests.get(gw.url + path, params=params, timeout=60)


def message(r):
    return r.json()["message"]


def s_ipynb():
    return notebook(markdown("c0", "# A"), code("c1", "x=1"), markdown("c2", "## B"),
                    code("c3", "print(1)"), markdown("c4", "#| echo: false\n## C"),
                    code("c5", "y", metadata={"tags": ["t"]}))


def test_path_reads_select_project_and_refuse(gw):
    write_nb(gw.root / "sel" / "s.ipynb", s_ipynb())
    r = get(gw, "/api/cells/sel/s.ipynb", ids="c2,c0", fields="id")
    assert (r.status_code, r.headers["content-type"]) == (200, "application/json")
    assert r.text == '{"path":"sel/s.ipynb","cells":[{"id":"c0"},{"id":"c2"}]}'
    r = get(gw, "/api/cells/sel/s.ipynb", ids="c3", context="1", fields="id")
    assert r.text == ('{"path":"sel/s.ipynb","cells":[{"id":"c2"},{"id":"c3"},{"id":"c4"}],'
                      '"matched":["c3"]}')
    r = get(gw, "/api/cells/sel/s.ipynb", meta='{"tags":null}', fields="id,tokens", token="x")
    assert r.json()["cells"] == [{"id": "c5", "tokens": {"source": 1, "outputs": 0}}]
    whole = get(gw, "/api/cells/sel/s.ipynb").json()
    assert list(whole) == ["path", "cells"] and len(whole["cells"]) == 6
    assert whole["cells"][1] == code("c1", "x=1")

    for params, status, text in [
            ({"idx": "9"}, 400, "idx out of range: 9"),
            ({"idx": "1,"}, 400, "idx is not an integer: "),
            ({"q": ""}, 400, "bad q regex: pattern may not be empty"),
            ({"meta": "[1]"}, 400, "bad meta pattern: must be a JSON object")]:
        r = get(gw, "/api/cells/sel/s.ipynb", **params)
        assert (r.status_code, message(r)) == (status, text), params
    for params in [{"limit": "-1"}, {"cell_type": "foo"}]:
        r = get(gw, "/api/cells/sel/s.ipynb", **params)
        assert r.status_code == 400 and message(r).startswith("invalid query: "), params

    (gw.root / "sel" / "empty.ipynb").write_text("")
    for path, status, text in [
            ("sel", 404, "no such file"),
            ("sel/none.ipynb", 404, "no such file"),
            ("sel/empty.ipynb", 409, "cannot parse as a notebook"),
            ("/sel/s.ipynb", 400, "use a canonical root-relative path"),
            ("sel/s.ipynb/", 400, "use a canonical root-relative path"),
            ("sel/%2E%2E/%2E%2E/s.ipynb", 400, "path escapes the served root")]:
        r = get(gw, "/api/cells/" + path)
        assert (r.status_code, message(r)) == (status, text), path


def git(cwd, *args):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.com",
                    "-c", "commit.gpgsign=false", *args], cwd=cwd, check=True,
                   capture_output=True, env={"PATH": "/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM": "1",
                                             "GIT_CONFIG_GLOBAL": "/dev/null", "HOME": str(cwd)})


def test_a_git_revision_shows_the_commit_while_a_plain_read_shows_the_held_notebook(gw):
    repo = gw.root / "repo"
    write_nb(repo / "nb" / "g.ipynb", notebook(code("k1", "1")))
    git(repo, "init", "-q")
    git(repo, "add", ".")
    git(repo, "commit", "-q", "-m", "one")
    with bound(gw, "repo/nb/g.ipynb", code("k1", "1")) as (path, client):
        r = gw.post(f"/api/kernels/{client.kid}/cells",
                    {"ops": [{"op": "add", "cell": {"id": "k2", "source": "2"}}]})
        assert r.json() == {"added_ids": ["k2"]}
        # The plain read is the held notebook, whether or not it has reached the disk yet.
        ids = [c["id"] for c in get(gw, "/api/cells/repo/nb/g.ipynb").json()["cells"]]
        assert ids == ["k1", "k2"]
        r = get(gw, "/api/cells/repo/nb/g.ipynb", ref="HEAD", fields="id")
        assert r.json() == {"path": "repo/nb/g.ipynb", "cells": [{"id": "k1"}]}
        r = get(gw, f"/api/kernels/{client.kid}/cells", ref="HEAD", fields="id")
        assert r.json() == {"path": "repo/nb/g.ipynb", "cells": [{"id": "k1"}]}
        on_disk(path, lambda nb: len(nb["cells"]) == 2, "the added cell saved")
        for ref in ["nope", "-x", "HEAD~3"]:
            for route in ["/api/cells/repo/nb/g.ipynb", f"/api/kernels/{client.kid}/cells"]:
                r = get(gw, route, ref=ref)
                assert r.status_code == 404 and message(r).startswith("fatal:"), (route, ref)
                assert message(r) == message(r).strip()
        r = get(gw, "/api/cells/repo/nb/new.ipynb", ref="HEAD")
        assert r.status_code == 404 and message(r).startswith("fatal:")
        (repo / "text.ipynb").write_text("{}")
        git(repo, "add", ".")
        git(repo, "commit", "-q", "-m", "two")
        r = get(gw, "/api/cells/repo/text.ipynb", ref="HEAD")
        assert (r.status_code, message(r)) == (409, "cannot parse as a notebook")


def test_kernel_routes_follow_the_binding(gw):
    r = get(gw, "/api/kernels/nope/cells", ids="a")
    assert (r.status_code, message(r)) == (404, "no such kernel")
    r = get(gw, "/api/kernels/nope/cells", limit="x")
    assert r.status_code == 400 and message(r).startswith("invalid query: ")

    unbound = gw.create({})["id"]
    try:
        r = get(gw, f"/api/kernels/{unbound}/cells")
        assert (r.status_code, message(r)) == (409, "kernel has no notebook binding")
        r = gw.post(f"/api/kernels/{unbound}/cells", {"ops": []})
        assert (r.status_code, message(r)) == (409, "kernel has no notebook binding")
    finally:
        gw.delete(unbound)

    with bound(gw, "kr/b.ipynb", code("k1", "1"), markdown("m1", "# T")) as (path, client):
        r = get(gw, f"/api/kernels/{client.kid}/cells", section="m1", fields="id")
        assert r.text == '{"path":"kr/b.ipynb","cells":[{"id":"m1"}]}'
        r = get(gw, "/api/cells/kr/b.ipynb", fields="id")
        assert r.json() == {"path": "kr/b.ipynb", "cells": [{"id": "k1"}, {"id": "m1"}]}


def test_attachments_are_served_as_their_bytes(gw):
    nb = notebook(
        markdown("h1", "![](attachment:img)"),
        code("c1", ""),
        markdown("m2", ""),
        code(7, ""))
    nb["cells"][0]["attachments"] = {"img": {"image/png": b64(PNG), "text/plain": "eA=="}}
    nb["cells"][2]["attachments"] = {
        "lines": {"text/plain": ["aG", "k="]}, "nl": {"image/png": b64(PNG) + "\n"},
        "blank": {"image/gif": ""}, "ctl": {"image/\u0001png": "aGk="},
        "page": {"text/html": b64(b"<script>alert(1)</script>")}}
    nb["metadata"]["attachments"] = {"c1": {"img": {"image/jpeg": b64(b"jpeg")}},
                                     "7": {"img": {"image/png": "aGk="}}}
    write_nb(gw.root / "att" / "nb.ipynb", nb)

    def att(**params):
        return get(gw, "/api/att/att/nb.ipynb", **params)

    for params, ctype, body in [({"cell": "h1", "attid": "img"}, "image/png", PNG),
                                ({"cell": "c1", "attid": "img"}, "image/jpeg", b"jpeg"),
                                ({"cell": "m2", "attid": "lines"}, "text/plain", b"hi"),
                                ({"cell": "m2", "attid": "blank"}, "image/gif", b""),
                                ({"cell": "m2", "attid": "page"}, "text/html",
                                 b"<script>alert(1)</script>")]:
        r = att(**params)
        assert (r.status_code, r.content, r.headers["content-type"]) == (200, body, ctype)
        assert r.headers["cache-control"] == "max-age=31536000, immutable"
        assert r.headers["x-content-type-options"] == "nosniff"
        assert r.headers["content-security-policy"] == "sandbox"

    for params, status, text in [
            ({"cell": "m2", "attid": "nl"}, 409, "stored attachment is not valid base64"),
            ({"cell": "zz", "attid": "img"}, 404, "no such cell"),
            ({"cell": "7", "attid": "img"}, 404, "no such cell"),
            ({"cell": "h1", "attid": "zz"}, 404, "no such attachment"),
            ({"cell": "m2", "attid": "img"}, 404, "no such attachment")]:
        r = att(**params)
        assert (r.status_code, message(r)) == (status, text), params
    r = att(cell="h1")
    assert r.status_code == 400 and message(r).startswith("invalid query: ")
    assert message(r).endswith("missing field `attid`")
    r = att(cell="m2", attid="ctl")
    assert (r.status_code, r.text) == (500, "failed to parse header value")
    assert r.headers["content-type"].startswith("text/plain")
    r = get(gw, "/api/att/att/none.ipynb", cell="h1", attid="img")
    assert (r.status_code, message(r)) == (404, "no such file")


def test_an_attachment_of_a_held_notebook_is_served_before_it_is_saved(gw):
    with bound(gw, "att2/h.ipynb", markdown("m1", "x")) as (path, client):
        r = gw.post(f"/api/kernels/{client.kid}/cells",
                    {"ops": [{"op": "attach", "id": "m1", "attid": "new.png",
                              "data": {"image/png": b64(PNG)}}]})
        assert r.status_code == 200, r.text
        r = get(gw, "/api/att/att2/h.ipynb", cell="m1", attid="new.png")
        assert (r.status_code, r.content) == (200, PNG)


def test_the_cells_routes_are_listed_and_documented(gw):
    listing = gw.get("/").text
    for summary in ["Read an ipynb's cells and optional notebook metadata.",
                    "Apply cell ops in order and return",
                    "Read the current notebook bound to this kernel",
                    "Apply cell operations to the kernel's current notebook binding",
                    "One attachment's raw bytes"]:
        assert summary in listing, summary
    doc = gw.get("/openapi.json").json()
    for route in ["/api/cells/{path}", "/api/kernels/{kid}/cells"]:
        answer = doc["paths"][route]["get"]["responses"]["2XX"]["content"]["application/json"]
        assert answer["schema"] == {"$ref": "#/components/schemas/CellsDoc"}, route
    schema = doc["components"]["schemas"]["CellsDoc"]
    assert list(schema["properties"]) == ["path", "cells", "metadata", "matched"]
    assert schema["required"] == ["path", "cells"]
